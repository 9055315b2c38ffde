/*
 * Holds process-wide digest settings under one mutex: collapsible id prefixes, stopwords and
 * blacklisted tag names. Setters replace a whole list and getters return copies, so callers never
 * see a list while it changes. Prefixes and stopwords start empty, while the blacklist holds
 * "uuid" until it is replaced. A separate flag holds the tag delimiters, padded to two characters.
 */
#include "core/digest/digest.h"

#include <mutex>

namespace qm::core::digest {
namespace {

struct Settings {
  std::mutex mu;
  std::vector<std::string> prefixes;
  std::vector<std::string> stopwords;
  std::unordered_set<std::string> blacklisted_tags{"uuid"};
};

Settings& S() {
  // Allocated once and never destroyed, so the settings stay usable during static teardown.
  static Settings* s = new Settings();
  return *s;
}

}  // namespace

void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes) {
  std::lock_guard lock(S().mu);
  S().prefixes = prefixes;
}

std::vector<std::string> GetCollapsibleIdPrefix() {
  std::lock_guard lock(S().mu);
  return S().prefixes;
}

void SetStopwords(const std::vector<std::string>& words) {
  std::lock_guard lock(S().mu);
  S().stopwords = words;
}

std::vector<std::string> GetStopwords() {
  std::lock_guard lock(S().mu);
  return S().stopwords;
}

void SetBlacklistedTags(const std::vector<std::string>& names) {
  // Empty names are dropped and duplicates collapse. The set is built before the lock is taken, so
  // the lock is held only for the swap.
  std::unordered_set<std::string> set;
  for (const auto& n : names) {
    if (!n.empty()) set.insert(n);
  }
  std::lock_guard lock(S().mu);
  S().blacklisted_tags = std::move(set);
}

std::unordered_set<std::string> GetBlacklistedTags() {
  std::lock_guard lock(S().mu);
  return S().blacklisted_tags;
}

runtime::Status delimitersFlag::Set(std::string_view text) {
  // The limit counts bytes, so a three-byte character is refused here before any character
  // counting.
  if (text.size() > 2) return runtime::Fail("too many delimiters provided");
  // Pad to two characters, not bytes: a two-byte UTF-8 character is one,
  // and every byte that is not part of one counts as a character.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++chars) {
    auto b0 = static_cast<unsigned char>(text[i]);
    // A lead byte 0xC2–0xDF followed by a continuation byte counts as one character: "é" (0xC3
    // 0xA9) is one and is padded to "é ", while an empty text becomes two spaces.
    bool pair = i + 1 < text.size() && b0 >= 0xC2 && b0 <= 0xDF &&
                (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80;
    i += pair ? 2 : 1;
  }
  value_.assign(text);
  value_.append(chars < 2 ? 2 - chars : 0, ' ');
  return {};
}

delimitersFlag& TagDelimiters() {
  static delimitersFlag* f = new delimitersFlag();
  return *f;
}

}  // namespace qm::core::digest
