// Small text helpers shared by the parsers, the HTTP code, the digester, the
// formatter and the text patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::runtime {

// U+FFFD, which stands for bytes that are not UTF-8, and the largest code point.
inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// Every piece of `s` between occurrences of `sep` (not empty), empty pieces
// included: "" gives one empty piece, "a," gives "a" and "".
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// The words of `s`, split at blanks and tabs, none empty (the columns of
// the /proc tables).
std::vector<std::string_view> Fields(std::string_view s);

// Calls `f` with each line of `text` without its "\n"; a last line without
// one too.
template <typename F>
void EachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// `s` without leading and trailing ASCII white space (" \t\n\v\f\r").
std::string_view TrimASCIISpace(std::string_view s);
// `s` without the leading (Left) or trailing (Right) bytes found in `cut`.
std::string_view TrimLeftASCII(std::string_view s, std::string_view cut);
std::string_view TrimRightASCII(std::string_view s, std::string_view cut);

// `c` with A-Z lowered; every other byte, those above 0x7f included, as it
// is. Folding ASCII only keeps protocol words (header names, schemes,
// command names) independent of the locale and of UTF-8.
constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// `s` with ToLowerASCII applied to every byte.
std::string LowerASCII(std::string_view s);
// True when `a` and `b` differ at most in the case of ASCII letters. Inline:
// the digester calls it per word.
constexpr bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(a[i]) != ToLowerASCII(b[i])) return false;
  }
  return true;
}

// a == b for the short texts the hot paths compare per event (a verb, a
// host, a digest): a word at a time, the last word overlapping the one
// before, so 4 to 64 bytes take a few loads and no call.
[[gnu::always_inline]] inline bool SameText(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  auto load = [](const char* p, auto word) {
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8 && n <= 16) {
    return load(p, std::uint64_t{}) == load(q, std::uint64_t{}) &&
           load(p + n - 8, std::uint64_t{}) == load(q + n - 8, std::uint64_t{});
  }
  if (n >= 4 && n < 8) {
    return load(p, std::uint32_t{}) == load(q, std::uint32_t{}) &&
           load(p + n - 4, std::uint32_t{}) == load(q + n - 4, std::uint32_t{});
  }
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i] != q[i]) return false;
    }
    return true;
  }
  if (n <= 64) {
    // The last word, then every word before it.
    std::uint64_t diff = load(p + n - 8, std::uint64_t{}) ^ load(q + n - 8, std::uint64_t{});
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      diff |= load(p + i, std::uint64_t{}) ^ load(q + i, std::uint64_t{});
    }
    return diff == 0;
  }
  return a == b;
}

// Decodes one UTF-8 sequence at the start of `s` (not empty): the rune and
// its size. Invalid input (bad lead or continuation bytes, overlong forms,
// surrogates, beyond U+10FFFF, a cut sequence) gives U+FFFD with size 1.
std::pair<char32_t, int> DecodeRune(std::string_view s);

// True when `s` is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// Appends `s` to `out` with every byte that is not part of a valid sequence
// replaced by U+FFFD.
void AppendRepairedUTF8(std::string& out, std::string_view s);

// Appends `s` to `out` with every C0 control byte, DEL and byte that is not
// part of a valid UTF-8 sequence written as an escape: \n, \r and \t, or
// \xNN (two lower-case hexadecimal digits). Valid UTF-8 is kept as it is.
// What a log line is made safe with: no text in it can start a new line.
void AppendEscapedControls(std::string& out, std::string_view s);
// True when AppendEscapedControls would change `s`.
bool NeedsEscapeControls(std::string_view s);

}  // namespace qm::runtime
