/*
 * Valid UTF-8 text is searched in place, and other text is repaired into a reused buffer. Compile
 * builds RE2 patterns quietly and turns a failed compile into a labelled error.
 */
#include "queryagent/filter/pattern/text.h"

#include "runtime/strings.h"

namespace qm::queryagent::filter::pattern {

std::string_view SearchText::operator()(std::string_view text) {
  if (runtime::ValidUTF8(text)) return text;
  repaired_.clear();
  runtime::AppendRepairedUTF8(repaired_, text);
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
