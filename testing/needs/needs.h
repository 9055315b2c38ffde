// What a test needs from the machine (live capture on lo, a program on
// PATH), decided in one place. A test that lacks it skips; with QM_NO_SKIP
// set in the environment (CI sets it: there every facility exists) it
// fails instead, so a broken machine cannot pass CI by skipping.
//
//   TEST(X, Live) {
//     QM_NEED_CAPTURE();
//     QM_NEED_REDIS();
//     ...
//   }
//
// The macros return from the enclosing function, as GTEST_SKIP does; in a
// fixture's SetUp they keep the test body from running. They expand to
// GoogleTest's own, which the tests using them include: the test support that
// benchmarks link builds without GoogleTest.
#pragma once

#include <string>
#include <string_view>

namespace qm::testing::needs {

// Why this process cannot capture live on the loopback device "lo" (not
// root, no CAP_NET_RAW, no such device), or empty when it can. Probed once.
std::string CaptureProblem();

// True when `program` is an executable file in a PATH directory.
bool OnPath(std::string_view program);

// "<program> is not installed" when it is not on PATH, else empty.
std::string ProgramProblem(std::string_view program);

// The problem of the first of redis-server and redis-benchmark that is
// missing, or empty.
std::string RedisProblem();

// True when QM_NO_SKIP is set to anything but "" or "0".
bool SkipsFail();

}  // namespace qm::testing::needs

// Skips the test (fails it under QM_NO_SKIP) when `problem` is not empty.
#define QM_NEED(problem)                                                          \
  if (const std::string qm_need_problem_ = (problem); qm_need_problem_.empty()) { \
  } else if (::qm::testing::needs::SkipsFail())                                   \
    GTEST_FAIL() << qm_need_problem_ << " (QM_NO_SKIP is set: a skip fails)";     \
  else                                                                            \
    GTEST_SKIP() << qm_need_problem_

#define QM_NEED_CAPTURE() QM_NEED(::qm::testing::needs::CaptureProblem())
#define QM_NEED_REDIS() QM_NEED(::qm::testing::needs::RedisProblem())
#define QM_NEED_PROGRAM(program) QM_NEED(::qm::testing::needs::ProgramProblem(program))
