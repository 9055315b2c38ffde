// Digest settings shared by the digesters, filled once by the configuration
// step from the options, and the query-comment tag record.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "runtime/error.h"

namespace qm::core::digest {

// One query-comment tag. Redis events carry none.
struct Tag {
  std::string Name;
  std::string Value;
  friend bool operator==(const Tag&, const Tag&) = default;
};

// Collapsible identifier prefixes ("digest-pfx-collapse"): replaced by copies
// of `prefixes`, in order; read back as copies.
void SetCollapsibleIdPrefix(const std::vector<std::string>& prefixes);
std::vector<std::string> GetCollapsibleIdPrefix();

// Digest stop-words ("digest-stopwords"): stored, not used by any digester.
void SetStopwords(const std::vector<std::string>& words);
std::vector<std::string> GetStopwords();

// Blacklisted tag names ("tag-blacklist", default {"uuid"}): the non-empty
// names replace the stored set; only empty names leave no set (an empty one).
void SetBlacklistedTags(const std::vector<std::string>& names);
std::unordered_set<std::string> GetBlacklistedTags();

// Value type of the option "tag-delimiters" (default "= "): at most two
// bytes, stored left-aligned and padded with blanks to two characters.
class delimitersFlag {
 public:
  delimitersFlag() = default;
  // Error "too many delimiters provided" for a text longer than 2 bytes;
  // the stored value is then unchanged.
  runtime::Status Set(std::string_view text);
  std::string String() const { return value_; }

 private:
  std::string value_ = "= ";
};

// The package's stored "tag-delimiters" value.
delimitersFlag& TagDelimiters();

}  // namespace qm::core::digest
