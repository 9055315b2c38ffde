#include "queryagent/filter/pattern/pattern.h"

#include <string>

namespace qm::queryagent::filter::pattern {
namespace {

runtime::Result<std::unique_ptr<RE2>> compile(std::string_view text, const char* which) {
  if (text.empty()) return nullptr;
  auto re = std::make_unique<RE2>(text, RE2::Quiet);
  if (!re->ok()) {
    return runtime::Fail(std::string("Invalid ") + which + " pattern: " + re->error());
  }
  return re;
}

}  // namespace

Result PatternFilter::Check(runtime::WallTime, const Event& e, Result r) {
  return CanSample(e.Text()) ? r : r | kDrop;
}

bool PatternFilter::CanSample(std::string_view text) const {
  if (blacklist && RE2::PartialMatch(text, *blacklist)) return false;
  return !whitelist || RE2::PartialMatch(text, *whitelist);
}

runtime::Result<std::shared_ptr<PatternFilter>> New(std::string_view whitelist,
                                                    std::string_view blacklist) {
  auto w = compile(whitelist, "whitelist");
  if (!w) return runtime::Fail(w.error());
  auto b = compile(blacklist, "blacklist");
  if (!b) return runtime::Fail(b.error());
  auto f = std::shared_ptr<PatternFilter>(new PatternFilter());
  f->whitelist = std::move(*w);
  f->blacklist = std::move(*b);
  return f;
}

}  // namespace qm::queryagent::filter::pattern
