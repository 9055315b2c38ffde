// Tests only: runs the calling task, and the tasks it starts meanwhile, on
// one processor of its set, as the agent does with "num-procs" 1.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include "runtime/procs.h"

namespace qm::runtime {

class OneProcessor {
 public:
  OneProcessor() {
    EXPECT_EQ(sched_getaffinity(0, sizeof all_, &all_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &all_)) {
        CPU_SET(c, &one);
        break;
      }
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    RefreshProcessors();
    EXPECT_EQ(Processors(), 1);
  }
  ~OneProcessor() {
    EXPECT_EQ(sched_setaffinity(0, sizeof all_, &all_), 0);
    RefreshProcessors();
    EXPECT_EQ(Processors(), CPU_COUNT(&all_));
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

 private:
  cpu_set_t all_;
};

}  // namespace qm::runtime
