#include "sys/mem/mem.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace qm::sys::mem {
namespace {

namespace fs = std::filesystem;
constexpr uint64_t kMiB = 1 << 20;

// A /proc and a cgroup tree of the test's own.
class MemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-mem-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    from_ = {.meminfo = Path("meminfo"),
             .cgroup = Path("cgroup"),
             .mountinfo = Path("mountinfo"),
             .status = Path("status"),
             .addressSpaceLimit = false};
    Put("meminfo",
        "MemTotal:       24681448 kB\nMemFree:        22000000 kB\n"
        "MemAvailable:    2097152 kB\n");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  void Put(const std::string& name, const std::string& text) const {
    fs::create_directories(fs::path(Path(name)).parent_path());
    std::ofstream(Path(name)) << text;
  }
  // A v1 group: limit, usage and inactive page cache, in MiB.
  void V1(const std::string& dir, uint64_t limit, uint64_t usage, uint64_t inactive) const {
    Put(dir + "/memory.limit_in_bytes", std::to_string(limit * kMiB) + "\n");
    Put(dir + "/memory.usage_in_bytes", std::to_string(usage * kMiB) + "\n");
    Put(dir + "/memory.stat",
        "cache 1\ninactive_file 0\ntotal_inactive_file " + std::to_string(inactive * kMiB) + "\n");
  }
  void V2(const std::string& dir, const std::string& max, uint64_t current,
          uint64_t inactive) const {
    Put(dir + "/memory.max", max + "\n");
    Put(dir + "/memory.current", std::to_string(current * kMiB) + "\n");
    Put(dir + "/memory.stat", "anon 1\ninactive_file " + std::to_string(inactive * kMiB) + "\n");
  }

  fs::path dir_;
  Sources from_;
};

TEST_F(MemTest, WithoutGroupsTheHostsAvailableMemory) {
  const Headroom h = Available(from_);
  EXPECT_EQ(h.bytes, 2048 * kMiB);
  EXPECT_EQ(h.source, "MemAvailable");
}

// The least any group over the process leaves wins, its reclaimable page
// cache not counted as used; a group without a limit leaves all.
TEST_F(MemTest, TheTightestGroupOverTheProcessWins) {
  const std::string v1 = Path("v1"), v2 = Path("v2");
  Put("mountinfo",
      "25 1 0:22 / /proc rw - proc proc rw\n" +
          ("30 25 0:26 / " + v1 + " rw,relatime shared:9 - cgroup cgroup rw,memory\n") +
          ("31 25 0:27 / " + Path("v1cpu") + " rw - cgroup cgroup rw,cpu,cpuacct\n") +
          ("32 25 0:28 / " + v2 + " rw - cgroup2 cgroup2 rw\n"));
  struct Case {
    std::string name;
    std::string cgroup;
    std::function<void()> make;
    uint64_t want;  // MiB
    std::string source;
  } cases[] = {
      {"v1 leaf", "4:memory:/svc/agent\n1:cpu,cpuacct:/\n0::/\n",
       [&] {
         V1("v1/svc/agent", 120, 50, 10);
         V1("v1/svc", 1000, 500, 0);
       },
       80, "cgroup " + v1 + "/svc/agent"},
      {"v1 parent", "4:memory:/svc/agent\n",
       [&] {
         V1("v1/svc/agent", 1000, 50, 0);
         V1("v1/svc", 300, 260, 0);
       },
       40, "cgroup " + v1 + "/svc"},
      {"v1 among other controllers", "7:cpuset,memory:/svc/agent\n",
       [&] { V1("v1/svc/agent", 100, 30, 0); }, 70, "cgroup " + v1 + "/svc/agent"},
      {"v2", "0::/system.slice/agent.service\n",
       [&] {
         V2("v2/system.slice/agent.service", "125829120", 60, 20);
         V2("v2/system.slice", "max", 900, 0);
       },
       80, "cgroup " + v2 + "/system.slice/agent.service"},
      {"v2 without a limit", "0::/user.slice\n", [&] { V2("v2/user.slice", "max", 60, 0); }, 2048,
       "MemAvailable"},
      {"used past the limit", "0::/tight\n", [&] { V2("v2/tight", "1048576", 5, 0); }, 0,
       "cgroup " + v2 + "/tight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(v1);
    fs::remove_all(v2);
    Put("cgroup", c.cgroup);
    c.make();
    const Headroom h = Available(from_);
    EXPECT_EQ(h.bytes, c.want == 0 ? 1 : c.want * kMiB);
    EXPECT_EQ(h.source, c.source);
  }
}

// A mount that shows the hierarchy from below its root (a container's):
// the group's path is taken relative to it, and nothing above it is seen.
TEST_F(MemTest, AMountOfPartOfTheHierarchy) {
  const std::string mnt = Path("mnt");
  Put("mountinfo", "40 1 0:30 /docker/abc " + mnt + " rw - cgroup cgroup rw,memory\n");
  Put("cgroup", "4:memory:/docker/abc/inner\n");
  V1("mnt/inner", 64, 16, 0);
  V1("mnt", 48, 40, 0);
  const Headroom h = Available(from_);
  EXPECT_EQ(h.bytes, 8 * kMiB);
  EXPECT_EQ(h.source, "cgroup " + mnt);
}

// An address-space limit leaves what the process does not hold yet.
TEST_F(MemTest, AnAddressSpaceLimitLeavesWhatIsNotHeld) {
  Put("status", "Name:\tqm\nVmPeak:\t  300000 kB\nVmSize:\t  204800 kB\nVmRSS:\t 1000 kB\n");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
  // Far above what this test holds, so nothing it does meanwhile fails.
  const rlim_t cap = std::min<rlim_t>(64ull << 30, old.rlim_max);
  rlimit lowered = old;
  lowered.rlim_cur = cap;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &lowered), 0);
  Put("meminfo", "MemAvailable:   999999999 kB\n");
  from_.addressSpaceLimit = true;
  const Headroom h = Available(from_);
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &old), 0);
  EXPECT_EQ(h.bytes, cap - 200 * kMiB);
  EXPECT_EQ(h.source, "RLIMIT_AS");
}

// This host's own answer: something, from one of the three.
TEST(MemRealTest, ReadsThisProcess) {
  const Headroom h = Available();
  EXPECT_GT(h.bytes, 0u);
  EXPECT_TRUE(h.source == "MemAvailable" || h.source == "RLIMIT_AS" ||
              h.source.starts_with("cgroup /"))
      << h.source;
}

}  // namespace
}  // namespace qm::sys::mem
