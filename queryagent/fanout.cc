#include "queryagent/fanout.h"

#include "log/log.h"
#include "runtime/task.h"

namespace qm::queryagent {
namespace {

// Events taken from the input with one wake-up.
constexpr std::size_t kBatch = 64;

void fanOut(const std::shared_ptr<QueryEventChan>& in,
            const std::vector<std::shared_ptr<QueryEventChan>>& outs, int waiting) {
  std::vector<proto::query::QueryEventPtr> batch;
  batch.reserve(kBatch);
  while (in->RecvBatch(batch, kBatch) > 0) {
    for (const auto& ev : batch) {
      for (std::size_t i = 0; i < outs.size(); ++i) {
        if (static_cast<int>(i) < waiting) {
          outs[i]->Send(ev);
        } else if (!outs[i]->TrySend(ev)) {
          log::Debugln("Fanout did not write to channel!");
        }
      }
    }
    batch.clear();
  }
  for (const auto& out : outs) out->Close();
}

}  // namespace

std::vector<std::shared_ptr<QueryEventChan>> FanOut(std::shared_ptr<QueryEventChan> in,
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
