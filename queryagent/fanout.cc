#include "queryagent/fanout.h"

#include "log/log.h"
#include "proto/query/ahead.h"
#include "runtime/task.h"

namespace qm::queryagent {
namespace {

// Events taken from the input with one wake-up.
constexpr std::size_t kBatch = 64;

void dropped(std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) log::Debugln("Fanout did not write to channel!");
}

// Event by event, every output in turn: with two waiting outputs neither
// may run ahead of the other.
void oneByOne(const std::vector<proto::query::QueryEventPtr>& batch,
              const std::vector<std::shared_ptr<QueryEventChan>>& outs, int waiting) {
  for (const auto& ev : batch) {
    for (std::size_t i = 0; i < outs.size(); ++i) {
      if (static_cast<int>(i) < waiting) {
        outs[i]->Send(ev);
      } else if (!outs[i]->TrySend(ev)) {
        dropped(1);
      }
    }
  }
}

// Copies of the batch's pointers, each event's count asked for ahead: the
// count sits in the record's first line, which the capture task wrote a
// queue's length ago, and a locked add that waits for it stalls the task.
void copyAhead(const std::vector<proto::query::QueryEventPtr>& batch,
               std::vector<proto::query::QueryEventPtr>& copy) {
  // The count is just before the record (allocate_shared's layout); a
  // record of another shape is only fetched in vain.
  auto fetch = [](const proto::query::QueryEvent* e) {
    const char* p = reinterpret_cast<const char*>(e);
    __builtin_prefetch(p - proto::query::kSharedCountBytes, 1, 3);
    __builtin_prefetch(p, 1, 3);
  };
  copy.clear();
  proto::query::ForEachAhead<8>(batch, fetch,
                                [&](std::size_t, const auto& e) { copy.push_back(e); });
}

void fanOut(const std::shared_ptr<QueryEventQueue>& in,
            const std::vector<std::shared_ptr<QueryEventChan>>& outs, int waiting) {
  std::vector<proto::query::QueryEventPtr> batch, copy;
  batch.reserve(kBatch);
  copy.reserve(kBatch);
  // With the input dry, the outputs' readers take what they were given in
  // one go (on one processor they could not have run meanwhile).
  auto paused = [&] {
    for (const auto& out : outs) out->Flush();
  };
  while (in->RecvBatch(batch, kBatch, paused) > 0) {
    if (waiting > 1) {
      oneByOne(batch, outs, waiting);
    } else {
      // One waiting output at most: each output takes the whole batch with
      // one lock and one wake-up of its reader.
      for (std::size_t i = 0; i < outs.size(); ++i) {
        const bool last = i + 1 == outs.size();
        if (!last) copyAhead(batch, copy);
        std::vector<proto::query::QueryEventPtr>& give = last ? batch : copy;
        if (static_cast<int>(i) < waiting) {
          outs[i]->SendAll(give);
        } else {
          dropped(give.size() - outs[i]->TrySendAll(give));
        }
      }
    }
    batch.clear();
    copy.clear();
  }
  for (const auto& out : outs) out->Close();
}

}  // namespace

std::vector<std::shared_ptr<QueryEventChan>> FanOut(std::shared_ptr<QueryEventQueue> in,
                                                    std::size_t capacity, int waiting,
                                                    int dropping) {
  std::vector<std::shared_ptr<QueryEventChan>> outs;
  for (int i = 0; i < waiting + dropping; ++i) {
    outs.push_back(runtime::MakeChan<proto::query::QueryEventPtr>(capacity));
  }
  runtime::Go("FanOut", [in = std::move(in), outs, waiting] { fanOut(in, outs, waiting); });
  return outs;
}

}  // namespace qm::queryagent
