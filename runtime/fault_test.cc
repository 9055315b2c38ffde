/*
 * Checks that a Fault carries its message and a stack whose first line is the function that made
 * it, for each way of taking a stack: Panic, Panicf, the Fault constructor, LazyStack, ReportFault
 * and starting a task. It also checks that CaptureStack's skip drops frames, that stacks can be
 * resolved from several tasks at once, and that FaultTrap holds an exception inside a qsort
 * callback and rethrows it afterwards. The helpers are noinline so each one stays a real frame
 * that the first stack line can be matched against.
 */
#include "runtime/fault.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "runtime/task.h"

namespace qm::runtime {
namespace {

// Panicf's return address lands here, so the fault's stack starts in this frame; with n = 3 the
// message is "bad value 3".
[[gnu::noinline]] void ThrowingFunctionForStackTest(int n) {
  if (n > 0) Panicf("bad value %d", n);
}

[[gnu::noinline]] std::string CallerOfCaptureStack() { return CaptureStack(); }
[[gnu::noinline]] std::string OuterOfCaptureStack() {
  // A skip of 1 also drops this function's own frame, so the first line is its caller, the test
  // body.
  std::string s = CaptureStack(1);
  return s;
}

// With no newline, find gives npos and substr takes the whole text.
std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Each way of taking a stack, each in a function of its own: the stack starts
// there whatever the compiler names its library's frames.
[[gnu::noinline]] void ThrowsByPanic() { Panic("p"); }
[[gnu::noinline]] void ThrowsAFault() { throw Fault("t"); }
// Gives the stack of the Fault that thrower raises, or "no fault" when it returns normally, which
// no check on the first line can match.
std::string StackOf(void (*thrower)()) {
  try {
    thrower();
  } catch (const Fault& f) {
    return f.Stack();
  }
  return "no fault";
}
[[gnu::noinline]] std::string TakesALazyStack() { return LazyStack::Capture().Text(); }
// The creation stack of a task it starts.
[[gnu::noinline]] std::string StartsATask(bool valueOnFailure) {
  // valueOnFailure picks TryGo, whose result is dereferenced, or Go, so both ways of starting a
  // task are checked.
  Task t = valueOnFailure ? std::move(*TryGo("stack-probe", [] {})) : Go("stack-probe", [] {});
  // Stays "no such task" when Tasks() lists no entry with this id, and then the first-line check
  // fails.
  std::string stack = "no such task";
  for (const TaskInfo& info : Tasks()) {
    if (info.id == t.Id()) stack = info.creation_stack;
  }
  t.Join();
  return stack;
}
[[gnu::noinline]] std::string ReportsAFault() {
  // A runtime_error carries no stack, so ReportFault takes the caller's stack, and this frame must
  // come first.
  return ReportFault(std::make_exception_ptr(std::runtime_error("r"))).stack;
}

TEST(FaultTest, CarriesMessageAndTheThrowersStack) {
  try {
    ThrowingFunctionForStackTest(3);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_EQ(f.Message(), "bad value 3");
    EXPECT_STREQ(f.what(), "bad value 3");
    // The innermost frame is the thrower: the capture machinery is left out.
    EXPECT_NE(FirstLine(f.Stack()).find("ThrowingFunctionForStackTest"), std::string::npos)
        << f.Stack();
    EXPECT_TRUE(f.Stack().starts_with("#0 ")) << f.Stack();
    // The file:line part is checked only when QM_DEBUG_INFO is set.
    if (QM_DEBUG_INFO) {
      EXPECT_NE(f.Stack().find("fault_test.cc:"), std::string::npos) << f.Stack();
    }
    // Copies (as an exception is copied) share the same text.
    const Fault copy = f;
    // Equal addresses show the copy shares one resolved text, not merely equal contents.
    EXPECT_EQ(&copy.Stack(), &f.Stack());
  }
  EXPECT_THROW(Panic("plain"), Fault);
}

TEST(FaultTest, EveryEntryPointLeavesItselfOut) {
  const struct {
    std::string stack;
    std::string first;
  } cases[] = {
      {StackOf(ThrowsByPanic), "ThrowsByPanic"}, {StackOf(ThrowsAFault), "ThrowsAFault"},
      {TakesALazyStack(), "TakesALazyStack"},    {ReportsAFault(), "ReportsAFault"},
      {StartsATask(false), "StartsATask"},       {StartsATask(true), "StartsATask"},
  };
  // Each case's first line must name the function that took the stack, and no frame whose name
  // contains "stacktrace" may appear anywhere in it.
  for (const auto& c : cases) {
    EXPECT_NE(FirstLine(c.stack).find(c.first), std::string::npos) << c.stack;
    EXPECT_EQ(c.stack.find("stacktrace"), std::string::npos) << c.stack;
  }
}

TEST(FaultTest, GivenStackIsKept) {
  // A stack given to the constructor is kept as is and not replaced by a capture made here.
  const Fault f("moved", "#0 elsewhere\n");
  EXPECT_EQ(f.Stack(), "#0 elsewhere\n");
  EXPECT_EQ(f.Message(), "moved");
}

TEST(FaultTest, CaptureStackNamesTheCallerAndSkips) {
  const std::string s = CallerOfCaptureStack();
  EXPECT_NE(FirstLine(s).find("CallerOfCaptureStack"), std::string::npos) << s;
  const std::string skipped = OuterOfCaptureStack();
  // With the skip the helper's own frame is gone from the first line, while the test's frame is
  // still in the text.
  EXPECT_EQ(FirstLine(skipped).find("OuterOfCaptureStack"), std::string::npos) << skipped;
  EXPECT_NE(skipped.find("CaptureStackNamesTheCallerAndSkips"), std::string::npos) << skipped;
}

TEST(FaultTest, StacksAreReadFromManyTasksAtOnce) {
  constexpr int kTasks = 4;
  std::vector<std::string> stacks(kTasks);
  std::vector<Task> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // Each task writes only its own slot, and the slots are read only after every Join.
    tasks.push_back(Go("fault-stack", [&stacks, i] {
      try {
        ThrowingFunctionForStackTest(1);
      } catch (const Fault& f) {
        stacks[i] = f.Stack() + CaptureStack();
      }
    }));
  }
  for (Task& t : tasks) t.Join();
  for (const std::string& s : stacks) {
    EXPECT_NE(FirstLine(s).find("ThrowingFunctionForStackTest"), std::string::npos) << s;
  }
}

// A C library function calling back into C++: the exception must not cross
// qsort's frames.
FaultTrap* g_trap = nullptr;
int g_calls = 0;

// Run catches the Panic so it never unwinds through qsort's frames. Once the trap is tripped, Run
// skips the body and result stays 0, so qsort finishes with the remaining pairs treated as equal.
extern "C" int CompareOrFault(const void* a, const void* b) {
  int result = 0;
  g_trap->Run([&] {
    ++g_calls;
    const int x = *static_cast<const int*>(a);
    const int y = *static_cast<const int*>(b);
    // The array holds 13, so at least one comparison panics.
    if (x == 13 || y == 13) Panic("unlucky");
    result = (x > y) - (x < y);
  });
  return result;
}

TEST(FaultTrapTest, StopsAtTheBoundaryAndRethrowsAfter) {
  FaultTrap trap;
  g_trap = &trap;
  int values[] = {5, 13, 1, 8, 2, 21, 3};
  g_calls = 0;
  // qsort has no way to be stopped, so it runs to the end on the zero results.
  std::qsort(values, std::size(values), sizeof(int), CompareOrFault);
  EXPECT_TRUE(trap.Tripped());
  // Once tripped, later callbacks do not run their bodies.
  EXPECT_GE(g_calls, 1);
  const int calls = g_calls;
  // Once tripped, Run returns false without running the body, which the unchanged count shows.
  EXPECT_FALSE(trap.Run([] { ++g_calls; }));
  EXPECT_EQ(g_calls, calls);
  try {
    trap.Rethrow();
    FAIL() << "no rethrow";
  } catch (const Fault& f) {
    EXPECT_EQ(f.Message(), "unlucky");
  }
  // Rethrow clears what it stored, so Tripped is false again and a second Rethrow does nothing.
  EXPECT_FALSE(trap.Tripped());
  trap.Rethrow();  // nothing stored any more

  FaultTrap clean;
  EXPECT_TRUE(clean.Run([] {}));
  EXPECT_NO_THROW(clean.Rethrow());
  FaultTrap other;
  // Exceptions of any type are trapped and come back with their own type.
  EXPECT_FALSE(other.Run([] { throw std::runtime_error("any exception"); }));
  EXPECT_THROW(other.Rethrow(), std::runtime_error);
}

}  // namespace
}  // namespace qm::runtime
