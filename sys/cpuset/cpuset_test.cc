/*
 * Checks the agent's processor placement. The pure parts get table tests with worked loads:
 * Choose, Rechoose, the /proc/stat parser with BusyShares, the /proc/net/tcp scan and the list
 * text. Two live tests cover the rest. One pins a real redis-server found through its port and
 * reads its processors back. The other shows that Pin reaches a thread already running, then
 * restores the full set so later tests are not confined.
 */
#include "sys/cpuset/cpuset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testing/needs/needs.h"
#include "testing/redisserver/redisserver.h"

namespace qm::sys::cpuset {
namespace {

// Each case is traced against Choose's rules. For the hog case, 7 is the server's, so it is
// dropped and 6 (0.1) beats 5 (0.2). For "only the server's left", with n=2 only 0 is not the
// server's, so the second pick is the less loaded server processor, 2 (0.3 against 0.9). For the
// unpinned server, none of the allowed set is free of it, so the pick is by load alone: 1 (0.2).
// An n of 0 keeps the set, as a cap at its size does.
TEST(CpusetTest, Choose) {
  struct Case {
    const char* what;
    Cpus allowed, server;
    Loads load;
    int n;
    Cpus want;
  };
  const Case cases[] = {
      {"idle host: the highest number", {0, 1, 2, 3}, {}, {}, 1, {3}},
      {"a hog on the first, the server pinned to the last",
       {4, 5, 6, 7},
       {7},
       {{4, 1.0}, {5, 0.2}, {6, 0.1}, {7, 0.9}},
       1,
       {6}},
      {"the server's idle processor is still not taken",
       {0, 1, 2, 3},
       {3},
       {{0, 0.9}, {1, 0.8}, {2, 0.7}, {3, 0.0}},
       1,
       {2}},
      {"two of four, least loaded", {0, 1, 2, 3}, {}, {{0, 0.5}, {1, 0.1}, {2, 0.6}, {3, 0.2}}, 2,
       {1, 3}},
      {"only the server's left: the least loaded of them",
       {0, 1, 2},
       {1, 2},
       {{0, 0.0}, {1, 0.9}, {2, 0.3}},
       2,
       {0, 2}},
      {"an unpinned server covers everything: by load", {0, 1, 2, 3}, {0, 1, 2, 3},
       {{0, 0.9}, {1, 0.2}, {2, 0.5}, {3, 0.4}}, 1, {1}},
      {"server processors outside the allowed set change nothing",
       {4, 5},
       {0, 1},
       {{4, 0.1}, {5, 0.3}},
       1,
       {4}},
      {"a cap at the set's size keeps the set", {2, 5}, {5}, {}, 2, {2, 5}},
      {"no cap keeps the set", {2, 5}, {5}, {}, 0, {2, 5}},
  };
  // The case's text labels a failing comparison.
  for (const auto& c : cases) EXPECT_EQ(Choose(c.allowed, c.server, c.load, c.n), c.want) << c.what;
}

// All sets are drawn from 4 to 7 with n equal to the current size. In "every other is as busy", 6
// is at 0.9, past kBusy, but the best other non-server processor is 7 at 0.7, a gain of 0.2 below
// kGain 0.3. In the two-processor case, 7 is at 1.0, and {4, 6} carry 0.1 against 1.1.
TEST(CpusetTest, Rechoose) {
  const Cpus all = {4, 5, 6, 7};
  struct Case {
    const char* what;
    Cpus current, server;
    Loads foreign;
    std::optional<Cpus> want;
  };
  const Case cases[] = {
      {"quiet: stay", {6}, {5}, {{4, 0.1}, {6, 0.1}, {7, 0.0}}, std::nullopt},
      {"busy, and another is free: move", {6}, {5}, {{4, 0.1}, {6, 0.9}, {7, 0.0}}, Cpus{7}},
      {"busy, but every other is as busy: stay",
       {6},
       {5},
       {{4, 0.8}, {6, 0.9}, {7, 0.7}},
       std::nullopt},
      {"below the busy mark: stay however free the rest", {6}, {5}, {{6, 0.45}}, std::nullopt},
      {"the server was pinned onto ours: move however quiet",
       {6},
       {6},
       {{4, 0.3}, {5, 0.2}, {7, 0.4}},
       Cpus{5}},
      {"two: the busy one is swapped", {6, 7}, {5}, {{4, 0.0}, {6, 0.1}, {7, 1.0}}, Cpus{4, 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rechoose(c.current, all, c.server, c.foreign, static_cast<int>(c.current.size())),
              c.want)
        << c.what;
  }
}

// The aggregate "cpu" line and non-processor lines such as "intr" yield no entry, hence two
// entries. Busy for cpu0 is user plus system, 1+1, out of 10.
TEST(CpusetTest, ParseStatAndShares) {
  const TimesByCpu before = ParseStat(
      "cpu  10 0 10 80 0 0 0 0 0 0\n"
      "cpu0 1 0 1 8 0 0 0 0 0 0\n"
      "cpu3 0 0 0 10 0 0 0 0 0 0\n"
      "intr 5\n");
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(before.at(0).busy, 2u);
  EXPECT_EQ(before.at(0).total, 10u);
  // cpu0: 50 of 100 busy (irq and steal count, I/O wait does not);
  // cpu3: no time passed, so no share; cpu7 is new.
  const TimesByCpu after = ParseStat(
      "cpu0 31 0 11 38 20 5 0 5 0 0\n"
      "cpu3 0 0 0 10 0 0 0 0 0 0\n"
      "cpu7 1 0 0 1 0 0 0 0 0 0\n");
  // For cpu0, busy grows from 2 to 52 (31+11+5 irq+5 steal) and the total from 10 to 110, giving
  // 50/100. cpu3 and cpu7 give no share, since cpu3 has no elapsed ticks and cpu7 has no earlier
  // reading.
  EXPECT_EQ(BusyShares(before, after), (Loads{{0, 0.5}}));
}

// The fourth column is the socket state. 0A is the listening state, 01 an established connection.
TEST(CpusetTest, ListeningInodes) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:18EB 00000000:0000 0A 00000000:00000000 00:00000000 00000000   101   "
      "     0 4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:18EB 0100007F:C350 01 00000000:00000000 00:00000000 00000000   101   "
      "     0 4343 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0   "
      "     0 77 1 0000000000000000 100 0 0 10 0\n";
  // 0x18EB is 6379; the established connection on it is no listener.
  EXPECT_THAT(ListeningInodes(tcp, {6379}), ::testing::ElementsAre(4242u));
  // 0x0016 is port 22. The inodes come back in the text's order.
  EXPECT_THAT(ListeningInodes(tcp, {6379, 22}), ::testing::ElementsAre(4242u, 77u));
  // No line is on 6380, so nothing matches.
  EXPECT_TRUE(ListeningInodes(tcp, {6380}).empty());
}

// Runs of three or more become a range; the pair 5,6 stays as two numbers.
TEST(CpusetTest, Text) {
  EXPECT_EQ(Text({}), "");
  EXPECT_EQ(Text({3}), "3");
  EXPECT_EQ(Text({0, 1, 2, 5, 6, 9}), "0-2,5,6,9");
}

// The server a real redis-server's port names, and the processors it was
// pinned to.
TEST(CpusetTest, FindsAPinnedServer) {
  QM_NEED_REDIS();
  const Cpus mine = Allowed();
  ASSERT_FALSE(mine.empty());
  testing::redisserver::RedisServer server;
  ASSERT_TRUE(server.Start().has_value());
  // The server is found only by its port, then confirmed by its process name.
  const auto pids = ListeningProcesses({server.Port()});
  ASSERT_EQ(pids.size(), 1u);
  std::ifstream comm("/proc/" + std::to_string(pids[0]) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "redis-server");

  // A mask holding only the last allowed processor.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(mine.back(), &one);
  // sched_setaffinity on a thread id moves that one thread, so every task of the server is pinned.
  for (const auto& t : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pids[0]) + "/task")) {
    ASSERT_EQ(sched_setaffinity(std::stoi(t.path().filename().string()), sizeof one, &one), 0);
  }
  // ProcessorsOf joins the threads' sets; with all pinned alike, that is the single processor.
  EXPECT_EQ(ProcessorsOf(pids), Cpus{mine.back()});
}

// Every thread moves, those already running included.
TEST(CpusetTest, PinMovesEveryThread) {
  const Cpus mine = Allowed();
  if (mine.size() < 2) GTEST_SKIP() << "one processor";
  // The thread spins, yielding, until stop. The main thread waits for its id, so the pin surely
  // follows the thread's start.
  std::thread other;  // started before the pin, on the whole set
  std::atomic<bool> stop{false};
  std::atomic<pid_t> otherTid{0};
  other = std::thread([&] {
    otherTid = gettid();
    while (!stop) std::this_thread::yield();
  });
  while (otherTid == 0) std::this_thread::yield();
  ASSERT_TRUE(Pin({mine.front()}).has_value());
  cpu_set_t set;
  CPU_ZERO(&set);
  // The other thread's own mask is read by its id.
  ASSERT_EQ(sched_getaffinity(otherTid, sizeof set, &set), 0);
  EXPECT_EQ(CPU_COUNT(&set), 1);
  EXPECT_TRUE(CPU_ISSET(mine.front(), &set));
  stop = true;
  other.join();
  // Restores the whole set so the rest of the test process runs unconfined.
  ASSERT_TRUE(Pin(mine).has_value());
  EXPECT_EQ(Allowed(), mine);
}

}  // namespace
}  // namespace qm::sys::cpuset
