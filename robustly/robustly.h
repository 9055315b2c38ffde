// The fault-tolerant runner: Run calls a function again after every fault
// (any exception that ends it) until it returns normally, and ends the
// process with exit code 2 when faults come too fast for too long.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "runtime/duration.h"

namespace qm::robustly {

struct RunOptions {
  // Highest tolerated moving average of faults per second (0: 1.0).
  double RateLimit = 0;
  // How long the average may stay above RateLimit (0: 1 s). Also the age of
  // the average in seconds.
  runtime::Duration Timeout{0};
  // Pause after a fault before the next run (0: none).
  runtime::Duration RetryDelay{0};
  // Report each fault, with its stack, through Logger.
  bool PrintStack = false;
  // Where fault reports go, one text each (none: a line to standard error).
  std::function<void(const std::string&)> Logger;
};

// Runs `f` until it returns normally and gives the number of faults it had.
// Without options: 1.0 per second, 1 s, no pause, no reports. Gives up with
// "giving up after %d errors at %.2f/sec since %s" on standard error and
// exit code 2 at the first fault at which the average has stayed above the
// limit since a fault at least Timeout earlier. Time comes from the
// injected clock.
int64_t Run(const std::function<void()>& f, const RunOptions* options = nullptr);

}  // namespace qm::robustly
