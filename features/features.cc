/*
 * Keeps a process-wide registry of named features, each with a state, severity, extra text and
 * optional attributes, and publishes the list through an API client. Every setter changes a
 * feature under the one registry mutex and raises the registry's changed flag. Publisher::Tick,
 * driven by SendLoop's ticks, waits for its due time, gathers a burst of changes and sends the
 * full list when any feature differs from the last one published. A failed send keeps the flag
 * raised and retries later; a feature can also follow the status strings of a checkin::State.
 */
#include "features/features.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/ts/ts.h"
#include "log/log.h"
#include "runtime/fault.h"

namespace qm::features {

namespace {

using api_client::AgentFeature;
using core::ts::Ts;
using Sev = ServiceStateSeverity;

// Seconds: first publication 15 s after the Publisher is built, then every 15 s, a 3 s wait to
// gather a burst, and 37 s after a failed send.
constexpr Ts kStartDelay = 15;
constexpr Ts kInterval = 15;
constexpr Ts kChangeWait = 3;
constexpr Ts kRetryDelay = 37;

// Used whenever a caller passes kDefault: warn for setup-required and temporary failure, error for
// failed, info for the rest.
Sev defaultSeverity(ServiceState s) {
  switch (s) {
    case ServiceState::kSetupRequired:
    case ServiceState::kTemporaryFailure:
      return Sev::kWarn;
    case ServiceState::kFailed:
      return Sev::kError;
    default:
      return Sev::kInfo;
  }
}

auto num(ServiceState s) { return static_cast<unsigned>(s); }
auto num(Sev s) { return static_cast<unsigned>(s); }

// For ok_, kUninitialized means no override was set.
struct featureState {
  ServiceState state = ServiceState::kUninitialized;
  Sev severity = Sev::kDefault;
  std::string extra;
};

class feature;

// The one mutex guards each feature's fields as well as the map and the changed flag.
struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<feature>> features;
  bool changed = false;
};

Registry& reg() {
  static Registry r;
  return r;
}

// enable_shared_from_this gives MirrorCheckin its weak pointer to the feature.
class feature final : public Feature, public std::enable_shared_from_this<feature> {
 public:
  feature(std::string name, std::string description)
      : name_(std::move(name)), description_(std::move(description)) {
    startingTs_ = lastTs_ = core::ts::Now();
  }

  void MirrorCheckin(checkin::State& st) override {
    // The subscription neither keeps the feature alive nor reaches it once it is gone.
    std::weak_ptr<feature> self = weak_from_this();
    st.Subscribe([self](const std::string& status) {
      if (auto f = self.lock()) f->followCheckin(status);
    });
  }

  void OverrideOkState(ServiceState s, Sev sev, std::string_view extra) override {
    // State numbers 1 to 9 and severity numbers up to 3 pass; anything else panics.
    if (num(s) < 1 || num(s) > 9 || num(sev) > 3) runtime::Panic("invalid state");
    std::lock_guard lock(reg().mu);
    // Applies to later kOk reports through rule; the current state stays as it is.
    ok_ = featureState{s, sev, std::string(extra)};
  }

  void SetAttribute(std::string_view name, std::string_view value) override {
    if (name.empty()) runtime::Panic("blank attributes not allowed");
    auto& r = reg();
    std::lock_guard lock(r.mu);
    // Once the map exists, a value equal to the present one, an absent name reading as empty,
    // changes nothing; the very first call always stores.
    if (attributes_) {
      auto it = attributes_->find(name);
      std::string_view cur = it == attributes_->end() ? std::string_view() : it->second;
      if (cur == value) return;
    } else {
      attributes_.emplace();
    }
    (*attributes_)[std::string(name)] = std::string(value);
    // Only lastTs_ moves; startingTs_ marks state changes alone.
    lastTs_ = core::ts::Now();
    r.changed = true;
  }

  void SetState(ServiceState s) override { SetStateExtra(s, Sev::kDefault, ""); }

  void SetStateExtra(ServiceState s, Sev sev, std::string_view extra) override {
    std::lock_guard lock(reg().mu);
    rule(s, sev, extra);
  }

  void SetStateIf(ServiceState ifState, ServiceState s, Sev sev, std::string_view extra) override {
    std::lock_guard lock(reg().mu);
    // Compared under the same lock as the change, so no other setter slips in between.
    if (cur_.state == ifState) rule(s, sev, extra);
  }

  void SetStateIfNot(ServiceState ifNot, ServiceState s, Sev sev, std::string_view extra) override {
    std::lock_guard lock(reg().mu);
    if (cur_.state != ifNot) rule(s, sev, extra);
  }

  // Under the registry lock.
  AgentFeature published() const {
    AgentFeature f;
    f.Name = name_;
    f.Description = description_;
    f.State = String(cur_.state);
    f.Severity = String(cur_.severity);
    f.StateExtra = cur_.extra;
    if (attributes_) f.Attributes = {attributes_->begin(), attributes_->end()};
    f.Ts = lastTs_;
    return f;
  }

 private:
  // The state rule, under the registry lock.
  void rule(ServiceState s, Sev sev, std::string_view extra) {
    // Uninitialized, number 1, cannot be set this way, unlike in OverrideOkState.
    if (num(s) < 2 || num(s) > 9 || num(sev) > 3) runtime::Panic("invalid state");
    std::string ex(extra);
    // A kOk report takes the override's state, severity and extra when one was set.
    if (s == ServiceState::kOk && ok_.state != ServiceState::kUninitialized) {
      s = ok_.state;
      sev = ok_.severity;
      ex = ok_.extra;
    }
    Ts now = core::ts::Now();
    if (sev == Sev::kDefault) sev = defaultSeverity(s);
    // Only a new state or severity raises the changed flag and resets startingTs_; a new extra
    // with the same pair is not stored.
    if (s != cur_.state || sev != cur_.severity) {
      reg().changed = true;
      cur_.state = s;
      cur_.severity = sev;
      // A kOk state always publishes empty extra text, even when the override gave some.
      cur_.extra = s == ServiceState::kOk ? "" : std::move(ex);
      startingTs_ = now;
    }
    lastTs_ = now;
    ++totalReports_;
  }

  void followCheckin(const std::string& status) {
    using S = ServiceState;
    if (status == checkin::kOK) {
      SetState(S::kOk);
    } else if (status == checkin::kWarn || status == checkin::kError) {
      SetState(S::kTemporaryFailure);
    } else if (status == checkin::kExited || status == checkin::kExitedWarn) {
      SetState(S::kFailed);
    } else if (status == checkin::kStarted) {
      SetState(S::kInitializing);
    } else if (status == "Timeout") {
      SetStateExtra(S::kTemporaryFailure, Sev::kDefault, "timeout");
    } else if (status == checkin::kExitedOK) {
      SetState(S::kCancelled);
    } else if (status == checkin::kUnfinished) {
      SetStateExtra(S::kTemporaryFailure, Sev::kDefault, "incorrect or missing db credentials");
    } else {
      log::Warnln("MirrorCheckin: unknown checkin state", status);
    }
  }

  const std::string name_;
  const std::string description_;
  featureState cur_;
  featureState ok_;
  std::optional<std::map<std::string, std::string, std::less<>>> attributes_;
  Ts startingTs_ = 0;
  Ts lastTs_ = 0;
  std::uint32_t totalReports_ = 0;
};

// A feature differs from the last published one in its state, severity,
// extra text or attributes; the description and time stamp do not count.
bool differs(const AgentFeature& f, const std::map<std::string, AgentFeature>& last) {
  auto it = last.find(f.Name);
  if (it == last.end()) return true;
  const auto& o = it->second;
  return f.State != o.State || f.Severity != o.Severity || f.StateExtra != o.StateExtra ||
         f.Attributes != o.Attributes;
}

}  // namespace

std::string String(ServiceState s) {
  static const char* const names[] = {"Uninitialized", "Unsupported",      "Disabled",
                                      "Initializing",  "Cancelled",        "Ok",
                                      "SetupRequired", "TemporaryFailure", "Failed"};
  auto v = num(s);
  // Numbers outside 1 to 9 print "?".
  return v >= 1 && v <= 9 ? names[v - 1] : "?";
}

std::string String(ServiceStateSeverity s) {
  switch (s) {
    case Sev::kInfo:
      return "info";
    case Sev::kWarn:
      return "warn";
    case Sev::kError:
      return "error";
    default:
      return "?";
  }
}

std::shared_ptr<Feature> Register(std::string_view name, std::string_view description) {
  auto f = std::make_shared<feature>(std::string(name), std::string(description));
  auto& r = reg();
  std::lock_guard lock(r.mu);
  // A second Register under the same name replaces the entry; the older object still works for its
  // holders but is no longer listed or published.
  r.features[std::string(name)] = f;
  r.changed = true;
  return f;
}

std::vector<AgentFeature> List() {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  std::vector<AgentFeature> out;
  for (const auto& [name, f] : r.features) out.push_back(f->published());
  return out;
}

Publisher::Publisher(std::string agentName, std::uint64_t host, ApiClient& api)
    : agent_(std::move(agentName)), host_(host), api_(api), due_(core::ts::Now() + kStartDelay) {}

void Publisher::Tick(Ts s) {
  if (s < due_) return;
  auto& r = reg();
  std::vector<AgentFeature> full, changed;
  {
    std::lock_guard lock(r.mu);
    if (!r.changed) {
      // From now on every tick looks; a change found so waits a little,
      // gathering a burst into one publication.
      waitArmed_ = true;
      return;
    }
    // The first change after an idle tick is held for kChangeWait with the flag left raised: a
    // change seen at second 100 is published at 103.
    if (waitArmed_) {
      due_ = s + kChangeWait;
      waitArmed_ = false;
      return;
    }
    // Cleared under the lock before the send, so changes made during the send raise it again.
    r.changed = false;
    for (const auto& [name, f] : r.features) {
      full.push_back(f->published());
      if (differs(full.back(), last_)) changed.push_back(full.back());
    }
  }
  // The flag was raised but nothing differs from the last publication, for instance a state set
  // and set back, so nothing is sent.
  if (changed.empty()) {
    due_ = s + kInterval;
    return;
  }
  if (changed.size() == full.size()) {
    log::Printf("features.SendLoop: %#v", full);
  } else {
    log::Printf("features.SendLoop changed: %#v", changed);
  }
  // Sent outside the lock, always the full list, even when only some features changed.
  auto res = api_.PublishFeatures(host_, agent_, full);
  if (!res.Ok()) {
    log::Warnln("SendLoop error:", *res.Err);
    due_ = s + kRetryDelay;
    std::lock_guard lock(r.mu);
    // Raised again so the tick at the retry time sends once more; last_ is kept as it was.
    r.changed = true;
    return;
  }
  due_ = s + kInterval;
  // last_ becomes exactly what was sent, the base for the next comparison.
  last_.clear();
  for (auto& f : full) {
    std::string name = f.Name;
    last_.emplace(std::move(name), std::move(f));
  }
}

void SendLoop(std::string_view agentName, std::uint64_t host, ApiClient& api,
              const std::shared_ptr<runtime::Chan<runtime::WallTime>>& ticks) {
  Publisher p(std::string(agentName), host, api);
  while (auto tick = ticks->Recv()) {
    // Ticks are floored to whole seconds since the epoch.
    p.Tick(static_cast<Ts>(
        std::chrono::floor<std::chrono::seconds>(tick->time_since_epoch()).count()));
  }
}

// Clears the registry only; a Publisher's due time and last publication are untouched.
void ResetForTest() {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  r.features.clear();
  r.changed = false;
}

}  // namespace qm::features
