// A SOCKS5 proxy's answers are outside input: the dialer must end every
// exchange with a connection or an error, whatever the proxy sends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "xnet/proxy/socks5.h"

using namespace qm::xnet::proxy;

namespace {

// Hands out one end of a socket pair whose other end has sent `data` and
// then closed its sending side.
class scriptedDialer final : public Dialer {
 public:
  scriptedDialer(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  qm::runtime::Result<Conn> DialContext(const Context&, std::string_view,
                                        std::string_view) override {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    peer_ = fds[1];
    if (size_ > 0 && write(peer_, data_, size_) != static_cast<ssize_t>(size_)) std::abort();
    shutdown(peer_, SHUT_WR);
    return Conn(fds[0]);
  }
  ~scriptedDialer() override {
    if (peer_ >= 0) close(peer_);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  int peer_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // The first byte picks the credentials, so both greetings are exercised.
  bool creds = size > 0 && (data[0] & 1);
  auto fwd = std::make_shared<scriptedDialer>(data + (size > 0), size - (size > 0));
  socks5 d(creds ? "user" : "", creds ? "pass" : "", "tcp", "127.0.0.1:1080", fwd);
  auto r = d.DialContext(Context{}.WithTimeout(std::chrono::seconds(1)), "tcp", "target.test:443");
  if (r && !r->Valid()) std::abort();
  return 0;
}
