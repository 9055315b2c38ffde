// The network watchdog: once a minute it checks that the server's binds
// still map to the same addresses on the same capture devices, and that the
// captures saw a request and a reply with payload. When the binds change,
// stay unresolvable for 15 minutes or no two-way minute comes for 61
// minutes, it arms a forced exit and breaks every capture loop, so the
// driver runs its ordered stop.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/done.h"
#include "runtime/duration.h"

namespace qm::proto::tcp::sniffer {

// Where capture health goes: the check-in state "Pcap" (Ok each active
// minute, Error from the second idle minute on).
struct WatchdogHealth {
  std::function<void()> Ok;
  std::function<void(std::string_view event)> Error;
};

// The process-level actions of the watchdog; empty members are the real ones
// (a bounded runtime::ExitWithin on a task of its own, nukeAllSniffers). Tests replace them.
struct WatchdogActions {
  std::function<void(int code)> exit;
  std::function<void()> breakCaptures;
};

// How long the rest of the stop may take once the watchdog has acted.
inline constexpr runtime::Duration kWatchdogReasonExit = std::chrono::seconds(20);
inline constexpr runtime::Duration kWatchdogQuitExit = std::chrono::seconds(10);
inline constexpr runtime::Duration kWatchdogPeriod = std::chrono::seconds(60);
// The check without binds that gives up, and the idle minute that does.
inline constexpr int kUnresolvableChecks = 15;
inline constexpr int kInactiveMinutes = 61;

// The binding fingerprint: for each device with binds, its name, "-", and
// each bind's "address:port" followed by "-". `devices` empty means the
// capture devices of NetworkDevices, sorted by name. "" when the binding
// text does not parse or resolve.
std::string computeCurrentBindings(const std::vector<std::string>& devices,
                                   std::string_view binding, bool ipv6);

// Watches until it has acted (a reason, or `quit` closed), then returns;
// what it armed stays armed. `restartHook` (the driver always gives one)
// turns on the traffic check and runs when the idle limit is reached.
void Watchdog(std::vector<std::string> devices, std::string binding, bool ipv6, runtime::Done quit,
              WatchdogHealth health, std::function<void()> restartHook,
              WatchdogActions actions = {});

}  // namespace qm::proto::tcp::sniffer
