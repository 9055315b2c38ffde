// Tests only: fake time that moves on by itself, but only while the rest of
// the process waits. A test whose clock ran on with real time made a task
// kept from the processor for a moment look late, and a jump could pass a
// timer before its task had armed it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/clock.h"

namespace qm::runtime {

// Whether the thread `tid` of this process is blocked (asleep, waiting or
// stopped), not running or about to run; also true once it has ended.
inline bool ThreadBlocked(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t end = stat.rfind(')');  // the state follows the name
  return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'R';
}

// Whether every other thread of this process is blocked: none is about to
// arm a timer or to act on one that fired.
inline bool OtherThreadsBlocked() {
  const pid_t self = ::gettid();
  bool blocked = true;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return true;
  while (const dirent* e = ::readdir(dir)) {
    const pid_t tid = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || tid == self) continue;
    if (!ThreadBlocked(tid)) {
      blocked = false;
      break;
    }
  }
  ::closedir(dir);
  return blocked;
}

// One step of such time: a real millisecond, then a wait (really, 200 ms at
// most, for a task that never blocks) until the other threads are blocked,
// then `step` of fake time. Called in a loop it runs about step/1 ms as fast
// as real time while the process is idle, and stands while it works.
inline void StepWhileIdle(FakeClock& clock, Duration step) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 200 && !OtherThreadsBlocked(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock.Advance(step);
}

}  // namespace qm::runtime
