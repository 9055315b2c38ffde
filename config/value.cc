/*
 * Turns config text into bools, integers and floats, and defines two settable value types: a
 * string choice and a string list. ParseUint and ParseInt share one unsigned reader, which picks a
 * base from the prefix and adds digits with an overflow check, then checks underscore placement
 * only if an underscore appeared. ParseFloat handles inf and nan words itself and reads the rest
 * with std::from_chars. Bad syntax fails with ErrParse and values that don't fit fail with
 * ErrRange.
 */
#include "config/value.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "runtime/fault.h"
#include "runtime/format.h"
#include "runtime/strings.h"

namespace qm::config {

QM_SENTINEL_ERROR(ErrParse, "parse error");
QM_SENTINEL_ERROR(ErrRange, "value out of range");

runtime::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return runtime::Fail(ErrParse());
}

namespace {

using runtime::ToLowerASCII;

// Underscores only between digits, or between a base prefix and a digit.
bool underscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // A base prefix counts as a digit, so "0x_1F" passes. A bare leading 0 is just a digit.
  if (s.size() >= 2 && s[0] == '0' &&
      (ToLowerASCII(s[1]) == 'b' || ToLowerASCII(s[1]) == 'o' || ToLowerASCII(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = ToLowerASCII(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Letters a to f count as digits only after 0x. In "0b1_a", the 'a' is "other".
    if ((c >= '0' && c <= '9') || (hex && ToLowerASCII(c) >= 'a' && ToLowerASCII(c) <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  // A trailing underscore is rejected, as in "1_".
  return saw != '_';
}

runtime::Result<uint64_t> parseUnsigned(std::string_view s, int bits) {
  if (s.empty()) return runtime::Fail(ErrParse());
  std::string_view whole = s;
  unsigned base = 10;
  // A leading 0 with no letter means octal: "0755" reads as 493. A lone "0" leaves nothing to read
  // and gives 0. "0x" is too short for the hex branch, so it fails on 'x'.
  if (s[0] == '0') {
    if (s.size() >= 3 && ToLowerASCII(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && ToLowerASCII(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && ToLowerASCII(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // For example, bits 8 gives a max of 255.
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (ToLowerASCII(c) >= 'a' && ToLowerASCII(c) <= 'z') {
      d = static_cast<unsigned>(ToLowerASCII(c) - 'a' + 10);
    } else {
      return runtime::Fail(ErrParse());
    }
    if (d >= base) return runtime::Fail(ErrParse());
    // The check runs before multiplying, so n never wraps. With max 255: n=25 and d=6 gives
    // (249)/10=24, which is out of range; n=25 and d=5 gives 25, which is allowed and yields 255.
    if (n > (max - d) / base) return runtime::Fail(ErrRange());
    n = n * base + d;
  }
  // Placement is checked on the whole text, prefix included, after the digits are read.
  if (underscores && !underscoresOK(whole)) return runtime::Fail(ErrParse());
  return n;
}

}  // namespace

runtime::Result<uint64_t> ParseUint(std::string_view s, int bits) { return parseUnsigned(s, bits); }

runtime::Result<int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return runtime::Fail(ErrParse());
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto un = parseUnsigned(s, 64);
  if (!un) return runtime::Fail(un.error());
  // For bits 8 the cutoff is 128, so positives reach 127 and negatives reach -128.
  uint64_t cutoff = uint64_t{1} << (bits - 1);
  if ((!neg && *un >= cutoff) || (neg && *un > cutoff)) return runtime::Fail(ErrRange());
  // Subtracting from 0 in unsigned wraps, so a magnitude of 2^63 turns into the minimum int64.
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

runtime::Result<double> ParseFloat(std::string_view s) {
  if (s.empty()) return runtime::Fail(ErrParse());
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string word;
  for (char c : body) word += ToLowerASCII(c);
  // The words match in any case, such as "-Inf". The sign is dropped for nan.
  if (word == "inf" || word == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();

  bool hex = body.size() >= 2 && body[0] == '0' && ToLowerASCII(body[1]) == 'x';
  // The underscore check runs on the text with its sign, since underscoresOK skips the sign
  // itself.
  if (body.find('_') != std::string_view::npos && !underscoresOK(s)) {
    return runtime::Fail(ErrParse());
  }
  std::string digits;
  for (char c : hex ? body.substr(2) : body) {
    if (c != '_') digits += c;
  }
  // Every form needs a digit; only the sign was taken off.
  if (digits.empty() || digits[0] == '-' || digits[0] == '+') return runtime::Fail(ErrParse());
  // A hex float needs a binary exponent, as in "0x1p3". The prefix was stripped above because
  // from_chars in hex mode takes none.
  if (hex && digits.find_first_of("pP") == std::string::npos) return runtime::Fail(ErrParse());
  double v = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  // Trailing characters that from_chars did not use fail the parse.
  if (ptr != end) return runtime::Fail(ErrParse());
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as the nearest small value.
    if (hex) digits.insert(0, "0x");
    errno = 0;
    // strtod tells the two cases apart: it gives infinity on overflow and a small or zero value on
    // underflow.
    v = std::strtod(digits.c_str(), nullptr);
    if (std::isinf(v)) return runtime::Fail(ErrRange());
  } else if (ec != std::errc()) {
    return runtime::Fail(ErrParse());
  }
  // The sign is applied last because digits never holds it.
  return neg ? -v : v;
}

// Both bounds are inclusive.
runtime::Status CheckRange(std::string_view name, int64_t v, int64_t lo, int64_t hi) {
  if (v >= lo && v <= hi) return {};
  return runtime::Fail(runtime::Format("%s must be from %d to %d, not %d", name, lo, hi, v));
}

std::string FormatFloat(double v) { return runtime::Format("%v", v); }

runtime::Status StringChoose::Set(std::string_view text) {
  auto it = options_.find(std::string(text));
  if (it == options_.end()) return runtime::Fail("value not allowed");
  // choice_ keeps the map's own key.
  choice_ = it->first;
  return {};
}

int64_t StringChoose::Int() const {
  auto it = options_.find(choice_);
  // An unknown choice reads as 0.
  return it == options_.end() ? 0 : it->second;
}

StringChoose NewStringChoose(std::string def, std::initializer_list<std::string> choices) {
  StringChoose c;
  // Every option maps to 0, and the default is added even if it is absent from choices.
  c.options_[def] = 0;
  for (const auto& choice : choices) c.options_[choice] = 0;
  c.choice_ = std::move(def);
  return c;
}

StringChoose NewStringChooseMap(std::map<std::string, int64_t> options, std::string def) {
  // The default must already be a key in the map.
  if (!options.contains(def))
    runtime::Panic("Invalid StringChoose map default option [" + def + "]");
  StringChoose c;
  c.options_ = std::move(options);
  c.choice_ = std::move(def);
  return c;
}

runtime::Status StringSlice::Set(std::string_view text) {
  // The list is cleared first, so a failed Set leaves it empty. Empty pieces are dropped: "a,,b"
  // gives [a, b], and ",," fails.
  items.clear();
  for (auto piece : runtime::Split(text, ",")) {
    if (!piece.empty()) items.emplace_back(piece);
  }
  if (items.empty()) return runtime::Fail("empty list");
  return {};
}

// Items are joined with commas, which matches the form Set reads.
std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace qm::config
