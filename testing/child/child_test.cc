#include "testing/child/child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace qm::testing::child {
namespace {

using namespace std::chrono_literals;

TEST(ChildTest, PipesEnvironmentAndExitCodes) {
  Child cat;
  Plan plan{.argv = {"cat"}};
  plan.in = Stream::Pipe();
  plan.out = Stream::Pipe();
  ASSERT_TRUE(cat.Start(plan));
  ASSERT_EQ(::write(cat.In(), "a\0b", 3), 3);
  cat.CloseIn();
  EXPECT_EQ(cat.ReadOut(), std::string("a\0b", 3));
  EXPECT_EQ(cat.Reap(true), 0);
  EXPECT_EQ(cat.Pid(), -1);
  EXPECT_EQ(cat.Reap(false), 0);  // the same code again

  // Its own environment only; standard error where its output goes.
  Child sh;
  Plan env{.argv = {"/bin/sh", "-c", "echo \"$X$HOME\" >&2; exit 3"}, .env = {{"X=1"}}};
  env.out = Stream::Pipe();
  env.err = Stream::Out();
  ASSERT_TRUE(sh.Start(env));
  EXPECT_EQ(sh.ReadOut(), "1\n");
  EXPECT_EQ(sh.Wait(10s), 3);

  Child sleeper;
  ASSERT_TRUE(sleeper.Start(Plan{.argv = {"sleep", "30"}}));
  EXPECT_TRUE(sleeper.Running());
  EXPECT_EQ(sleeper.Wait(20ms), std::nullopt);
  EXPECT_EQ(sleeper.Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_FALSE(sleeper.Running());
}

// What cannot be run fails Start, whether the PATH lookup or exec finds it
// missing, and leaves nothing running.
TEST(ChildTest, WhatCannotRunFailsStart) {
  for (const char* program : {"qm-no-such-program", "/nonexistent/qm-program", "/etc/hostname"}) {
    SCOPED_TRACE(program);
    Child c;
    auto st = c.Start(Plan{.argv = {program}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text().rfind(std::string("cannot run ") + program + ": ", 0), 0u)
        << st.error().Text();
    EXPECT_EQ(c.Pid(), -1);
  }
}

}  // namespace
}  // namespace qm::testing::child
