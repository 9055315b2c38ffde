/*
 * Renders verdicts as text, runs a chain from a clean verdict, builds chains without no-op
 * filters, and converts durations to seconds.
 */
#include "queryagent/filter/filter.h"

#include <chrono>

namespace qm::queryagent::filter {

std::string Result::String() const {
  if (bits == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    // A bar goes before each name but the first, since out already holds the opening bracket.
    if (out.size() > 1) out += '|';
    out += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  out += ']';
  return out;
}

Result FilterChain::Check(runtime::WallTime now, const Event& e, Result) {
  Result r = kPassthrough;
  for (const auto& f : filters) {
    r = f->Check(now, e, r);
    // Filters after a DROP never run, so none can act on a dropped event.
    if (r.Drop()) break;
  }
  return r;
}

std::shared_ptr<FilterChain> NewFilterChain(std::vector<FilterPtr> filters) {
  auto chain = std::shared_ptr<FilterChain>(new FilterChain());
  for (auto& f : filters) {
    if (f && !dynamic_cast<DummyFilter*>(f.get())) chain->filters.push_back(std::move(f));
  }
  return chain;
}

double Seconds(runtime::Duration d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  // Whole seconds are split off first: 1500 ms becomes 1 + 500000000 / 1e9 = 1.5.
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

}  // namespace qm::queryagent::filter
