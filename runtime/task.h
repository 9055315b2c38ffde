// Named tasks: threads started with Go(), listed in one registry for the stop
// guard and the task-stack profile. A task never lets an exception escape:
// it is caught at the top, reported, and the task is marked exited.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/duration.h"
#include "runtime/error.h"

namespace qm::runtime {

enum class TaskState { kRunning, kExited };

struct TaskInfo {
  uint64_t id = 0;
  std::string name;
  TaskState state = TaskState::kRunning;
  WallTime started{};
  // Stack of the Go() call that made the task.
  std::string creation_stack;
};

struct TaskStarter;

// The handle Go() returns. Tasks are detached unless joined: dropping the
// handle (or Detach) lets the task run on; Join waits for its end.
class Task {
 public:
  Task();
  Task(Task&&) noexcept;
  Task& operator=(Task&&) noexcept;
  ~Task();

  uint64_t Id() const;
  const std::string& Name() const;
  bool Joinable() const;
  void Join();
  void Detach();

 private:
  friend struct TaskStarter;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What Go throws when the system gives no thread (a limit on threads or on
// memory): "cannot start task \"NAME\": REASON". It unwinds to the caller's
// task top like a fault, so a supervised task is run again and the main
// task ends the process with a FATAL line.
class TaskStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts `fn` on a new thread named `name` (the OS name is cut to 15 bytes);
// throws TaskStartError when no thread can be made.
Task Go(std::string name, std::function<void()> fn);
// The same, giving the failure as a value, for callers that can do without
// the task (its work done in place, or left out).
Result<Task> TryGo(std::string name, std::function<void()> fn);

// Runs `fn` on a task of its own and waits for its end at most `bound` on the
// injected clock: true when it ended in time, false when it runs on past the
// bound (it must own what it uses). The error of a task that could not start:
// `fn` has not run then.
Result<bool> RunWithin(std::string name, Duration bound, std::function<void()> fn);

// Called on the failing task's thread with the exception that reached the
// task's top. The default writes one line and the fault's stack to stderr.
using TaskFaultReporter = std::function<void(const TaskInfo& task, std::exception_ptr e)>;
// Replaces the reporter (empty restores the default); returns the old one.
TaskFaultReporter SetTaskFaultReporter(TaskFaultReporter r);
// Reports `e` through the current reporter as a fault of `task`.
void ReportTaskFault(const TaskInfo& task, std::exception_ptr e);

// Running tasks, and the most recent exited ones, in order of start.
class TaskRegistry {
 public:
  static std::vector<TaskInfo> Tasks();
  // One block per task: "task <id> <name> <state>" and its creation stack.
  static std::string Dump();
  // How many exited tasks are kept for listing.
  static constexpr size_t kExitedKept = 64;
};
inline std::vector<TaskInfo> Tasks() { return TaskRegistry::Tasks(); }
inline std::string DumpTasks() { return TaskRegistry::Dump(); }

// The running task's id and name (0 and "" outside tasks made with Go).
uint64_t CurrentTaskId();
std::string CurrentTaskName();

}  // namespace qm::runtime
