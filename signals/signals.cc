#include "signals/signals.h"

#include <memory>
#include <mutex>
#include <string>

#include "checkin/checkin.h"
#include "core/signals/signals.h"
#include "log/log.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/task.h"

namespace qm::signals {

namespace {

// What the interrupt task reports to, once the driver has named it.
struct link {
  std::mutex mu;
  bool started = false;
  std::shared_ptr<api_client::Client> client;
  std::uint64_t host = 0;
};

link& current() {
  static link* l = new link;  // read by the interrupt task until the process ends
  return *l;
}

// At once: a log whose writer is stuck may hold up the line, not the exit.
[[noreturn]] void exitOn(std::string_view program, std::string_view version,
                         const std::string& name, std::string_view mark) {
  runtime::ExitWithin(0, runtime::kForcedExitBound, [&] {
    if (mark.empty()) {
      log::Println(program, "version", version, "exiting on", name);
    } else {
      log::Println(program, "version", version, "exiting on", name, mark);
    }
  });
}

}  // namespace

void OnSignal(api_client::Client& client, std::uint64_t host, std::string_view program,
              std::string_view version, int sig) {
  std::string name = core::signals::SignalName(sig);
  std::string message =
      runtime::Format("%s %s stopped: signal received (%s)", program, version, name);
  auto send = [&client, host, message] { checkin::SendShutdownEvent(client, host, message); };
  // Left running when the cloud is too slow: the process ends under it.
  auto sent = runtime::RunWithin("SendShutdownEvent", checkin::kReportWait, send);
  if (!sent) {
    // No task to be had: the event goes from here, bounded by the client's
    // own request time-out instead.
    log::Warnln(sent.error());
    send();
  }
  exitOn(program, version, name, !sent || *sent ? "[event:sent]" : "[event:timeout]");
}

void OnSignalWithoutLink(std::string_view program, std::string_view version, int sig) {
  exitOn(program, version, core::signals::SignalName(sig), "");
}

void StartInterruptTask(std::string_view program, std::string_view version) {
  link& l = current();
  {
    std::lock_guard lk(l.mu);
    if (l.started) return;
    l.started = true;
  }
  runtime::Go("interrupt", [p = std::string(program), v = std::string(version), &l] {
    core::signals::HandleStandardSignals([&](int sig) {
      std::shared_ptr<api_client::Client> client;
      std::uint64_t host = 0;
      {
        std::lock_guard lk(l.mu);
        client = l.client;
        host = l.host;
      }
      if (client) OnSignal(*client, host, p, v, sig);
      OnSignalWithoutLink(p, v, sig);
    });
  });
}

void ReportShutdownTo(std::shared_ptr<api_client::Client> client, std::uint64_t host) {
  link& l = current();
  std::lock_guard lk(l.mu);
  l.client = std::move(client);
  l.host = host;
}

}  // namespace qm::signals
