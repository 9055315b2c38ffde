// Sampling restricted by the text: a blacklist pattern refuses, a whitelist
// pattern is required (when given). Matches are unanchored searches of the
// text as SearchText gives it.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string_view>

#include "queryagent/filter/filter.h"
#include "queryagent/filter/pattern/text.h"
#include "runtime/error.h"

namespace qm::queryagent::filter::pattern {

class PatternFilter final : public Filter {
 public:
  // DROP when CanSample(Text) is false.
  Result Check(runtime::WallTime now, const Event& e, Result r) override;
  // False when the blacklist matches; else true without a whitelist or when
  // it matches. One task at a time.
  bool CanSample(std::string_view text);

 private:
  friend runtime::Result<std::shared_ptr<PatternFilter>> New(std::string_view whitelist,
                                                             std::string_view blacklist);
  std::unique_ptr<RE2> whitelist;
  std::unique_ptr<RE2> blacklist;
  SearchText searchText;
};

// Compiles each pattern that is not empty; a bad one is the error "Invalid
// whitelist pattern: " (or blacklist) followed by the compiler's message.
runtime::Result<std::shared_ptr<PatternFilter>> New(std::string_view whitelist,
                                                    std::string_view blacklist);

}  // namespace qm::queryagent::filter::pattern
