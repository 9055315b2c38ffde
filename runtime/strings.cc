/*
 * Byte-level text helpers: UTF-8 decoding, checking, repair and escaping, plus splitting, trimming
 * and ASCII lower-casing. The UTF-8 walks share one pattern: skipASCII jumps over plain ASCII a
 * word at a time, and validAt decides each non-ASCII sequence through DecodeRune. Views returned
 * by Split, Fields and the trims point into their input, which must outlive them.
 */
#include "runtime/strings.h"

#include <cstdint>
#include <cstring>

namespace qm::runtime {

namespace {

// Index of the first byte at or after `i` that is 0x80 or above, or s.size():
// eight bytes at a time, since most texts are ASCII.
std::size_t skipASCII(std::string_view s, std::size_t i) {
  // The top bit of each byte: the AND is nonzero exactly when some byte of the word is 0x80 or
  // above, whatever the byte order; memcpy lets the load sit at any alignment.
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & kHigh) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// The size of the valid sequence at the start of `s`, or 0. A U+FFFD that
// is in the text decodes with size 3, so size 1 is always an invalid byte.
std::size_t validAt(std::string_view s) {
  const auto [r, n] = DecodeRune(s);
  return r == kRuneError && n == 1 ? 0 : static_cast<std::size_t>(n);
}

}  // namespace

std::pair<char32_t, int> DecodeRune(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  int n;
  char32_t r;
  char32_t min;
  // C0 and C1 could only start overlong forms, 0x80 to 0xBF are continuation bytes and F5 to FF
  // lead past U+10FFFF, so all of them fall to the error branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < static_cast<size_t>(n)) return {kRuneError, 1};
  // E2 82 AC: r = 2, then 2 << 6 | 0x02 = 0x82, then 0x82 << 6 | 0x2C = 0x20AC, size 3.
  for (int i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b(i) & 0x3F);
  }
  // E0 80 80 decodes to 0, below the 0x800 a three-byte form needs, so it is rejected as overlong;
  // F4 90 80 80 gives 0x110000, above kMaxRune.
  if (r < min || r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = skipASCII(s, 0); i < s.size(); i = skipASCII(s, i)) {
    const std::size_t n = validAt(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void AppendRepairedUTF8(std::string& out, std::string_view s) {
  std::size_t done = 0;
  // done is the end of what is already copied; valid runs are appended in one piece at the next
  // bad byte or at the end.
  for (std::size_t i = skipASCII(s, 0); i < s.size(); i = skipASCII(s, i)) {
    const std::size_t n = validAt(s.substr(i));
    if (n > 0) {
      i += n;
      continue;
    }
    out.append(s.substr(done, i - done));
    // Each bad byte gets its own U+FFFD: FF FE becomes two.
    out.append("\xEF\xBF\xBD");
    done = ++i;
  }
  out.append(s.substr(done));
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (auto at = s.find(sep); at != std::string_view::npos; at = s.find(sep)) {
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  // The rest after the last separator is always added, so "" gives one piece and a trailing
  // separator an empty last piece.
  out.push_back(s);
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !blank(s[j])) ++j;
    // Skips the empty word that trailing blanks would give.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view TrimASCIISpace(std::string_view s) {
  return TrimRightASCII(TrimLeftASCII(s, " \t\n\v\f\r"), " \t\n\v\f\r");
}

std::string_view TrimLeftASCII(std::string_view s, std::string_view cut) {
  auto at = s.find_first_not_of(cut);
  // When every byte is in cut, an empty view at the end of s, still pointing into it.
  return at == std::string_view::npos ? s.substr(s.size()) : s.substr(at);
}

std::string_view TrimRightASCII(std::string_view s, std::string_view cut) {
  auto at = s.find_last_not_of(cut);
  return at == std::string_view::npos ? s.substr(0, 0) : s.substr(0, at + 1);
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

namespace {

constexpr bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The first byte at or after `i` that EscapeControls would change, or
// s.size().
std::size_t firstToEscape(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // ASCII stops only on a control byte; a valid multibyte sequence is skipped whole, an invalid
    // byte stops the scan.
    if (c < 0x80) {
      if (isControl(c)) return i;
      ++i;
      continue;
    }
    const std::size_t n = validAt(s.substr(i));
    if (n == 0) return i;
    i += n;
  }
  return i;
}

}  // namespace

bool NeedsEscapeControls(std::string_view s) { return firstToEscape(s, 0) < s.size(); }

void AppendEscapedControls(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t done = 0;
  // Each search resumes right after the byte just escaped.
  for (std::size_t i = firstToEscape(s, 0); i < s.size(); i = firstToEscape(s, done)) {
    out.append(s.substr(done, i - done));
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        // 0x1b: kHex[1] and kHex[0xb] give "\x1b".
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    // One escape per byte: a cut sequence E2 82 gives two escapes, since 82 alone is invalid too.
    done = i + 1;
  }
  out.append(s.substr(done));
}

}  // namespace qm::runtime
