// The digest queue: every query digest goes to the cloud once. The queue
// remembers the ids it queued recently, takes each new one into a bounded
// queue without ever making its caller wait, and its sender task posts the
// queued digests in batches whose size grows while the cloud accepts them
// and shrinks when it fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "api-client/client.h"
#include "api-client/records.h"
#include "runtime/chan.h"
#include "runtime/error.h"

namespace qm::queries {

// The answer to an offer.
enum QueueStatus : std::uint8_t {
  DigestQueued = 1,     // new, and now queued
  DigestKnown = 2,      // id 0, empty digest, or queued recently
  DigestQueueFull = 3,  // dropped; offered again when the query is next seen
};

// The digest service's one call (the API client's query service).
using ApiClient = api_client::QueriesAPI;
using TickChan = runtime::Chan<runtime::WallTime>;

// The largest "digest-queue-size" (records queued and pending) and
// "max-query-slots" (ids remembered, all allocated up front) accepted.
inline constexpr std::int64_t kMaxQueueSize = 1 << 20;
inline constexpr std::int64_t kMaxQuerySlots = 1 << 22;

// The sizes' start-up check: an error naming the option for a value below
// 1 or above its maximum.
runtime::Status CheckSizes(std::int64_t queueSize, std::int64_t querySlots);

// The first batch size of the sender.
inline constexpr std::size_t kFirstBatch = 64;
// The check-in name of the sender.
inline constexpr std::string_view kSenderName = "SendDigestsToAPI";

// One digest offered in a batch; the record is made only when it is queued.
struct DigestOffer {
  std::uint64_t id = 0;
  std::string_view digest;
};

class DigestQueue {
 public:
  ~DigestQueue();
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  // Never waits: one lock, one look-up, one put that does not block.
  QueueStatus QueueQueryDigest(api_client::Query q);
  // QueueQueryDigest of each offer in order (Created 0, Type empty) under
  // one lock; `answers` (as long as `offers`) gets the statuses.
  void QueueQueryDigests(std::span<const DigestOffer> offers, std::span<QueueStatus> answers);
  // Ends the queue after the last offer. The sender then sends everything
  // still pending or queued in one last call and ends.
  void Close();
  // "queue[%d]:%d lru[%d]:{%s}": size, records now queued, remembered-id
  // capacity and the remembered ids, most recent first.
  std::string String() const;

  struct State;

 private:
  friend runtime::Result<std::shared_ptr<DigestQueue>> NewDigestQueue(
      std::int64_t, std::int64_t, std::int64_t, std::shared_ptr<ApiClient>,
      std::shared_ptr<TickChan>, std::function<void()>);
  explicit DigestQueue(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Makes the queue (`queueSize` records, `querySlots` remembered ids; sizes
// CheckSizes refuses are refused here too) and starts its sender on
// `ticks`: at most one batch a tick. With `obfuscation` above 1 digests are
// sent without their text. `quit`, when given, runs when the sender ends.
// The sender ends once both the tick queue and the digest queue are closed,
// sending what is left in one last call; it never drops what it holds.
runtime::Result<std::shared_ptr<DigestQueue>> NewDigestQueue(
    std::int64_t queueSize, std::int64_t querySlots, std::int64_t obfuscation,
    std::shared_ptr<ApiClient> api, std::shared_ptr<TickChan> ticks,
    std::function<void()> quit = {});

}  // namespace qm::queries
