// One sample filter and the event a test shows it: the test sets the
// event's fields, then checks it under a query id at a given time.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "queryagent/filter/filter.h"
#include "runtime/duration.h"
#include "testing/queryevent/queryevent.h"

namespace qm::testing::filtercheck {

// A time well after the epoch, where the filters' tests start.
inline const runtime::WallTime kT0{std::chrono::seconds(1'700'000'000)};

struct FilterCheck {
  explicit FilterCheck(queryagent::filter::FilterPtr filter = nullptr) : f(std::move(filter)) {}
  queryagent::filter::Result check(
      std::uint64_t id, runtime::WallTime at,
      queryagent::filter::Result r = queryagent::filter::kPassthrough) {
    e.queryId = id;
    return f->Check(at, e, r);
  }
  queryagent::filter::FilterPtr f;
  queryevent::Event e;
};

}  // namespace qm::testing::filtercheck
