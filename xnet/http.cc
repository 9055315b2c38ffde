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

}  // namespace

const runtime::Error& ErrRequestCanceled() {
  static const runtime::Error e("request canceled");
  return e;
}

const runtime::Error& ErrClientTimeout() {
  static const runtime::Error e("client timeout exceeded");
  return e;
}

const runtime::Error& ErrTLSHandshakeTimeout() {
  static const runtime::Error e("TLS handshake timeout");
  return e;
}

const runtime::Error& ErrResponseHeaderTimeout() {
  static const runtime::Error e("timeout awaiting response headers");
  return e;
}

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
  std::string connAddr;  // where the socket goes: the target or the HTTP proxy
  bool tls = false;      // a TLS handshake (or a tunnel and one) follows the dial
  std::shared_ptr<const RootPool> roots;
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

  static size_t onBody(char* buf, size_t size, size_t n, void* p) {
    auto* x = static_cast<Exchange*>(p);
    size_t len = size * n;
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

runtime::Result<Response> Transport::RoundTrip(const Request& req) {
  std::string shown = proxy::StripUserinfo(req.url);
  std::string op = methodOp(req.method);
  auto fail = [&](const runtime::Error& cause) {
    return runtime::Fail(
        runtime::Error(runtime::Format("%s %q: %s", op, shown, cause.Text()), cause));
  };
  auto target = proxy::ParseURL(req.url);
  if (!target) return runtime::Fail(target.error());
  if (target->scheme != "http" && target->scheme != "https") {
    return fail(runtime::Error(runtime::Format("unsupported protocol scheme %q", target->scheme)));
  }
  if (target->host.empty()) return fail(runtime::Error("no Host in request URL"));
  if (auto err = req.ctx.Err()) {
    return fail(*err == proxy::ErrCanceled() ? ErrRequestCanceled() : ErrClientTimeout());
  }
  bool https = target->scheme == "https";
  std::string targetPort = target->Port().empty() ? (https ? "443" : "80") : target->Port();

  Exchange x;
  x.transport = this;
  x.req = &req;
  x.roots = Roots();
  x.dial = opts_.dial;
  x.tls = https;
  x.connAddr = addr::JoinHostPort(target->Hostname(), targetPort);
  std::string curlProxy;  // empty: no proxy, and libcurl looks for none
  std::optional<proxy::URL> via;
  if (opts_.proxy) {
    auto chosen = opts_.proxy(*target);
    if (!chosen) return fail(chosen.error());
    via = std::move(*chosen);
  }
  if (via && (via->scheme == "socks5" || via->scheme == "socks5h")) {
    proxy::URL socksURL = *via;
    socksURL.scheme = "socks5";
    auto socks = proxy::FromURL(&socksURL, std::make_shared<funcDialer>(opts_.dial));
    if (!socks) return fail(socks.error());
    x.dial = [d = *socks](const Context& ctx, std::string_view network, std::string_view address) {
      return d->DialContext(ctx, network, address);
    };
  } else if (via) {
    bool tlsProxy = via->scheme == "https";
    std::string port = via->Port().empty() ? (tlsProxy ? "443" : "80") : via->Port();
    x.connAddr = addr::JoinHostPort(via->Hostname(), port);
    x.tls = https || tlsProxy;
    curlProxy = via->scheme + "://" + x.connAddr;
  }

  auto slot = acquire();
  CURL* e = slot->easy;
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf);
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

  // Our dial function opens every socket, already connected. libcurl still
  // resolves the name it connects to before it asks for the socket; pinning
  // the name keeps that lookup (which the dial repeats, or a SOCKS5 proxy
  // does remotely) from happening at all.
  slist resolve;
  if (auto hp = addr::SplitHostPort(x.connAddr); hp && !addr::ParseIP(hp->first)) {
    append(resolve, hp->first + ":" + hp->second + ":127.0.0.1");
  }
  curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::openSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Exchange::sockOpt);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &x);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  auto idleSecs = std::chrono::ceil<std::chrono::seconds>(opts_.idleConnTimeout).count();
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<long long>(idleSecs, 1)));

  long verify = opts_.insecureSkipVerify ? 0L : 1L;
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify * 2);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);
  if (x.roots) {
    // Replaced roots: load none of the system's, then install the pool.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Exchange::sslCtx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &x);
  } else if (!opts_.systemRootsFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, opts_.systemRootsFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, opts_.systemRootsFile.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
  }

  slist headers;
  for (const auto& [name, value] : req.header.Fields()) append(headers, name + ": " + value);
  // Send only what the caller asked for: no default Accept, no 100-continue
  // wait, no form content type.
  if (!req.header.Has("Accept")) append(headers, "Accept:");
  if (!req.header.Has("Expect")) append(headers, "Expect:");
  bool askedGzip = !req.header.Has("Accept-Encoding");
  if (askedGzip) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }

  bool sendsBody =
      !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    if (!req.header.Has("Content-Type")) append(headers, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::readBody);
    curl_easy_setopt(e, CURLOPT_READDATA, &x);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Exchange::seekBody);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &x);
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  CURLM* m = slot->multi;
  curl_multi_add_handle(m, e);
  bool attached = true;
  bool finished = false;
  bool gaveUp = false;
  CURLcode result = CURLE_OK;
  std::optional<runtime::Error> failure;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (x.trap.Tripped()) break;
    if (mc != CURLM_OK) {
      failure = runtime::Error(std::string("curl: ") + curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (finished) {
      gaveUp = result != CURLE_OK && req.ctx.Err().has_value();
      break;
    }
    if (req.ctx.Err()) {
      gaveUp = true;
      break;
    }
    auto t = x.now();
    if (x.tlsDeadline && t >= *x.tlsDeadline) {
      failure = ErrTLSHandshakeTimeout();
      break;
    }
    if (x.headerDeadline && t >= *x.headerDeadline) {
      failure = ErrResponseHeaderTimeout();
      break;
    }
    long curlWait = -1;
    curl_multi_timeout(m, &curlWait);
    int wait = curlWait < 0 ? 1000 : static_cast<int>(std::min<long>(curlWait, 1000));
    for (const auto& d : {x.tlsDeadline, x.headerDeadline, req.ctx.deadline}) {
      if (d) wait = std::min(wait, proxy::PollMillis(req.ctx, d));
    }
    curl_waitfd extra{};
    int nextra = 0;
    if (req.ctx.cancel) {
      extra.fd = req.ctx.cancel->PollFd();
      extra.events = CURL_WAIT_POLLIN;
      nextra = 1;
    }
    curl_multi_poll(m, nextra ? &extra : nullptr, static_cast<unsigned>(nextra), wait, nullptr);
  }
  auto detach = [&] {
    if (attached) curl_multi_remove_handle(m, e);
    attached = false;
  };
  if (gaveUp && !x.trap.Tripped()) CancelRequest(req, detach);
  detach();
  release(std::move(slot));
  x.trap.Rethrow();

  if (gaveUp) {
    bool canceled = req.ctx.cancel && req.ctx.cancel->IsClosed();
    return fail(canceled ? ErrRequestCanceled() : ErrClientTimeout());
  }
  if (failure) return fail(*failure);
  if (result != CURLE_OK) {
    if (x.dialErr) return fail(*x.dialErr);
    return fail(runtime::Error(x.errbuf[0] ? x.errbuf : curl_easy_strerror(result)));
  }
  if (askedGzip && runtime::EqualFoldASCII(x.resp.header.Get("Content-Encoding"), "gzip")) {
    x.resp.uncompressed = true;
    x.resp.header.Del("Content-Encoding");
    x.resp.header.Del("Content-Length");
  }
  return std::move(x.resp);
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
