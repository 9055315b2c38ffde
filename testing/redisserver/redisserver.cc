/*
 * Runs a private redis-server on loopback addresses and talks to it for tests. Start picks a port,
 * launches the server with a temporary directory and log, and polls until every bind address
 * accepts a connection. On failure it returns the log's tail. Client sends RESP commands over a
 * blocking socket and parses replies from its own buffer, waiting at most kIoTimeoutMs for each
 * read. The INFO helpers turn command statistics into per-command call totals whose
 * before-and-after difference Delta gives. BenchmarkArgs and RunBenchmark drive redis-benchmark
 * against the server's port.
 */
#include "testing/redisserver/redisserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "runtime/format.h"
#include "testing/needs/needs.h"

namespace qm::testing::redisserver {
namespace {

using runtime::Fail;
using runtime::Result;
using runtime::Status;

// Every wait on the server is bounded by this.
constexpr int kIoTimeoutMs = 10000;

bool IsLoopbackIp(const std::string& ip) { return ip.starts_with("127."); }

// Runs `args` with standard output and error going to a pipe the child
// holds, or nowhere.
Status Spawn(child::Child& c, const std::vector<std::string>& args, bool output) {
  child::Plan plan;
  plan.argv = args;
  plan.out = output ? child::Stream::Pipe() : child::Stream::Null();
  plan.err = child::Stream::Out();
  return c.Start(plan);
}

// A real pause between two looks at a starting process.
void Pause(int ms) { ::poll(nullptr, 0, ms); }

// Keeps the last 2000 bytes of the log. A missing or unreadable file gives an empty string.
std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (s.size() > 2000) s = s.substr(s.size() - 2000);
  return s;
}

}  // namespace

// Binding port 0 lets the kernel choose a free port, which getsockname then reads back. Closing
// the socket frees it again, so another process may take it before the server binds, which is why
// Start retries.
Result<uint16_t> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(runtime::Format("socket: %s", std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The && skips getsockname when bind fails.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  if (!ok) return Fail("no free loopback port");
  return ntohs(a.sin_port);
}

// The caller owns the returned connected descriptor and must close it.
Result<int> ConnectLoopback(const std::string& ip, uint16_t port) {
  if (!IsLoopbackIp(ip)) return Fail(runtime::Format("not a loopback address: %s", ip));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
    return Fail(runtime::Format("bad address %s", ip));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(runtime::Format("socket: %s", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(runtime::Format("connect %s:%d: %s", ip, port, std::strerror(e)));
  }
  return fd;
}

// Pid() > 0 marks a server already started, so a second Start fails and leaves the first running.
Status RedisServer::Start(const Options& opts) {
  if (server_.Pid() > 0) return Fail("redis-server already started");
  if (opts.binds.empty()) return Fail("no bind address");
  for (const std::string& b : opts.binds) {
    if (!IsLoopbackIp(b)) return Fail(runtime::Format("not a loopback address: %s", b));
  }
  if (!needs::OnPath("redis-server")) return Fail("redis-server is not installed");
  binds_ = opts.binds;

  // mkdtemp replaces the trailing XXXXXX in place, which is why the writable buffer of `tmpl` is
  // passed.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qm-redis-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(runtime::Format("mkdtemp: %s", std::strerror(errno)));
  }
  dir_ = tmpl;
  const std::string logfile = dir_ + "/redis.log";

  // A free port can be taken by someone else before the server binds it:
  // try a few.
  std::string why;
  // A chosen port gets five tries and a fixed port only one, since retrying a fixed port would
  // fail the same way.
  for (int attempt = 0; attempt < (opts.port == 0 ? 5 : 1); ++attempt) {
    if (opts.port != 0) {
      port_ = opts.port;
    } else {
      auto p = FreeLoopbackPort();
      if (!p) return Fail(p.error());
      port_ = *p;
    }
    std::vector<std::string> args = {"redis-server", "--port", std::to_string(port_), "--bind"};
    args.insert(args.end(), binds_.begin(), binds_.end());
    // `--save ""` turns off snapshots and appendonly no turns off the log file, so nothing
    // persists. daemonize no keeps the started child as the server itself.
    for (const char* a : {"--save", "", "--appendonly", "no", "--daemonize", "no"}) {
      args.emplace_back(a);
    }
    args.insert(args.end(), {"--dir", dir_, "--logfile", logfile});
    if (!opts.password.empty()) args.insert(args.end(), {"--requirepass", opts.password});
    if (auto st = Spawn(server_, args, false); !st) return st;

    // Up to 1000 rounds with 10 ms pauses, so about ten seconds of waiting. A round succeeds only
    // when every bind address accepts.
    for (int i = 0; i < 1000; ++i) {
      bool all = true;
      for (const std::string& b : binds_) {
        auto fd = ConnectLoopback(b, port_);
        if (!fd) {
          all = false;
          break;
        }
        ::close(*fd);
      }
      if (all) return {};
      // An exited server usually means the port was taken, so the loop breaks out to read the log
      // and try another port.
      if (!server_.Running()) break;
      Pause(10);
    }
    why = Tail(logfile);
    // A server still running after every round will not start listening, so it is stopped and the
    // failure is final. An exited one falls through to the next attempt.
    if (server_.Pid() > 0) {
      Stop();
      return Fail("redis-server did not listen: " + why);
    }
  }
  // Reached when every attempt ends with the server exited; for a fixed port that is after the
  // single try.
  Stop();
  return Fail("redis-server did not start: " + why);
}

// The server is sent SIGTERM, then its directory and log are deleted. Clearing dir_ makes a second
// call skip the removal.
void RedisServer::Stop() {
  server_.Stop(SIGTERM);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::string RedisServer::Addr() const { return runtime::Format("%s:%d", Host(), port_); }

// Any connect failure collapses to -1, and its reason is lost.
int RedisServer::Connect() const {
  auto fd = ConnectLoopback(Host(), port_);
  return fd ? *fd : -1;
}

// Records the connection's own local port, as read by getsockname.
Result<Client> Client::Dial(const std::string& ip, uint16_t port) {
  auto fd = ConnectLoopback(ip, port);
  if (!fd) return Fail(fd.error());
  sockaddr_in me{};
  socklen_t len = sizeof me;
  ::getsockname(*fd, reinterpret_cast<sockaddr*>(&me), &len);
  return Client(*fd, ntohs(me.sin_port));
}

// Without a password this is the plain dial. Any AUTH reply other than a simple string, such as an
// error reply, fails with that reply's text.
Result<Client> Client::Dial(const std::string& ip, uint16_t port, std::string_view password) {
  auto c = Dial(ip, port);
  if (!c || password.empty()) return c;
  auto r = c->Do({"AUTH", password});
  if (!r) return Fail(r.error());
  if (r->kind != '+') return Fail("AUTH refused: " + r->str);
  return c;
}

// The source is left with descriptor -1 and position 0, so its destructor closes nothing.
Client::Client(Client&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      local_(o.local_),
      buf_(std::move(o.buf_)),
      pos_(std::exchange(o.pos_, 0)) {}

Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    // The descriptor this client already holds is closed before the other's is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    local_ = o.local_;
    buf_ = std::move(o.buf_);
    pos_ = std::exchange(o.pos_, 0);
  }
  return *this;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

// Encodes a RESP array of bulk strings: {"GET", "k"} becomes "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n".
// Lengths count bytes, so arguments may hold CR, LF or binary data.
std::string Command(std::span<const std::string_view> args) {
  std::string req = "*" + std::to_string(args.size()) + "\r\n";
  for (std::string_view a : args) {
    req += "$" + std::to_string(a.size()) + "\r\n";
    req.append(a);
    req += "\r\n";
  }
  return req;
}

// Loops until the whole request is sent, because send may write only part of it. MSG_NOSIGNAL
// makes a closed peer give an error instead of SIGPIPE. Exactly one reply is read afterwards.
Result<Reply> Client::Do(const std::vector<std::string_view>& args) {
  if (fd_ < 0) return Fail("client is closed");
  const std::string req = Command(args);
  size_t off = 0;
  while (off < req.size()) {
    ssize_t n = ::send(fd_, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(runtime::Format("send: %s", std::strerror(errno)));
    off += static_cast<size_t>(n);
  }
  return ReadReply(0);
}

// Each space-separated word becomes its own argument: "stats commandstats" sends INFO, stats,
// commandstats. The reply must be a non-null bulk string.
Result<std::string> Client::Info(std::string_view sections) {
  std::vector<std::string_view> args = {"INFO"};
  std::string_view rest = sections;
  while (!rest.empty()) {
    size_t sp = rest.find(' ');
    std::string_view w = rest.substr(0, sp);
    if (!w.empty()) args.push_back(w);
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  }
  auto r = Do(args);
  if (!r) return Fail(r.error());
  if (r->kind != '$' || r->null) return Fail("INFO: unexpected reply " + r->str);
  return std::move(r->str);
}

// The buffer is reset only when every byte has been consumed. Otherwise new data is appended after
// an unread partial reply.
Status Client::Fill() {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  pollfd p{fd_, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, kIoTimeoutMs);
  } while (rc < 0 && errno == EINTR);
  // A zero return from poll means kIoTimeoutMs passed with nothing to read.
  if (rc == 0) return Fail("no reply from redis-server");
  if (rc < 0) return Fail(runtime::Format("poll: %s", std::strerror(errno)));
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n == 0) return Fail("redis-server closed the connection");
  if (n < 0) return Fail(runtime::Format("recv: %s", std::strerror(errno)));
  buf_.append(tmp, static_cast<size_t>(n));
  return {};
}

// Returns the line without its CRLF and moves pos_ past it, reading more data until a CRLF
// arrives.
Result<std::string> Client::ReadLine() {
  for (;;) {
    size_t eol = buf_.find("\r\n", pos_);
    if (eol != std::string::npos) {
      std::string line = buf_.substr(pos_, eol - pos_);
      pos_ = eol + 2;
      return line;
    }
    if (auto st = Fill(); !st) return Fail(st.error());
  }
}

// Parses one reply from the line kind: '+' and '-' keep their text, while ':' , '$' and '*' carry
// a number. Nesting deeper than 16 levels fails.
Result<Reply> Client::ReadReply(int depth) {
  if (depth > 16) return Fail("reply nested too deeply");
  auto line = ReadLine();
  if (!line) return Fail(line.error());
  if (line->empty()) return Fail("empty reply line");
  Reply r;
  r.kind = (*line)[0];
  const std::string_view body = std::string_view(*line).substr(1);
  if (r.kind == '+' || r.kind == '-') {
    r.str = body;
    return r;
  }
  if (r.kind != ':' && r.kind != '$' && r.kind != '*') {
    return Fail("unknown reply type: " + *line);
  }
  // The whole text after the kind must be a number: ":42" gives 42, and "$5x" fails.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), r.integer);
  if (ec != std::errc() || end != body.data() + body.size()) {
    return Fail("bad number in reply: " + *line);
  }
  if (r.kind == ':') return r;
  // A bulk string or an array: the integer was its length.
  const int64_t n = std::exchange(r.integer, 0);
  // A negative length, as in "$-1" or "*-1", is a null reply with no body.
  if (n < 0) {
    r.null = true;
    return r;
  }
  if (r.kind == '$') {
    // The extra 2 covers the CRLF after the data: "$5\r\nhello\r\n" needs 7 bytes past the header
    // line.
    const size_t need = static_cast<size_t>(n) + 2;
    while (buf_.size() - pos_ < need) {
      if (auto st = Fill(); !st) return Fail(st.error());
    }
    r.str = buf_.substr(pos_, static_cast<size_t>(n));
    pos_ += need;
    return r;
  }
  // Elements are parsed in order, one level deeper each.
  for (int64_t i = 0; i < n; ++i) {
    auto e = ReadReply(depth + 1);
    if (!e) return Fail(e.error());
    r.elems.push_back(std::move(*e));
  }
  return r;
}

// Sums the calls count of each commandstats line by command name. "cmdstat_set:calls=3,usec=9"
// adds 3 to "set". A subcommand line such as "cmdstat_client|list:calls=2" counts toward "client".
// Lines without a number after "calls=" are skipped.
CommandCalls ParseCommandStats(std::string_view info) {
  CommandCalls out;
  constexpr std::string_view kPrefix = "cmdstat_";
  constexpr std::string_view kCalls = "calls=";
  while (!info.empty()) {
    size_t eol = info.find('\n');
    std::string_view line = info.substr(0, eol);
    info = eol == std::string_view::npos ? std::string_view() : info.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kPrefix)) continue;
    line.remove_prefix(kPrefix.size());
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    name = name.substr(0, name.find('|'));
    std::string_view fields = line.substr(colon + 1);
    // "calls=" at the start or after a comma, never inside another key.
    size_t at = fields.starts_with(kCalls) ? 0 : fields.find("," + std::string(kCalls));
    if (at == std::string_view::npos) continue;
    // When the match starts with a comma, the comma is skipped too, so `at` lands on the first
    // digit.
    at += fields[at] == ',' ? 1 + kCalls.size() : kCalls.size();
    uint64_t calls = 0;
    auto [p, ec] = std::from_chars(fields.data() + at, fields.data() + fields.size(), calls);
    if (ec != std::errc() || p == fields.data() + at) continue;
    out[std::string(name)] += calls;
  }
  return out;
}

// The name must be followed directly by ':', so "total_connections" does not match
// "total_connections_received:7". The first matching line wins.
std::optional<std::string> InfoField(std::string_view info, std::string_view name) {
  while (!info.empty()) {
    size_t eol = info.find('\n');
    std::string_view line = info.substr(0, eol);
    info = eol == std::string_view::npos ? std::string_view() : info.substr(eol + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return std::string(line.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

// Both sections come from one INFO call, so the call counts and the connection count belong to the
// same moment.
Result<ServerCounts> Counts(Client& c) {
  auto info = c.Info("stats commandstats");
  if (!info) return Fail(info.error());
  ServerCounts out;
  out.calls = ParseCommandStats(*info);
  auto conns = InfoField(*info, "total_connections_received");
  if (!conns) return Fail("INFO without total_connections_received");
  auto [p, ec] = std::from_chars(conns->data(), conns->data() + conns->size(), out.connections);
  if (ec != std::errc()) return Fail("bad total_connections_received: " + *conns);
  return out;
}

// Keeps only names whose count grew. For before {set:3} and after {set:5, get:2}, the result is
// {set:2, get:2}. Names that shrank or vanished are left out.
CommandCalls Delta(const CommandCalls& before, const CommandCalls& after) {
  CommandCalls out;
  for (const auto& [name, n] : after) {
    auto it = before.find(name);
    const uint64_t was = it == before.end() ? 0 : it->second;
    if (n > was) out[name] = n - was;
  }
  return out;
}

// The host is always 127.0.0.1. -P is passed only for a pipeline above 1 and -d only for a
// positive data size. -q keeps the output short.
std::vector<std::string> BenchmarkArgs(uint16_t port, const BenchmarkOptions& opts) {
  std::vector<std::string> args = {"redis-benchmark",
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(port),
                                   "-n",
                                   std::to_string(opts.requests),
                                   "-c",
                                   std::to_string(opts.clients)};
  if (opts.pipeline > 1) args.insert(args.end(), {"-P", std::to_string(opts.pipeline)});
  if (opts.dataSize > 0) args.insert(args.end(), {"-d", std::to_string(opts.dataSize)});
  if (!opts.tests.empty()) args.insert(args.end(), {"-t", opts.tests});
  if (!opts.password.empty()) args.insert(args.end(), {"-a", opts.password});
  args.emplace_back("-q");
  return args;
}

Result<std::string> RunBenchmark(uint16_t port, const BenchmarkOptions& opts) {
  if (!needs::OnPath("redis-benchmark")) return Fail("redis-benchmark is not installed");
  child::Child bench;
  if (auto st = Spawn(bench, BenchmarkArgs(port, opts), true); !st) return Fail(st.error());
  // All output is read before reaping, and a nonzero exit returns that output in the error.
  std::string out = bench.ReadOut();
  if (bench.Reap(true) != 0) return Fail("redis-benchmark failed: " + out);
  return out;
}

}  // namespace qm::testing::redisserver
