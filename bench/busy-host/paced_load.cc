// A steady load on a redis-server: CONNS connections, each sending PIPELINE
// commands at a time (GET and SET by turns on keys of a fixed-size value) and
// waiting for their replies, paced to RATE commands a second in all, for
// SECONDS seconds. Prints "commands seconds rate" when done.
//
//   paced-load PORT RATE SECONDS [CONNS [PIPELINE]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/redisserver/redisserver.h"

namespace {

constexpr size_t kValue = 16;
constexpr int kKeys = 1000;

using Clock = std::chrono::steady_clock;

struct Conn {
  int fd = -1;
  int waiting = 0;      // commands sent, replies not yet read whole
  size_t need = 0;      // bytes of replies still due
  int turn = 0;
};

std::string command(int i, bool set) {
  const std::string key = "pl:" + std::to_string(i % kKeys);
  if (!set) return qm::testing::redisserver::Command({"GET", key});
  return qm::testing::redisserver::Command({"SET", key, std::string(kValue, 'v')});
}

// The replies' sizes are fixed: every key holds a kValue-byte value first.
size_t replySize(bool set) {
  return set ? 5 : 1 + std::to_string(kValue).size() + 2 + kValue + 2;
}

int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("connect");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: paced-load PORT RATE SECONDS [CONNS [PIPELINE]]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const double rate = std::atof(argv[2]);
  const double seconds = std::atof(argv[3]);
  const int conns = argc > 4 ? std::atoi(argv[4]) : 4;
  const int pipeline = argc > 5 ? std::atoi(argv[5]) : 1;

  // Every key gets its value, on a connection of its own, before the clock starts.
  {
    int fd = dial(port);
    std::string all;
    for (int i = 0; i < kKeys; ++i) all += command(i, true);
    sendAll(fd, all);
    size_t need = replySize(true) * kKeys;
    char buf[65536];
    while (need > 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return 1;
      need -= std::min(need, static_cast<size_t>(n));
    }
    close(fd);
  }

  std::vector<Conn> cs(conns);
  std::vector<pollfd> pfds(conns);
  for (int i = 0; i < conns; ++i) {
    cs[i].fd = dial(port);
    pfds[i] = {cs[i].fd, POLLIN, 0};
  }
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
  long long sent = 0, done = 0;
  int next = 0;
  char buf[65536];
  for (;;) {
    const auto now = Clock::now();
    const bool over = now >= end;
    if (over) {
      bool idle = true;
      for (auto& c : cs) idle = idle && c.waiting == 0;
      if (idle) break;
    } else {
      const double due = rate * std::chrono::duration<double>(now - start).count();
      for (int k = 0; k < conns && sent + pipeline <= due + pipeline - 1; ++k) {
        Conn& c = cs[(next + k) % conns];
        if (c.waiting != 0) continue;
        std::string batch;
        for (int p = 0; p < pipeline; ++p) {
          const bool set = (c.turn++ & 1) != 0;
          batch += command(static_cast<int>(sent + p), set);
          c.need += replySize(set);
        }
        if (!sendAll(c.fd, batch)) return 1;
        c.waiting = pipeline;
        sent += pipeline;
      }
      next = (next + 1) % conns;
    }
    if (poll(pfds.data(), pfds.size(), 1) < 0) return 1;
    for (int i = 0; i < conns; ++i) {
      if ((pfds[i].revents & POLLIN) == 0) continue;
      ssize_t n = read(cs[i].fd, buf, sizeof buf);
      if (n <= 0) return 1;
      Conn& c = cs[i];
      c.need -= std::min(c.need, static_cast<size_t>(n));
      if (c.need == 0 && c.waiting > 0) {
        done += c.waiting;
        c.waiting = 0;
      }
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%lld %.3f %.0f\n", done, secs, done / secs);
  for (auto& c : cs) close(c.fd);
  return 0;
}
