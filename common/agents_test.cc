#include "common/agents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "checkin/checkin.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "runtime/fault.h"
#include "runtime/task.h"

namespace qm::common {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(ResolveTest, PathsBecomePipeNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/var/run/quillmoor/qm-redis-metrics_123/ipc",
       "\\\\.\\pipe\\var_run_quillmoor_qm_redis_metrics_123_ipc"},
      {"  /run/X/ipc \n", "\\\\.\\pipe\\run_x_ipc"},
      {"", nullptr},
      {" /// ", nullptr},
      {"/run/a?b/ipc", nullptr},
  };
  for (auto [path, want] : cases) {
    auto got = resolve(path);
    if (want == nullptr) {
      ASSERT_FALSE(got.has_value()) << path;
      EXPECT_EQ(got.error().Text(), "invalid socket name");
    } else {
      ASSERT_TRUE(got.has_value()) << path;
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(MulticloseTest, OnlyTheFirstCloseClosesTheSignal) {
  multicloseChanType m("restartActive");
  EXPECT_FALSE(m.closed());
  m.close();
  m.close();
  EXPECT_TRUE(m.closed());
  EXPECT_TRUE(m.Ch.IsClosed());
  EXPECT_EQ(m.exiting.load(), 2u);
}

// A pipe directory and, on demand, a server on the link's socket.
// One failed dial on the fake clock: its wait of 100 ms for the pipe, then
// the pause before the next.
void failOneDial(runtime::FakeClock& clock) {
  clock.BlockUntilWaiters(1);
  clock.Advance(100ms);
  clock.BlockUntilWaiters(1);
  clock.Advance(250ms);
}

class LinkTest : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "/test/link";  // pipe test_link

  void SetUp() override {
    char tmpl[] = "/tmp/qm_link_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("__QM_PIPE_DIR", dir_.c_str(), 1);
    checkin::ResetForTest();
  }
  void TearDown() override {
    for (int fd : accepted_) ::close(fd);
    if (server_ >= 0) ::close(server_);
    ::unsetenv("__QM_PIPE_DIR");
    std::filesystem::remove_all(dir_);
  }

  void serve() {
    server_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string p = dir_ + "/test_link";
    std::memcpy(sa.sun_path, p.data(), p.size());
    ASSERT_EQ(::bind(server_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(server_, 8), 0);
  }
  // The next connection the link made, or -1 after `timeout`.
  int accept(std::chrono::milliseconds timeout = 2s) {
    pollfd p{server_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
    int fd = ::accept4(server_, nullptr, nullptr, SOCK_CLOEXEC);
    accepted_.push_back(fd);
    return fd;
  }

  static std::string status(const std::string& name) {
    for (const auto& t : checkin::Snapshot().Tasks) {
      if (t.Name == name) return t.Status;
    }
    return "";
  }
  // True once exitCompleted is closed, within `timeout`.
  static bool completed(const AgentLink& l, runtime::Duration timeout) {
    auto deadline = Steady::now() + timeout;
    while (Steady::now() < deadline) {
      if (l.exitCompleted->Closed()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return l.exitCompleted->Closed();
  }

  // The bound of a wait for a link to end: against a hang, not a measure
  // of speed (a loaded machine under a sanitizer takes seconds).
  static constexpr auto kEnds = 60s;

  // Stops the link and waits for its end before the frame its work
  // functions use goes, also when an assertion returns early.
  struct StopsFirst {
    const AgentLink& l;
    ~StopsFirst() {
      l.exitRequest->Close();
      completed(l, kEnds);
    }
  };

  static Starter onTask() {
    return [](std::function<void()> body) { runtime::Go("link", std::move(body)); };
  }

  std::string dir_;
  int server_ = -1;
  std::vector<int> accepted_;
};

TEST_F(LinkTest, NoWorkFunctionsCompletesAtOnce) {
  auto link = ConnectAgents(kPath, "nothing", true, onTask(), {});
  EXPECT_TRUE(link.exitCompleted->Closed());
  EXPECT_EQ(status("nothing"), "");
}

// With no task to be had for the body, the error reaches the caller (the
// supervised task, run again) and nothing of the link is left waiting.
TEST_F(LinkTest, ABodyThatCannotStartLeavesNoTaskBehind) {
  auto running = [] {
    int n = 0;
    for (const auto& t : runtime::Tasks()) {
      n += t.name == "connectAgentsExit" && t.state == runtime::TaskState::kRunning;
    }
    return n;
  };
  const int before = running();
  Starter refused = [](std::function<void()>) {
    throw runtime::TaskStartError(
        "cannot start task \"ConnectAgents\": resource temporarily unavailable");
  };
  CommFunc fn = [](const Conn&, const runtime::Done&) { return CommFuncStop; };
  EXPECT_THROW(ConnectAgents(kPath, "refused", true, refused, {fn}), runtime::TaskStartError);
  EXPECT_EQ(running(), before);
}

// A stop request ends a link whose dials keep failing after one attempt
// and one pause at most: at once in the pause, at the end of the dial in
// flight (100 ms of fake time) during one, with no dial after it.
TEST_F(LinkTest, ExitRequestEndsALinkWhoseDialsKeepFailing) {
  for (bool inDial : {false, true}) {
    SCOPED_TRACE(inDial ? "during a dial" : "during the pause");
    checkin::ResetForTest();
    runtime::FakeClock clock;
    runtime::ScopedClock scoped(clock);
    std::atomic<int> calls{0};
    CommFunc fn = [&](const Conn&, const runtime::Done&) {
      ++calls;
      return CommFuncStop;
    };
    auto link = ConnectAgents(kPath, "absent", true, onTask(), {fn});
    failOneDial(clock);
    failOneDial(clock);
    clock.BlockUntilWaiters(1);  // in the third dial
    if (!inDial) {
      clock.Advance(100ms);
      clock.BlockUntilWaiters(1);  // in its pause
    }
    EXPECT_EQ(status("absent"), "Error");
    link.exitRequest->Close();
    if (inDial) clock.Advance(100ms);
    // No more fake time passes: a pause or a dial after the request would
    // keep the link from its end.
    ASSERT_TRUE(completed(link, kEnds));
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(status("absent"), "Exited");
  }
}

TEST_F(LinkTest, DoneLeavesTheListRestartRedialsAfterEveryFunctionReturned) {
  serve();
  std::atomic<int> aCalls{0}, bCalls{0};
  std::atomic<npipe::PipeConn*> aConn{nullptr}, bConn{nullptr};
  std::atomic<int64_t> bReturnedAt{0};
  CommFunc a = [&](const Conn& c, const runtime::Done&) {
    ++aCalls;
    aConn = c.get();
    return CommFuncDone;
  };
  CommFunc b = [&](const Conn& c, const runtime::Done& restart) {
    if (++bCalls == 1) {
      bConn = c.get();
      runtime::Sleep(100ms);
      EXPECT_FALSE(restart.IsClosed());  // a's Done keeps the connection
      bReturnedAt = Steady::now().time_since_epoch().count();
      return CommFuncRestart;
    }
    return CommFuncStop;
  };
  auto link = ConnectAgents(kPath, "twofuncs", true, onTask(), {a, b});
  StopsFirst stops{link};
  ASSERT_GE(accept(), 0);
  ASSERT_GE(accept(), 0);
  int64_t secondAt = Steady::now().time_since_epoch().count();
  ASSERT_TRUE(completed(link, kEnds));
  EXPECT_EQ(aCalls.load(), 1);
  EXPECT_EQ(bCalls.load(), 2);
  EXPECT_EQ(aConn.load(), bConn.load());
  EXPECT_GE(secondAt, bReturnedAt.load());
  EXPECT_EQ(accept(100ms), -1);  // no third dial
  EXPECT_EQ(status("twofuncs"), "ExitedOK");
}

TEST_F(LinkTest, StopClosesTheConnectionUnderAPendingRead) {
  serve();
  std::atomic<bool> readerReturned{false};
  std::optional<runtime::Error> readErr;
  CommFunc reader = [&](const Conn& c, const runtime::Done&) {
    uint8_t buf[8];
    auto r = c->Read(buf);  // the peer never writes
    readErr = r.err;
    runtime::Sleep(50ms);
    readerReturned = true;
    return CommFuncRestart;
  };
  CommFunc stopper = [&](const Conn&, const runtime::Done&) {
    runtime::Sleep(50ms);
    return CommFuncStop;
  };
  auto link = ConnectAgents(kPath, "stopping", true, onTask(), {reader, stopper});
  StopsFirst stops{link};
  int peer = accept();
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(completed(link, kEnds));
  EXPECT_TRUE(readerReturned.load());
  ASSERT_TRUE(readErr.has_value());
  EXPECT_EQ(*readErr, npipe::ErrClosed());
  char x;
  EXPECT_EQ(::recv(peer, &x, 1, 0), 0);  // released
  EXPECT_EQ(status("stopping"), "ExitedOK");
}

TEST_F(LinkTest, AFaultRedialsAndCompletionWaitsForEveryFunction) {
  serve();
  auto logs = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput out(logs);
  std::atomic<int> faults{0}, slowStarted{0}, slowReturned{0};
  CommFunc faulty = [&](const Conn&, const runtime::Done& restart) -> CommFuncExitcode {
    if (++faults == 1) runtime::Panic("boom");
    restart.Wait();
    return CommFuncRestart;
  };
  CommFunc slow = [&](const Conn&, const runtime::Done& restart) {
    ++slowStarted;
    restart.Wait();
    runtime::Sleep(100ms);
    ++slowReturned;
    return CommFuncRestart;
  };
  auto link = ConnectAgents(kPath, "faulting", true, onTask(), {faulty, slow});
  StopsFirst stops{link};
  ASSERT_GE(accept(), 0);
  // The fault's report symbolises its stack, which is slow under sanitizers.
  ASSERT_GE(accept(30s), 0);  // the fault dropped the first connection
  EXPECT_THAT(logs->Text(), ::testing::HasSubstr("work function fault: boom"));
  while (slowStarted.load() < 2) runtime::Sleep(1ms);
  link.exitRequest->Close();
  ASSERT_TRUE(completed(link, kEnds));
  // Closed only once the slow function had returned on both connections.
  EXPECT_EQ(slowReturned.load(), 2);
  EXPECT_EQ(faults.load(), 2);
}

// A peer that takes each connection and drops it at once (as one that
// refuses our stream does): the link redials only after the pause of a
// failed dial, not at once.
TEST_F(LinkTest, ADroppedConnectionWaitsThePauseBeforeTheRedial) {
  serve();
  runtime::FakeClock clock;
  runtime::ScopedClock scoped(clock);
  std::atomic<int> calls{0};
  CommFunc reader = [&](const Conn& c, const runtime::Done&) {
    ++calls;
    uint8_t buf[8];
    (void)c->Read(buf);  // ends when the peer closes
    return CommFuncRestart;
  };
  auto link = ConnectAgents(kPath, "refused", true, onTask(), {reader});
  StopsFirst stops{link};
  for (int conn = 1; conn <= 3; ++conn) {
    int fd = accept();
    ASSERT_GE(fd, 0) << conn;
    ::shutdown(fd, SHUT_RDWR);
    // The link sleeps its pause on the clock, and does not dial meanwhile.
    clock.BlockUntilWaiters(1);
    EXPECT_EQ(accept(50ms), -1) << conn;
    EXPECT_EQ(calls.load(), conn);
    clock.Advance(249ms);
    EXPECT_EQ(accept(50ms), -1) << conn;
    clock.Advance(1ms);
  }
  ASSERT_GE(accept(), 0);
  link.exitRequest->Close();
  ASSERT_TRUE(completed(link, kEnds));
}

TEST_F(LinkTest, FailedDialsWarnOnEvery240th) {
  runtime::FakeClock clock;
  runtime::ScopedClock scoped(clock);
  auto logs = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput out(logs);
  CommFunc fn = [](const Conn&, const runtime::Done&) { return CommFuncStop; };
  auto link = ConnectAgents(kPath, "warning", true, onTask(), {fn});
  for (int i = 0; i < 241; ++i) {
    failOneDial(clock);
    if (i == 238) {
      EXPECT_EQ(logs->Text(), "") << "before the 240th failure";
    }
  }
  auto lines = logs->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("error dialing connection: Timed out waiting for pipe "
                                             "'\\\\.\\pipe\\test_link' to come available"));
  link.exitRequest->Close();
  // The dial in flight waits on the fake clock.
  for (int i = 0; i < 1000 && !link.exitCompleted->Closed(); ++i) {
    clock.Advance(10ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(link.exitCompleted->Closed());
}

}  // namespace
}  // namespace qm::common
