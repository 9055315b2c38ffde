/*
 * Checks the QM_NEED macro against a table of problems and QM_NO_SKIP values. Each case runs the
 * macro inside a helper function while a fake reporter captures GoogleTest's results for the
 * current thread. The case then checks whether the helper ran past the macro, and whether the
 * captured result was a skip or a fatal failure. A second test checks the PATH lookup, including
 * with PATH emptied.
 */
#include "testing/needs/needs.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing::needs {
namespace {

// Sets or unsets QM_NO_SKIP for one scope.
class ScopedNoSkip {
 public:
  // The previous value is saved before anything changes so that the destructor can put it back. A
  // nullptr value means the variable is unset for the scope.
  explicit ScopedNoSkip(const char* value) {
    if (const char* old = std::getenv("QM_NO_SKIP")) old_ = old;
    if (value == nullptr) {
      ::unsetenv("QM_NO_SKIP");
    } else {
      ::setenv("QM_NO_SKIP", value, 1);
    }
  }
  ~ScopedNoSkip() {
    if (old_) {
      ::setenv("QM_NO_SKIP", old_->c_str(), 1);
    } else {
      ::unsetenv("QM_NO_SKIP");
    }
  }

 private:
  std::optional<std::string> old_;
};

// Set only when Need runs past the macro, so it tells whether the macro returned early.
bool reachedEnd = false;

// The macro returns from the enclosing function, so wrapping it here makes a skip or failure leave
// Need and not the test.
void Need(const std::string& problem) {
  QM_NEED(problem);
  reachedEnd = true;
}

TEST(NeedsTest, MissingFacilitySkipsOrFailsByTheVariable) {
  enum Outcome { kRuns, kSkips, kFails };
  struct Case {
    std::string problem;
    const char* noSkip;
    Outcome want;
  };
  // An empty problem always runs whatever the variable holds. Unset, "" and "0" all skip, and any
  // other value fails.
  const std::vector<Case> cases = {
      {"", nullptr, kRuns},
      {"", "1", kRuns},
      {"tool is missing", nullptr, kSkips},
      {"tool is missing", "", kSkips},
      {"tool is missing", "0", kSkips},
      {"tool is missing", "1", kFails},
      {"tool is missing", "yes", kFails},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.problem + " QM_NO_SKIP=" + (c.noSkip ? c.noSkip : "(unset)"));
    ::testing::TestPartResultArray results;
    reachedEnd = false;
    {
      // The environment and the fake reporter live in this inner scope, so the EXPECTs below
      // report to the real test and not into `results`.
      ScopedNoSkip env(c.noSkip);
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      Need(c.problem);
    }
    EXPECT_EQ(reachedEnd, c.want == kRuns);
    if (c.want == kRuns) {
      EXPECT_EQ(results.size(), 0);
      continue;
    }
    // A skip or fail outcome must leave exactly one part result: the skip or the fatal failure.
    ASSERT_EQ(results.size(), 1);
    const ::testing::TestPartResult& r = results.GetTestPartResult(0);
    EXPECT_EQ(r.skipped(), c.want == kSkips);
    EXPECT_EQ(r.fatally_failed(), c.want == kFails);
    // The reported message must carry the problem text itself.
    EXPECT_NE(std::string(r.message()).find(c.problem), std::string::npos) << r.message();
  }
}

TEST(NeedsTest, ProgramsOnPath) {
  EXPECT_TRUE(OnPath("sh"));
  EXPECT_EQ(ProgramProblem("sh"), "");
  EXPECT_FALSE(OnPath("qm-no-such-program"));
  EXPECT_EQ(ProgramProblem("qm-no-such-program"), "qm-no-such-program is not installed");

  // PATH is saved so that it can be restored for the rest of the process after this test empties
  // it.
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", "", 1);
  EXPECT_FALSE(OnPath("sh"));
  // With nothing on PATH, RedisProblem reports the first program it checks, redis-server.
  EXPECT_EQ(RedisProblem(), "redis-server is not installed");
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace qm::testing::needs
