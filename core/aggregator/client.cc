#include "core/aggregator/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/clock.h"
#include "runtime/fault.h"
#include "runtime/format.h"
#include "xnet/addr/hostport.h"

namespace qm::core::aggregator {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDummyAddress = "STA_test_dummy";
// How long a full aggregator queue is waited for: 10 pauses of 1 ms.
constexpr int kFullRetries = 10;
constexpr auto kFullRetryPause = 1ms;
constexpr auto kNoWaitAfterDrop = 1s;

std::string& dummyBuffer() {
  static std::string* b = new std::string();
  return *b;
}

// The socket at a Unix path, held open (O_PATH): its /proc/self/fd name
// reaches that very socket, so no link is followed between the check and
// a send.
class UnixTarget {
 public:
  UnixTarget() = default;
  ~UnixTarget() {
    if (fd_ >= 0) ::close(fd_);
  }
  UnixTarget(const UnixTarget&) = delete;
  UnixTarget& operator=(const UnixTarget&) = delete;

  runtime::Status Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
      return runtime::Fail(runtime::Errorf("write unix %s: %s", path, std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      return runtime::Fail(runtime::Errorf("write unix %s: %s", path, std::strerror(errno)));
    }
    if (S_ISLNK(st.st_mode)) {
      return runtime::Fail(runtime::Errorf("write unix %s: a symbolic link, not followed", path));
    }
    if (!S_ISSOCK(st.st_mode)) {
      return runtime::Fail(runtime::Errorf("write unix %s: not a socket", path));
    }
    const std::string name = "/proc/self/fd/" + std::to_string(fd_);
    struct stat via {};
    // Without /proc the path itself, checked just now, is the way.
    if (::stat(name.c_str(), &via) != 0 || via.st_ino != st.st_ino || via.st_dev != st.st_dev) {
      return {};
    }
    sun_.sun_family = AF_UNIX;
    std::memcpy(sun_.sun_path, name.c_str(), name.size() + 1);
    len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
    return {};
  }
  // Where to send: the held socket's name, or `path` (and its length) when
  // there is none.
  const sockaddr* Addr(const sockaddr* path, socklen_t& len) const {
    if (len_ == 0) return path;
    len = len_;
    return reinterpret_cast<const sockaddr*>(&sun_);
  }

 private:
  int fd_ = -1;
  sockaddr_un sun_{};
  socklen_t len_ = 0;
};

// A datagram socket that sends every write to one destination.
class datagramClient final : public Client {
 public:
  datagramClient(int fd, sockaddr_storage dst, socklen_t len, std::string net, std::string addr)
      : fd_(fd), dst_(dst), dstLen_(len), net_(std::move(net)), addr_(std::move(addr)) {}
  ~datagramClient() override { (void)Close(); }

  runtime::Status Close() override {
    if (fd_ < 0) return {};
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0)
      return runtime::Fail(runtime::Errorf("close %s: %s", net_, std::strerror(errno)));
    return {};
  }
  bool IsPacketOriented() const override { return true; }
  void Reset() override { unix_.reset(); }
  runtime::Result<std::int64_t> Write(std::span<const std::uint8_t> bytes) override {
    if (fd_ < 0)
      return runtime::Fail(runtime::Errorf("write %s %s: use of closed socket", net_, addr_));
    // A Unix datagram socket whose reader has stopped would block the
    // sender, and behind it the whole telemetry path: the send never
    // blocks. A reader that is only behind (a burst over its short queue)
    // is given a few milliseconds, but not again within a second of a
    // drop, so a stopped one costs that once and then drops at once.
    runtime::Clock& clock = runtime::GetClock();
    const bool patient = !lastDrop_ || clock.Steady() - *lastDrop_ >= kNoWaitAfterDrop;
    // A Unix socket is reached at its path, never through a link put in its
    // place (that could send the telemetry to any other socket): the socket
    // found there is held, and found again once it is gone (the aggregator
    // made its socket anew).
    bool opened = false;
    if (net_ == "unix" && !unix_) {
      if (auto st = openUnix(); !st) return runtime::Fail(st.error());
      opened = true;
    }
    for (int tries = 0;; ++tries) {
      socklen_t dstLen = dstLen_;
      const sockaddr* dst = reinterpret_cast<const sockaddr*>(&dst_);
      if (unix_) dst = unix_->Addr(dst, dstLen);
      ssize_t n;
      do {
        n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT, dst, dstLen);
      } while (n < 0 && errno == EINTR);
      if (n >= 0) return static_cast<std::int64_t>(n);
      const int err = errno;
      if (unix_ && (err == ECONNREFUSED || err == ENOENT)) {
        unix_.reset();
        if (opened)
          return runtime::Fail(runtime::Errorf("write unix %s: %s", addr_, std::strerror(err)));
        if (auto st = openUnix(); !st) return runtime::Fail(st.error());
        opened = true;
        continue;
      }
      if (err != EAGAIN && err != EWOULDBLOCK) {
        return runtime::Fail(runtime::Errorf("write %s %s: %s", net_, addr_, std::strerror(err)));
      }
      if (!patient || tries == kFullRetries) break;
      clock.Sleep(kFullRetryPause);
    }
    ++dropped_;
    lastDrop_ = clock.Steady();
    return runtime::Fail(ErrDatagramDropped());
  }
  std::uint64_t Dropped() const override { return dropped_; }

 private:
  int fd_;
  sockaddr_storage dst_;
  socklen_t dstLen_;
  std::string net_;
  std::string addr_;
  std::uint64_t dropped_ = 0;
  std::optional<runtime::SteadyTime> lastDrop_;
  std::unique_ptr<UnixTarget> unix_;  // the socket at a Unix path, once found

  runtime::Status openUnix() {
    auto target = std::make_unique<UnixTarget>();
    if (auto st = target->Open(addr_); !st) return st;
    unix_ = std::move(target);
    return {};
  }
};

class dummyClient final : public Client {
 public:
  runtime::Status Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  runtime::Result<std::int64_t> Write(std::span<const std::uint8_t> bytes) override {
    std::string& b = dummyBuffer();
    b.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!bytes.empty() && bytes.back() != '\n') b.push_back('\n');
    return static_cast<std::int64_t>(bytes.size());
  }
};

runtime::Result<int> openSocket(int family, std::string_view net) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) return fd;
  int err = errno;
  if (err == EAFNOSUPPORT || err == EPROTONOSUPPORT || err == ESOCKTNOSUPPORT) {
    return runtime::Fail(ErrSocketTypeNotSupported());
  }
  return runtime::Fail(runtime::Errorf("socket %s: %s", net, std::strerror(err)));
}

}  // namespace

const runtime::Error& ErrSocketTypeNotSupported() {
  static const runtime::Error* e = new runtime::Error("socket type not supported by OS");
  return *e;
}

const runtime::Error& ErrDatagramDropped() {
  static const runtime::Error* e = new runtime::Error("aggregator queue full: datagram dropped");
  return *e;
}

const std::string& DummyBuffer() { return dummyBuffer(); }

runtime::Result<std::unique_ptr<Client>> UDPClient(std::string_view network,
                                                   std::string_view address) {
  int family = AF_UNSPEC;
  if (network == "udp4") family = AF_INET;
  if (network == "udp6") family = AF_INET6;
  auto hp = xnet::addr::SplitHostPort(address);
  if (!hp) return runtime::Fail(hp.error());
  auto [host, port] = *hp;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return runtime::Fail(
        runtime::Errorf("dial %s %s: lookup: %s", network, address, ::gai_strerror(rc)));
  }
  sockaddr_storage dst{};
  socklen_t len = static_cast<socklen_t>(res->ai_addrlen);
  std::memcpy(&dst, res->ai_addr, res->ai_addrlen);
  int resolvedFamily = res->ai_family;
  ::freeaddrinfo(res);
  auto fd = openSocket(resolvedFamily, network);
  if (!fd) return runtime::Fail(fd.error());
  return std::make_unique<datagramClient>(*fd, dst, len, std::string(network),
                                          std::string(address));
}

runtime::Result<std::unique_ptr<Client>> UnixClient(std::string_view path) {
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sun.sun_path) {
    return runtime::Fail(runtime::Errorf("dial unix %s: invalid socket path", path));
  }
  std::memcpy(sun.sun_path, path.data(), path.size());
  auto fd = openSocket(AF_UNIX, "unix");
  if (!fd) return runtime::Fail(fd.error());
  sockaddr_storage dst{};
  std::memcpy(&dst, &sun, sizeof sun);
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return std::make_unique<datagramClient>(*fd, dst, len, "unix", std::string(path));
}

runtime::Result<std::unique_ptr<Client>> NewClient(std::string_view network,
                                                   std::string_view address) {
  if (address == kDummyAddress) {
    dummyBuffer().clear();
    return std::make_unique<dummyClient>();
  }
  if (network == "udp" || network == "udp4" || network == "udp6")
    return UDPClient(network, address);
  if (network == "unix") return UnixClient(address);
  if (network == "auto") return NewClient(address.starts_with("/") ? "unix" : "udp", address);
  runtime::Panic("unsupported network type: " + std::string(network));
}

}  // namespace qm::core::aggregator
