// For tests of the consumers: the capture's own Redis records, and for each
// a stand-in event that answers every accessor the same way, so that a test
// can show the records' typed path counts what the general one does.
#pragma once

#include <memory>
#include <string>

#include "proto/redis/event.h"
#include "runtime/blockpool.h"
#include "testing/queryevent/queryevent.h"

namespace qm::dbagent::testutil {

// A record from the block pool as the capture makes it, duration stamped.
inline std::shared_ptr<const proto::redis::QueryEvent> RedisRecord(
    const proto::redis::QueryEvent::Fields& f, runtime::Duration d) {
  auto e = std::allocate_shared<proto::redis::QueryEvent>(
      runtime::PoolAllocator<proto::redis::QueryEvent>(), f);
  e->SetDuration(d);
  return e;
}

// A stand-in that answers as `r` does (with query id `id`).
inline std::shared_ptr<testing::queryevent::Event> StandIn(const proto::redis::QueryEvent& r,
                                                           std::uint64_t id) {
  auto e = std::make_shared<testing::queryevent::Event>();
  e->action = std::string(r.Action());
  e->digest = std::string(r.Digest());
  e->duration = r.Duration();
  e->blacklisted = r.IsBlacklisted();
  e->origin = std::string(r.Origin());
  e->queryId = id;
  e->text = std::string(r.Text());
  e->textEmptyReason = std::string(r.TextEmptyReason());
  e->timestamp = r.Timestamp();
  e->verb = std::string(r.Verb());
  return e;
}

}  // namespace qm::dbagent::testutil
