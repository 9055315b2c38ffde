// The registry of the agent's features (a service state, a severity, an
// extra text and free attributes each) and the paced publishing of the whole
// registry to the cloud after a change, so the service sees few, settled
// reports. A feature can follow a check-in State.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "api-client/records.h"
#include "checkin/checkin.h"
#include "core/ts/ts.h"
#include "runtime/chan.h"
#include "runtime/duration.h"

namespace qm::features {

enum class ServiceState : std::uint8_t {
  kUninitialized = 1,
  kUnsupported = 2,
  kDisabled = 3,
  kInitializing = 4,
  kCancelled = 5,
  kOk = 6,
  kSetupRequired = 7,
  kTemporaryFailure = 8,
  kFailed = 9,
};

// 0 given to a setter means the state's default severity.
enum class ServiceStateSeverity : std::uint8_t { kDefault = 0, kInfo = 1, kWarn = 2, kError = 3 };

// The names as sent; "?" for any other value.
std::string String(ServiceState s);
std::string String(ServiceStateSeverity s);

// A feature handle. A state out of 2..9 (1..9 for the override) or a
// severity above 3 is the fault "invalid state".
class Feature {
 public:
  virtual ~Feature() = default;
  // Every status stored through `st` then sets the feature.
  virtual void MirrorCheckin(checkin::State& st) = 0;
  // Every later request for Ok is replaced by this; state 1 removes it.
  virtual void OverrideOkState(ServiceState s, ServiceStateSeverity sev,
                               std::string_view extra) = 0;
  // An empty name is the fault "blank attributes not allowed".
  virtual void SetAttribute(std::string_view name, std::string_view value) = 0;
  virtual void SetState(ServiceState s) = 0;
  virtual void SetStateExtra(ServiceState s, ServiceStateSeverity sev, std::string_view extra) = 0;
  virtual void SetStateIf(ServiceState ifState, ServiceState s, ServiceStateSeverity sev,
                          std::string_view extra) = 0;
  virtual void SetStateIfNot(ServiceState ifNot, ServiceState s, ServiceStateSeverity sev,
                             std::string_view extra) = 0;
};

// The one call the publishing loop makes.
using ApiClient = api_client::FeaturesAPI;

// A new feature, "Uninitialized", stored under its name (replacing one of
// that name).
std::shared_ptr<Feature> Register(std::string_view name, std::string_view description);

// The publishing loop's decisions, one tick at a time. Made at the loop's
// start (the first publication is due 15 s after the clock's now).
class Publisher {
 public:
  Publisher(std::string agentName, std::uint64_t host, ApiClient& api);
  // One tick of the Unix second `s`.
  void Tick(core::ts::Ts s);

 private:
  std::string agent_;
  std::uint64_t host_;
  ApiClient& api_;
  core::ts::Ts due_;
  bool waitArmed_ = false;
  std::map<std::string, api_client::AgentFeature> last_;
};

// Publishes the registry after a change: not within 15 s of the start, at
// least 15 s apart, 3 s after a change that a quiet check found, 37 s after
// a failed send. Returns when `ticks` is closed.
void SendLoop(std::string_view agentName, std::uint64_t host, ApiClient& api,
              const std::shared_ptr<runtime::Chan<runtime::WallTime>>& ticks);

// The published form of every feature (any order).
std::vector<api_client::AgentFeature> List();

// Empties the registry (tests).
void ResetForTest();

}  // namespace qm::features
