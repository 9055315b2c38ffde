#include "common/agents.h"
#include "robustly/robustly.h"
#include "runtime/task.h"

namespace qm::common {

// A task of its own under the fault-tolerant runner with its defaults.
Starter defaultStarter() {
  return [](std::function<void()> body) {
    runtime::Go("ConnectAgents", [body = std::move(body)] { robustly::Run(body); });
  };
}

}  // namespace qm::common
