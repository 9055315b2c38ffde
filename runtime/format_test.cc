#include "runtime/format.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qm::runtime {
namespace fmttest {

struct Conn {
  std::string src;
  int port;
};
void FormatValue(FormatState& st, const Conn& c, char verb) {
  st.Record(verb, {{"Src", c.src}, {"Port", c.port}});
}

struct Pair {
  Conn conn;
  std::vector<int> ids;
};
void FormatValue(FormatState& st, const Pair& p, char verb) {
  st.Record(verb, {{"Conn", p.conn}, {"Ids", p.ids}});
}

struct Named {
  std::string String() const { return "named"; }
};

enum class Mode { kSync, kAsync };

}  // namespace fmttest

namespace {

using namespace std::chrono_literals;

struct Case {
  std::string fmt;
  std::string got;
  std::string want;
};

template <typename... A>
Case C(std::string_view want, std::string_view fmt, const A&... args) {
  return Case{std::string(fmt), Format(fmt, args...), std::string(want)};
}

void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << "format " << c.fmt;
}

TEST(FormatTest, Integers) {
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
      // char prints as text for %v and %s, as a number otherwise.
      C("a", "%v", 'a'),
      C("a", "%s", 'a'),
      C("a", "%c", 'a'),
      C("97", "%d", 'a'),
      C("'a'", "%q", 'a'),
  });
}

TEST(FormatTest, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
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
      C("1.234568e+03", "%e", 1234.5678),
      C("1.234568E+03", "%E", 1234.5678),
      C("0.000e+00", "%.3e", 0.0),
      C("1.500000e-07", "%e", 1.5e-7),
      C("1234.5678", "%g", 1234.5678),
      C("1.23e+03", "%.3g", 1234.5678),
      C("1", "%.3g", 1.0),
      C("1e+02", "%.2g", 100.0),
      C("1E-07", "%G", 1e-7),
      C("1.00000", "%#g", 1.0),
      C("1.000", "%#.4g", 1.0),
      C("123456.", "%#g", 123456.0),
      C("1.", "%#.0f", 1.0),
      C("+Inf", "%v", inf),
      C("-Inf", "%f", -inf),
      C("NaN", "%v", nan),
      C("+NaN", "%+f", nan),
      C("  NaN", "%5.2f", nan),
      C(" +Inf", "%05f", inf),
      C("%!d(float64=1.5)", "%d", 1.5),
  });
}

TEST(FormatTest, Texts) {
  Check({
      C("abc", "%s", "abc"),
      C("abc", "%v", std::string("abc")),
      C("abc", "%s", std::string_view("abc")),
      C("  abc", "%5s", "abc"),
      C("abc  |", "%-5s|", "abc"),
      C("00abc", "%05s", "abc"),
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
      C("%!d(string=hi)", "%d", "hi"),
      C("<nil>", "%s", static_cast<const char*>(nullptr)),
  });
  char buf[16] = "in a buffer";
  EXPECT_EQ(Format("%s|%q", buf, buf), "in a buffer|\"in a buffer\"");
  const char unterminated[3] = {'a', 'b', 'c'};
  EXPECT_EQ(Format("%s", unterminated), "abc");
}

TEST(FormatTest, Quote) {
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
      C(R"("é")", "%q", "é"),
      C(R"("'")", "%q", "'"),
      C("`abc`", "%#q", "abc"),
      C(R"("a`b")", "%#q", "a`b"),
      C(R"("a\nb")", "%#q", "a\nb"),
      C(R"(   "a")", "%6q", "a"),
      C(R"("ab")", "%.2q", "abc"),
      C(R"(["a" "b c"])", "%q", std::vector<std::string>{"a", "b c"}),
  });
  EXPECT_EQ(Quote("tab\there"), R"("tab\there")");
  EXPECT_EQ(Quote("ü", true), R"("\u00fc")");
}

TEST(FormatTest, BoolsPointersNil) {
  int x = 0;
  const int* p = &x;
  const int* null = nullptr;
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
  });
  auto sp = std::make_shared<int>(1);
  EXPECT_EQ(Format("%p", sp), Format("%p", sp.get()));
}

TEST(FormatTest, Lists) {
  std::vector<int> empty;
  const int arr[] = {4, 5};
  Check({
      C("[1 2 3]", "%v", std::vector<int>{1, 2, 3}),
      C("[a b]", "%v", std::vector<std::string>{"a", "b"}),
      C("[]", "%v", empty),
      C("[  1   2]", "%3d", std::vector<int>{1, 2}),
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
      C("0102", "%x", std::vector<std::byte>{std::byte{1}, std::byte{2}}),
      C("map[a:1 b:2]", "%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}),
      C("map[1:y 2:x 10:z]", "%v",
        std::unordered_map<int, std::string>{{2, "x"}, {10, "z"}, {1, "y"}}),
      C("map[\"a\":\"b\"]", "%q", std::map<std::string, std::string>{{"a", "b"}}),
      C("map[]", "%v", std::map<int, int>{}),
  });
}

TEST(FormatTest, DurationsTimesAndStringers) {
  Check({
      C("1m30s", "%v", 90s),
      C("1.5ms", "%v", 1500us),
      C("2h0m0s", "%s", Duration(2h)),
      C("1.5µs", "%v", Duration(1500)),
      C("1500", "%d", Duration(1500)),
      C("\"1s\"", "%q", Duration(1s)),
      C("      1s|", "%8v|", Duration(1s)),
      C("1s      |", "%-8v|", Duration(1s)),
      C("%!f(time.Duration=1s)", "%.2f", Duration(1s)),
      C("1.5s", "%v", std::chrono::milliseconds(1500)),
      C("named", "%v", fmttest::Named{}),
      C("\"named\"", "%q", fmttest::Named{}),
      C("  named", "%7s", fmttest::Named{}),
      C("boom", "%v", Error("boom")),
      C("\"boom\"", "%q", Error("boom")),
      C("%!d(error=boom)", "%d", Error("boom")),
      C("%!w(error=boom)", "%w", Error("boom")),
      C("oops", "%v", std::runtime_error("oops")),
  });
  const WallTime t = WallTime(std::chrono::seconds(1257894000)) + 5ms;
  EXPECT_EQ(Format("%v", t), TimeString(t));
}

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
  });
}

TEST(FormatTest, Misuse) {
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
  });
}

TEST(FormatTest, WidthsFromArgumentsAndIndexes) {
  Check({
      C("   42", "%*d", 5, 42),
      C("42   |", "%-*d|", 5, 42),
      C("42   |", "%*d|", -5, 42),
      C("3.14", "%.*f", 2, 3.14159),
      C("  3.1", "%*.*f", 5, 1, 3.14159),
      C("%!(BADPREC)3.141590", "%.*f", -1, 3.14159),
      C("%!(BADWIDTH)42", "%*d", "x", 42),
      C("%!(BADPREC)42", "%.*d", "x", 42),
      C("%!(BADWIDTH)42", "%*d", 10000000, 42),
      C("   42", "%*d", std::int64_t{5}, 42),
      C("2 1", "%[2]d %[1]d", 1, 2),
      C("1 1", "%d %[1]d", 1),
      C("a b a", "%s %s %[1]s", "a", "b"),
      C("   12", "%[2]*[1]d", 12, 5),
      C("%!d(BADINDEX)", "%[3]d", 1, 2),
      C("%!d(BADINDEX)", "%[0]d", 1),
      C("%!d(BADINDEX)", "%[x]d", 1),
      // Indexed formats never report extra arguments, as in Go.
      C("2", "%[2]d", 1, 2),
  });
}

TEST(FormatTest, TypeNames) {
  Check({
      C("int", "%T", 1),
      C("string", "%T", "x"),
      C("float64", "%T", 1.0),
      C("bool", "%T", true),
      C("[]int", "%T", std::vector<int>{}),
      C("map[string]int", "%T", std::map<std::string, int>{}),
      C("time.Duration", "%T", Duration(1)),
      C("error", "%T", Error("x")),
  });
}

TEST(FormatTest, AppendFormatAppends) {
  std::string out = "x=";
  AppendFormat(out, "%d,", 1);
  AppendFormat(out, "%s", "two");
  EXPECT_EQ(out, "x=1,two");
  EXPECT_EQ(Format("no verbs"), "no verbs");
}

TEST(FormatTest, SprintAndSprintln) {
  // Blanks go only between two operands that are not texts, as in Go.
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c", 3.5, Error("e")), "a1 2bc3.5 e");
  EXPECT_EQ(Sprint(std::string("x"), std::string_view("y")), "xy");
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprintln("PANIC:", "bad", 3, std::vector<int>{1}), "PANIC: bad 3 [1]\n");
  EXPECT_EQ(Sprintln(), "\n");
}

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
  const Error plain = Errorf("read: %v", ErrEOF());
  EXPECT_EQ(plain.Text(), "read: EOF");
  EXPECT_EQ(plain.Cause(), nullptr);
  EXPECT_FALSE(plain.Is(ErrEOF()));

  // The first %w is the cause.
  const Error first("first");
  const Error two = Errorf("%w and %w", first, ErrEOF());
  EXPECT_EQ(two.Text(), "first and EOF");
  EXPECT_TRUE(two.Is(first));

  EXPECT_EQ(Errorf("bad %w", 3).Text(), "bad %!w(int=3)");
  EXPECT_EQ(Errorf("n=%d", 3).Text(), "n=3");
}

}  // namespace
}  // namespace qm::runtime
