/*
 * Table-driven tests pin the exact text that Format, AppendFormat, Sprint, Sprintln, Quote and
 * Errorf produce for each verb, flag, width, precision and kind of argument, following Go's fmt
 * conventions down to its %!verb(type=value) misuse texts. Each C call formats at once and stores
 * the format, the result and the expected text in a Case. Check then compares them all, so a
 * failing entry names its own format string. The fmttest types reach formatting through user
 * hooks: a record formatter via FormatValue and FormatState::Record, a type with a String method,
 * and a plain enum.
 */
#include "runtime/format.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace qm::runtime {
namespace fmttest {

// Record with one text field and one integer field, so the tests can show how each verb reaches
// every field.
struct Conn {
  std::string src;
  int port;
};
// Formatting hook for Conn: it passes the verb and the named field values to FormatState::Record,
// which per the Records test prints the values in braces, adds field names under %+v and applies
// the verb to each field.
void FormatValue(FormatState& st, const Conn& c, char verb) {
  st.Record(verb, {{"Src", c.src}, {"Port", c.port}});
}

// Nests a record and a list, so Records can check that formatting recurses into both, as in {{b 2}
// [3 4]}.
struct Pair {
  Conn conn;
  std::vector<int> ids;
};
// Passes the nested Conn to Record as a value, so Conn's own FormatValue is reached again for the
// inner braces.
void FormatValue(FormatState& st, const Pair& p, char verb) {
  st.Record(verb, {{"Conn", p.conn}, {"Ids", p.ids}});
}

// Has a String method and no FormatValue; the stringer cases expect its returned text to be used
// under %v, %s, %q, %x and a precision.
struct Named {
  std::string String() const { return "named"; }
};

// Enum class with no hook; Integers expects %v of kAsync to print its underlying value, 1.
enum class Mode { kSync, kAsync };

}  // namespace fmttest

namespace {

using namespace std::chrono_literals;

// One table row; got is filled when the row is built, so a Case holds a finished result, not a
// deferred call.
struct Case {
  std::string fmt;
  std::string got;
  std::string want;
};

// Formats right away with the given arguments; want comes first so each row reads as the expected
// text before the format that should make it.
template <typename... A>
Case C(std::string_view want, std::string_view fmt, const A&... args) {
  return Case{std::string(fmt), Format(fmt, args...), std::string(want)};
}

// Streams the format into the failure message so a mismatch in a long table points to its row.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << "format " << c.fmt;
}

// Signed values under %x, %o and %b print as a minus and the magnitude, never as two's complement,
// so int8 -1 is -1 and the int64 minimum is -8000000000000000; unsigned types print their full
// range. %#v adds the hex prefix only for an unsigned value.
TEST(FormatTest, Integers) {
  // With the 0 flag and no precision, the width becomes a digit count, one less when a sign or
  // blank is shown, and any prefix is added outside it: %#08x of -255 fills seven digits as
  // 00000ff, then adds 0x and the minus, ten characters in all. A precision of zero prints nothing
  // for the value zero, leaving only padding.
  Check({
      C("42", "%d", 42),
      C("   42", "%5d", 42),
      C("42   |", "%-5d|", 42),
      C("00042", "%05d", 42),
      C("-0042", "%05d", -42),
      C("+0042", "%+05d", 42),
      C("42   |", "%-05d|", 42),
      C("+42", "%+d", 42),
      C(" 42", "% d", 42),
      C("007", "%.3d", 7),
      C("    -007", "%8.3d", -7),
      C("", "%.0d", 0),
      C("     |", "%5.0d|", 0),
      C("ff", "%x", 255),
      C("FF", "%X", 255),
      C("0xff", "%#x", 255),
      C("0XFF", "%#X", 255),
      C("-ff", "%x", -255),
      C("-0xff", "%#x", -255),
      C("00000000deadbeef", "%016x", std::uint64_t{0xdeadbeef}),
      C("0x000000ff", "%#08x", 255),
      C("10", "%o", 8),
      C("010", "%#o", 8),
      C("0o10", "%O", 8),
      C("101", "%b", 5),
      C("0b101", "%#b", 5),
      C("-0000042", "%08d", -42),
      C("+42  |", "%-+5d|", 42),
      C("     007|", "%08.3d|", 7),  // a precision turns zero padding off
      C("0x000ff", "%#.5x", 255),
      C("-0x00000ff", "%#08x", -255),
      C(" ff", "% x", 255),
      C("-10", "%o", -8),
      C("0", "%#o", 0),
      C("0x0", "%#x", 0),
      C("0o010", "%#O", 8),
      C("-1", "%x", std::int8_t{-1}),
      C("-8000000000000000", "%x", std::numeric_limits<std::int64_t>::min()),
      C("-9223372036854775808", "%d", std::numeric_limits<std::int64_t>::min()),
      C("18446744073709551615", "%v", std::numeric_limits<std::uint64_t>::max()),
      C("ffffffffffffffff", "%x", std::numeric_limits<std::uint64_t>::max()),
      C("-3", "%v", -3),
      C("5", "%+v", 5),
      C("0xff", "%#v", 255u),
      C("255", "%#v", 255),
      C("200", "%d", std::uint8_t{200}),
      C("-7", "%d", std::int16_t{-7}),
      C("1", "%v", fmttest::Mode::kAsync),
  });
}

TEST(FormatTest, Runes) {
  // %U prints at least four uppercase hex digits, and a precision raises that count; %#U appends
  // the quoted rune only when it is printable, so U+000A and U+007F stand alone. A negative value
  // shows as its 64-bit unsigned form, and %08U pads with blanks, not zeros.
  Check({
      C("'x'", "%q", 120),
      C("'\\''", "%q", int{'\''}),
      C("'\"'", "%q", int{'"'}),
      C("'\\n'", "%q", int{'\n'}),
      C("'日'", "%q", 0x65E5),
      C("'\\u65e5'", "%+q", 0x65E5),
      C("'\\U0001f600'", "%+q", 0x1F600),
      C("'\\x00'", "%q", 0),
      C("'�'", "%q", 0x110000),
      C("日", "%c", 0x65E5),
      C("  A", "%3c", 65),
      C("U+0041", "%U", 65),
      C("U+1F600", "%U", 0x1F600),
      C("U+65E5 '日'", "%#U", 0x65E5),
      C("U+000A", "%#U", 10),
      C("U+007F", "%#U", 0x7F),
      C("U+1F600 '😀'", "%#U", 0x1F600),
      C("U+FFFFFFFFFFFFFFFF", "%U", -1),
      C("  U+0041|U+0041  |", "%8U|%-8U|", 65, 65),
      C("  U+0041", "%08U", 65),
      C("U+000041", "%.6U", 65),
      C("'\\x7f'", "%q", 0x7F),
      C("'\\u00a0'", "%q", 0xA0),
      C("'�'", "%q", 0xD800),  // a surrogate is no rune
      C("'�'", "%q", -1),
      C("  'a'", "%5q", int{'a'}),
      C("0000a", "%05c", int{'a'}),
      // char prints as text for %v and %s, as a number otherwise.
      C("a", "%v", 'a'),
      C("a", "%s", 'a'),
      C("a", "%c", 'a'),
      C("97", "%d", 'a'),
      C("'a'", "%q", 'a'),
  });
}

// %v takes the shortest digits that read back to the same value and switches to exponent form when
// the decimal exponent is below -4 or at least 6: 100000.0 has exponent 5 and stays plain, 1e6 has
// 6 and prints 1e+06, and 0.0001 stays plain while 0.00001 does not. A float argument gets the
// shortest float32 digits, so 0.1f prints 0.1.
TEST(FormatTest, Floats) {
  // Infinities and NaN print as text under every float verb: +Inf keeps its plus even under %v,
  // the blank flag replaces that plus, the plus flag adds one to NaN, and padding stays blanks
  // even with the 0 flag.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // %f, %e and %g round the exact binary value, so %.20f of 0.1 shows the digits it is stored
  // with. Under %g a precision counts significant digits, and %.2g of 100 turns to 1e+02 because
  // the exponent 2 reaches that count; %# keeps the point and trailing zeros. Non-float verbs give
  // the float64 misuse text.
  Check({
      C("1.5", "%v", 1.5),
      C("1e+06", "%v", 1e6),
      C("100000", "%v", 100000.0),
      C("1.234567e+06", "%v", 1234567.0),
      C("0.1", "%v", 0.1),
      C("0.0001", "%v", 0.0001),
      C("1e-05", "%v", 0.00001),
      C("0", "%v", 0.0),
      C("-0", "%v", -0.0),
      C("3", "%v", 3.0),
      C("1e+21", "%v", 1e21),
      C("1e+100", "%v", 1e100),
      C("1e-06", "%v", 0.000001),
      C("1.23456789e+08", "%v", 123456789.0),
      C("1e+20", "%v", 1e20),
      C("5e-324", "%v", 5e-324),
      C("1.7976931348623157e+308", "%v", std::numeric_limits<double>::max()),
      C("3.4028235e+38", "%v", std::numeric_limits<float>::max()),
      C("3.14", "%.3v", 3.14159),
      C("1e+06", "%#v", 1e6),
      C("1.5", "%+v", 1.5),
      C(" 1.5", "% v", 1.5),
      C("-00001.5", "%08v", -1.5),
      C("0.30000000000000004", "%v", 0.1 + 0.2),
      C("0.1", "%v", 0.1f),
      C("1.6777216e+07", "%v", 16777216.0f),
      C("3.14", "%.2f", 3.14159),
      C("99.50", "%.2f", 99.5),
      C("1.000000", "%f", 1.0),
      C("1.000000", "%F", 1.0),
      C("  -3.142", "%8.3f", -3.14159),
      C("-003.142", "%08.3f", -3.14159),
      C("-3.142  |", "%-8.3f|", -3.14159),
      C("+2.0", "%+.1f", 2.0),
      C(" 2.0", "% .1f", 2.0),
      C("0.67", "%.2f", 2.0 / 3),
      C("1", "%.0f", 0.5001),
      // Halves round to even; 0.05 is stored a little above a half.
      C("2", "%.0f", 2.5),
      C("4", "%.0f", 3.5),
      C("0.2", "%.1f", 0.25),
      C("0.1", "%.1f", 0.05),
      C("2e+01", "%.0e", 25.0),
      C("0.10000000000000000555", "%.20f", 0.1),
      C("0.2", "%.1f", 0.15f),
      C("16777216.000000", "%f", 16777217.0f),
      C("-0.00", "%.2f", -0.001),
      C("+1.50", "%+ .2f", 1.5),
      C("1.50    |", "%-08.2f|", 1.5),
      C("-001.500e+00", "%012.3e", -1.5),
      C("1.234568e+03", "%e", 1234.5678),
      C("1.234568E+03", "%E", 1234.5678),
      C("0.000e+00", "%.3e", 0.0),
      C("1.500000e-07", "%e", 1.5e-7),
      C("1234.5678", "%g", 1234.5678),
      C("1.23e+03", "%.3g", 1234.5678),
      C("1", "%.3g", 1.0),
      C("1e+02", "%.2g", 100.0),
      C("1.234e-05", "%.4g", 0.00001234),
      C("1e+03", "%.3g", 999.9),
      C("1E-07", "%G", 1e-7),
      C("1.00000", "%#g", 1.0),
      C("1.000", "%#.4g", 1.0),
      C("123456.", "%#g", 123456.0),
      C("1.", "%#.0f", 1.0),
      C("1.00000e-07", "%#g", 1e-7),
      C("0.000100", "%#.3g", 0.0001),
      C("1.e+00", "%#.0e", 1.0),
      C("1.e+01", "%#.0g", 10.0),
      C("+Inf", "%v", inf),
      C("-Inf", "%f", -inf),
      C("NaN", "%v", nan),
      C("+NaN", "%+f", nan),
      C("  NaN", "%5.2f", nan),
      C(" +Inf", "%05f", inf),
      C("-Inf  |", "%-6v|", -inf),
      C(" Inf", "% f", inf),
      C(" NaN", "% f", nan),
      C("%!s(float64=1.5)", "%s", 1.5),
      C("%!d(float64=1.5)", "%d", 1.5),
  });
}

// Widths and precisions count UTF-8 runes, not bytes: %-8s of a two-rune Japanese text adds six
// blanks, and %.1s of \xff\xfe keeps the first byte only. Unlike numbers, text takes the 0 flag as
// zeros on the left, while the minus flag still pads with blanks on the right.
TEST(FormatTest, Texts) {
  // %x and %X hex-encode each byte of a text; the blank flag separates the bytes, and # adds 0x
  // once for the whole text or before each byte when combined with the blank. A precision limits
  // the bytes encoded, so %.1x of hi is 68, and a null char pointer prints <nil>.
  Check({
      C("abc", "%s", "abc"),
      C("abc", "%v", std::string("abc")),
      C("abc", "%s", std::string_view("abc")),
      C("  abc", "%5s", "abc"),
      C("abc  |", "%-5s|", "abc"),
      C("00abc", "%05s", "abc"),
      C("0000000abc", "%010s", "abc"),
      C("abc       |", "%-010s|", "abc"),
      C("abc     |", "%-8s|", "abc"),
      C("日本      |", "%-8s|", "日本"),
      C("|", "%.0s|", "abc"),
      C("    \xff|", "%5s|", "\xff"),  // a bad byte counts as one character
      C("\xff|", "%.1s|", "\xff\xfe"),
      C("ab", "%.2s", "abc"),
      C("    日", "%5.1s", "日本語"),
      C("日本  |", "%-4s|", "日本"),
      C("\"abc\"", "%#v", "abc"),
      C("6869", "%x", "hi"),
      C("AB", "%X", "\xab"),
      C("68 69", "% x", "hi"),
      C("0x6869", "%#x", "hi"),
      C("0x68 0x69", "%# x", "hi"),
      C("68", "%.1x", "hi"),
      C("  6869", "%6x", "hi"),
      C("006869", "%06x", "hi"),
      C("6869  |", "%-6x|", "hi"),
      C("|     |", "%x|%5x|", "", ""),
      C("0X68 0X69", "%# X", "hi"),
      C("\"a\\\"b\"", "%#v", "a\"b"),
      C("%!d(string=hi)", "%d", "hi"),
      C("<nil>", "%s", static_cast<const char*>(nullptr)),
  });
  // A char array formats as text, not as a list, and stops at the first zero: the 16-byte buffer
  // prints only its 11 characters.
  char buf[16] = "in a buffer";
  EXPECT_EQ(Format("%s|%q", buf, buf), "in a buffer|\"in a buffer\"");
  // With no zero byte in the array, the case expects all three characters and nothing past the
  // end, so the array's own length bounds the text.
  const char unterminated[3] = {'a', 'b', 'c'};
  EXPECT_EQ(Format("%s", unterminated), "abc");
}

TEST(FormatTest, Quote) {
  // %#q uses backquotes only when the text has no backquote, no control character other than tab,
  // no bad byte and no non-printable rune, and falls back to double quotes otherwise. A precision
  // cuts the text before quoting, so %5.2q of abc quotes ab and pads the four-character result to
  // five.
  Check({
      C(R"("a\"b\\c\n")", "%q", "a\"b\\c\n"),
      C(R"("\a\b\f\r\t\v")", "%q", "\a\b\f\r\t\v"),
      C(R"("\x01\x1f\x7f")", "%q", "\x01\x1f\x7f"),
      C(R"("\x00")", "%q", std::string_view("\0", 1)),
      C(R"("\xff")", "%q", "\xff"),
      C(R"("\xc3(")", "%q", "\xc3("),
      C(R"("\xed\xa0\x80")", "%q", "\xed\xa0\x80"),  // a surrogate is not UTF-8
      C(R"("\xe0\x80\xaf")", "%q", "\xe0\x80\xaf"),  // nor an overlong form
      C(R"("日本")", "%q", "日本"),
      C(R"("\u65e5\u672c")", "%+q", "日本"),
      C(R"("😀")", "%q", "\U0001F600"),
      C(R"("\U0001f600")", "%+q", "\U0001F600"),
      C(R"("\u00a0\u00ad\u200b\ufeff")", "%q", "\u00a0\u00ad\u200b\ufeff"),
      C(R"("\u2028")", "%q", "\u2028"),
      C(R"("\ue000")", "%q", "\ue000"),
      C(R"("\U000e0001")", "%q", "\U000e0001"),  // a tag character
      C(R"("\u0378")", "%q", "\u0378"),          // not assigned
      C(R"("\U0010ffff")", "%q", "\U0010ffff"),
      C(R"("\u0085\u009f")", "%q", "\u0085\u009f"),  // C1 controls
      C(R"("\u1680\u2000\u00ad\u0600")", "%q", "\u1680\u2000\u00ad\u0600"),
      C(R"("\ufffe\uffff")", "%q", "\ufffe\uffff"),
      C("\"a\u0301\"", "%q", "a\u0301"),  // a combining mark prints
      C(R"("�")", "%q", "\ufffd"),
      C(R"("\xf4\x90\x80\x80")", "%q", "\xf4\x90\x80\x80"),  // beyond U+10FFFF
      C(R"("\xf0\x9f\x98")", "%q", "\xf0\x9f\x98"),          // cut short
      C(R"("\xc0\x80")", "%q", "\xc0\x80"),
      C(R"("\xff\u00e9")", "%+q", "\xff\u00e9"),
      C(R"("\xff")", "%.1q", "\xff\xfe"),
      C(R"("é")", "%q", "é"),
      C(R"("'")", "%q", "'"),
      C("`abc`", "%#q", "abc"),
      C(R"("a`b")", "%#q", "a`b"),
      C(R"("a\nb")", "%#q", "a\nb"),
      C("`a\tb`", "%#q", "a\tb"),
      C("`é`", "%#+q", "é"),  // backquotes win over ASCII-only
      C(R"("\ufeff")", "%#q", "\ufeff"),
      C(R"("\xff")", "%#q", "\xff"),
      C(R"(00000"a")", "%08q", "a"),
      C(R"( "ab")", "%5.2q", "abc"),
      C(R"(   "a")", "%6q", "a"),
      C(R"("ab")", "%.2q", "abc"),
      C(R"(["a" "b c"])", "%q", std::vector<std::string>{"a", "b c"}),
  });
  // Quote's optional second argument escapes every non-ASCII rune, as %+q does; an empty text
  // gives just the two quotes.
  EXPECT_EQ(Quote("tab\there"), R"("tab\there")");
  EXPECT_EQ(Quote("ü", true), R"("\u00fc")");
  EXPECT_EQ(Quote(""), R"("")");
  // The explicit length keeps the leading zero byte, which a bare literal would end the text at,
  // and that byte comes out as \x00.
  EXPECT_EQ(Quote(std::string_view("\0\x7f\x80", 3)), R"("\x00\x7f\x80")");
  EXPECT_EQ(Quote("\xff\u00e9\U0001f600\x7f", true), R"("\xff\u00e9\U0001f600\x7f")");
}

// A null pointer prints <nil> under %v, 0x0 under %p, 0 under %d and %#p, and the misuse text
// *int=<nil> under %s; nullptr itself is <nil> under %v and carries no type name in misuse texts.
// An empty optional prints <nil>, a full one its value.
TEST(FormatTest, BoolsPointersNil) {
  int x = 0;
  const int* p = &x;
  const int* null = nullptr;
  // Addresses change per run, so the expected text is built from the same Format on the address
  // cast to uintptr_t; %p and %v of a non-null pointer must equal 0x followed by that hex.
  std::string want_p = Format("0x%x", reinterpret_cast<std::uintptr_t>(p));
  Check({
      C("true", "%t", true),
      C("false", "%v", false),
      C("  true|", "%6t|", true),
      C("%!d(bool=true)", "%d", true),
      C(want_p, "%p", p),
      C(want_p, "%v", p),
      C("<nil>", "%v", null),
      C("0x0", "%p", null),
      C("<nil>", "%v", nullptr),
      C("%!d(<nil>)", "%d", nullptr),
      C("<nil>", "%v", std::optional<int>()),
      C("5", "%v", std::optional<int>(5)),
      C("%!p(int=5)", "%p", 5),
      C("0", "%d", null),
      C("0", "%#p", null),
      C("       0x0|", "%10p|", null),
      C("%!s(*int=<nil>)", "%s", null),
  });
  // A shared_ptr under %p must print as its raw pointer does, so the two results are compared
  // instead of a fixed address.
  auto sp = std::make_shared<int>(1);
  EXPECT_EQ(Format("%p", sp), Format("%p", sp.get()));
}

TEST(FormatTest, Lists) {
  std::vector<int> empty;
  const int arr[] = {4, 5};
  // Byte containers, uint8_t and std::byte, are the exception: %s, %q and %x treat the whole
  // container as one text and apply the width to it, while %v and %c still walk the elements. Maps
  // print as map[key:value ...] sorted by key, numbers by value, so 2 sorts before 10 whatever the
  // hash order, and the width pads each key and each value.
  Check({
      C("[1 2 3]", "%v", std::vector<int>{1, 2, 3}),
      C("[a b]", "%v", std::vector<std::string>{"a", "b"}),
      C("[]", "%v", empty),
      C("[  1   2]", "%3d", std::vector<int>{1, 2}),
      C("[   1    2]", "%4v", std::vector<int>{1, 2}),
      C("[a    b   ]|", "%-4v|", std::vector<std::string>{"a", "b"}),
      C("[6869 61]", "%x", std::vector<std::string>{"hi", "a"}),
      C("[%!s(int=1)]", "%s", std::vector<int>{1}),
      C("[1.0 2.2]", "%.1f", std::vector<double>{1, 2.25}),
      C("[0.1 2]", "%v", std::vector<float>{0.1f, 2}),
      C("[1500]", "%d", std::vector<Duration>{Duration(1500)}),
      C("[1 10]", "%x", std::vector<int>{1, 16}),
      C("[[1] [2 3]]", "%v", std::vector<std::vector<int>>{{1}, {2, 3}}),
      C("[4 5]", "%v", std::array<int, 2>{4, 5}),
      C("[4 5]", "%v", arr),
      C("[4 5]", "%v", std::span<const int>(arr)),
      C("[1.5 2]", "%v", std::vector<double>{1.5, 2}),
      C("[true false]", "%v", std::vector<bool>{true, false}),
      C("[1m30s 1.5ms]", "%v", std::vector<Duration>{90s, 1500us}),
      C("[<nil> x]", "%v", std::vector<std::optional<std::string>>{std::nullopt, "x"}),
      // Bytes are text for %s %q %x and numbers otherwise, as Go's []byte.
      C("dead", "%x", std::vector<std::uint8_t>{0xde, 0xad}),
      C("DE AD", "% X", std::array<std::uint8_t, 2>{0xde, 0xad}),
      C("hi", "%s", std::vector<std::uint8_t>{'h', 'i'}),
      C("\"hi\"", "%q", std::vector<std::uint8_t>{'h', 'i'}),
      C("[1 2]", "%v", std::vector<std::uint8_t>{1, 2}),
      C("[    1     2]", "%5v", std::vector<std::uint8_t>{1, 2}),
      C("   hi|", "%5s|", std::vector<std::uint8_t>{'h', 'i'}),
      C("[h i]", "%c", std::vector<std::uint8_t>{'h', 'i'}),
      C(R"("\xffa")", "%q", std::vector<std::uint8_t>{0xff, 'a'}),
      C("0102", "%x", std::vector<std::byte>{std::byte{1}, std::byte{2}}),
      C("map[a:1 b:2]", "%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}),
      C("map[1:y 2:x 10:z]", "%v",
        std::unordered_map<int, std::string>{{2, "x"}, {10, "z"}, {1, "y"}}),
      C("map[\"a\":\"b\"]", "%q", std::map<std::string, std::string>{{"a", "b"}}),
      C("map[]", "%v", std::map<int, int>{}),
      C("map[  a:  1]", "%3v", std::map<std::string, int>{{"a", 1}}),
  });
}

// Under %v, %s and %q a duration prints as hours, minutes and seconds such as 2h0m0s, or below a
// second in one unit such as 1.5ms. %d and %c use the nanosecond count, while %x hex-encodes the
// text form, so 1s gives 3173, and a precision cuts that text, as %.3s of 1m30s keeps 1m3. Other
// std::chrono durations are converted, so 1500 milliseconds prints 1.5s.
TEST(FormatTest, DurationsTimesAndStringers) {
  // Stringers and errors print their text under %v, %s and %q, with width, precision and %x
  // applied to that text. An Error under %d or %w is a misuse showing error=boom, because %w
  // outside Errorf is not a verb Format accepts; a std::runtime_error prints its message.
  Check({
      C("1m30s", "%v", 90s),
      C("1.5ms", "%v", 1500us),
      C("2h0m0s", "%s", Duration(2h)),
      C("1.5µs", "%v", Duration(1500)),
      C("1500", "%d", Duration(1500)),
      C("\"1s\"", "%q", Duration(1s)),
      C("      1s|", "%8v|", Duration(1s)),
      C("1s      |", "%-8v|", Duration(1s)),
      // Misuse texts and %#v show a duration's nanoseconds, with the flags.
      C("%!f(time.Duration=1000000000)", "%.2f", Duration(1s)),
      C("%!f(time.Duration=1500)", "%.2f", Duration(1500)),
      C("%!t(time.Duration=1000000000)", "%t", Duration(1s)),
      C("1000000000", "%#v", Duration(1s)),
      C("3173", "%x", Duration(1s)),
      C("1m3", "%.3s", Duration(90s)),
      C("A", "%c", Duration(65)),
      C("1.5s", "%v", std::chrono::milliseconds(1500)),
      C("named", "%v", fmttest::Named{}),
      C("\"named\"", "%q", fmttest::Named{}),
      C("  named", "%7s", fmttest::Named{}),
      C("6e616d6564", "%x", fmttest::Named{}),
      C("na", "%.2s", fmttest::Named{}),
      C("boom", "%v", Error("boom")),
      C("\"boom\"", "%q", Error("boom")),
      C("%!d(error=boom)", "%d", Error("boom")),
      C("%!w(error=boom)", "%w", Error("boom")),
      C("oops", "%v", std::runtime_error("oops")),
  });
  // Compared with TimeString rather than a fixed text, so the test pins only that %v of a
  // WallTime, including the added 5ms, equals that function's result.
  const WallTime t = WallTime(std::chrono::seconds(1257894000)) + 5ms;
  EXPECT_EQ(Format("%v", t), TimeString(t));
}

// Records print their field values in braces; %+v adds the field names and carries into nested
// records and into records inside lists. Each field is formatted on its own with the verb and
// width, so %q quotes the text and shows port 1 as a rune, and %d marks only the text field as a
// misuse.
TEST(FormatTest, Records) {
  const fmttest::Conn c{"a", 1};
  const fmttest::Pair p{{"b", 2}, {3, 4}};
  Check({
      C("{a 1}", "%v", c),
      C("{Src:a Port:1}", "%+v", c),
      C("{Conn:{Src:b Port:2} Ids:[3 4]}", "%+v", p),
      C("{{b 2} [3 4]}", "%v", p),
      C("[{Src:a Port:1} {Src:b Port:2}]", "%+v", std::vector<fmttest::Conn>{c, p.conn}),
      C("{\"a\" '\\x01'}", "%q", c),
      C("{  a   1}", "%3v", c),
      C("{a   1  }|", "%-3v|", c),
      C("{6869 ff}", "%x", fmttest::Conn{"hi", 255}),
      C("{%!d(string=a) 1}", "%d", c),
  });
}

// Misuse is reported inline, never by failing: a verb with no argument gives %!verb(MISSING),
// unused arguments are listed once at the end as %!(EXTRA type=value, ...), an unknown or
// unsuitable verb gives %!verb(type=value), and a lone percent at the end gives %!(NOVERB).
TEST(FormatTest, Misuse) {
  // %% prints one percent and takes no argument, ignoring any flags or width, as %5% and %-+5%
  // show. A width too large to read, as 9999999999, makes the case expect NOVERB with nothing of
  // the rest printed and the argument reported as extra.
  Check({
      C("%!d(MISSING)", "%d"),
      C("1 %!d(MISSING)", "%d %d", 1),
      C("1%!(EXTRA int=2)", "%d", 1, 2),
      C("hi%!(EXTRA int=1, string=x)", "hi", 1, "x"),
      C("%!s(int=5)", "%s", 5),
      C("%!s(int64=5)", "%s", std::int64_t{5}),
      C("%!s(uint=5)", "%s", 5u),
      C("%!z(int=5)", "%z", 5),
      C("%!ü(int=1)", "%ü", 1),
      C("%!(NOVERB)", "%"),
      C("abc%!(NOVERB)", "abc%-"),
      C("%", "%5%"),
      C("100%", "%d%%", 100),
      C("%!t(int=    3)", "%5t", 3),
      C("%!(EXTRA []int=[1 2])", "", std::vector<int>{1, 2}),
      C("%!(EXTRA [2]int=[1 2])", "", std::array<int, 2>{1, 2}),
      C("%!(EXTRA <nil>)", "", nullptr),
      C("1%!(EXTRA string=a, int=2)", "%d", 1, "a", 2),
      C("%!s(int=   05)", "%5.2s", 5),  // the flags apply to the value shown
      C("%!s(int=1) %!s(MISSING)", "%s %s", 1),
      C("%!!(int=1)", "%!", 1),
      // A verb that is not UTF-8 shows as U+FFFD.
      C("%!�(int=1)", "%\xff", 1),
      C("%!�(MISSING)", "%\xff"),
      C("%!�(BADINDEX)", "%[3]\xff", 1),
      C("%|", "%-+5%|"),
      C("%!(NOVERB)%!(EXTRA int=1)", "%9999999999d", 1),
  });
}

// A * takes the width or precision from the next argument, which must be a non-bool integer no
// larger than a million in size; a text, a bool or a value such as 10000000 gives BADWIDTH or
// BADPREC, and the verb then formats without it. A negative width means left alignment, while a
// negative precision is BADPREC, so %.*f falls back to six digits.
TEST(FormatTest, WidthsFromArgumentsAndIndexes) {
  // [n] picks the 1-based argument for the next *, precision or verb, and counting goes on from
  // there, so %d %[1]d reuses the first and %[2]d %d runs past the end into MISSING; zero,
  // negative, non-numeric or too-large indexes give BADINDEX. In %[3]*.[2]*[1]f the width is
  // argument 3 (6), the precision argument 2 (2) and the value argument 1, giving a six-wide
  // 12.00.
  Check({
      C("   42", "%*d", 5, 42), C("42   |", "%-*d|", 5, 42), C("42   |", "%*d|", -5, 42),
      C("3.14", "%.*f", 2, 3.14159), C("  3.1", "%*.*f", 5, 1, 3.14159),
      C("%!(BADPREC)3.141590", "%.*f", -1, 3.14159), C("%!(BADWIDTH)42", "%*d", "x", 42),
      C("%!(BADPREC)42", "%.*d", "x", 42), C("%!(BADWIDTH)42", "%*d", 10000000, 42),
      C("   42", "%*d", std::int64_t{5}, 42), C("2 1", "%[2]d %[1]d", 1, 2),
      C("1 1", "%d %[1]d", 1), C("a b a", "%s %s %[1]s", "a", "b"), C("   12", "%[2]*[1]d", 12, 5),
      C("%!d(BADINDEX)", "%[3]d", 1, 2), C("%!d(BADINDEX)", "%[0]d", 1),
      C("%!d(BADINDEX)", "%[x]d", 1),
      // Indexed formats never report extra arguments, as in Go.
      C("2", "%[2]d", 1, 2), C("2 %!d(MISSING)", "%[2]d %d", 1, 2),
      C(" 12.00", "%[3]*.[2]*[1]f", 12.0, 2, 6), C("64 40 0100", "%[1]d %[1]x %#[1]o", 64),
      C("  2", "%3.[2]d", 1, 2), C("%!d(BADINDEX)", "%[-1]d", 1), C("%!(NOVERB)", "%[1]", 1),
      C("%!(BADPREC)1", "%.*d", 1000001, 1),
      C("%!(BADWIDTH)1", "%*d", std::numeric_limits<std::uint64_t>::max(), 1),
      C("%!(BADWIDTH)1", "%*d", true, 1),
      C("1   ", "%0*d", -4, 1),  // a negative width pads on the right, with blanks
  });
}

// %T prints Go-style type names: C arrays and std::array as [N]elem, vectors and spans as []elem,
// maps as map[key]value, pointers as *elem and exact-width integers by bit size; the width and
// minus flag pad the name.
TEST(FormatTest, TypeNames) {
  const int arr[] = {1, 2};
  Check({
      C("int", "%T", 1),
      C("string", "%T", "x"),
      C("float64", "%T", 1.0),
      C("bool", "%T", true),
      C("[]int", "%T", std::vector<int>{}),
      C("map[string]int", "%T", std::map<std::string, int>{}),
      C("time.Duration", "%T", Duration(1)),
      C("error", "%T", Error("x")),
      C("<nil>", "%T", nullptr),
      C("[2]int", "%T", std::array<int, 2>{}),
      C("[2]int", "%T", arr),
      C("[3][]string", "%T", std::array<std::vector<std::string>, 3>{}),
      C("[]int", "%T", std::span<const int>(arr)),
      C("[]uint8", "%T", std::vector<std::uint8_t>{}),
      C("*int", "%T", static_cast<int*>(nullptr)),
      C("float32|int8|uint16|int64|uint64", "%T|%T|%T|%T|%T", 1.0f, std::int8_t{1},
        std::uint16_t{1}, std::int64_t{1}, std::uint64_t{1}),
      C("     int|int     |", "%8T|%-8T|", 1, 1),
  });
}

// AppendFormat writes after what out already holds, keeping the x= prefix across two calls; a
// format with no verbs and no arguments comes back unchanged.
TEST(FormatTest, AppendFormatAppends) {
  std::string out = "x=";
  AppendFormat(out, "%d,", 1);
  AppendFormat(out, "%s", "two");
  EXPECT_EQ(out, "x=1,two");
  EXPECT_EQ(Format("no verbs"), "no verbs");
}

// Sprint formats each operand as %v; per these cases, errors, durations, numbers and nulls count
// as non-text operands and get a blank between them, while std::string, string_view and literals
// count as texts.
TEST(FormatTest, SprintAndSprintln) {
  // Blanks go only between two operands that are not texts, as in Go.
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c", 3.5, Error("e")), "a1 2bc3.5 e");
  EXPECT_EQ(Sprint(std::string("x"), std::string_view("y")), "xy");
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprint(nullptr, nullptr), "<nil> <nil>");
  EXPECT_EQ(Sprint(Error("e"), Error("f"), Duration(1s), 1), "e f 1s 1");
  EXPECT_EQ(Sprint(std::vector<std::string>{"a"}, "b", std::vector<std::string>{"c"}), "[a]b[c]");
  // Sprintln puts a blank between every pair of operands, texts included, and ends with a newline,
  // so two empty texts give one blank and the newline.
  EXPECT_EQ(Sprintln("", ""), " \n");
  EXPECT_EQ(Sprintln("PANIC:", "bad", 3, std::vector<int>{1}), "PANIC: bad 3 [1]\n");
  EXPECT_EQ(Sprintln(), "\n");
}

// Errorf formats as Format does but keeps the error given to %w as the cause returned by Cause; Is
// follows causes through each wrapping, so an error wrapped twice still matches ErrEOF.
TEST(ErrorfTest, WrapsTheCause) {
  const Error e = Errorf("read %s: %w", "conn", ErrEOF());
  EXPECT_EQ(e.Text(), "read conn: EOF");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(*e.Cause(), ErrEOF());
  EXPECT_TRUE(e.Is(ErrEOF()));

  // Wrapping twice keeps the chain; %v prints without wrapping.
  const Error outer = Errorf("decode: %w", e);
  EXPECT_EQ(outer.Text(), "decode: read conn: EOF");
  EXPECT_TRUE(outer.Is(ErrEOF()));
  // Under %v the error only adds its text, so plain has no cause and Is does not match.
  const Error plain = Errorf("read: %v", ErrEOF());
  EXPECT_EQ(plain.Text(), "read: EOF");
  EXPECT_EQ(plain.Cause(), nullptr);
  EXPECT_FALSE(plain.Is(ErrEOF()));

  // The first %w is the cause.
  const Error first("first");
  // Both errors still appear in the text, but only the first %w becomes the cause that Is matches.
  const Error two = Errorf("%w and %w", first, ErrEOF());
  EXPECT_EQ(two.Text(), "first and EOF");
  EXPECT_TRUE(two.Is(first));

  // A %w operand that is not an error, is missing or is null gives the usual misuse text and
  // leaves no cause.
  EXPECT_EQ(Errorf("bad %w", 3).Text(), "bad %!w(int=3)");
  EXPECT_EQ(Errorf("n=%d", 3).Text(), "n=3");
  EXPECT_EQ(Errorf("%d %w", 1).Text(), "1 %!w(MISSING)");
  const Error nil_cause = Errorf("%w", nullptr);
  EXPECT_EQ(nil_cause.Text(), "%!w(<nil>)");
  EXPECT_EQ(nil_cause.Cause(), nullptr);
  // A width still applies to a wrapped error's text, as %5w pads EOF to five, and the cause is
  // kept.
  const Error padded = Errorf("%5w|", ErrEOF());
  EXPECT_EQ(padded.Text(), "  EOF|");
  EXPECT_TRUE(padded.Is(ErrEOF()));
}

}  // namespace
}  // namespace qm::runtime
