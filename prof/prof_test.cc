/*
 * Tests the profiling loop against a fake cloud session and, where time matters, a fake clock. Bad
 * options must fail before any loop starts, a CPU profile must live only in a fresh private
 * directory under TMPDIR, and the block and mutex wait profiles must be files Go's pprof tool
 * reads. Each interval must also bring one upload. oneProfile drives one interval: it starts
 * ProfileUntil in a task, waits until the loop sleeps on the fake clock, runs a load, advances the
 * clock past the interval and waits for the upload call before closing `stop`.
 */
#include "prof/prof.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/done.h"
#include "runtime/format.h"
#include "runtime/task.h"
#include "runtime/waitprof.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/needs/needs.h"

namespace qm::prof {
namespace {

// Every case fails while the option is parsed, so Profile returns before any loop or upload.
TEST(Profile, BadOptionsAreRefusedAtOnce) {
  auto client = api_client::NewClient("t");
  const std::pair<const char*, const char*> cases[] = {
      {"heap", "prof: option 'heap' isn't type/duration"},
      {"cpu/1s/x", "prof: option 'cpu/1s/x' isn't type/duration"},
      {"heap/x", "prof: bad duration in option 'heap/x': time: invalid duration \"x\""},
      // Below a second each profile would be a call to the cloud in a loop.
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': interval must be at least 1s"},
      {"heap/-1s", "prof: bad duration in option 'heap/-1s': interval must be at least 1s"},
      {"mutex/1ns", "prof: bad duration in option 'mutex/1ns': interval must be at least 1s"},
      {"heap/999ms", "prof: bad duration in option 'heap/999ms': interval must be at least 1s"},
      {"disk/1m", "prof: bad profile type in option 'disk/1m'"},
  };
  for (const auto& [opt, want] : cases) {
    EXPECT_EQ(Profile(*client, 1, "a", opt).Text(), want) << opt;
  }
  // One second is taken: the loop starts and waits for its interval.
  runtime::Done stop;
  // With `stop` closed before the call, runtime::Sleep returns false at once and the loop ends
  // with "stopped" before taking or sending anything; reaching that return shows "block/1s" passed
  // the one-second minimum.
  stop.Close();
  EXPECT_EQ(ProfileUntil(*client, 1, "a", "block/1s", stop).Text(), "stopped");
}

// A fresh directory, removed with what is left in it.
struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp fills in the X's in place, so the template must be a writable array.
    char tmpl[] = "/tmp/qm-prof-test.XXXXXX";
    path = mkdtemp(tmpl);
  }
  // Removes the directory together with anything a test left in it.
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

// Names in `dir` without "." and "..", in readdir's order; empty when the directory cannot be
// opened.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

// The whole file as bytes; empty when it cannot be opened.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs ProfileUntil with `option` on a fake clock for one interval of 30s:
// `during` runs while the interval is open. Returns the uploaded bytes.
std::string oneProfile(testing::fakecloud::Session& session, const std::string& option,
                       const std::function<void()>& during) {
  runtime::FakeClock clock;
  // With the fake clock in scope, the loop's runtime::Sleep waits for Advance, not real time.
  runtime::ScopedClock sc(clock);
  runtime::Done stop;
  // Profile calls made before this run, so an interval that uploads nothing yields an empty
  // string.
  const size_t before = session.cloud.Calls(testing::fakecloud::kProfile).size();
  auto t = runtime::Go("prof", [&] {
    EXPECT_EQ(ProfileUntil(*session.client, 3, "qm-redis-query", option, stop).Text(), "stopped");
  });
  // The loop is asleep in its interval here, so for "cpu" the profiler has already started and
  // `during` runs while the profile is open.
  clock.BlockUntilWaiters(1);
  during();
  // All calls are counted, not only profile calls, so the wait below ends on the next call of any
  // kind.
  const size_t callsBefore = session.cloud.Calls().size();
  clock.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(session.cloud.WaitCalls(callsBefore + 1, std::chrono::seconds(10)));
  // The loop is back in Sleep after sending, so closing `stop` ends it there, and the loop's
  // settings are undone before the task joins.
  clock.BlockUntilWaiters(1);
  stop.Close();
  t.Join();
  auto calls = session.cloud.Calls(testing::fakecloud::kProfile);
  if (calls.size() <= before) return {};
  // The upload body is a JSON string holding the profile in base64; a decoding failure gives an
  // empty string.
  auto bytes = api_client::FromBase64(calls.back().json.get<std::string>());
  return bytes ? *bytes : std::string();
}

TEST(Profile, CpuProfileIsWrittenOnlyToAPrivateFile) {
  testing::fakecloud::Session session({.token = "tok"});
  ASSERT_TRUE(session.Start());
  TempDir tmp;
  // PrivateFile reads TMPDIR, so it is pointed at a test directory and restored afterwards.
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string savedTmp = oldTmp ? oldTmp : "";
  setenv("TMPDIR", tmp.path.c_str(), 1);
  // A link planted where a predictable name would be, in both places.
  TempDir victimDir;
  const std::string victim = victimDir.path + "/victim";
  std::ofstream(victim) << "keep";
  // Links to `victim` at a per-process name in /tmp and at a fixed name in the new TMPDIR; the
  // loop must write through neither.
  const std::string planted[] = {runtime::Format("/tmp/qm-cpu-profile.%d", getpid()),
                                 tmp.path + "/qm-cpu-profile"};
  for (const auto& p : planted) ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0) << p;

  std::string seen;
  auto bytes = oneProfile(session, "cpu/30s", [&] {
    // While the profile is open, every entry but the planted link must be a 0700 directory holding
    // only 0600 regular files; lstat keeps links from being followed, and `seen` proves a profile
    // file existed.
    for (const auto& e : entries(tmp.path)) {
      if (e == "qm-cpu-profile") continue;
      struct stat dir {};
      ASSERT_EQ(lstat((tmp.path + "/" + e).c_str(), &dir), 0);
      EXPECT_TRUE(S_ISDIR(dir.st_mode));
      EXPECT_EQ(dir.st_mode & 07777, 0700u);
      for (const auto& f : entries(tmp.path + "/" + e)) {
        struct stat file {};
        ASSERT_EQ(lstat((tmp.path + "/" + e + "/" + f).c_str(), &file), 0);
        EXPECT_TRUE(S_ISREG(file.st_mode));
        EXPECT_EQ(file.st_mode & 07777, 0600u);
        seen = f;
      }
    }
  });
  if (oldTmp) {
    setenv("TMPDIR", savedTmp.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_FALSE(seen.empty()) << "no profile file while the profile was taken";
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(readFile(victim), "keep");
  // Only the planted link is left behind.
  EXPECT_EQ(entries(tmp.path), std::vector<std::string>{"qm-cpu-profile"});
  for (const auto& p : planted) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // The link in /tmp lies outside any TempDir, so it is removed by hand.
    unlink(p.c_str());
  }
}

// noinline keeps this function as its own frame, so its name can appear in the sampled stack. Recv
// waits about 5ms on the unbuffered channel until the other thread's Send.
[[gnu::noinline]] void BlockOnPurposeInChan() {
  runtime::Chan<int> ch(0);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ch.Send(1);
  });
  EXPECT_TRUE(ch.Recv());
  t.join();
  // An empty asm with a memory clobber is a compiler barrier the optimizer keeps in place.
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] void ContendOnPurposeForMutex(runtime::Mutex& mu) {
  // This lock waits while contend holds `mu`, which makes this function the waiter in the mutex
  // profile.
  std::lock_guard lk(mu);
  asm volatile("" ::: "memory");
}

// Holds `mu` while ContendOnPurposeForMutex waits for it, `times` times.
void contend(int times) {
  runtime::Mutex mu;
  for (int i = 0; i < times; ++i) {
    std::unique_lock held(mu);
    std::thread waiter([&] { ContendOnPurposeForMutex(mu); });
    // The pause lets the waiter block on `mu` before it is released; without it the waiter could
    // take a free lock and no contention would happen.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held.unlock();
    waiter.join();
  }
}

// Runs a command, giving its standard output and error.
std::string run(const std::string& cmd) {
  std::string out;
  // " 2>&1" merges standard error into the output, so a failing pprof shows its message in the
  // test's failure text; the result is empty when popen fails.
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// The uploaded block and mutex profiles are pprof files: Go's own tool
// reads them and finds the functions that blocked on purpose.
TEST(Profile, WaitProfilesAreReadByPprof) {
  // The test is skipped when no go program is installed.
  QM_NEED_PROGRAM("go");
  testing::fakecloud::Session session({.token = "tok"});
  ASSERT_TRUE(session.Start());
  auto lines = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput out(lines);
  TempDir tmp;
  struct Case {
    const char* type;
    std::function<void()> load;
    const char* function;
  };
  const Case cases[] = {
      {"block", [] { BlockOnPurposeInChan(); }, "BlockOnPurposeInChan"},
      {"mutex", [] { contend(200); }, "ContendOnPurposeForMutex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The load runs while the interval is open, that is, while the loop has the block rate or
    // mutex fraction set.
    const std::string bytes = oneProfile(session, std::string(c.type) + "/30s", c.load);
    ASSERT_FALSE(bytes.empty());
    const std::string file = tmp.path + "/" + c.type + ".pb.gz";
    std::ofstream(file, std::ios::binary) << bytes;
    // HOME and GOCACHE under the temp directory, GOTOOLCHAIN=local and GOPROXY=off keep go inside
    // the directory and off the network; -raw prints the sample types and the symbolized stacks as
    // text.
    const std::string raw = run("cd " + tmp.path + " && HOME=" + tmp.path + " GOCACHE=" + tmp.path +
                                "/cache GOTOOLCHAIN=local GOPROXY=off go tool pprof -raw " + file);
    EXPECT_THAT(raw, ::testing::HasSubstr("contentions/count delay/nanoseconds")) << raw;
    EXPECT_THAT(raw, ::testing::HasSubstr(c.function)) << raw;
  }
  // The rates are off again once the task has ended.
  EXPECT_EQ(runtime::SetBlockProfileRate(0), 0);
  EXPECT_EQ(runtime::SetMutexProfileFraction(0), 0);
}

TEST(Profile, UploadsOnePerInterval) {
  testing::fakecloud::Session session({.token = "tok"});
  ASSERT_TRUE(session.Start());
  auto lines = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput out(lines);
  // For each type, two intervals must bring two uploads, and the log must show the start and the
  // sends.
  for (const char* type : {"tasks", "block", "cpu"}) {
    SCOPED_TRACE(type);
    runtime::FakeClock clock;
    runtime::ScopedClock sc(clock);
    runtime::Done stop;
    size_t before = session.cloud.Calls().size();
    auto t = runtime::Go("prof", [&] {
      EXPECT_EQ(ProfileUntil(*session.client, 3, "qm-redis-query", std::string(type) + "/30s", stop)
                    .Text(),
                "stopped");
    });
    for (int i = 0; i < 2; ++i) {
      clock.BlockUntilWaiters(1);
      clock.Advance(std::chrono::seconds(30));
      // One new call per interval: after round i there are before + i + 1 calls in all.
      ASSERT_TRUE(session.cloud.WaitCalls(before + i + 1, std::chrono::seconds(10)));
    }
    clock.BlockUntilWaiters(1);
    stop.Close();
    t.Join();
    auto calls = session.cloud.Calls(testing::fakecloud::kProfile);
    auto& last = calls.back();
    // The upload goes to a path built from host 3, the agent name and the profile type.
    EXPECT_EQ(last.target, std::string("/api/v2/hosts/3/agents/qm-redis-query/profiles/") + type);
    auto bytes = api_client::FromBase64(last.json.get<std::string>());
    ASSERT_TRUE(bytes);
    if (std::string(type) == "tasks") {
      // The task dump is text, and each of its tasks is expected to show as "task ".
      EXPECT_THAT(*bytes, ::testing::HasSubstr("task "));
    }
    EXPECT_THAT(lines->Text(),
                ::testing::HasSubstr(std::string("will send ") + type + " profile every 30s"));
    EXPECT_THAT(lines->Text(), ::testing::HasSubstr(std::string("sent ") + type + " profile"));
  }
}

}  // namespace
}  // namespace qm::prof
