/*
 * Printf-style formatting: Loop walks a format string, reads flags, width, precision and "[n]"
 * argument indexes, and passes each argument to FormatState::PrintArg. That calls the argument's
 * own print function, which calls back into the FormatInt, FormatUint, FormatFloat, FormatText and
 * related methods; these lay out the text under the current flags and pad it through WritePadded.
 * Misuse is written into the output as %!verb(...) markers rather than thrown. Quote and its
 * helpers escape text rune by rune. ErrorfArgs runs the same loop with %w allowed and keeps the
 * first wrapped Error as the cause.
 */
#include "runtime/format.h"

#include <cxxabi.h>
#include <locale.h>
#include <wctype.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/strings.h"

namespace qm::runtime {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Valid means at most kMaxRune and outside the surrogate range D800-DFFF.
bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// UTF-8 encoding after invalid runes are replaced by kRuneError; for example 0xE9 gives the bytes
// 0xC3 0xA9.
void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // Counts one per DecodeRune step, advancing by the byte length it reports.
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s.substr(i)).second;
  return n;
}

// Printable as Go counts it: letters, marks, numbers, punctuation, symbols
// and the ASCII space. The C library's Unicode table tells assigned
// characters; separators, format characters and private use are taken out.
bool IsPrint(char32_t r) {
  // ASCII is printable from space through '~'; DEL and the controls are not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The 0x80-0x9F controls and invalid runes are never printable.
  if (r < 0xA0 || !ValidRune(r)) return false;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNotPrint[] = {
      {0xA0, 0xA0},       {0xAD, 0xAD},        {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},      {0x890, 0x891},     {0x8E2, 0x8E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},    {0x3000, 0x3000},   {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
  };
  for (const Range& x : kNotPrint) {
    if (r >= x.lo && r <= x.hi) {
      // Variation selectors supplement (E0100-E01EF) are marks.
      return x.lo == 0xE0000 && r >= 0xE0100 && r <= 0xE01EF;
    }
  }
  // The last two code points of every plane are excluded; for example 0x1FFFE & 0xFFFE equals
  // 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  // The locale is made once; when it cannot be made, every rune that reaches this point counts as
  // printable.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return true;
  return iswprint_l(static_cast<wint_t>(r), utf8) != 0;
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // The quote character and the backslash are always escaped with a backslash.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  // With ascii_only set, printable non-ASCII runes are escaped as well.
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  auto hex = [&](char32_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out += kLowerHex[(v >> (4 * i)) & 0xF];
  };
  // C0 controls and DEL become \x with two digits; for example 0x01 becomes \x01.
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    hex(r, 2);
  } else if (!ValidRune(r) || r < 0x10000) {
    out += "\\u";
    hex(ValidRune(r) ? r : kRuneError, 4);
  } else {
    out += "\\U";
    hex(r, 8);
  }
}

void AppendQuoteRune(std::string& out, char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = kRuneError;
  out += '\'';
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
}

// A text that prints unchanged between backquotes.
bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    s.remove_prefix(n);
    // Multi-byte runes may be backquoted, except the byte order mark U+FEFF.
    if (n > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    // A one-byte kRuneError is a byte that is not valid UTF-8, which backquotes cannot show.
    if (r == kRuneError) return false;
    // Controls other than tab, the backquote itself and DEL would not survive between backquotes.
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// Absurd widths and precisions are errors, not allocations.
bool TooLarge(long long v) { return v > 1000000 || v < -1000000; }

}  // namespace

void AppendQuote(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // An invalid byte is shown as \x of the raw byte, for example 0xFF as \xff, and only that byte
    // is consumed.
    if (n == 1 && r == kRuneError) {
      out += "\\x";
      out += kLowerHex[static_cast<unsigned char>(s[0]) >> 4];
      out += kLowerHex[static_cast<unsigned char>(s[0]) & 0xF];
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    s.remove_prefix(n);
  }
  out += '"';
}

std::string Quote(std::string_view s, bool ascii_only) {
  std::string out;
  AppendQuote(out, s, ascii_only);
  return out;
}

namespace format_detail {

void AppendTypeName(std::string& out, const std::type_info& type) {
  int status = 0;
  // On failure the mangled name is used; free takes the malloc'd result, or nullptr when
  // demangling failed.
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status == 0 && name != nullptr) {
    out += name;
  } else {
    out += type.name();
  }
  std::free(name);
}

void AppendArrayLength(std::string& out, std::size_t n) {
  out += '[';
  out += std::to_string(n);
  out += ']';
}

}  // namespace format_detail

// ---- padding ----

namespace {

void AppendPadding(std::string& out, const FormatState::Flags& f, size_t n) {
  // Zeros are used only when '0' is set and the text is not left-justified.
  out.append(n, f.zero && !f.minus ? '0' : ' ');
}

}  // namespace

void FormatState::WritePadded(std::string_view s) {
  // With no width, or a width of 0, the text is appended unchanged.
  if (!flags_.has_width || flags_.width == 0) {
    out_.append(s);
    return;
  }
  // Width counts runes, not bytes: "é" under %3s gets two spaces, although it is two bytes long.
  const size_t count = RuneCount(s);
  const size_t pad = static_cast<size_t>(flags_.width) > count ? flags_.width - count : 0;
  if (flags_.minus) {
    out_.append(s);
    out_.append(pad, ' ');
  } else {
    AppendPadding(out_, flags_, pad);
    out_.append(s);
  }
}

// ---- misuse ----

void FormatState::BadVerb(char verb) { AppendBadVerb(static_cast<unsigned char>(verb)); }

void FormatState::PrintBadVerb(const FormatArg& arg, char32_t verb) {
  // current_ is swapped so the marker names this argument's type and value, then restored for the
  // enclosing print.
  const FormatArg* saved = current_;
  current_ = &arg;
  AppendBadVerb(verb);
  current_ = saved;
}

void FormatState::AppendBadVerb(char32_t verb) {
  // A value whose printer also fails on %v would recurse for ever.
  if (erroring_) {
    out_ += '?';
    return;
  }
  out_ += "%!";
  AppendRune(out_, verb);
  out_ += '(';
  // With no argument being printed, the marker shows <nil>.
  if (current_ == nullptr) {
    out_ += "<nil>";
  } else {
    current_->type_name(out_);
    out_ += '=';
    erroring_ = true;
    current_->print(*this, current_->value, 'v');
    erroring_ = false;
  }
  out_ += ')';
}

void FormatState::PrintArg(const FormatArg& arg, char verb) {
  // Saving and restoring current_ lets nested prints, such as a record's fields, report the
  // argument actually being printed.
  const FormatArg* saved = current_;
  current_ = &arg;
  arg.print(*this, arg.value, verb);
  current_ = saved;
}

// Fields are separated by spaces and named only under %+v or %#v, for example {a:1 b:2}; each
// field is printed with the record's verb and the flags still in force.
void FormatState::Record(char verb, std::initializer_list<FormatField> fields) {
  out_ += '{';
  bool first = true;
  for (const FormatField& f : fields) {
    if (!first) out_ += ' ';
    first = false;
    if (flags_.plus_v || flags_.sharp_v) {
      out_.append(f.name);
      out_ += ':';
    }
    PrintArg(f.arg, verb);
  }
  out_ += '}';
}

// ---- integers ----

namespace {

// Go's integer layout: precision as minimum digits, zero padding as a
// precision taken from the width, then the base prefix, then the sign.
void AppendInteger(std::string& out, const FormatState::Flags& f, unsigned long long u,
                   bool negative, int base, char verb, bool upper) {
  // Unsigned negation gives the magnitude, even for the most negative long long.
  if (negative) u = 0 - u;
  int prec = 0;
  if (f.has_prec) {
    prec = f.prec;
    // %.0d of zero prints no digits, only the width's worth of spaces.
    if (prec == 0 && u == 0) {
      out.append(f.has_width ? f.width : 0, ' ');
      return;
    }
  } else if (f.zero && !f.minus && f.has_width) {
    prec = f.width;
    if (negative || f.plus || f.space) --prec;
  }
  const char* digits = upper ? kUpperHex : kLowerHex;
  // 70 bytes hold the 64 digits of the largest value in base 2.
  char tmp[70];
  int i = sizeof(tmp);
  do {
    tmp[--i] = digits[u % base];
    u /= base;
  } while (u != 0);
  std::string_view prefix;
  // %O always gets "0o"; '#' adds "0b" for base 2 and "0x" or "0X" for base 16.
  if (verb == 'O') {
    prefix = "0o";
  } else if (f.sharp && base == 2) {
    prefix = "0b";
  } else if (f.sharp && base == 16) {
    prefix = upper ? "0X" : "0x";
  }
  const int ndigits = static_cast<int>(sizeof(tmp)) - i;
  int zeros = prec > ndigits ? prec - ndigits : 0;
  // %#o adds one leading zero unless the digits already start with one: 8 gives "010".
  if (f.sharp && base == 8 && zeros == 0 && tmp[i] != '0') zeros = 1;
  std::string_view sign;
  if (negative) {
    sign = "-";
  } else if (f.plus) {
    sign = "+";
  } else if (f.space) {
    sign = " ";
  }
  // Zero padding was already made as digits; pad the rest with blanks.
  const size_t len = sign.size() + prefix.size() + zeros + ndigits;
  // Only blanks remain for the width: %6d of 42 gives four spaces, then "42".
  const size_t pad = f.has_width && static_cast<size_t>(f.width) > len ? f.width - len : 0;
  if (!f.minus) out.append(pad, ' ');
  out += sign;
  out += prefix;
  out.append(zeros, '0');
  out.append(tmp + i, ndigits);
  if (f.minus) out.append(pad, ' ');
}

}  // namespace

namespace {

// The base of an integer verb, or 0 for the verbs that are not numbers.
int BaseOf(char verb) {
  switch (verb) {
    case 'v':
    case 'd':
      return 10;
    case 'b':
      return 2;
    case 'o':
    case 'O':
      return 8;
    case 'x':
    case 'X':
      return 16;
    default:
      return 0;
  }
}

}  // namespace

void FormatState::FormatInt(long long v, char verb) {
  const auto u = static_cast<unsigned long long>(v);
  // The base verbs print the sign and the magnitude; c, q and U go to FormatUint with the raw bit
  // pattern.
  if (const int base = BaseOf(verb)) {
    return AppendInteger(out_, flags_, u, v < 0, base, verb, verb == 'X');
  }
  // Runes of negative numbers are out of range, as Go's uint64 view makes them.
  FormatUint(u, verb);
}

void FormatState::FormatUint(unsigned long long u, char verb) {
  // %#v of an unsigned value is hex with 0x, for example 255 as 0xff; '#' is set only for that
  // call.
  if (verb == 'v' && flags_.sharp_v) {
    const bool sharp = std::exchange(flags_.sharp, true);
    AppendInteger(out_, flags_, u, false, 16, verb, false);
    flags_.sharp = sharp;
    return;
  }
  if (const int base = BaseOf(verb)) {
    return AppendInteger(out_, flags_, u, false, base, verb, verb == 'X');
  }
  switch (verb) {
    case 'c': {
      std::string s;
      // Values above kMaxRune become kRuneError; surrogates are replaced inside AppendRune.
      AppendRune(s, u > kMaxRune ? kRuneError : static_cast<char32_t>(u));
      return WritePadded(s);
    }
    case 'q': {
      std::string s;
      // %+q escapes non-ASCII runes as well.
      AppendQuoteRune(s, u > kMaxRune ? kRuneError : static_cast<char32_t>(u), flags_.plus);
      return WritePadded(s);
    }
    case 'U': {
      // At least four hex digits, more with a larger precision: 0x41 gives U+0041, and %#U adds "
      // 'A'" when the rune is printable.
      int prec = flags_.has_prec && flags_.prec > 4 ? flags_.prec : 4;
      std::string hex;
      unsigned long long v = u;
      do {
        hex.insert(hex.begin(), kUpperHex[v & 0xF]);
        v >>= 4;
      } while (v != 0);
      std::string s = "U+";
      if (static_cast<int>(hex.size()) < prec) s.append(prec - hex.size(), '0');
      s += hex;
      if (flags_.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
        s += " '";
        AppendRune(s, static_cast<char32_t>(u));
        s += '\'';
      }
      // '0' is turned off so the padding is spaces, then put back.
      const bool zero = flags_.zero;
      flags_.zero = false;
      WritePadded(s);
      flags_.zero = zero;
      return;
    }
    default:
      return BadVerb(verb);
  }
}

// ---- floats ----

namespace {

// The shortest decimal digits that read back as `v` (v finite, not
// negative), with the position of the decimal point: v = 0.DIGITS * 10^point.
// No digits for zero.
struct Digits {
  // The digits without a decimal point; n counts them.
  char d[32];
  int n = 0;
  int point = 0;
};

template <typename F>
Digits ShortestDigits(F v) {
  char buf[64];
  // Scientific form with no precision gives the shortest digits that round-trip: 1234.5 gives
  // "1.2345e+03", so the digits are 12345 and point is 4.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const std::string_view s(buf, res.ptr - buf);
  const size_t e = s.find('e');
  Digits d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.d[d.n++] = c;
  }
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);
  while (d.n > 1 && d.d[d.n - 1] == '0') --d.n;
  // Zero's "0e+00" leaves no digits and point 0.
  if (d.n == 1 && d.d[0] == '0') {
    d.n = 0;
  } else {
    d.point = exp + 1;
  }
  return d;
}

void AppendExponent(std::string& out, char e, int exp) {
  out += e;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  // The exponent has at least two digits: 3 gives e+03.
  if (exp < 10) out += '0';
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof(buf), exp);
  out.append(buf, res.ptr);
}

// %g with the shortest digits: exponent form below 1e-4 and from 1e+06 on.
template <typename F>
void AppendShortestG(std::string& out, F v, char e) {
  const Digits d = ShortestDigits(v);
  const int exp = d.point - 1;
  // Exponent form is used from 1e+06 up and below 1e-04: 1e6 prints "1e+06", 123456 prints
  // "123456" and 0.0001 prints "0.0001".
  if (d.n > 0 && (exp < -4 || exp >= 6)) {
    out += d.d[0];
    if (d.n > 1) {
      out += '.';
      out.append(d.d + 1, d.n - 1);
    }
    AppendExponent(out, e, exp);
    return;
  }
  if (d.point > 0) {
    // The integer part is padded with zeros past the digits: digits 12 with point 4 give "1200".
    for (int i = 0; i < d.point; ++i) out += i < d.n ? d.d[i] : '0';
  } else {
    out += '0';
  }
  // Fraction positions before the first digit give zeros: 0.005 has digit 5 and point -2, so three
  // decimals give "0.005".
  const int decimals = std::max(d.n - d.point, 0);
  if (decimals > 0) {
    out += '.';
    for (int i = 0; i < decimals; ++i) {
      const int j = d.point + i;
      out += j >= 0 && j < d.n ? d.d[j] : '0';
    }
  }
}

// Appends the unsigned text of a finite `v` for one of e E f g G, prec < 0
// meaning the shortest form.
template <typename F>
void AppendFloatText(std::string& out, F v, char verb, int prec) {
  const bool upper = verb == 'E' || verb == 'G';
  const char lower = static_cast<char>(upper ? verb - 'A' + 'a' : verb);
  // The shortest %g takes its own path; every other case gets a default precision of 6.
  if (prec < 0 && lower == 'g') return AppendShortestG(out, v, upper ? 'E' : 'e');
  if (prec < 0) prec = 6;
  const std::chars_format cf = lower == 'e'   ? std::chars_format::scientific
                               : lower == 'f' ? std::chars_format::fixed
                                              : std::chars_format::general;
  // %.0g is treated as one significant digit.
  if (lower == 'g' && prec == 0) prec = 1;
  // The longest text is %f of the largest double: 309 digits, the point and
  // the precision.
  char small[512];
  std::vector<char> large;
  char* buf = small;
  size_t size = sizeof(small);
  // Above precision 100 a heap buffer sized by the precision is used instead of the stack buffer.
  if (prec > 100) {
    large.resize(400 + static_cast<size_t>(prec));
    buf = large.data();
    size = large.size();
  }
  auto res = std::to_chars(buf, buf + size, v, cf, prec);
  const size_t start = out.size();
  out.append(buf, res.ptr);
  // to_chars writes a lowercase e, so E and G convert it.
  if (upper) {
    for (size_t i = start; i < out.size(); ++i) {
      if (out[i] == 'e') out[i] = 'E';
    }
  }
}

// The '#' flag: always a decimal point, and %g keeps its trailing zeros.
void SharpFloat(std::string& num, char verb, int prec) {
  int digits = 0;
  // digits counts the significant digits %#g still has to show (6 by default); for e and f it
  // starts at 0, so only a point is added.
  if (verb == 'g' || verb == 'G') digits = prec < 0 ? 6 : prec;
  std::string tail;
  bool has_point = false;
  bool nonzero = false;
  // Starts at 1 to skip the sign character; digits are counted from the first nonzero one, and an
  // exponent is cut off into tail and put back at the end.
  for (size_t i = 1; i < num.size(); ++i) {
    const char c = num[i];
    if (c == '.') {
      has_point = true;
    } else if (c == 'e' || c == 'E') {
      tail = num.substr(i);
      num.resize(i);
      break;
    } else {
      if (c != '0') nonzero = true;
      if (nonzero) --digits;
    }
  }
  if (!has_point) {
    // A lone "0" counts as one digit: %#g of 0 gives "0.00000", and %#g of 1 gives "1.00000".
    if (num.size() == 2 && num[1] == '0') --digits;
    num += '.';
  }
  if (digits > 0) num.append(digits, '0');
  num += tail;
}

}  // namespace

void FormatState::FormatFloat(double v, int bits, char verb) {
  // A precision of -1 means the shortest form, used for g, G and v.
  int prec = -1;
  switch (verb) {
    case 'v':
      verb = 'g';
      break;
    case 'g':
    case 'G':
      break;
    case 'e':
    case 'E':
    case 'f':
      prec = 6;
      break;
    case 'F':
      verb = 'f';
      prec = 6;
      break;
    default:
      return BadVerb(verb);
  }
  if (flags_.has_prec) prec = flags_.prec;
  // num holds a sign first: '+' stands for "none asked for".
  std::string num;
  if (std::isnan(v)) {
    num = "+NaN";
  } else if (std::isinf(v)) {
    num = v < 0 ? "-Inf" : "+Inf";
  } else {
    // signbit keeps the '-' of -0.0.
    num = std::signbit(v) ? "-" : "+";
    const double a = std::fabs(v);
    // 32-bit values are formatted as float, so 0.1f shows its shortest float digits, "0.1".
    if (bits == 32) {
      AppendFloatText(num, static_cast<float>(a), verb, prec);
    } else {
      AppendFloatText(num, a, verb, prec);
    }
  }
  // The space flag turns an implicit '+' into a space unless '+' was asked for.
  if (flags_.space && num[0] == '+' && !flags_.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Not numbers: never zero padded; NaN has no sign unless asked.
    const bool zero = flags_.zero;
    flags_.zero = false;
    // NaN loses its sign unless '+' or space was asked for; infinities keep theirs.
    if (num[1] == 'N' && !flags_.space && !flags_.plus) num.erase(0, 1);
    WritePadded(num);
    flags_.zero = zero;
    return;
  }
  if (flags_.sharp) SharpFloat(num, verb, prec);
  // A sign is written when '+' was asked for or the first character is not the implicit '+'.
  if (flags_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (flags_.zero && !flags_.minus && flags_.has_width &&
        static_cast<size_t>(flags_.width) > num.size()) {
      out_ += num[0];
      out_.append(flags_.width - num.size(), '0');
      out_.append(num, 1);
      return;
    }
    WritePadded(num);
    return;
  }
  // The implicit '+' is dropped.
  WritePadded(std::string_view(num).substr(1));
}

// ---- bool, texts, pointers ----

void FormatState::FormatBool(bool v, char verb) {
  if (verb == 't' || verb == 'v') return WritePadded(v ? "true" : "false");
  BadVerb(verb);
}

namespace {

// Hex of the bytes of a text: "% x" spaces them, '#' adds 0x.
void AppendHexText(std::string& out, const FormatState::Flags& f, std::string_view s, bool upper) {
  size_t length = s.size();
  // Precision limits the bytes shown, not the runes.
  if (f.has_prec && static_cast<size_t>(f.prec) < length) length = f.prec;
  // Two characters per byte; "% x" adds length-1 spaces and "% #x" a prefix per byte, so "ab"
  // becomes "0x61 0x62", nine characters.
  size_t width = 2 * length;
  if (width > 0) {
    if (f.space) {
      if (f.sharp) width *= 2;
      width += length - 1;
    } else if (f.sharp) {
      width += 2;
    }
  } else {
    // Empty input prints only the width's padding.
    if (f.has_width) AppendPadding(out, f, f.width);
    return;
  }
  if (f.has_width && static_cast<size_t>(f.width) > width && !f.minus) {
    AppendPadding(out, f, f.width - width);
  }
  const char* digits = upper ? kUpperHex : kLowerHex;
  const char* prefix = upper ? "0X" : "0x";
  // Without space there is one prefix for the whole text; with space, one per byte.
  if (f.sharp) out += prefix;
  for (size_t i = 0; i < length; ++i) {
    if (f.space && i > 0) {
      out += ' ';
      if (f.sharp) out += prefix;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  if (f.has_width && static_cast<size_t>(f.width) > width && f.minus) {
    out.append(f.width - width, ' ');
  }
}

}  // namespace

void FormatState::FormatText(std::string_view s, char verb) {
  // Precision counts runes: %.2s of "héllo" gives "hé", three bytes.
  auto truncated = [&] {
    if (!flags_.has_prec) return s;
    size_t i = 0;
    for (int n = 0; n < flags_.prec && i < s.size(); ++n) i += DecodeRune(s.substr(i)).second;
    return s.substr(0, i);
  };
  switch (verb) {
    case 'v':
      // %#v shows the text double-quoted and escaped, ignoring precision.
      if (flags_.sharp_v) {
        std::string q;
        AppendQuote(q, s, false);
        return WritePadded(q);
      }
      return WritePadded(truncated());
    case 's':
      return WritePadded(truncated());
    case 'x':
    case 'X':
      return AppendHexText(out_, flags_, s, verb == 'X');
    case 'q': {
      const std::string_view t = truncated();
      std::string q;
      // %#q uses backquotes when the text can stand between them; %+q escapes non-ASCII.
      if (flags_.sharp && CanBackquote(t)) {
        q.reserve(t.size() + 2);
        q += '`';
        q += t;
        q += '`';
      } else {
        AppendQuote(q, t, flags_.plus);
      }
      return WritePadded(q);
    }
    default:
      return BadVerb(verb);
  }
}

void FormatState::FormatBytes(std::span<const std::uint8_t> b, char verb) {
  // Bytes take the same verbs as text.
  FormatText(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), verb);
}

void FormatState::FormatPointer(const void* p, char verb) {
  const auto u = reinterpret_cast<std::uintptr_t>(p);
  switch (verb) {
    case 'v':
      // Only %v of a null pointer prints <nil>; %p prints it in hex.
      if (p == nullptr) return WritePadded("<nil>");
      [[fallthrough]];
    case 'p': {
      const bool sharp = flags_.sharp;
      // %p and %v show the 0x prefix by default; '#' removes it, so sharp is flipped for this call
      // only.
      flags_.sharp = !sharp;
      AppendInteger(out_, flags_, u, false, 16, 'v', false);
      flags_.sharp = sharp;
      return;
    }
    case 'b':
    case 'o':
    case 'd':
    case 'x':
    case 'X':
      // Integer verbs print the address as an unsigned number.
      return FormatUint(u, verb);
    default:
      return BadVerb(verb);
  }
}

void FormatState::FormatNil(char verb) {
  // Any other verb gives %!verb(<nil>), without padding.
  if (verb == 'v') return WritePadded("<nil>");
  out_ += "%!";
  out_ += verb;
  out_ += "(<nil>)";
}

void FormatState::FormatError(const Error& e, char verb) {
  if (verb == 'w') {
    // %w is accepted only when the state allows wrapping, as in ErrorfArgs; the first wrapped
    // error is kept and then printed as %v.
    if (!wrap_errors_) return BadVerb(verb);
    if (!wrapped_) wrapped_ = e;
    verb = 'v';
  }
  FormatStringer(e.Text(), verb);
}

void FormatState::FormatStringer(std::string_view text, char verb) {
  // The text verbs format the text like a string; any other verb is misuse.
  switch (verb) {
    case 'v':
    case 's':
    case 'q':
    case 'x':
    case 'X':
      return FormatText(text, verb);
    default:
      return BadVerb(verb);
  }
}

// ---- the format loop ----

namespace {

// Reads a decimal number at fmt[i..]; false when there is none.
bool ParseNum(std::string_view fmt, size_t& i, int& num) {
  num = 0;
  bool any = false;
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    // Once the number passes a million, i moves to the end of the format, so the rest is skipped
    // and the number is dropped.
    if (TooLarge(num)) {
      i = fmt.size();
      num = 0;
      return false;
    }
    num = num * 10 + (fmt[i] - '0');
    any = true;
    ++i;
  }
  return any;
}

// arg_num is the next argument to use; reordered is set by any "[n]" and turns off the EXTRA
// listing; good_arg_num is reset for each directive.
struct Loop {
  std::string& out;
  std::string_view fmt;
  std::span<const FormatArg> args;
  FormatState& st;
  size_t arg_num = 0;
  bool reordered = false;
  bool good_arg_num = true;

  // An argument index "[n]" at fmt[i..]; true when one was read.
  bool ArgNumber(size_t& i) {
    if (i >= fmt.size() || fmt[i] != '[') return false;
    reordered = true;
    size_t close = fmt.find(']', i + 1);
    // At least three characters and a ']' are needed; otherwise the index is bad and only the '['
    // is consumed.
    if (fmt.size() - i < 3 || close == std::string_view::npos) {
      good_arg_num = false;
      i += 1;
      return false;
    }
    size_t j = i + 1;
    int n = 0;
    const bool ok = ParseNum(fmt, j, n) && j == close;
    i = close + 1;
    // Indexes count from 1, so [2] selects args[1]; a well-formed index that is out of range still
    // counts as read, with good_arg_num false, so the verb prints BADINDEX.
    if (ok && n >= 1 && static_cast<size_t>(n) <= args.size()) {
      arg_num = n - 1;
      return true;
    }
    good_arg_num = false;
    return ok;
  }

  // A '*' width or precision from an int argument.
  bool IntFromArg(int& v) {
    // A '*' consumes an argument; a non-integer or an absurd value gives false and 0.
    if (arg_num >= args.size()) return false;
    long long n = 0;
    const bool ok = args[arg_num].to_int(args[arg_num].value, n) && !TooLarge(n);
    ++arg_num;
    v = ok ? static_cast<int>(n) : 0;
    return ok;
  }

  void Run() {
    auto& f = st.flags();
    size_t i = 0;
    const size_t end = fmt.size();
    bool after_index = false;
    while (i < end) {
      good_arg_num = true;
      const size_t start = i;
      while (i < end && fmt[i] != '%') ++i;
      out.append(fmt.substr(start, i - start));
      if (i >= end) break;
      ++i;
      f = FormatState::Flags{};
      for (; i < end; ++i) {
        const char c = fmt[i];
        if (c == '#') {
          f.sharp = true;
        } else if (c == '0') {
          f.zero = true;
        } else if (c == '+') {
          f.plus = true;
        } else if (c == '-') {
          f.minus = true;
        } else if (c == ' ') {
          f.space = true;
        } else {
          break;
        }
      }
      // after_index records an index just read; a literal width right after it makes the argument
      // number bad.
      after_index = ArgNumber(i);
      if (i < end && fmt[i] == '*') {
        ++i;
        f.has_width = IntFromArg(f.width);
        if (!f.has_width) out += "%!(BADWIDTH)";
        // A negative '*' width means left-justify: -5 becomes 5 with '-'.
        if (f.width < 0) {
          f.width = -f.width;
          f.minus = true;
        }
        after_index = false;
      } else {
        f.has_width = ParseNum(fmt, i, f.width);
        if (after_index && f.has_width) good_arg_num = false;
      }
      if (i < end && fmt[i] == '.') {
        ++i;
        if (after_index) good_arg_num = false;
        after_index = ArgNumber(i);
        if (i < end && fmt[i] == '*') {
          ++i;
          f.has_prec = IntFromArg(f.prec);
          // A negative '*' precision counts as none and is reported as BADPREC.
          if (f.prec < 0) {
            f.prec = 0;
            f.has_prec = false;
          }
          if (!f.has_prec) out += "%!(BADPREC)";
          after_index = false;
        } else {
          // A '.' with no digits means a precision of 0.
          ParseNum(fmt, i, f.prec);
          f.has_prec = true;
        }
      }
      // An index may also come just before the verb.
      if (!after_index) after_index = ArgNumber(i);
      if (i >= end) {
        out += "%!(NOVERB)";
        break;
      }
      // The verb is decoded as a rune so a multi-byte verb is consumed whole.
      const auto [rune, size] = DecodeRune(fmt.substr(i));
      const char verb = fmt[i];
      i += size;
      // %% consumes no argument and ignores any flags.
      if (verb == '%') {
        out += '%';
        continue;
      }
      if (!good_arg_num || arg_num >= args.size()) {
        out += "%!";
        AppendRune(out, rune);  // a verb that is not UTF-8 shows as U+FFFD
        out += good_arg_num ? "(MISSING)" : "(BADINDEX)";
        continue;
      }
      const FormatArg& arg = args[arg_num++];
      if (rune >= 0x80) {
        // No printer knows a non-ASCII verb; show it like any misuse.
        st.PrintBadVerb(arg, rune);
        continue;
      }
      // %T prints the argument's type name as text and consumes the argument.
      if (verb == 'T') {
        std::string name;
        arg.type_name(name);
        st.FormatText(name, 's');
        continue;
      }
      if (verb == 'v') {
        // For %v, '#' and '+' move into sharp_v and plus_v, so printers see %#v or %+v and not
        // number flags.
        f.sharp_v = std::exchange(f.sharp, false);
        f.plus_v = std::exchange(f.plus, false);
      }
      st.PrintArg(arg, verb);
    }
    // Leftover arguments are listed only when no explicit index was used, as "%!(EXTRA " and then
    // type=value for each.
    if (!reordered && arg_num < args.size()) {
      f = FormatState::Flags{};
      out += "%!(EXTRA ";
      for (size_t k = arg_num; k < args.size(); ++k) {
        if (k > arg_num) out += ", ";
        const size_t mark = out.size();
        args[k].type_name(out);
        // A bare nullptr has no type to show, only "<nil>".
        if (std::string_view(out).substr(mark) == "<nil>") continue;
        out += '=';
        st.PrintArg(args[k], 'v');
      }
      out += ')';
    }
  }
};

}  // namespace

void AppendFormatArgs(std::string& out, std::string_view fmt, std::span<const FormatArg> args) {
  // Here %w is not allowed, so it prints as a bad verb.
  FormatState st(out, false);
  Loop{out, fmt, args, st}.Run();
}

void AppendOperandsArgs(std::string& out, std::span<const FormatArg> args, bool line_form) {
  FormatState st(out, false);
  for (size_t i = 0; i < args.size(); ++i) {
    // A space goes between two arguments that are not text, and always in line form, which also
    // ends with a newline: 1 and 2 give "1 2", "a" and 1 give "a1".
    if (i > 0 && (line_form || (!args[i - 1].is_text && !args[i].is_text))) out += ' ';
    st.flags() = FormatState::Flags{};
    st.PrintArg(args[i], 'v');
  }
  if (line_form) out += '\n';
}

Error ErrorfArgs(std::string_view fmt, std::span<const FormatArg> args) {
  std::string out;
  FormatState st(out, true);
  Loop{out, fmt, args, st}.Run();
  // The first error passed to %w becomes the cause of the returned Error.
  if (const Error* cause = st.Wrapped()) return Error(std::move(out), *cause);
  return Error(std::move(out));
}

}  // namespace qm::runtime
