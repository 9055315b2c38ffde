#include "xnet/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "runtime/clock.h"
#include "runtime/fault.h"
#include "runtime/format.h"
#include "runtime/strings.h"
#include "xnet/addr/hostport.h"
#include "xnet/proxy/proxy.h"

namespace qm::xnet {

namespace {

using SteadyTime = runtime::SteadyTime;

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header line's field without the optional white space around it and
// the line's own CR LF.
std::string_view trimField(std::string_view s) {
  return runtime::TrimRightASCII(runtime::TrimLeftASCII(s, " \t"), " \t\r\n");
}

// "Get", "Post": how a failed request names its method.
std::string methodOp(std::string_view method) {
  if (method.empty()) return "";
  return method.front() + runtime::LowerASCII(method.substr(1));
}

// A proxy-package dialer over a dial function.
class funcDialer final : public proxy::Dialer {
 public:
  explicit funcDialer(DialFunc fn) : fn_(std::move(fn)) {}
  runtime::Result<Conn> DialContext(const Context& ctx, std::string_view network,
                                    std::string_view address) override {
    return fn_(ctx, network, address);
  }

 private:
  DialFunc fn_;
};

struct slistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using slist = std::unique_ptr<curl_slist, slistDeleter>;

void append(slist& l, const std::string& line) {
  l.reset(curl_slist_append(l.release(), line.c_str()));
}

// How a transfer ended.
struct Outcome {
  // The caller gave up: its deadline passed or its signal fired.
  bool gaveUp = false;
  CURLcode result = CURLE_OK;
  // Our own time-outs and libcurl's multi-handle errors.
  std::optional<runtime::Error> failure;
};

}  // namespace

QM_SENTINEL_ERROR(ErrRequestCanceled, "request canceled");
QM_SENTINEL_ERROR(ErrClientTimeout, "client timeout exceeded");
QM_SENTINEL_ERROR(ErrTLSHandshakeTimeout, "TLS handshake timeout");
QM_SENTINEL_ERROR(ErrResponseHeaderTimeout, "timeout awaiting response headers");

QM_SENTINEL_ERROR(ErrAnswerTooLarge,
                  runtime::Format("answer body larger than %d bytes", kMaxAnswerBody));

// Header.

void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return runtime::EqualFoldASCII(f.first, name); });
}

std::string Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (runtime::EqualFoldASCII(f.first, name)) return f.second;
  }
  return "";
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return runtime::EqualFoldASCII(f.first, name); });
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (runtime::EqualFoldASCII(f.first, name)) out.push_back(f.second);
  }
  return out;
}

// One multi handle with its one easy handle: the multi handle keeps the
// connections for reuse, so a slot taken from the idle list brings its kept
// connections along.
struct Transport::Slot {
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (multi == nullptr || easy == nullptr) runtime::Panic("curl: out of memory");
  }
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  CURLM* multi;
  CURL* easy;
  SteadyTime lastUsed{};
};

// The state of one request, shared with libcurl's callbacks.
struct Transport::Exchange {
  Transport* transport = nullptr;
  const Request* req = nullptr;
  DialFunc dial;
  std::string connAddr;           // where the socket goes: the target or the HTTP proxy
  bool tls = false;               // a TLS handshake (or a tunnel and one) follows the dial
  std::string curlProxy;          // the HTTP proxy for libcurl; empty: none
  std::optional<proxy::URL> via;  // the proxy chosen for the request
  std::shared_ptr<const RootPool> roots;
  slist resolve;  // pinned names, alive while the transfer runs
  slist headers;
  bool askedGzip = false;  // we asked for gzip, so we decode it
  bool tooLarge = false;   // the answer passed kMaxAnswerBody
  Response resp;
  size_t sent = 0;
  std::optional<SteadyTime> tlsDeadline;
  std::optional<SteadyTime> headerDeadline;
  std::optional<runtime::Error> dialErr;
  runtime::FaultTrap trap;
  char errbuf[CURL_ERROR_SIZE] = {};

  const TransportOptions& opts() const { return transport->opts_; }
  // The request's clock: every deadline of the exchange is on it.
  SteadyTime now() const { return req->ctx.TimeSource().Steady(); }

  void armHeaderDeadline() { headerDeadline = now() + opts().responseHeaderTimeout; }

  // Where the connection goes (the target, an HTTP proxy, or a SOCKS5 proxy
  // through the dial function) and whether TLS follows the dial.
  runtime::Status chooseRoute(const proxy::URL& target);
  // Sets every option of the easy handle for this request.
  void setUp(CURL* e);
  void setRoute(CURL* e);
  void setOwnSockets(CURL* e);
  void setCallbacks(CURL* e);
  void setTLS(CURL* e);
  void setHeaders(CURL* e);
  void setBody(CURL* e);
  // Runs the transfer until it ends, fails, or the caller gives up.
  Outcome perform(CURLM* m, CURL* e);
  // Our own time-outs: the TLS handshake's and the answer header's.
  std::optional<runtime::Error> expired() const;
  // Waits for the sockets, the cancel signal or the nearest deadline.
  void wait(CURLM* m) const;
  // The response, or the cause that ended the exchange.
  runtime::Result<Response> answer(const Outcome& out);

  static curl_socket_t openSocket(void* p, curlsocktype purpose, curl_sockaddr*) {
    auto* x = static_cast<Exchange*>(p);
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (purpose != CURLSOCKTYPE_IPCXN) return fd;
    x->trap.Run([&] {
      Context ctx = x->req->ctx.WithTimeout(x->opts().dialTimeout);
      auto conn = x->dial(ctx, "tcp", x->connAddr);
      if (!conn) {
        x->dialErr = conn.error();
        return;
      }
      fd = conn->Release();
      if (x->tls) x->tlsDeadline = x->now() + x->opts().tlsHandshakeTimeout;
    });
    return fd;
  }

  static int sockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

  // The connection is ready (TLS done) and the request is about to go.
  static int prereq(void* p, char*, char*, int, int) {
    auto* x = static_cast<Exchange*>(p);
    x->tlsDeadline.reset();
    if (x->req->body.empty()) x->armHeaderDeadline();
    return CURL_PREREQFUNC_OK;
  }

  static size_t readBody(char* buf, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    const std::string& body = x->req->body;
    size_t k = std::min(size * n, body.size() - x->sent);
    std::memcpy(buf, body.data() + x->sent, k);
    x->sent += k;
    if (x->sent == body.size() && !x->headerDeadline) x->armHeaderDeadline();
    return k;
  }

  // libcurl sends the body again when a kept connection turned out dead.
  static int seekBody(void* p, curl_off_t offset, int origin) {
    auto* x = static_cast<Exchange*>(p);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > x->req->body.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    x->sent = static_cast<size_t>(offset);
    x->headerDeadline.reset();
    return CURL_SEEKFUNC_OK;
  }

  static size_t onHeader(char* buf, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    size_t len = size * n;
    bool ok = x->trap.Run([&] { x->headerLine(std::string_view(buf, len)); });
    return ok ? len : 0;
  }

  void headerLine(std::string_view raw) {
    std::string_view line = trimField(raw);
    if (raw.starts_with("HTTP/")) {
      // A new answer: an interim one (100) or the final one.
      resp.header = Header();
      auto sp = line.find(' ');
      resp.proto = std::string(line.substr(0, sp));
      resp.status = sp == std::string_view::npos ? "" : std::string(trimField(line.substr(sp + 1)));
      resp.statusCode = 0;
      for (char c : std::string_view(resp.status).substr(0, 3)) {
        if (c >= '0' && c <= '9') resp.statusCode = resp.statusCode * 10 + (c - '0');
      }
      return;
    }
    if (line.empty()) {
      if (resp.statusCode >= 200 || resp.statusCode == 101) headerDeadline.reset();
      return;
    }
    if ((raw.front() == ' ' || raw.front() == '\t') && !resp.header.Fields().empty()) {
      return;  // an obsolete folded line: nothing in our answers uses it
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    resp.header.Add(std::string(trimField(line.substr(0, colon))),
                    std::string(trimField(line.substr(colon + 1))));
  }

  // The bytes as they come, before any decoding.
  static int onProgress(void* p, curl_off_t, curl_off_t got, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(p);
    if (got <= static_cast<curl_off_t>(kMaxAnswerBody)) return 0;
    x->tooLarge = true;
    return 1;
  }

  // The bytes decoded, which a small compressed answer can make huge.
  static size_t onBody(char* buf, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    size_t len = size * n;
    if (len > kMaxAnswerBody - x->resp.body.size()) {
      x->tooLarge = true;
      return 0;
    }
    bool ok = x->trap.Run([&] { x->resp.body.append(buf, len); });
    return ok ? len : 0;
  }

  // Trust exactly the pool: whatever libcurl loaded is dropped with the
  // store it built.
  static CURLcode sslCtx(CURL*, void* sslctx, void* p) {
    auto* x = static_cast<Exchange*>(p);
    X509_STORE* store = x->roots->Store();
    X509_STORE_up_ref(store);
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslctx), store);
    return CURLE_OK;
  }
};

Transport::Transport(TransportOptions opts) : opts_(std::move(opts)), roots_(opts_.roots) {
  initCurl();
  if (!opts_.dial) {
    opts_.dial = [](const Context& ctx, std::string_view network, std::string_view address) {
      return proxy::DialTCP(ctx, network, address, std::chrono::seconds(15));
    };
  }
}

Transport::~Transport() = default;

void Transport::SetRoots(std::shared_ptr<const RootPool> roots) {
  std::lock_guard lock(mu_);
  roots_ = std::move(roots);
}

std::shared_ptr<const RootPool> Transport::Roots() const {
  std::lock_guard lock(mu_);
  return roots_;
}

void Transport::CloseIdleConnections() {
  std::vector<std::unique_ptr<Slot>> drop;
  {
    std::lock_guard lock(mu_);
    drop.swap(idle_);
  }
}

std::unique_ptr<Transport::Slot> Transport::acquire() {
  auto t = runtime::GetClock().Steady();
  std::vector<std::unique_ptr<Slot>> stale;
  std::unique_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    for (auto& s : idle_) {
      if (t - s->lastUsed >= opts_.idleConnTimeout) stale.push_back(std::move(s));
    }
    std::erase(idle_, nullptr);
    if (!idle_.empty()) {
      slot = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  // Closing the stale slots closes their connections, outside the lock.
  stale.clear();
  return slot ? std::move(slot) : std::make_unique<Slot>();
}

void Transport::release(std::unique_ptr<Slot> slot) {
  slot->lastUsed = runtime::GetClock().Steady();
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(slot));
}

void Transport::CancelRequest(const Request&, const std::function<void()>& abort) { abort(); }

namespace {

// Why a request cannot start: a URL the transport does not serve, or a
// caller that has already given up.
std::optional<runtime::Error> refusal(const proxy::URL& target, const Context& ctx) {
  if (target.scheme != "http" && target.scheme != "https") {
    return runtime::Error(runtime::Format("unsupported protocol scheme %q", target.scheme));
  }
  if (target.host.empty()) return runtime::Error("no Host in request URL");
  if (auto err = ctx.Err()) {
    return *err == proxy::ErrCanceled() ? ErrRequestCanceled() : ErrClientTimeout();
  }
  return std::nullopt;
}

// The result libcurl reported for `e`, once its transfer is done.
std::optional<CURLcode> doneResult(CURLM* m, CURL* e) {
  std::optional<CURLcode> result;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
  }
  return result;
}

}  // namespace

runtime::Status Transport::Exchange::chooseRoute(const proxy::URL& target) {
  bool https = target.scheme == "https";
  std::string targetPort = target.Port().empty() ? (https ? "443" : "80") : target.Port();
  dial = opts().dial;
  tls = https;
  connAddr = addr::JoinHostPort(target.Hostname(), targetPort);
  if (opts().proxy) {
    auto chosen = opts().proxy(target);
    if (!chosen) return runtime::Fail(chosen.error());
    via = std::move(*chosen);
  }
  if (!via) return {};
  if (via->scheme == "socks5" || via->scheme == "socks5h") {
    proxy::URL socksURL = *via;
    socksURL.scheme = "socks5";
    auto socks = proxy::FromURL(&socksURL, std::make_shared<funcDialer>(opts().dial));
    if (!socks) return runtime::Fail(socks.error());
    dial = [d = *socks](const Context& ctx, std::string_view network, std::string_view address) {
      return d->DialContext(ctx, network, address);
    };
    return {};
  }
  bool tlsProxy = via->scheme == "https";
  std::string port = via->Port().empty() ? (tlsProxy ? "443" : "80") : via->Port();
  connAddr = addr::JoinHostPort(via->Hostname(), port);
  tls = https || tlsProxy;
  curlProxy = via->scheme + "://" + connAddr;
  return {};
}

void Transport::Exchange::setUp(CURL* e) {
  curl_easy_reset(e);
  setRoute(e);
  setOwnSockets(e);
  setCallbacks(e);
  setTLS(e);
  setHeaders(e);
  setBody(e);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
}

void Transport::Exchange::setRoute(CURL* e) {
  curl_easy_setopt(e, CURLOPT_URL, req->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  // Both set on every request, so libcurl never falls back to the proxy
  // variables of the environment.
  curl_easy_setopt(e, CURLOPT_PROXY, curlProxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (!curlProxy.empty()) {
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (via->hasUser) {
      curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, via->user.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, via->password.c_str());
    }
  }
  auto idleSecs = std::chrono::ceil<std::chrono::seconds>(opts().idleConnTimeout).count();
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<long long>(idleSecs, 1)));
}

void Transport::Exchange::setOwnSockets(CURL* e) {
  // Our dial function opens every socket, already connected. libcurl still
  // resolves the name it connects to before it asks for the socket; pinning
  // the name keeps that lookup (which the dial repeats, or a SOCKS5 proxy
  // does remotely) from happening at all.
  if (auto hp = addr::SplitHostPort(connAddr); hp && !addr::ParseIP(hp->first)) {
    append(resolve, hp->first + ":" + hp->second + ":127.0.0.1");
  }
  curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Exchange::sockOpt);
}

void Transport::Exchange::setCallbacks(CURL* e) {
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  // A declared length past the bound ends the exchange before the body.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBody));
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
}

void Transport::Exchange::setTLS(CURL* e) {
  long verify = opts().insecureSkipVerify ? 0L : 1L;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify * 2);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);
  const std::string& rootsFile = opts().systemRootsFile;
  if (roots) {
    // Replaced roots: load none of the system's, then install the pool.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Exchange::sslCtx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  } else if (!rootsFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, rootsFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, rootsFile.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  }
}

void Transport::Exchange::setHeaders(CURL* e) {
  for (const auto& [name, value] : req->header.Fields()) append(headers, name + ": " + value);
  // Send only what the caller asked for: no default Accept, no 100-continue
  // wait, no form content type.
  if (!req->header.Has("Accept")) append(headers, "Accept:");
  if (!req->header.Has("Expect")) append(headers, "Expect:");
  askedGzip = !req->header.Has("Accept-Encoding");
  if (askedGzip) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
}

void Transport::Exchange::setBody(CURL* e) {
  const std::string& method = req->method;
  bool sendsBody = !req->body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    if (!req->header.Has("Content-Type")) append(headers, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req->body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::readBody);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Exchange::seekBody);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

Outcome Transport::Exchange::perform(CURLM* m, CURL* e) {
  Outcome out;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (trap.Tripped()) return out;
    if (mc != CURLM_OK) {
      out.failure = runtime::Error(std::string("curl: ") + curl_multi_strerror(mc));
      return out;
    }
    if (auto result = doneResult(m, e)) {
      out.result = *result;
      out.gaveUp = *result != CURLE_OK && req->ctx.Err().has_value();
      return out;
    }
    if (req->ctx.Err()) {
      out.gaveUp = true;
      return out;
    }
    if (auto err = expired()) {
      out.failure = std::move(*err);
      return out;
    }
    wait(m);
  }
}

std::optional<runtime::Error> Transport::Exchange::expired() const {
  auto t = now();
  if (tlsDeadline && t >= *tlsDeadline) return ErrTLSHandshakeTimeout();
  if (headerDeadline && t >= *headerDeadline) return ErrResponseHeaderTimeout();
  return std::nullopt;
}

void Transport::Exchange::wait(CURLM* m) const {
  long curlWait = -1;
  curl_multi_timeout(m, &curlWait);
  int ms = curlWait < 0 ? 1000 : static_cast<int>(std::min<long>(curlWait, 1000));
  for (const auto& d : {tlsDeadline, headerDeadline, req->ctx.deadline}) {
    if (d) ms = std::min(ms, proxy::PollMillis(req->ctx, d));
  }
  curl_waitfd extra{};
  int nextra = 0;
  if (req->ctx.cancel) {
    extra.fd = req->ctx.cancel->PollFd();
    extra.events = CURL_WAIT_POLLIN;
    nextra = 1;
  }
  curl_multi_poll(m, nextra ? &extra : nullptr, static_cast<unsigned>(nextra), ms, nullptr);
}

runtime::Result<Response> Transport::Exchange::answer(const Outcome& out) {
  if (out.gaveUp) {
    bool canceled = req->ctx.cancel && req->ctx.cancel->IsClosed();
    return runtime::Fail(canceled ? ErrRequestCanceled() : ErrClientTimeout());
  }
  if (out.failure) return runtime::Fail(*out.failure);
  if (tooLarge || out.result == CURLE_FILESIZE_EXCEEDED) return runtime::Fail(ErrAnswerTooLarge());
  if (out.result != CURLE_OK) {
    if (dialErr) return runtime::Fail(*dialErr);
    return runtime::Fail(runtime::Error(errbuf[0] ? errbuf : curl_easy_strerror(out.result)));
  }
  if (askedGzip && runtime::EqualFoldASCII(resp.header.Get("Content-Encoding"), "gzip")) {
    resp.uncompressed = true;
    resp.header.Del("Content-Encoding");
    resp.header.Del("Content-Length");
  }
  return std::move(resp);
}

runtime::Result<Response> Transport::RoundTrip(const Request& req) {
  std::string shown = proxy::StripUserinfo(req.url);
  std::string op = methodOp(req.method);
  auto fail = [&](const runtime::Error& cause) {
    return runtime::Fail(
        runtime::Error(runtime::Format("%s %q: %s", op, shown, cause.Text()), cause));
  };
  auto target = proxy::ParseURL(req.url);
  if (!target) return runtime::Fail(target.error());
  if (auto err = refusal(*target, req.ctx)) return fail(*err);

  Exchange x;
  x.transport = this;
  x.req = &req;
  x.roots = Roots();
  if (auto st = x.chooseRoute(*target); !st) return fail(st.error());

  auto slot = acquire();
  CURL* e = slot->easy;
  x.setUp(e);
  CURLM* m = slot->multi;
  curl_multi_add_handle(m, e);
  bool attached = true;
  Outcome out = x.perform(m, e);
  auto detach = [&] {
    if (attached) curl_multi_remove_handle(m, e);
    attached = false;
  };
  if (out.gaveUp && !x.trap.Tripped()) CancelRequest(req, detach);
  detach();
  release(std::move(slot));
  x.trap.Rethrow();

  auto resp = x.answer(out);
  if (!resp) return fail(resp.error());
  return resp;
}

// Client.

Client::Client(std::shared_ptr<Transport> transport, Duration timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

std::shared_ptr<Transport> Client::GetTransport() const {
  return transport_ ? transport_ : DefaultTransport();
}

runtime::Result<Response> Client::Do(Request req) const {
  if (timeout_ > Duration::zero()) req.ctx = req.ctx.WithTimeout(timeout_);
  return GetTransport()->RoundTrip(req);
}

runtime::Result<Response> Client::Get(std::string url) const {
  Request req;
  req.url = std::move(url);
  return Do(std::move(req));
}

namespace {

std::mutex defaultsMu;

std::shared_ptr<Transport>& defaultTransport() {
  static std::shared_ptr<Transport> t = std::make_shared<Transport>();
  return t;
}

std::shared_ptr<Client>& defaultClient() {
  static std::shared_ptr<Client> c = std::make_shared<Client>();
  return c;
}

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard lock(defaultsMu);
  return defaultTransport();
}

void SetDefaultTransport(std::shared_ptr<Transport> t) {
  std::lock_guard lock(defaultsMu);
  defaultTransport() = std::move(t);
}

std::shared_ptr<Client> DefaultClient() {
  std::lock_guard lock(defaultsMu);
  return defaultClient();
}

void SetDefaultClient(std::shared_ptr<Client> c) {
  std::lock_guard lock(defaultsMu);
  defaultClient() = std::move(c);
}

}  // namespace qm::xnet
