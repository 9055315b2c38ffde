/*
 * Runs each case against a temporary directory named to the code through __QM_PIPE_DIR. A pipe
 * name there dials the Unix socket of the same name that the fixture listens on. The cases cover
 * dial time-outs and late servers, invalid names, I/O both ways, deadlines, Close, and a server
 * run by another user.
 */
#include "npipe/npipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/clock.h"
#include "runtime/task.h"
#include "testing/needs/needs.h"

namespace qm::npipe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pipe directory of its own, and a server socket in it.
class PipeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created path.
    char tmpl[] = "/tmp/qm_npipe_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("__QM_PIPE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // server_ stays -1 unless a listen succeeded.
    if (server_ >= 0) ::close(server_);
    ::unsetenv("__QM_PIPE_DIR");
    std::filesystem::remove_all(dir_);
  }

  static std::string pipeName(const std::string& n) { return "\\\\.\\pipe\\" + n; }

  // Listens on the socket `n` of the pipe directory.
  void listen(const std::string& n) {
    server_ = listenAt(dir_ + "/" + n);
    ASSERT_GE(server_, 0);
  }
  static int listenAt(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sa was zeroed, so the path stays terminated as long as it is shorter than sun_path.
    std::memcpy(sa.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  int accept() { return ::accept4(server_, nullptr, nullptr, SOCK_CLOEXEC); }

  // Serves `n`, dials it and accepts: the client end, and the server's
  // socket in `peer`.
  std::shared_ptr<PipeConn> connect(const std::string& n, int* peer) {
    listen(n);
    // Dialing before accepting works because the connection waits in the listen backlog; accept
    // then returns at once.
    auto c = dial(n);
    *peer = accept();
    EXPECT_GE(*peer, 0);
    return c;
  }

  std::shared_ptr<PipeConn> dial(const std::string& n) {
    auto c = DialTimeout(pipeName(n), 1s);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    // nullptr on failure, so the callers' ASSERT_TRUE(c) stops the test.
    return c ? *c : nullptr;
  }

  std::string dir_;
  int server_ = -1;
};

TEST_F(PipeDirTest, DialToMissingPipeTimesOutAfterItsTimeout) {
  auto t0 = Clock::now();
  // Against a name nobody serves, the dial must fail after about its own 100 ms timeout: not
  // before 95 ms, and not near 400 ms.
  auto c = DialTimeout(pipeName("nobody"), 100ms);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "Timed out waiting for pipe '\\\\.\\pipe\\nobody' to come available");
  EXPECT_TRUE(IsTimeout(c.error()));
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 400ms);
}

TEST_F(PipeDirTest, DialFindsAPipeThatAppearsWhileRetrying) {
  // The server appears only after 150 ms, so the first attempts find nothing and a later retry
  // within the 2 s must connect.
  runtime::Task t = runtime::Go("late-server", [&] {
    runtime::Sleep(150ms);
    listen("late");
  });
  auto c = DialTimeout(pipeName("late"), 2s);
  // The join comes before the checks, so the task's listen has finished.
  t.Join();
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr().String(), pipeName("late"));
  EXPECT_EQ((*c)->LocalAddr().Network(), "pipe");
}

TEST_F(PipeDirTest, InvalidPipeNamesFailAtOnce) {
  // A regular file where the socket should be is no pipe either.
  ASSERT_EQ(::close(::creat((dir_ + "/plain").c_str(), 0600)), 0);
  // These are a slash in the name, "..", a path without the pipe prefix, an empty name, a
  // 200-character name, and a regular file.
  for (std::string name :
       {std::string("\\\\.\\pipe\\a/b"), std::string("\\\\.\\pipe\\.."), std::string("/tmp/x"),
        std::string("\\\\.\\pipe\\"), "\\\\.\\pipe\\" + std::string(200, 'x'), pipeName("plain")}) {
    // At once: well before a time-out long enough that no loaded machine
    // takes it for one.
    auto t0 = Clock::now();
    auto c = DialTimeout(name, 60s);
    ASSERT_FALSE(c.has_value()) << name;
    EXPECT_EQ(c.error().Text(), "Invalid pipe address '" + name + "'.");
    EXPECT_FALSE(IsTimeout(c.error()));
    EXPECT_LT(Clock::now() - t0, 30s) << name;
  }
  // The explicit length of 12 keeps the embedded NUL that constructing from the plain literal
  // would cut off.
  auto c = DialTimeout(std::string("\\\\.\\pipe\\a\0b", 12), 1s);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "invalid argument");
}

TEST_F(PipeDirTest, ReadAndWriteBothWaysThenEndOfStreamWhenThePeerCloses) {
  int peer;
  auto c = connect("echo", &peer);
  ASSERT_TRUE(c);
  std::string msg = "hello";
  auto w =
      c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  EXPECT_EQ(w.n, 5);
  EXPECT_FALSE(w.err);
  char got[8] = {};
  ASSERT_EQ(::recv(peer, got, sizeof got, 0), 5);
  EXPECT_EQ(std::string(got, 5), "hello");
  // The peer closes right after sending, so the client reads the 4 bytes first and only then meets
  // the end.
  ASSERT_EQ(::send(peer, "back", 4, 0), 4);
  ::close(peer);

  uint8_t buf[16];
  auto r = c->Read(buf);
  EXPECT_EQ(r.n, 4);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "back");
  // The end is reported again on a second read, not just once.
  for (int i = 0; i < 2; ++i) {
    r = c->Read(buf);
    EXPECT_EQ(r.n, 0);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(*r.err, runtime::ErrEOF());
  }
  // A write after the peer closed also reports ErrEOF.
  w = c->Write(std::span<const uint8_t>(buf, 4));
  ASSERT_TRUE(w.err);
  EXPECT_EQ(*w.err, runtime::ErrEOF());
}

TEST_F(PipeDirTest, ReadDeadlineTimesOutAndTheConnectionStaysUsable) {
  int peer;
  auto c = connect("slow", &peer);
  ASSERT_TRUE(c);
  uint8_t buf[16];
  c->SetReadDeadline(runtime::GetClock().Now() + 50ms);
  auto t0 = Clock::now();
  auto r = c->Read(buf);
  auto took = Clock::now() - t0;
  EXPECT_EQ(r.n, 0);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(IsTimeout(*r.err));
  EXPECT_EQ(r.err->Text(), "Pipe IO timed out waiting for '\\\\.\\pipe\\slow'");
  EXPECT_GE(took, 45ms);
  EXPECT_LT(took, 300ms);

  // Data already there is read even with a deadline that has passed.
  ASSERT_EQ(::send(peer, "late", 4, 0), 4);
  r = c->Read(buf);
  EXPECT_EQ(r.n, 4);
  EXPECT_FALSE(r.err);
  // The zero time clears the deadline.
  c->SetDeadline(runtime::WallTime{});
  // The deadline is cleared, so this Read must wait the 80 ms for the byte instead of timing out.
  runtime::Task t = runtime::Go("writer", [&] {
    runtime::Sleep(80ms);
    ::send(peer, "x", 1, 0);
  });
  r = c->Read(buf);
  t.Join();
  EXPECT_EQ(r.n, 1);
  EXPECT_FALSE(r.err);
  ::close(peer);
}

TEST_F(PipeDirTest, WriteDeadlineKeepsTheCountOfWhatWasWritten) {
  int peer;
  auto c = connect("full", &peer);  // never reads
  ASSERT_TRUE(c);
  // 16 << 20 is 16,777,216 bytes, far more than a peer that never reads lets through, so the Write
  // blocks until its deadline.
  std::vector<uint8_t> big(16 << 20, 'x');
  c->SetWriteDeadline(runtime::GetClock().Now() + 50ms);
  auto w = c->Write(big);
  ASSERT_TRUE(w.err);
  EXPECT_TRUE(IsTimeout(*w.err));
  EXPECT_GT(w.n, 0);
  EXPECT_LT(w.n, static_cast<int64_t>(big.size()));
  // Exactly that many bytes reach the peer.
  int64_t seen = 0;
  ::shutdown(peer, SHUT_WR);
  c->Close();
  std::vector<char> sink(1 << 16);
  for (ssize_t n; (n = ::recv(peer, sink.data(), sink.size(), 0)) > 0;) seen += n;
  EXPECT_EQ(seen, w.n);
  ::close(peer);
}

TEST_F(PipeDirTest, CloseEndsAPendingReadAndIsIdempotent) {
  int peer;
  auto c = connect("closing", &peer);
  ASSERT_TRUE(c);
  IoResult r;
  runtime::Task t = runtime::Go("reader", [&] {
    uint8_t buf[8];
    r = c->Read(buf);
  });
  // The 30 ms let the reader reach its blocking Read before Close cancels it.
  runtime::Sleep(30ms);
  EXPECT_TRUE(c->Close().has_value());
  t.Join();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(*r.err, ErrClosed());
  EXPECT_TRUE(c->Close().has_value());
  uint8_t buf[4];
  auto r2 = c->Read(buf);
  ASSERT_TRUE(r2.err);
  EXPECT_EQ(*r2.err, ErrClosed());
  // The socket was released: the peer sees the end.
  char x;
  EXPECT_EQ(::recv(peer, &x, 1, 0), 0);
  ::close(peer);
}

TEST_F(PipeDirTest, ServerOfAnotherUserIsRefused) {
  // An empty reason means the need is met; only root can switch to another user.
  QM_NEED(::geteuid() == 0 ? "" : "running a pipe server as another user needs root");
  // Mode 0777 lets the child, as another user, create its socket in the directory.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  std::string path = dir_ + "/foreign";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since after setuid the process could no longer call setgid.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int fd = listenAt(path);
    if (fd < 0) ::_exit(2);
    // One byte tells the parent the socket is listening.
    [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
    for (;;) {
      int a = ::accept(fd, nullptr, nullptr);
      if (a >= 0) ::close(a);
    }
  }
  ::close(ready[1]);
  char x;
  // This blocks until the child is listening, so the dial cannot race the socket's creation.
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  ::close(ready[0]);
  auto c = DialTimeout(pipeName("foreign"), 1s);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(),
            "pipe server of '" + path + "' runs as uid 65534, not root or uid 0: refused");
  EXPECT_FALSE(IsTimeout(c.error()));
}

}  // namespace
}  // namespace qm::npipe
