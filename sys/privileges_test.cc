#include "sys/privileges.h"

#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "testing/needs/needs.h"

namespace qm::sys {
namespace {

class PrivilegesTest : public ::testing::Test {
 protected:
  void SetUp() override { log::SetLevel(log::kDebug); }
  void TearDown() override {
    detail::SetRightsSourceForTest({});
    log::SetLevel(log::kInfo);
  }
  // Rights read from `rights`, counting the reads.
  void Use(runtime::Result<w32::ProcessRights> rights,
           w32::PrivilegeResult debug = w32::PrivilegeResult::kAdjustTokenPrivilegesFailed) {
    detail::SetRightsSourceForTest({
        [this, rights] {
          ++reads;
          return rights;
        },
        [this, debug] {
          ++debugTries;
          return debug;
        },
    });
  }
  // The log lines without date and time.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const std::string& l : lines->Lines()) out.push_back(l.substr(20));
    return out;
  }

  std::shared_ptr<log::MemoryWriter> lines = std::make_shared<log::MemoryWriter>();
  log::ScopedOutput out{lines};
  int reads = 0;
  int debugTries = 0;
};

TEST_F(PrivilegesTest, VerdictsAndTheirLines) {
  const std::string pid = "pid[" + std::to_string(getpid()) + "] ";
  struct Case {
    runtime::Result<w32::ProcessRights> rights;
    bool elevated;
    std::string line;
  } cases[] = {
      {w32::ProcessRights{1000, false, true}, false,
       "[INFO] " + pid + "isAdmin: euid 1000; capabilities permitted; unelevated admin"},
      {w32::ProcessRights{1000, true, true}, true,
       "[DEBUG] " + pid + "isAdmin: euid 1000; capabilities effective; elevated admin"},
      {w32::ProcessRights{0, false, false}, true,
       "[DEBUG] " + pid + "isAdmin: euid 0; capabilities absent; elevated admin"},
      {w32::ProcessRights{1000, false, false}, false,
       "[INFO] " + pid + "isAdmin: euid 1000; capabilities absent; not an admin"},
      {runtime::Fail("Operation not permitted"), false,
       "[INFO] " + pid + "isAdmin: not an admin (OpenProcessToken failed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    lines->Clear();
    Use(c.rights);
    EXPECT_EQ(CurrentProcessHasPrivileges(kElevatedAdmin), c.elevated);
    EXPECT_EQ(CurrentProcessHasPrivileges(kAdmin), c.elevated);
    EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
  }
}

TEST_F(PrivilegesTest, TheCheckRunsOnce) {
  Use(w32::ProcessRights{1000, true, true});
  EXPECT_TRUE(CurrentProcessHasPrivileges(0));
  EXPECT_EQ(reads, 0);  // an empty set asks nothing
  EXPECT_TRUE(CurrentProcessHasPrivileges(kElevatedAdmin));
  EXPECT_TRUE(CurrentProcessHasPrivileges(kElevatedAdmin));
  EXPECT_EQ(reads, 1);
}

TEST_F(PrivilegesTest, DebugPrivilegeIsTriedOnce) {
  Use(w32::ProcessRights{1000, false, true}, w32::PrivilegeResult::kAdjustTokenPrivilegesFailed);
  EXPECT_FALSE(CurrentProcessHasPrivileges(kDebugPrivilege));
  EXPECT_FALSE(CurrentProcessHasPrivileges(kDebugPrivilege));
  EXPECT_EQ(debugTries, 1);
  EXPECT_EQ(Lines().back(), "[INFO] pid[" + std::to_string(getpid()) +
                                "] tryToGetSeDebugPrivilege: AdjustTokenPrivileges failed");

  // Enabled, it answers for itself; with the admin bit the verdict counts too.
  Use(w32::ProcessRights{1000, false, true}, w32::PrivilegeResult::kEnabled);
  EXPECT_TRUE(CurrentProcessHasPrivileges(kDebugPrivilege));
  EXPECT_FALSE(CurrentProcessHasPrivileges(kDebugPrivilege | kElevatedAdmin));
  EXPECT_EQ(debugTries, 2);
}

// In a child that gives up root: uid nobody, with the permitted capabilities
// kept (or not) and the capture ones raised to effective (or not). Exits
// 10 + the answer for the elevated-administrator bit.
void CheckAsNobody(bool keepPermitted, bool raise) {
  log::SetLevel(log::kDebug);
  if (keepPermitted) prctl(PR_SET_KEEPCAPS, 1);
  if (setresuid(65534, 65534, 65534) != 0) _exit(99);
  if (raise) {
    cap_t caps = cap_get_proc();
    const cap_value_t net[] = {CAP_NET_RAW, CAP_NET_ADMIN};
    if (cap_set_flag(caps, CAP_EFFECTIVE, 2, net, CAP_SET) != 0 || cap_set_proc(caps) != 0) {
      _exit(98);
    }
    cap_free(caps);
  }
  const bool elevated = CurrentProcessHasPrivileges(kElevatedAdmin);
  (void)CurrentProcessHasPrivileges(kDebugPrivilege);
  _exit(10 + elevated);
}

TEST(PrivilegesDeathTest, RealCapabilities) {
  QM_NEED(geteuid() == 0 ? "" : "needs root to give up");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CheckAsNobody(true, false), ::testing::ExitedWithCode(10),
              "isAdmin: euid 65534; capabilities permitted; unelevated admin\n.*"
              "tryToGetSeDebugPrivilege: success\n$");
  EXPECT_EXIT(CheckAsNobody(true, true), ::testing::ExitedWithCode(11),
              "isAdmin: euid 65534; capabilities effective; elevated admin\n");
  EXPECT_EXIT(CheckAsNobody(false, false), ::testing::ExitedWithCode(10),
              "isAdmin: euid 65534; capabilities absent; not an admin\n.*"
              "tryToGetSeDebugPrivilege: AdjustTokenPrivileges failed\n$");
  EXPECT_TRUE(CurrentProcessHasPrivileges(kElevatedAdmin));  // root itself
}

}  // namespace
}  // namespace qm::sys
