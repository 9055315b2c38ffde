// A small HTTP/1.1 server (plain or TLS) and an HTTP proxy, both on
// loopback, for tests: scripted handlers, recorded requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "testing/httpserver/certs.h"
#include "testing/httpserver/stream.h"
#include "testing/socks5/loopback.h"
#include "xnet/proxy/conn.h"

namespace qm::testing::httpserver {

// One request as the server read it.
struct Request {
  std::string method;
  std::string target;  // as sent: "/path?q" (or absolute through a proxy)
  std::string proto;
  Fields header;
  std::string body;
  uint64_t conn = 0;  // 1 for the first connection accepted, and so on
  bool tls = false;

  std::string Header(std::string_view name) const { return FieldValue(header, name); }
};

struct Response {
  int status = 200;
  Fields header{};
  std::string body{};
  bool gzip = false;   // send the body gzip-compressed, with Content-Encoding
  bool close = false;  // close the connection after this answer
  bool drop = false;   // close the connection without answering
};

// Answers one request. It runs on the connection's task and may block (to
// answer late); the default answers 200 with the body "ok".
using Handler = std::function<void(const Request&, Response&)>;

struct ServerOptions {
  std::optional<KeyPair> tls{};  // serve HTTPS with this certificate
  std::string ip = "127.0.0.1";  // or "::1"
  // Accept connections and then neither read nor write until Stop.
  bool silent = false;
  Handler handler{};
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  runtime::Status Start();
  void Stop();

  // "127.0.0.1:port" or "[::1]:port", and the base URL "https://..." of it.
  std::string Addr() const { return loop_.Addr(); }
  std::string URL() const { return (opts_.tls ? "https://" : "http://") + Addr(); }
  uint16_t Port() const { return loop_.Port(); }
  std::vector<Request> Requests() const;
  size_t Accepted() const { return loop_.Accepted(); }

 private:
  void serve(xnet::proxy::Conn c, uint64_t id);

  ServerOptions opts_;
  std::shared_ptr<ssl_ctx_st> sslctx_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  socks5::AcceptLoop loop_;
};

// What an HTTP proxy was asked.
struct ProxyRequest {
  std::string method;         // "CONNECT", "GET", ...
  std::string target;         // "host:port" or an absolute URL
  std::string authorization;  // the Proxy-Authorization field
  bool authorized = false;
};

struct ProxyOptions {
  // When set, requests need basic authentication with these credentials.
  std::string user{};
  std::string password{};
  // Where a request for "host:port" goes. The default passes loopback
  // hosts on as they are and refuses every other one.
  std::function<std::string(const std::string& hostport)> route{};
};

// A plain-HTTP forward proxy: CONNECT tunnels and absolute-form requests.
class Proxy {
 public:
  explicit Proxy(ProxyOptions opts = {});
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  runtime::Status Start();
  void Stop();
  std::string Addr() const { return loop_.Addr(); }
  std::vector<ProxyRequest> Requests() const;

 private:
  void serve(xnet::proxy::Conn c);

  ProxyOptions opts_;
  mutable std::mutex mu_;
  std::vector<ProxyRequest> requests_;
  socks5::AcceptLoop loop_;
};

}  // namespace qm::testing::httpserver
