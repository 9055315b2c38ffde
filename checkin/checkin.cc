/*
 * Keeps one process-wide registry of the agent's status and each task's status, changed by name
 * through Update or through State handles made by Start, and copied out by Snapshot and Send. A
 * State change takes the State's lock, writes through Update under the registry lock, then tells
 * the subscriber, so the two locks are always taken in that order. Setup must come before Send,
 * which panics without a client; SendLoop paces Send with NextDue.
 */
#include "checkin/checkin.h"

#include <unistd.h>

#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "core/uuid/uuid.h"
#include "log/log.h"
#include "runtime/fault.h"

namespace qm::checkin {

namespace {

using api_client::AgentTaskStatus;
using core::ts::Ts;

// Every field is guarded by mu. std::less<> lets find take a string_view without building a
// std::string.
struct Registry {
  std::mutex mu;
  api_client::AgentStatus agent;
  std::map<std::string, AgentTaskStatus, std::less<>> tasks;
  std::shared_ptr<api_client::Client> client;
  std::string agentName;
};

Registry& reg() {
  static Registry r;
  return r;
}

// Empty, Started, OK or ExitedOK give ExitedOK; Warn or ExitedWarn give ExitedWarn; any other
// status, such as Error, Unfinished, Exited or a caller's own text, gives Exited. So a repeated
// Exit keeps the first outcome.
std::string exitedAfter(std::string_view prev) {
  if (prev.empty() || prev == kStarted || prev == kOK || prev == kExitedOK) {
    return std::string(kExitedOK);
  }
  if (prev == kWarn || prev == kExitedWarn) return std::string(kExitedWarn);
  return std::string(kExited);
}

class checkinState final : public State {
 public:
  explicit checkinState(std::string name) : name_(std::move(name)) {}

  void CondOk(bool ok) override { ok ? Ok() : Error(""); }
  void Error(std::string_view event) override { set(kError, event); }
  // During unwinding Error is stored first unless this State already exited; that lock is released
  // before set takes mu_ again, since std::mutex is not recursive.
  void Exit() override {
    if (std::uncaught_exceptions() > 0) {
      std::lock_guard lock(mu_);
      if (!exited_) change(kError, "");
    }
    set(kExited, "");
  }
  // Reads the registry, so a later Update by name or a reset shows here.
  std::string Get() const override {
    auto& r = reg();
    std::lock_guard lock(r.mu);
    auto it = r.tasks.find(name_);
    return it == r.tasks.end() ? "" : it->second.Status;
  }
  const std::string& Name() const override { return name_; }
  void Ok() override { set(kOK, ""); }
  void Subscribe(std::function<void(const std::string&)> cb) override {
    std::lock_guard lock(mu_);
    cb_ = std::move(cb);
  }
  void Unfinished(std::string_view event) override { set(kUnfinished, event); }
  void Warn(std::string_view event) override { set(kWarn, event); }

 private:
  void set(std::string_view status, std::string_view event) {
    std::lock_guard lock(mu_);
    if (exited_) {
      runtime::Panic("checkin " + std::string(status) + " for exited " + name_);
    }
    change(status, event);
  }
  // Under mu_.
  void change(std::string_view status, std::string_view event) {
    std::string stored = Update(name_, status, event);
    if (status == kExited) exited_ = true;
    if (cb_) cb_(stored);
  }

  const std::string name_;
  std::mutex mu_;
  std::function<void(const std::string&)> cb_;
  bool exited_ = false;
};

}  // namespace

ExitOnReturn::~ExitOnReturn() {
  try {
    s_.Exit();
  } catch (const std::exception& e) {
    // Exit of an exited State: never throw out of a destructor.
    log::Warnln("checkin:", e.what());
  }
}

void Setup(std::string_view agentName, std::string_view version, std::string_view build,
           std::shared_ptr<api_client::Client> client) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  r.agent.Pid = static_cast<std::int64_t>(getpid());
  r.agent.Version = std::string(version);
  r.agent.Started = core::ts::Now();
  r.agent.Ts = r.agent.Started;
  // "build abc123" has its last blank at 5, giving abc123; " abc" has it at 0 and "abc" has none,
  // both giving an empty Sha.
  auto blank = build.rfind(' ');
  r.agent.Sha =
      blank == std::string_view::npos || blank == 0 ? "" : std::string(build.substr(blank + 1));
  r.client = std::move(client);
  r.agentName = std::string(agentName);
}

std::string Update(std::string_view name, std::string_view status, std::string_view event) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  auto it = r.tasks.find(name);
  // An unknown name gets a blank entry, so its prior status is empty and a first Exited stores
  // ExitedOK.
  if (it == r.tasks.end()) {
    it = r.tasks.emplace(std::string(name), AgentTaskStatus{std::string(name), "", "", 0}).first;
  }
  auto& t = it->second;
  t.Status = status == kExited ? exitedAfter(t.Status) : std::string(status);
  // Replaced on every call; a call without an event clears the previous one.
  t.Event = std::string(event);
  t.Ts = core::ts::Now();
  return t.Status;
}

std::shared_ptr<State> Start(std::string_view name) {
  log::Debugln("checkin start for", name);
  auto s = std::make_shared<checkinState>(std::string(name));
  Update(name, kStarted);
  return s;
}

api_client::AgentStatus Snapshot() {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  api_client::AgentStatus st = r.agent;
  st.Tasks.clear();
  for (const auto& [name, t] : r.tasks) st.Tasks.push_back(t);
  return st;
}

void Send(std::uint64_t host) {
  api_client::AgentStatus st;
  std::shared_ptr<api_client::Client> client;
  std::string agent;
  {
    auto& r = reg();
    std::lock_guard lock(r.mu);
    r.agent.Ts = core::ts::Now();
    st = r.agent;
    for (const auto& [name, t] : r.tasks) st.Tasks.push_back(t);
    client = r.client;
    agent = r.agentName;
  }
  if (!client) runtime::Panic("checkin Send before Setup");
  auto res =
      client->Agents.CheckIn(host, agent, st.Pid, st.Version, st.Started, st.Sha, st.Ts, st.Tasks);
  if (!res.Ok()) {
    log::Warnln("checkin failed:", *res.Err);
  } else if (res.Response && res.Response->StatusCode != 200) {
    log::Println("checkin failed with http status", res.Response->StatusCode, res.Response->Status);
  } else {
    log::Print("checkin OK");
  }
}

Ts NextDue(Ts now, std::uint64_t host) {
  // Rounds up to a whole minute, keeping one already whole: 1700006407 (remainder 7) gives
  // 1700006460, while 1700006520 stays. The cast keeps only the host's low 32 bits as the salt.
  Ts minute = now % 60 == 0 ? now : static_cast<Ts>(now - now % 60 + 60);
  return core::ts::RandomlyWithin(minute, 60, {static_cast<std::uint32_t>(host)});
}

void SendLoop(std::uint64_t host, const std::shared_ptr<runtime::Chan<runtime::WallTime>>& ticks) {
  Ts due = 0;
  // Recv ends the loop once the channel is closed. A due of 0 makes the first tick send; ticks
  // before due are skipped, and due is reckoned from when Send finished, not from the tick.
  while (auto tick = ticks->Recv()) {
    auto s = std::chrono::floor<std::chrono::seconds>(tick->time_since_epoch()).count();
    if (due != 0 && static_cast<Ts>(s) < due) continue;
    Send(host);
    due = NextDue(core::ts::Now(), host);
    log::Debugln("\tCheckin done! Go again at", core::ts::Time(due));
  }
}

namespace {

api_client::Event agentEvent(std::uint64_t host, std::string_view type, std::string message) {
  api_client::Event e;
  e.Start = core::ts::Now();
  e.UUID = core::uuid::Rand();
  e.Host = host;
  e.Type = std::string(type);
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

}  // namespace

void SendStartupEvent(api_client::Client& client, std::uint64_t host, std::string_view agentName,
                      std::string_view version) {
  auto e = agentEvent(host, "Agent Startup",
                      runtime::Format("%s starting version %s", agentName, version));
  if (auto r = client.Events.Create(e); r.Ok()) {
    log::Print("sent agent startup event to API");
  } else {
    log::Println("could not send agent startup event to API:", *r.Err);
  }
}

void SendShutdownEvent(api_client::Client& client, std::uint64_t host, std::string_view message) {
  log::Print("sending shutdown event");
  auto e = agentEvent(host, "Agent Shutdown", std::string(message));
  if (auto r = client.Events.Create(e); !r.Ok()) {
    log::Println("could not send shutdown event:", *r.Err);
  }
}

void ResetForTest() {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  r.agent = {};
  r.tasks.clear();
  r.client.reset();
  r.agentName.clear();
}

}  // namespace qm::checkin
