// A stand-in for the cloud API on loopback, over real TLS with a CA made at
// test time. It speaks every call the agent makes, checks the bearer token,
// gunzips and parses each body as the record its call carries, answers what
// the agent expects and records every request. Failures can be scripted per
// call kind: a status code, a slow answer, a dropped connection, silence.
//
//   fakecloud::Session s({.token = "t0ken"});
//   ASSERT_TRUE(s.Start());           // the cloud, its use, a client
//   s.client->Agents.CheckIn(...);
//   auto calls = s.cloud.Calls();     // calls[0].kind == "checkin"
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api-client/client.h"
#include "api-client/records.h"
#include "runtime/clock.h"
#include "runtime/done.h"
#include "runtime/duration.h"
#include "runtime/error.h"
#include "testing/httpserver/certs.h"
#include "testing/httpserver/httpserver.h"
#include "xnet/http.h"
#include "xnet/roots.h"

namespace qm::testing::fakecloud {

using api_client::Json;

// Call kinds, named by what they carry.
inline constexpr std::string_view kCheckin = "checkin";
inline constexpr std::string_view kFeatures = "features";
inline constexpr std::string_view kGetConfig = "config";
inline constexpr std::string_view kReportConfig = "report";
inline constexpr std::string_view kProfile = "profile";
inline constexpr std::string_view kEvent = "event";
inline constexpr std::string_view kQueries = "queries";

// One request as the stand-in read and judged it.
struct Call {
  std::string method;
  std::string target;  // as sent: "/api/v2/hosts/1/agents/a/checkin"
  std::string kind;    // one of the kinds above; "" for an unknown path
  std::uint64_t host = 0;
  std::string agent;    // the agent name of a /hosts/... path
  std::string profile;  // the profile name of a profile upload
  httpserver::Fields header;
  std::string raw;      // the body as it came
  std::string body;     // gunzipped
  Json json;            // parsed
  int status = 0;       // what was answered (0: nothing, the connection dropped)
  std::string problem;  // why the request was refused; "" when it was fine

  std::string Header(std::string_view name) const { return httpserver::FieldValue(header, name); }
  // The body as the record `T` (a failure is a test failure of the caller).
  template <typename T>
  T As() const {
    return json.get<T>();
  }
};

// What the stand-in does with the next calls of a kind ("" for every kind).
struct Fault {
  int status = 0;                     // answer this status (with an empty body)
  runtime::Duration delay{0};         // wait this long (real time) first
  bool drop = false;                  // close the connection without answering
  bool hang = false;                  // answer nothing until Stop
  std::string location{};             // a Location header to answer with
  std::optional<std::string> body{};  // answer this body in place of the usual one
  int times = -1;                     // how many calls it applies to; -1 for all
};

struct Options {
  std::string token = "fake-token";
  std::string ip = "127.0.0.1";
  // The answer to a configuration fetch.
  std::map<std::string, std::string> config{};
  // Events are answered with their id ({"id":"<uuid>"}); off: empty body.
  bool eventIds = true;
  // Called after each request is judged (before it is answered), on the
  // connection's task.
  std::function<void(const Call&)> onCall{};
};

class FakeCloud {
 public:
  explicit FakeCloud(Options opts = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  runtime::Status Start();
  void Stop();

  // "https://127.0.0.1:port/api": what the agent's base URL is set to.
  std::string BaseURL() const;
  std::string Addr() const { return server_->Addr(); }
  // The CA that signed the server's certificate.
  const std::string& CACertPEM() const;
  std::shared_ptr<const xnet::RootPool> Roots() const;

  // Scripts the next calls of `kind` ("" matches every kind).
  void Script(std::string_view kind, Fault f);
  void ClearScripts();
  void SetConfig(std::map<std::string, std::string> config);

  std::vector<Call> Calls() const;
  std::vector<Call> Calls(std::string_view kind) const;
  // Waits (real time) until `n` calls have been recorded; false on time-out.
  bool WaitCalls(size_t n, runtime::Duration timeout) const;
  // TCP connections accepted so far.
  size_t Accepted() const { return server_->Accepted(); }

 private:
  void handle(const httpserver::Request& req, httpserver::Response& resp);
  void judge(Call& c) const;
  std::optional<Fault> takeFault(std::string_view kind);

  Options opts_;
  std::unique_ptr<httpserver::Server> server_;
  std::shared_ptr<const xnet::RootPool> roots_;
  std::string caPEM_;
  runtime::Done stop_;
  std::shared_ptr<runtime::SystemClock> realClock_;

  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, Fault>> faults_;
  // The configuration answer's body, encoded once: a large one (hundreds of
  // thousands of names) encoded per fetch took seconds under a sanitizer,
  // past the agent's wait for the answer's headers.
  std::shared_ptr<const std::string> configBody_;
};

// For one scope: the agent's base URL points at `cloud`, and the process-
// wide transport trusts its CA (both restored after).
class UseCloud {
 public:
  explicit UseCloud(const FakeCloud& cloud);
  ~UseCloud();
  UseCloud(const UseCloud&) = delete;
  UseCloud& operator=(const UseCloud&) = delete;

 private:
  std::string prevBase_;
  std::shared_ptr<xnet::Transport> prevTransport_;
  std::shared_ptr<xnet::Client> prevClient_;
};

// The set-up a test of the cloud link starts from: the stand-in, and once
// started, the process using it (UseCloud) and a client holding its token.
// A fixture may derive from it to keep `cloud` and `client` as its own.
class Session {
 public:
  explicit Session(Options opts = {});
  // Starts the cloud, points the process at it and makes `client`.
  runtime::Status Start();

  FakeCloud cloud;
  std::shared_ptr<api_client::Client> client;

 private:
  std::string token_;
  std::optional<UseCloud> use_;  // ends first: the process leaves the cloud before it stops
};

// One line describing a call, as the executable prints it.
std::string Describe(const Call& c);

}  // namespace qm::testing::fakecloud
