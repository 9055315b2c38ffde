/*
 * Runs the network watchdog loop and builds the binding fingerprint that the loop compares.
 * Watchdog builds a watchdog object and runs it on the caller's task. watch() records a reference
 * fingerprint and then wakes on each ticker period to compare a fresh one. When a restart hook is
 * given, each tick also consumes the requestSeen/responseSeen flags that the captures set. The
 * first reason found, or the quit signal, arms an exit timer that is never cancelled, stops the
 * ticker and breaks the captures on a separate task. The counters unresolvable_ and inactive_
 * carry over between ticks and reset on a good one.
 */
#include "proto/tcp/sniffer/watchdog/watchdog.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "log/log.h"
#include "proto/tcp/sniffer/devices/netdevice.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/clock.h"
#include "runtime/exit.h"
#include "runtime/format.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "sys/ps/bindings.h"

namespace qm::proto::tcp::sniffer {

std::string computeCurrentBindings(const std::vector<std::string>& devices,
                                   std::string_view binding, bool ipv6) {
  // A copy, so an empty argument can be replaced by the discovered devices without touching the
  // caller's vector.
  std::vector<std::string> list = devices;
  if (list.empty()) {
    // If NetworkDevices gives nothing, the list stays empty and the result is "". Only discovered
    // devices are sorted; a given list keeps its order.
    if (auto found = NetworkDevices()) list = std::move(*found);
    std::sort(list.begin(), list.end());
  }
  std::optional<sys::ps::Bindings> parsed = sys::ps::ParseBindings(binding, true);
  // A binding that does not parse gives "", just as one that does not resolve, so checkBindings
  // counts both as unresolvable.
  if (!parsed) return "";
  const std::string binds = parsed->GetBinds();
  std::string out;
  for (const std::string& name : list) {
    Netdevice dev = DenormalizeBindings(binds, ipv6, true, name);
    if (dev.Binds.empty()) continue;
    out += name;
    out += '-';
    for (const TCPAddr& b : dev.Binds) {
      out += b.String();
      out += '-';
    }
  }
  return out;
}

namespace {

// Clears one activity flag; true when it was set.
bool takeFlag(std::atomic<uint64_t>& flag) {
  uint64_t one = 1;
  // Clears the flag only when it holds exactly 1, in one atomic step. A flag set by a capture
  // thread after the exchange survives to the next tick instead of being lost between a load and a
  // store.
  return flag.compare_exchange_strong(one, 0);
}

class watchdog {
 public:
  watchdog(std::vector<std::string> devices, std::string binding, bool ipv6, runtime::Done quit,
           WatchdogHealth health, std::function<void()> restartHook, WatchdogActions actions)
      : devices_(std::move(devices)),
        binding_(std::move(binding)),
        ipv6_(ipv6),
        quit_(std::move(quit)),
        health_(std::move(health)),
        restartHook_(std::move(restartHook)),
        actions_(std::move(actions)) {
    // Defaults fill only empty members, so a test's replacements are kept.
    if (!actions_.exit) {
      // Off the clock's thread, and bounded: the flushers may wait on a stuck log.
      actions_.exit = [](int code) {
        auto exit = [code] { runtime::ExitWithin(code, runtime::kForcedExitBound); };
        // With no task to be had the exit runs here: it must not be lost.
        if (!runtime::TryGo("watchdogExit", exit)) exit();
      };
    }
    if (!actions_.breakCaptures) actions_.breakCaptures = [] { nukeAllSniffers(); };
  }

  void run() {
    try {
      watch();
    } catch (...) {
      // After arming, an exception exits with 0 at once instead of waiting for the timer. Before
      // arming, it is swallowed and Watchdog simply returns.
      if (armed_) actions_.exit(0);
    }
  }

 private:
  void watch() {
    // If this is "", checkBindings adopts the first fingerprint that resolves later.
    reference_ = computeCurrentBindings(devices_, binding_, ipv6_);
    ticker_ = runtime::NewTicker(kWatchdogPeriod);
    log::Debugln("Network watchdog started");
    bool quit = false;
    runtime::Select sel;
    // The handler is empty because the tick only wakes Wait; the checks run after it.
    sel.Recv(ticker_.C(), [](std::optional<runtime::WallTime>) {});
    sel.OnDone(quit_, [&] { quit = true; });
    for (;;) {
      sel.Wait();
      // The exit is armed before any line: a stuck log must not keep it off.
      if (quit) {
        arm(kWatchdogQuitExit);
        log::Debugln("Network watchdog was asked to quit");
        breakCaptures();
        return;
      }
      bool restart = false;
      std::string reason = checkBindings();
      // Runs even when checkBindings gave a reason, so Ok can fire on the tick that acts.
      if (restartHook_) checkActivity(reason, restart);
      if (reason.empty()) continue;

      arm(kWatchdogReasonExit);
      log::Warnln(reason);
      // restart is set only by the idle limit.
      if (restart) restartHook_();
      breakCaptures();
      // The broken capture on the main task starts the driver's stop, which
      // closes the quit signal.
      quit_.Wait();
      log::Debugln("BreakLoop worked");
      return;
    }
  }

  std::string changed(std::string_view current) const {
    return runtime::Format("Bindings (%v/%s/%t) changed from {%s} to {%s}", devices_, binding_,
                           ipv6_, reference_, current);
  }

  std::string checkBindings() {
    std::string current = computeCurrentBindings(devices_, binding_, ipv6_);
    std::string reason;
    if (!reference_.empty()) {
      if (current == reference_) {
        unresolvable_ = 0;
      } else if (!current.empty()) {
        reason = changed(current);
      } else {
        // The 15th failure in a row gives the reason. The counter passes 0..13 silently and acts
        // at 14.
        if (unresolvable_ == kUnresolvableChecks - 1) reason = changed("unresolvable");
        ++unresolvable_;
      }
    } else if (current.empty()) {
      if (unresolvable_ == kUnresolvableChecks - 1) reason = "Could not resolve bindings";
      ++unresolvable_;
    } else {
      // The first successful resolution becomes the reference and raises no reason.
      reference_ = std::move(current);
      unresolvable_ = 0;
    }
    return reason;
  }

  void checkActivity(std::string& reason, bool& restart) {
    // Requests without replies keep requestSeen for the next minute.
    if (takeFlag(responseSeen) && takeFlag(requestSeen)) {
      if (health_.Ok) health_.Ok();
      inactive_ = 0;
      return;
    }
    // The first idle minute reports nothing. Sixty reply-only minutes give 59 Error calls.
    if (inactive_ > 0 && health_.Error) health_.Error("");
    ++inactive_;
    // inactive_ 1..60 only logs; at 61 the reason is set and restart is requested.
    if (inactive_ < kInactiveMinutes) {
      log::Debugln("Network watchdog inactivityMinutes =", inactive_);
      return;
    }
    reason = runtime::Format("No sniffer activity in %d minutes, forcing agent exit", inactive_);
    restart = true;
  }

  // The exit timer is never cancelled: the process ends with 0 after `d`
  // whatever the stop is doing then.
  void arm(runtime::Duration d) {
    armed_ = true;
    // Copied so the timer holds no pointer to this object, which dies when Watchdog returns.
    auto exitFn = actions_.exit;
    runtime::AfterFunc(d, [exitFn] { exitFn(0); });
    // No further ticks once the watchdog has acted.
    ticker_.Stop();
  }

  void breakCaptures() {
    // Runs on its own task so watch does not block on capture teardown; it falls back to inline
    // when no task can be started.
    if (!runtime::TryGo("nukeAllSniffers", actions_.breakCaptures)) actions_.breakCaptures();
  }

  const std::vector<std::string> devices_;
  const std::string binding_;
  const bool ipv6_;
  const runtime::Done quit_;
  const WatchdogHealth health_;
  const std::function<void()> restartHook_;
  WatchdogActions actions_;

  runtime::Ticker ticker_;
  // Empty until a check resolves; later checks are compared against it.
  std::string reference_;
  int unresolvable_ = 0;
  // Consecutive idle minutes, reset by any two-way minute.
  int inactive_ = 0;
  bool armed_ = false;
};

}  // namespace

void Watchdog(std::vector<std::string> devices, std::string binding, bool ipv6, runtime::Done quit,
              WatchdogHealth health, std::function<void()> restartHook, WatchdogActions actions) {
  watchdog w(std::move(devices), std::move(binding), ipv6, std::move(quit), std::move(health),
             std::move(restartHook), std::move(actions));
  w.run();
}

}  // namespace qm::proto::tcp::sniffer
