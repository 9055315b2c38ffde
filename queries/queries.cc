#include "queries/queries.h"

#include <deque>
#include <mutex>
#include <vector>

#include "checkin/checkin.h"
#include "config/value.h"
#include "log/log.h"
#include "proto/utils/u64lru/u64lru.h"
#include "runtime/format.h"
#include "runtime/task.h"

namespace qm::queries {

runtime::Status CheckSizes(std::int64_t queueSize, std::int64_t querySlots) {
  if (auto ok = config::CheckRange("digest-queue-size", queueSize, 1, kMaxQueueSize); !ok) {
    return ok;
  }
  return config::CheckRange("max-query-slots", querySlots, 1, kMaxQuerySlots);
}

struct DigestQueue::State {
  std::shared_ptr<ApiClient> apiClient;
  std::int64_t obfuscation = 0;
  std::int64_t queueSize = 0;
  std::shared_ptr<runtime::Chan<api_client::Query>> digestChan;
  mutable std::mutex dictMux;
  proto::utils::u64lru::Lru dict;
  std::function<void()> quitFunc;
};

namespace {

using State = DigestQueue::State;

bool flushQueries(State& st, const std::vector<api_client::Query>& batch) {
  if (batch.empty()) return true;
  if (log::Enabled(log::kDebug)) {
    for (const auto& q : batch) log::Debugf("-> QueryAPI: %016x", q.Id);
  }
  api_client::Reply r = st.apiClient->BulkCreate(batch);
  if (!r.Ok()) {
    log::Warnf("error sending %d digests to the API: %v", batch.size(), *r.Err);
    return false;
  }
  log::Debugf("Sent %d Digests to the API without error", batch.size());
  return true;
}

class Sender {
 public:
  Sender(std::shared_ptr<State> st, std::shared_ptr<TickChan> ticks)
      : st_(std::move(st)), ticks_(std::move(ticks)) {}

  void Run() {
    checkin::Update(kSenderName, checkin::kStarted);
    struct Exit {
      State& st;
      ~Exit() {
        checkin::Update(kSenderName, checkin::kExited);
        if (st.quitFunc) st.quitFunc();
      }
    } onExit{*st_};

    while (ticks_->Recv()) {
      if (drain()) {
        sendAll();
        return;
      }
      if (!pending_.empty()) sendBatch();
    }
    // The ticks ended first: whatever is still offered until the queue
    // closes goes out with what is pending, in one call.
    while (auto q = st_->digestChan->Recv()) take(std::move(*q));
    sendAll();
  }

 private:
  // Takes what is queued, up to a full pending list; true when the queue
  // was found closed and empty.
  bool drain() {
    while (pending_.size() < static_cast<std::size_t>(st_->queueSize)) {
      std::optional<api_client::Query> q;
      if (!st_->digestChan->PollRecv(q)) return false;  // nothing there now
      if (!q) return true;
      take(std::move(*q));
    }
    return false;
  }

  void take(api_client::Query q) {
    if (st_->obfuscation > 1) q.Digest.clear();
    pending_.push_back(std::move(q));
  }

  void sendAll() {
    flushQueries(*st_, std::vector<api_client::Query>(pending_.begin(), pending_.end()));
    pending_.clear();
  }

  void sendBatch() {
    const std::size_t n = std::min(batchSize_, pending_.size());
    std::vector<api_client::Query> batch(pending_.begin(), pending_.begin() + n);
    if (flushQueries(*st_, batch)) {
      checkin::Update(kSenderName, checkin::kOK);
      pending_.erase(pending_.begin(), pending_.begin() + n);
      if (n == batchSize_) {
        ++fullBatches_;
        if (fullBatches_ >= 3 && pending_.size() > batchSize_) {
          batchSize_ *= 2;
          fullBatches_ = 0;
        }
      } else {
        fullBatches_ = 0;
      }
      return;
    }
    checkin::Update(kSenderName, checkin::kError);
    if (batchSize_ > 1) batchSize_ /= 2;
    fullBatches_ = 0;
    if (pending_.size() > static_cast<std::size_t>(st_->queueSize / 2)) {
      // Too much is waiting: give it up and let the queries offer their
      // digests afresh when they are seen again.
      std::lock_guard lk(st_->dictMux);
      for (const auto& q : pending_) st_->dict.Evict(q.Id);
      pending_.clear();
    }
  }

  std::shared_ptr<State> st_;
  std::shared_ptr<TickChan> ticks_;
  std::deque<api_client::Query> pending_;
  std::size_t batchSize_ = kFirstBatch;
  int fullBatches_ = 0;
};

}  // namespace

runtime::Result<std::shared_ptr<DigestQueue>> NewDigestQueue(
    std::int64_t queueSize, std::int64_t querySlots, std::int64_t obfuscation,
    std::shared_ptr<ApiClient> api, std::shared_ptr<TickChan> ticks, std::function<void()> quit) {
  if (auto ok = CheckSizes(queueSize, querySlots); !ok) return runtime::Fail(ok.error());
  auto st = std::make_shared<State>();
  st->apiClient = std::move(api);
  st->obfuscation = obfuscation;
  st->queueSize = queueSize;
  st->digestChan = runtime::MakeChan<api_client::Query>(static_cast<std::size_t>(queueSize));
  st->dict = proto::utils::u64lru::Lru::New(static_cast<std::uint32_t>(querySlots));
  st->quitFunc = std::move(quit);
  runtime::Go(std::string(kSenderName),
              [st, ticks = std::move(ticks)] { Sender(st, ticks).Run(); });
  return std::shared_ptr<DigestQueue>(new DigestQueue(std::move(st)));
}

DigestQueue::~DigestQueue() = default;

namespace {

// The offer of one id under dictMux; `record` makes what is queued.
template <class MakeRecord>
QueueStatus offerLocked(State& st, std::uint64_t id, MakeRecord&& record) {
  if (st.dict.Refresh(id)) return DigestKnown;
  if (!st.digestChan->TrySend(record())) return DigestQueueFull;
  st.dict.Push(id);
  return DigestQueued;
}

}  // namespace

QueueStatus DigestQueue::QueueQueryDigest(api_client::Query q) {
  if (q.Id == 0 || q.Digest.empty()) return DigestKnown;
  std::lock_guard lk(st_->dictMux);
  return offerLocked(*st_, q.Id, [&] { return std::move(q); });
}

void DigestQueue::QueueQueryDigests(std::span<const DigestOffer> offers,
                                    std::span<QueueStatus> answers) {
  std::lock_guard lk(st_->dictMux);
  // An id just queued or found is the most recent in the dictionary, so the
  // same id again right after it is known without a look-up (a pipeline
  // sends one command many times in a row).
  std::uint64_t recent = 0;
  for (std::size_t i = 0; i < offers.size(); ++i) {
    const DigestOffer& o = offers[i];
    if (o.id == 0 || o.digest.empty() || o.id == recent) {
      answers[i] = DigestKnown;
      continue;
    }
    answers[i] = offerLocked(*st_, o.id, [&] {
      return api_client::Query{o.id, 0, "", std::string(o.digest)};
    });
    recent = answers[i] == DigestQueueFull ? 0 : o.id;
  }
}

void DigestQueue::Close() { st_->digestChan->Close(); }

std::string DigestQueue::String() const {
  std::lock_guard lk(st_->dictMux);
  return runtime::Format("queue[%d]:%d lru[%d]:{%s}", st_->queueSize, st_->digestChan->Len(),
                         st_->dict.Cap(), st_->dict.String());
}

}  // namespace qm::queries
