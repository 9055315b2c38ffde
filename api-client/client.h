// The cloud API client: one Client, made once and shared by every task, and
// the calls the agent makes through it. Every request goes over the
// process-wide transport of xnet, carries the bearer token and a gzip-
// compressed JSON body, and never follows a redirect. A call never retries
// and never logs its failure; it gives the error to its caller.
//
//   auto c = api_client::NewClient(token);
//   auto r = c->Agents.CheckIn(host, "qm-redis-query", pid, ver, started, "", now, tasks);
//   if (!r.Ok()) log::Warn("checkin failed:", *r.Err);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api-client/records.h"
#include "runtime/duration.h"
#include "runtime/error.h"
#include "runtime/format.h"
#include "xnet/http.h"

namespace qm::api_client {

inline constexpr std::string_view kClientName = "qm-api-client";
inline constexpr std::string_view kClientVersion = "v0.2.4";
inline constexpr std::string_view kDefaultBaseURL = "https://api.quillmoor.com/api";

// The base address every request is made under (read afresh each request).
std::string BaseURL();
// Sets it (the configuration step, from "api-uri"); gives the previous one.
std::string SetBaseURL(std::string url);

// Where warnings about unexpected answers go.
class Logger {
 public:
  virtual ~Logger() = default;
  template <typename... Args>
  void Warnf(std::string_view fmt, const Args&... args) {
    Warning(runtime::Format(fmt, args...));
  }
  // One finished warning text.
  virtual void Warning(const std::string& text) = 0;
};

// The Logger over the process's level logger: WARN lines.
class LevelLogger final : public Logger {
 public:
  void Warning(const std::string& text) override;
};

// What a call was answered with.
struct ApiResponse {
  int StatusCode = 0;
  std::string Status;  // "404 Not Found"
  xnet::Header Header;
};

// The outcome of one call: the answer whenever one came (also beside an
// error), and the error.
struct Reply {
  std::optional<ApiResponse> Response;
  std::optional<runtime::Error> Err;
  bool Ok() const { return !Err.has_value(); }
};

template <typename T>
struct ValueReply : Reply {
  T Value{};
};

// The one call of each narrow interface other packages take (so that their
// tests can stand in for the cloud).
class FeaturesAPI {
 public:
  virtual ~FeaturesAPI() = default;
  virtual Reply PublishFeatures(std::uint64_t host, std::string_view agent,
                                const std::vector<AgentFeature>& features) = 0;
};

class QueriesAPI {
 public:
  virtual ~QueriesAPI() = default;
  virtual Reply BulkCreate(const std::vector<Query>& queries) = 0;
};

class EventsAPI {
 public:
  virtual ~EventsAPI() = default;
  // An empty Group is set to "system" in `e` first.
  virtual Reply Create(Event& e) = 0;
};

class Client;

class AgentsService final : public FeaturesAPI {
 public:
  explicit AgentsService(Client* c) : c_(c) {}
  // POST /hosts/%d/agents/%s/checkin with an AgentStatus.
  Reply CheckIn(std::uint64_t host, std::string_view agent, std::int64_t pid,
                std::string_view version, Ts started, std::string_view sha, Ts ts,
                const std::vector<AgentTaskStatus>& tasks);
  // POST /hosts/%d/agents/%s/features with the list.
  Reply PublishFeatures(std::uint64_t host, std::string_view agent,
                        const std::vector<AgentFeature>& features) override;
  // GET /hosts/%d/agents/%s/config with the body "{}"; the option texts.
  // Only the names `wanted` accepts are kept (all when it is empty); the
  // others are checked and passed over, so an answer of many unknown names
  // costs time linear in its size and no memory.
  ValueReply<std::map<std::string, std::string>> GetConfig(
      std::uint64_t host, std::string_view agent,
      const std::function<bool(std::string_view)>& wanted = {});
  // PUT /hosts/%d/agents/%s/config/current?version=1 with a ConfigData in
  // which secrets and sensitive values are masked (the map is not changed).
  Reply ReportConfig(std::uint64_t host, std::string_view agent,
                     const std::map<std::string, ConfigElem>& elems);
  // POST /hosts/%d/agents/%s/profiles/%s with the bytes as a base64 text.
  Reply SendProfile(std::uint64_t host, std::string_view agent, std::string_view name,
                    std::string_view profile);

 private:
  Client* c_;
};

class EventsService final : public EventsAPI {
 public:
  explicit EventsService(Client* c) : c_(c) {}
  // POST /events.
  Reply Create(Event& e) override;

 private:
  Client* c_;
};

class QueriesService final : public QueriesAPI {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  // PUT /queries.
  Reply BulkCreate(const std::vector<Query>& queries) override;

 private:
  Client* c_;
};

// Traffic totals since the start: requests handed to the HTTP client,
// compressed body bytes, and those bytes by the path's first segment.
struct Traffic {
  std::uint64_t Requests = 0;
  std::uint64_t Bytes = 0;
  std::map<std::string, std::uint64_t> BySegment;
};

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes are answered locally with "200 OK" (a dry run); reads still go.
  void SetReadOnly(bool on) { readOnly_ = on; }
  bool ReadOnly() const { return readOnly_; }
  // Where unexpected answer bodies are reported; null for nowhere.
  void SetLog(std::shared_ptr<Logger> l) { log_ = std::move(l); }
  // The overall time-out of each request (60 s; tests shorten it).
  void SetTimeout(runtime::Duration d);

  Traffic GetStats() const;

  // The fixed request headers, the bearer token among them; never print.
  const std::unordered_map<std::string, std::string>& Headers() const { return headers_; }

  AgentsService Agents{this};
  EventsService Events{this};
  QueriesService Queries{this};

  // Reads an answer body; its error becomes the call's.
  using Decoder = std::function<runtime::Status(std::string_view body)>;

  // One request: `body` is sent as gzip-compressed JSON; a `decode` reads
  // the answer. `query` is the text after "?" (may be empty).
  Reply makeRequest(std::string_view method, std::string_view path, std::string_view query,
                    const Json& body, const Decoder& decode);

 private:
  friend std::shared_ptr<Client> NewClient(std::string token);
  explicit Client(std::string token);

  std::shared_ptr<xnet::Client> http() const;

  std::unordered_map<std::string, std::string> headers_;
  mutable std::mutex httpMu_;
  std::shared_ptr<xnet::Client> http_;
  int compressionLevel_ = -1;
  bool readOnly_ = false;
  std::shared_ptr<Logger> log_;

  mutable std::mutex statsMu_;
  std::map<std::string, std::uint64_t> bytesSent_;
  std::uint64_t requestCount_ = 0;
};

// A new client for `token`, kept in the package's list for GetStats.
std::shared_ptr<Client> NewClient(std::string token);

// The traffic totals over every client ever made.
Traffic GetStats();

// An answer that must be one JSON object of texts (or null), read in one
// pass: the members whose names `keep` accepts (all when it is empty) go
// into `out`, the last of a repeated name winning; the others are checked
// and dropped. The errors are those of a JSON decoder: the parser's, or
// "json: cannot unmarshal T into Go value of type ...".
runtime::Status DecodeTextObject(std::string_view body,
                                 const std::function<bool(std::string_view)>& keep,
                                 std::map<std::string, std::string>* out);

// The first segment of a request path, under which its bytes are counted:
// "hosts" for "/hosts/1/...", "_" when there is none.
std::string PathSegment(std::string_view path);

// `data` compressed with gzip at `level` (-1: the library's default).
runtime::Result<std::string> Gzip(std::string_view data, int level = -1);
// A gzip stream decompressed (tests and the stand-in cloud read bodies so).
runtime::Result<std::string> Gunzip(std::string_view data);

}  // namespace qm::api_client
