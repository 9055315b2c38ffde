/*
 * Runs a function again after each fault until it returns, and counts the faults. Each caught
 * exception other than a test's exit feeds the rate 1/elapsed since the previous fault into a
 * moving average whose age is Timeout seconds. The window opens at the fault where the average
 * first rises above RateLimit. At the first fault still above the limit at least Timeout after
 * that, Run writes one line and exits with code 2. Otherwise it may report the fault through
 * Logger and pause RetryDelay before the next run.
 */
#include "robustly/robustly.h"

#include <exception>
#include <utility>

#include "ewma/ewma.h"
#include "runtime/clock.h"
#include "runtime/exit.h"
#include "runtime/fault.h"
#include "runtime/format.h"

namespace qm::robustly {
namespace {

void stderrLine(const std::string& text) {
  std::string line;
  runtime::AppendTime(line, runtime::GetClock().Now(), "2006/01/02 15:04:05");
  line += ' ';
  line += text;
  // Reports that already end in a newline are not given a second one.
  if (line.back() != '\n') line += '\n';
  runtime::WriteStderr(line);
}

// Null gives 1.0 per second and 1 s but leaves Logger empty, which is harmless because PrintStack
// is then false.
RunOptions withDefaults(const RunOptions* given) {
  RunOptions o;
  if (given == nullptr) {
    o.RateLimit = 1.0;
    o.Timeout = std::chrono::seconds(1);
    return o;
  }
  o = *given;
  if (o.RateLimit == 0) o.RateLimit = 1.0;
  if (o.Timeout == runtime::Duration::zero()) o.Timeout = std::chrono::seconds(1);
  if (!o.Logger) o.Logger = stderrLine;
  return o;
}

double seconds(runtime::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int64_t Run(const std::function<void()>& f, const RunOptions* options) {
  const RunOptions o = withDefaults(options);
  runtime::Clock& clock = runtime::GetClock();
  auto average = ewma::NewMovingAverage(seconds(o.Timeout));
  int64_t faults = 0;
  runtime::SteadyTime lastFault = clock.Steady();
  runtime::SteadyTime since{};
  runtime::WallTime sinceWall{};
  bool belowLimit = true;
  bool beforeTimeout = true;

  for (;;) {
    std::exception_ptr fault;
    try {
      f();
      return faults;
    } catch (const runtime::ExitCalled&) {
      throw;  // a test's exit, not a fault
    } catch (...) {
      fault = std::current_exception();
    }
    ++faults;
    const runtime::SteadyTime now = clock.Steady();
    const double elapsed = seconds(now - lastFault);
    // Two faults at one instant say nothing about the rate.
    if (elapsed > 0) {
      // Faults 100 ms apart add 10 each.
      average->Add(1 / elapsed);
      if (average->Value() > o.RateLimit) {
        // Only the crossing fault sets the window start, so a run of faults above the limit keeps
        // the earliest one.
        if (belowLimit) {
          since = now;
          sinceWall = clock.Now();
        }
        beforeTimeout = now < since + o.Timeout;
        belowLimit = false;
      } else {
        // Dropping to the limit or below closes the window, and the next crossing opens a new one.
        belowLimit = true;
      }
    }
    lastFault = now;

    if (!belowLimit && !beforeTimeout) {
      // Bounded: standard error may be a pipe nobody reads.
      const std::string line = runtime::Format("giving up after %d errors at %.2f/sec since %s\n",
                                               faults, average->Value(),
                                               runtime::TimeString(sinceWall));
      runtime::WriteStderrWithin(line, runtime::kForcedExitBound);
      runtime::Exit(2);
    }
    if (o.PrintStack) {
      auto [description, stack] = runtime::ReportFault(fault);
      o.Logger(runtime::Format("[robustly] %v\n%s", description, stack));
    }
    if (o.RetryDelay > runtime::Duration::zero()) clock.Sleep(o.RetryDelay);
  }
}

}  // namespace qm::robustly
