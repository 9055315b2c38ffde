// HTTP/1.1 client transport over libcurl. Every connection is opened by our
// own dial function (so proxies, time-outs and SOCKS5 apply to all of them),
// the proxy is chosen per request by our own rules, and libcurl never reads
// the environment.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/duration.h"
#include "runtime/error.h"
#include "xnet/proxy/conn.h"
#include "xnet/proxy/url.h"
#include "xnet/roots.h"

namespace qm::xnet {

using proxy::Conn;
using proxy::Context;
using runtime::Duration;

// Header fields in order; names compare without case.
class Header {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
  // Bounds the whole exchange. When its deadline passes or its signal fires
  // the caller has given up, and the transport's cancel operation runs.
  Context ctx;
};

struct Response {
  int statusCode = 0;
  std::string status;  // "200 OK"
  std::string proto;   // "HTTP/1.1"
  Header header;
  std::string body;
  // The answer came gzip-compressed and body holds it decoded.
  bool uncompressed = false;
};

// The most an answer body may hold, as sent and once decoded: far above any
// answer the agent expects, and a bound on what a hostile server can make
// it hold.
inline constexpr size_t kMaxAnswerBody = 4 << 20;

// The errors a transport ends a request with (as causes of its error).
// "answer body larger than 4194304 bytes": past kMaxAnswerBody.
const runtime::Error& ErrAnswerTooLarge();
const runtime::Error& ErrRequestCanceled();  // the request's signal fired
const runtime::Error& ErrClientTimeout();    // the request's deadline passed
const runtime::Error& ErrTLSHandshakeTimeout();
const runtime::Error& ErrResponseHeaderTimeout();

// Opens one connection to "host:port" under the context.
using DialFunc = std::function<runtime::Result<Conn>(const Context& ctx, std::string_view network,
                                                     std::string_view address)>;
// The proxy for one request (http, https or socks5 URL), or none.
using ProxyFunc =
    std::function<runtime::Result<std::optional<proxy::URL>>(const proxy::URL& target)>;

struct TransportOptions {
  // Bound of each dial, proxy handshakes included.
  Duration dialTimeout = std::chrono::seconds(30);
  // From the connection's opening to the end of its TLS handshake (and of
  // the CONNECT exchange before it when a proxy tunnels).
  Duration tlsHandshakeTimeout = std::chrono::seconds(15);
  // From the end of the request to the end of the answer's header.
  Duration responseHeaderTimeout = std::chrono::seconds(30);
  // How long an unused connection is kept for reuse (on the injected clock).
  Duration idleConnTimeout = std::chrono::seconds(180);
  // Opens every connection; empty means plain TCP under the dial time-out.
  DialFunc dial;
  // Empty means no proxy for any request.
  ProxyFunc proxy;
  // Accept any certificate and any host name.
  bool insecureSkipVerify = false;
  // The trusted roots; null means the system's.
  std::shared_ptr<const RootPool> roots;
  // The file of the system's roots, when not the library's default (tests).
  std::string systemRootsFile;
};

class Transport {
 public:
  explicit Transport(TransportOptions opts = {});
  virtual ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One exchange. Safe to call from any number of threads at once.
  runtime::Result<Response> RoundTrip(const Request& req);

  // Replaces the trusted roots for later connections; null: the system's.
  void SetRoots(std::shared_ptr<const RootPool> roots);
  std::shared_ptr<const RootPool> Roots() const;
  bool InsecureSkipVerify() const { return opts_.insecureSkipVerify; }
  const TransportOptions& Options() const { return opts_; }

  // Closes every kept connection.
  void CloseIdleConnections();

 protected:
  // Runs on the request's thread when its caller gave up on it; `abort`
  // stops the transfer and closes its connection.
  virtual void CancelRequest(const Request& req, const std::function<void()>& abort);

 private:
  struct Slot;
  struct Exchange;
  std::unique_ptr<Slot> acquire();
  void release(std::unique_ptr<Slot> slot);

  TransportOptions opts_;
  mutable std::mutex mu_;
  std::shared_ptr<const RootPool> roots_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

// Sends requests through a transport with an overall time-out.
class Client {
 public:
  // A null transport means the process-wide default one at each request; a
  // zero time-out means none.
  explicit Client(std::shared_ptr<Transport> transport = nullptr, Duration timeout = {});

  runtime::Result<Response> Do(Request req) const;
  runtime::Result<Response> Get(std::string url) const;

  Duration Timeout() const { return timeout_; }
  std::shared_ptr<Transport> GetTransport() const;

 private:
  std::shared_ptr<Transport> transport_;
  Duration timeout_;
};

// The process-wide default transport and client (replaced by NetSetup).
std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> t);
std::shared_ptr<Client> DefaultClient();
void SetDefaultClient(std::shared_ptr<Client> c);

}  // namespace qm::xnet
