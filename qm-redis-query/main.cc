#include <vector>

#include "common/fatal.h"
#include "config/config.h"
#include "core/signals/signals.h"
#include "log/log.h"
#include "qm-redis-query/configinit.h"
#include "qm-redis-query/handler.h"
#include "runtime/exit.h"
#include "signals/signals.h"
#include "snifferagent/driver.h"
#include "snifferagent/settings.h"
#include "sys/limits.h"

namespace {

// The program's first code, run before every library's initializer and the
// static constructors, which take a while (tcmalloc alone some tens of ms on
// a busy host): a stop signal sent meanwhile waits for the interrupt task
// instead of ending the process by its default action. Only the loader's
// own work comes earlier.
void blockStopSignalsFirst(int, char**, char**) {
  qm::core::signals::BlockStandardSignalsFirst();
}
[[gnu::section(".preinit_array"), gnu::used]] void (*const preinitBlock)(int, char**, char**) =
    blockStopSignalsFirst;

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that only the interrupt task takes the
  // signals.
  qm::core::signals::BlockStandardSignals();
  qm::common::ExitOnAllocationFailure();
  // Before any task takes its stack from the limit.
  if (auto st = qm::sys::CheckStackLimit(); !st) qm::log::Fatalln(st.error());
  qm::config::SetCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  qm::common::CatchPanic([] {
    // Signals end the process from here on, the configuration step included.
    qm::signals::StartInterruptTask(qm::qm_redis_query::kName, qm::qm_redis_query::kVersion);
    // The configuration report reads it until the process ends.
    static qm::config::Config cfg;
    qm::qm_redis_query::configInit(cfg);
    const auto& p = qm::snifferagent::Current().process;
    qm::snifferagent::Agent agent{.name = cfg.Name,
                                  .version = cfg.Version.String(),
                                  .client = p.apiClient,
                                  .currentConfig = [] { return cfg.CurrentConfig(); }};
    qm::snifferagent::RunSnifferAgent(agent, p.buildVersion, false,
                                      qm::qm_redis_query::newConnectionHandler);
  });
  qm::runtime::Exit(0);
}
