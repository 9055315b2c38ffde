/*
 * A fake of the cloud API for tests: an HTTPS server, with a certificate from a test CA it makes
 * itself, that records every request as a Call and answers it. handle builds the Call, judge
 * routes and validates it and sets its status, takeFault picks a scripted fault, and the Call is
 * stored under mu_ before any reply is written. calls_, faults_ and configBody_ are shared between
 * handler threads and the test, always behind mu_. UseCloud points api_client and the default
 * transport at the server, so Start must run first; Session does Start, UseCloud and the client in
 * that order.
 */
#include "testing/fakecloud/fakecloud.h"

#include <charconv>
#include <chrono>
#include <utility>

#include "api-client/client.h"
#include "runtime/format.h"
#include "runtime/strings.h"

namespace qm::testing::fakecloud {

namespace {

constexpr std::string_view kPrefix = "/api/v2";

// The kind, host, agent and profile name of a path under the prefix, and
// the method it must come with.
struct Route {
  std::string kind;
  std::string method;
  std::uint64_t host = 0;
  std::string agent;
  std::string profile;
};

// The lambda `is` copies r when it is called, so host, agent and profile must be set before it is.
// Example: "/api/v2/hosts/12/agents/a/config/current?version=1" gives kReportConfig, PUT, host 12
// and agent "a"; the same path with any other query matches nothing.
std::optional<Route> route(std::string_view target) {
  if (!target.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = target.substr(kPrefix.size());
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  Route r;
  auto is = [&r](std::string_view kind, std::string_view method) {
    r.kind = std::string(kind);
    r.method = std::string(method);
    return std::optional<Route>(r);
  };
  if (rest == "/events" && query.empty()) return is(kEvent, "POST");
  if (rest == "/queries" && query.empty()) return is(kQueries, "PUT");
  auto parts = runtime::Split(rest, "/");
  // "", "hosts", id, "agents", name, what...
  if (parts.size() < 6 || !parts[0].empty() || parts[1] != "hosts" || parts[3] != "agents") {
    return std::nullopt;
  }
  auto id = parts[2];
  // The id must be all decimal digits: from_chars accepts no sign or space, "12x" leaves end short
  // of the end, and an id beyond uint64 fails with result_out_of_range.
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), r.host);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  r.agent = std::string(parts[4]);
  std::string_view what = parts[5];
  if (parts.size() == 6 && query.empty()) {
    if (what == "checkin") return is(kCheckin, "POST");
    if (what == "features") return is(kFeatures, "POST");
    if (what == "config") return is(kGetConfig, "GET");
  }
  if (parts.size() == 7 && what == "config" && parts[6] == "current" && query == "version=1") {
    return is(kReportConfig, "PUT");
  }
  if (parts.size() == 7 && what == "profiles" && !parts[6].empty() && query.empty()) {
    r.profile = std::string(parts[6]);
    return is(kProfile, "POST");
  }
  return std::nullopt;
}

// Parses the body as the record of its kind; the problem, or "".
std::string checkRecord(const Call& c) {
  try {
    if (c.kind == kCheckin) {
      if (!c.json.is_object()) return "checkin body is not an object";
      c.json.get<api_client::AgentStatus>();
    } else if (c.kind == kFeatures) {
      if (!c.json.is_array()) return "features body is not an array";
      c.json.get<std::vector<api_client::AgentFeature>>();
    } else if (c.kind == kGetConfig) {
      if (c.body != "{}") return "config fetch body is not {}";
    } else if (c.kind == kReportConfig) {
      if (!c.json.is_object() || !c.json.contains("Elems")) return "report has no Elems";
      c.json.get<api_client::ConfigData>();
    } else if (c.kind == kProfile) {
      if (!c.json.is_string()) return "profile body is not a text";
      if (!api_client::FromBase64(c.json.get<std::string>())) return "profile is not base64";
    } else if (c.kind == kEvent) {
      if (!c.json.is_object()) return "event body is not an object";
      auto e = c.json.get<api_client::Event>();
      if (e.UUID.empty()) return "event without uuid";
    } else if (c.kind == kQueries) {
      if (!c.json.is_array()) return "queries body is not an array";
      c.json.get<std::vector<api_client::Query>>();
    }
  } catch (const std::exception& e) {
    return std::string("bad record: ") + e.what();
  }
  return "";
}

// `encoded` is sent as it is; the Json overload below encodes first.
void jsonAnswer(httpserver::Response& resp, int status, std::string encoded) {
  resp.status = status;
  resp.header.emplace_back("Content-Type", "application/json");
  resp.body = std::move(encoded);
}

void jsonAnswer(httpserver::Response& resp, int status, const Json& j) {
  jsonAnswer(resp, status, api_client::Encode(j));
}

}  // namespace

// SetConfig moves opts_.config out, so opts_ keeps an empty config. realClock_ means WaitCalls and
// fault delays run in real time.
FakeCloud::FakeCloud(Options opts)
    : opts_(std::move(opts)), realClock_(std::make_shared<runtime::SystemClock>()) {
  SetConfig(std::move(opts_.config));
}

FakeCloud::~FakeCloud() { Stop(); }

// caPEM_ and roots_ are set only after the CA, the certificate and the pool have all been made;
// any earlier failure returns with no server built.
runtime::Status FakeCloud::Start() {
  auto ca = httpserver::TestCA::Make("qm fakecloud CA");
  if (!ca) return runtime::Fail(ca.error());
  auto pair = ca->IssueLoopback();
  if (!pair) return runtime::Fail(pair.error());
  auto pool = xnet::RootPool::FromPEM(ca->CertPEM());
  if (!pool) return runtime::Fail(pool.error());
  caPEM_ = ca->CertPEM();
  roots_ = *pool;
  httpserver::ServerOptions so;
  so.tls = *pair;
  so.ip = opts_.ip;
  so.handler = [this](const httpserver::Request& req, httpserver::Response& resp) {
    handle(req, resp);
  };
  server_ = std::make_unique<httpserver::Server>(std::move(so));
  return server_->Start();
}

void FakeCloud::Stop() {
  // Closing stop_ first ends the waits of handlers held by a hang or a delay fault before the
  // server is stopped.
  stop_.Close();
  if (server_) server_->Stop();
}

std::string FakeCloud::BaseURL() const { return "https://" + server_->Addr() + "/api"; }
const std::string& FakeCloud::CACertPEM() const { return caPEM_; }
std::shared_ptr<const xnet::RootPool> FakeCloud::Roots() const { return roots_; }

void FakeCloud::Script(std::string_view kind, Fault f) {
  std::lock_guard lock(mu_);
  // Faults are tried in the order they were scripted; an empty kind matches every call, including
  // those to unknown paths.
  faults_.emplace_back(std::string(kind), std::move(f));
}

void FakeCloud::ClearScripts() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void FakeCloud::SetConfig(std::map<std::string, std::string> config) {
  auto body = std::make_shared<const std::string>(api_client::Encode(Json(config)));
  std::lock_guard lock(mu_);
  configBody_ = std::move(body);
}

std::vector<Call> FakeCloud::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<Call> FakeCloud::Calls(std::string_view kind) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.kind == kind) out.push_back(c);
  }
  return out;
}

// Counts every recorded call, rejected ones included, polling every 2 ms.
bool FakeCloud::WaitCalls(size_t n, runtime::Duration timeout) const {
  auto deadline = realClock_->Steady() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (calls_.size() >= n) return true;
    }
    if (realClock_->Steady() >= deadline) return false;
    realClock_->Sleep(std::chrono::milliseconds(2));
  }
}

// The copy returned keeps the count it had before this use. With times 2 the first call leaves 1
// behind and the second erases the fault; times 0 or below keeps it for every later call.
std::optional<Fault> FakeCloud::takeFault(std::string_view kind) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->first.empty() && it->first != kind) continue;
    Fault f = it->second;
    if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// Checks run in a fixed order, so the first failure decides the status: 404 path, 405 method, 401
// token, 415 encoding, then 400 for gzip, JSON or record. Kind, host, agent and profile are filled
// in before the method check, so a refused call still carries the kind that faults match on.
void FakeCloud::judge(Call& c) const {
  auto r = route(c.target);
  if (!r) {
    c.problem = "unknown path";
    c.status = 404;
    return;
  }
  c.kind = r->kind;
  c.host = r->host;
  c.agent = r->agent;
  c.profile = r->profile;
  if (c.method != r->method) {
    c.problem = "method " + c.method + " for " + c.kind;
    c.status = 405;
    return;
  }
  // Compare the whole field: a token that is a prefix of the right one or
  // has the right one as a prefix is refused.
  if (c.Header("Authorization") != "Bearer " + opts_.token) {
    c.problem = "bad bearer token";
    c.status = 401;
    return;
  }
  if (c.Header("Content-Encoding") != "gzip" || c.Header("Content-Type") != "application/json") {
    c.problem = "body is not gzip-compressed JSON";
    c.status = 415;
    return;
  }
  auto plain = api_client::Gunzip(c.raw);
  if (!plain) {
    c.problem = plain.error().Text();
    c.status = 400;
    return;
  }
  c.body = std::move(*plain);
  try {
    c.json = Json::parse(c.body);
  } catch (const std::exception& e) {
    c.problem = std::string("bad JSON: ") + e.what();
    c.status = 400;
    return;
  }
  c.problem = checkRecord(c);
  c.status = c.problem.empty() ? 200 : 400;
}

void FakeCloud::handle(const httpserver::Request& req, httpserver::Response& resp) {
  Call c;
  c.method = req.method;
  c.target = req.target;
  c.header = req.header;
  c.raw = req.body;
  judge(c);

  // An unknown path has an empty kind here, so only faults scripted with an empty kind apply to
  // it. The recorded status is 0 for a hang or a drop, or the fault's status when it sets one.
  auto fault = takeFault(c.kind);
  if (fault && fault->hang) {
    c.status = 0;
  } else if (fault && fault->drop) {
    c.status = 0;
  } else if (fault && fault->status) {
    c.status = fault->status;
  }
  // The config body is read under the same lock as the record, so a SetConfig during this reply
  // does not change it.
  std::shared_ptr<const std::string> configBody;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(c);
    configBody = configBody_;
  }
  // onCall runs outside the lock, after the call is recorded.
  if (opts_.onCall) opts_.onCall(c);

  // A hung call waits until Stop closes stop_, then drops the connection.
  if (fault && fault->hang) {
    stop_.Wait();
    resp.drop = true;
    return;
  }
  // The delay comes before the drop, status and body below, so it combines with each of them.
  if (fault && fault->delay > runtime::Duration::zero()) stop_.WaitFor(fault->delay, *realClock_);
  if (fault && fault->drop) {
    resp.drop = true;
    return;
  }
  if (fault && !fault->location.empty()) resp.header.emplace_back("Location", fault->location);
  // A scripted status wins even over a judged problem: the body is the fault's or empty, with no
  // JSON content type.
  if (fault && fault->status) {
    resp.status = fault->status;
    resp.body = fault->body.value_or("");
    return;
  }
  if (!c.problem.empty()) {
    jsonAnswer(resp, c.status, Json{{"error", c.problem}});
    return;
  }
  // A fault body with no status turns a valid call's reply into 200 with that body.
  if (fault && fault->body) {
    resp.status = 200;
    resp.body = *fault->body;
    return;
  }
  if (c.kind == kGetConfig) {
    jsonAnswer(resp, 200, *configBody);
  } else if (c.kind == kReportConfig) {
    jsonAnswer(resp, 200, Json::object());
  } else if (c.kind == kEvent && opts_.eventIds) {
    jsonAnswer(resp, 200, Json{{"id", c.json.value("uuid", "")}});
  } else {
    resp.status = 200;
  }
}

// SetBaseURL returns the URL it replaces; that URL, the transport and the client are all restored
// by the destructor, and the new transport trusts only the fake's CA pool.
UseCloud::UseCloud(const FakeCloud& cloud)
    : prevBase_(api_client::SetBaseURL(cloud.BaseURL())),
      prevTransport_(xnet::DefaultTransport()),
      prevClient_(xnet::DefaultClient()) {
  xnet::TransportOptions o;
  o.roots = cloud.Roots();
  xnet::SetDefaultTransport(std::make_shared<xnet::Transport>(std::move(o)));
}

UseCloud::~UseCloud() {
  api_client::SetBaseURL(prevBase_);
  xnet::SetDefaultTransport(prevTransport_);
  xnet::SetDefaultClient(prevClient_);
}

Session::Session(Options opts) : cloud(opts), token_(opts.token) {}

// UseCloud is set up only after the server has started, since it reads BaseURL and Roots; the
// client is made once it is in place.
runtime::Status Session::Start() {
  if (auto st = cloud.Start(); !st) return st;
  use_.emplace(cloud);
  client = api_client::NewClient(token_);
  return {};
}

// One line per call, for example "POST /api/v2/events 401 event raw=30 body=0 problem=...": body
// stays 0 when judging stopped before the gunzip.
std::string Describe(const Call& c) {
  std::string line = runtime::Format("%s %s %d", c.method, c.target, c.status);
  if (!c.kind.empty()) line += runtime::Format(" %s", c.kind);
  line += runtime::Format(" raw=%d body=%d", c.raw.size(), c.body.size());
  if (!c.problem.empty()) line += runtime::Format(" problem=%q", c.problem);
  return line;
}

}  // namespace qm::testing::fakecloud
