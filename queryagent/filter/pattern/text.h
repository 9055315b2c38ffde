// Command texts as the text patterns search them. RE2 reads text as UTF-8
// and matches nothing, not even `.`, against a byte that is not part of a
// valid sequence, so a blacklist such as `SET.*secret` would let a binary
// value through. Such bytes are read as U+FFFD instead, one each, as the
// agent's formatter prints them.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace qm::queryagent::filter::pattern {

// Gives texts to search: a valid text as it is, any other as a repaired copy
// in a buffer kept between calls, so steady state allocates nothing. The view
// lasts until the next call. One task at a time. (runtime::ValidUTF8 and
// runtime::AppendRepairedUTF8 do the work.)
class SearchText {
 public:
  std::string_view operator()(std::string_view text);

 private:
  std::string repaired_;
};

// Compiles a pattern for SearchText texts; one that does not compile is the
// error "Invalid <what> pattern: " followed by the compiler's message.
runtime::Result<std::unique_ptr<RE2>> Compile(std::string_view pattern, std::string_view what);

}  // namespace qm::queryagent::filter::pattern
