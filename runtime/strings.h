// Small text helpers shared by the parsers, the HTTP code, the digester, the
// formatter and the text patterns.
#pragma once

#include <cstddef>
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
