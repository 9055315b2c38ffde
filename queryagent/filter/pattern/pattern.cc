/*
 * Filters by command text with optional RE2 whitelist and blacklist patterns. New compiles each
 * pattern it is given. CanSample repairs the text through SearchText, tries the blacklist first,
 * and lets a blacklist match win over the whitelist.
 */
#include "queryagent/filter/pattern/pattern.h"

namespace qm::queryagent::filter::pattern {
namespace {

runtime::Result<std::unique_ptr<RE2>> compileGiven(std::string_view text, std::string_view what) {
  // An empty pattern yields a null regex, which CanSample treats as no list.
  if (text.empty()) return nullptr;
  return Compile(text, what);
}

}  // namespace

Result PatternFilter::Check(runtime::WallTime, const Event& e, Result r) {
  return CanSample(e.Text()) ? r : r | kDrop;
}

bool PatternFilter::CanSample(std::string_view text) {
  // With neither list, the UTF-8 check and repair are skipped.
  if (!blacklist && !whitelist) return true;
  text = searchText(text);
  if (blacklist && RE2::PartialMatch(text, *blacklist)) return false;
  return !whitelist || RE2::PartialMatch(text, *whitelist);
}

runtime::Result<std::shared_ptr<PatternFilter>> New(std::string_view whitelist,
                                                    std::string_view blacklist) {
  auto w = compileGiven(whitelist, "whitelist");
  if (!w) return runtime::Fail(w.error());
  auto b = compileGiven(blacklist, "blacklist");
  if (!b) return runtime::Fail(b.error());
  auto f = std::shared_ptr<PatternFilter>(new PatternFilter());
  f->whitelist = std::move(*w);
  f->blacklist = std::move(*b);
  return f;
}

}  // namespace qm::queryagent::filter::pattern
