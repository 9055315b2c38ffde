#include "signals/signals.h"

#include <chrono>
#include <memory>
#include <string>

#include "checkin/checkin.h"
#include "core/signals/signals.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/exit.h"
#include "runtime/select.h"
#include "runtime/task.h"

namespace qm::signals {

void OnSignal(api_client::Client& client, std::uint64_t host, std::string_view program,
              std::string_view version, int sig) {
  auto timer = runtime::After(std::chrono::milliseconds(5500));
  std::string name = core::signals::SignalName(sig);
  std::string message =
      runtime::Format("%s %s stopped: signal received (%s)", program, version, name);
  runtime::Done sent;
  // Left running when the cloud is too slow: the process ends under it.
  auto task = runtime::TryGo("SendShutdownEvent", [&client, host, message, sent] {
    checkin::SendShutdownEvent(client, host, message);
    sent.Close();
  });
  if (task) {
    task->Detach();
  } else {
    // No task to be had: the event goes from here, bounded by the client's
    // own request time-out instead.
    log::Warnln(task.error());
    checkin::SendShutdownEvent(client, host, message);
    sent.Close();
  }
  std::string mark;
  runtime::Select sel;
  sel.OnDone(sent, [&] { mark = "[event:sent]"; });
  sel.Recv(timer, [&](std::optional<runtime::WallTime>) { mark = "[event:timeout]"; });
  sel.Wait();
  // At once: a log whose writer is stuck may hold up the line, not the exit.
  runtime::ExitWithin(0, runtime::kForcedExitBound,
                      [&] { log::Println(program, "version", version, "exiting on", name, mark); });
}

void HandleStandardSignals(api_client::Client& client, std::uint64_t host, std::string_view program,
                           std::string_view version) {
  std::string p(program), v(version);
  core::signals::HandleStandardSignals(
      [&client, host, p, v](int sig) { OnSignal(client, host, p, v, sig); });
}

}  // namespace qm::signals
