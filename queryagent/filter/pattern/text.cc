#include "queryagent/filter/pattern/text.h"

#include <cstdint>
#include <cstring>

namespace qm::queryagent::filter::pattern {
namespace {

// Length of the valid sequence at s[i] (whose byte is 0x80 or above), or 0.
std::size_t sequenceAt(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto in = [](unsigned char c, unsigned char lo, unsigned char hi) {
    return c >= lo && c <= hi;
  };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (in(c, 0xC2, 0xDF)) return left >= 2 && in(b(1), 0x80, 0xBF) ? 2 : 0;
  // The second byte's range keeps out overlong forms (E0, F0), surrogates
  // (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t n;
  if (in(c, 0xE0, 0xEF)) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (in(c, 0xF0, 0xF4)) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < n || !in(b(1), lo, hi)) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (!in(b(k), 0x80, 0xBF)) return 0;
  }
  return n;
}

// Index of the first byte at or after `i` that is 0x80 or above, or s.size().
std::size_t skipASCII(std::string_view s, std::size_t i) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & kHigh) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = skipASCII(s, 0); i < s.size(); i = skipASCII(s, i)) {
    const std::size_t n = sequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void AppendRepairedUTF8(std::string& out, std::string_view s) {
  std::size_t done = 0;
  for (std::size_t i = skipASCII(s, 0); i < s.size(); i = skipASCII(s, i)) {
    const std::size_t n = sequenceAt(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    out.append(s.substr(done, i - done));
    out.append("\xEF\xBF\xBD");
    done = ++i;
  }
  out.append(s.substr(done));
}

std::string_view SearchText::operator()(std::string_view text) {
  if (ValidUTF8(text)) return text;
  repaired_.clear();
  AppendRepairedUTF8(repaired_, text);
  return repaired_;
}

runtime::Result<std::unique_ptr<RE2>> Compile(std::string_view pattern, std::string_view what) {
  auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
  if (!re->ok()) {
    return runtime::Fail("Invalid " + std::string(what) + " pattern: " + re->error());
  }
  return re;
}

}  // namespace qm::queryagent::filter::pattern
