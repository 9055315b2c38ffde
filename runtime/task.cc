/*
 * Starts named threads as tasks and keeps a process-wide registry of them: live entries by id and
 * a bounded queue of exited ones, for snapshots and dumps. Go and TryGo go through
 * TaskStarter::Start, which registers the entry first and then starts a thread that marks itself
 * as the current task, runs the function, hands any exception to the replaceable fault reporter,
 * and moves the entry to the exited list. The Entry is shared by the registry, the Task handle and
 * the thread body, so it lives until the last of them lets go. A handle dropped or overwritten
 * while its thread is joinable detaches that thread.
 */
#include "runtime/task.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "runtime/clock.h"
#include "runtime/done.h"
#include "runtime/fault.h"

namespace qm::runtime {

namespace {

struct Entry {
  TaskInfo info;       // id, name and started never change after Go
  LazyStack creation;  // put into info.creation_stack only in snapshots
};

void DefaultReporter(const TaskInfo& task, std::exception_ptr e) {
  auto [what, stack] = DescribeFault(e);
  std::string text = "task " + std::to_string(task.id) + " \"" + task.name +
                     "\" ended by a fault: " + what + "\n" + stack;
  // Ends the text with a newline when the stack lacks one.
  if (!stack.empty() && stack.back() != '\n') text += '\n';
  // One write, so lines of tasks failing together do not interleave.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

class Registry {
 public:
  static Registry& Get() {
    // Never destroyed: detached tasks may end while the process exits.
    static Registry* r = new Registry;
    return *r;
  }

  std::shared_ptr<Entry> Add(std::string name, LazyStack stack) {
    auto e = std::make_shared<Entry>();
    e->info.name = std::move(name);
    e->creation = std::move(stack);
    // started is read before the lock; only the id needs it, so ids rise in order of registration,
    // starting at 1 since 0 means no task.
    e->info.started = GetClock().Now();
    std::lock_guard lk(mu_);
    e->info.id = next_id_++;
    live_.emplace(e->info.id, e);
    return e;
  }

  void Exited(const Entry& e) {
    std::lock_guard lk(mu_);
    live_.erase(e.info.id);
    // The copy gets state kExited; the queue keeps at most kExitedKept, oldest dropped first.
    TaskInfo info = e.info;
    info.state = TaskState::kExited;
    exited_.emplace_back(std::move(info), e.creation);
    while (exited_.size() > TaskRegistry::kExitedKept) exited_.pop_front();
  }

  std::vector<TaskInfo> Snapshot() {
    std::lock_guard lk(mu_);
    std::vector<TaskInfo> out;
    out.reserve(live_.size() + exited_.size());
    for (auto& [id, e] : live_) {
      out.push_back(e->info);
      out.back().creation_stack = e->creation.Text();
    }
    for (auto& [info, stack] : exited_) {
      out.push_back(info);
      out.back().creation_stack = stack.Text();
    }
    // Live tasks come in id order from the map, exited ones in exit order, so the merge is sorted
    // by id.
    std::sort(out.begin(), out.end(),
              [](const TaskInfo& a, const TaskInfo& b) { return a.id < b.id; });
    return out;
  }

  TaskFaultReporter SetReporter(TaskFaultReporter r) {
    std::lock_guard lk(reporter_mu_);
    // Returns the reporter it replaces.
    return std::exchange(reporter_, std::move(r));
  }
  TaskFaultReporter Reporter() {
    std::lock_guard lk(reporter_mu_);
    // A copy, so the reporter runs after reporter_mu_ is released and may itself call
    // SetTaskFaultReporter.
    return reporter_;
  }

 private:
  std::mutex mu_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::shared_ptr<Entry>> live_;
  std::deque<std::pair<TaskInfo, LazyStack>> exited_;
  std::mutex reporter_mu_;
  TaskFaultReporter reporter_;
};

// The Entry of the task running on this thread, null on threads not started here; the body's
// shared_ptr keeps it valid while set.
thread_local const Entry* t_current = nullptr;

}  // namespace

struct Task::Impl {
  std::shared_ptr<Entry> entry;
  std::thread thread;
};

Task::Task() = default;
Task::Task(Task&&) noexcept = default;

Task& Task::operator=(Task&& o) noexcept {
  if (this != &o) {
    // A joinable thread is detached before its handle is replaced, rather than destroyed joinable,
    // which ends the process.
    if (Joinable()) impl_->thread.detach();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Task::~Task() {
  if (Joinable()) impl_->thread.detach();
}

// 0 for an empty or moved-from handle.
uint64_t Task::Id() const { return impl_ ? impl_->entry->info.id : 0; }

const std::string& Task::Name() const {
  // A static empty string so an empty handle can still return a reference.
  static const std::string none;
  return impl_ ? impl_->entry->info.name : none;
}

bool Task::Joinable() const { return impl_ && impl_->thread.joinable(); }

void Task::Join() {
  if (Joinable()) impl_->thread.join();
}

void Task::Detach() {
  if (Joinable()) impl_->thread.detach();
}

// Go and TryGo each pass their own return address, so that a task's
// creation stack starts at their caller however the two are inlined.
struct TaskStarter {
  static Result<Task> Start(std::string name, std::function<void()> fn, const void* from);
};

Result<Task> TaskStarter::Start(std::string name, std::function<void()> fn, const void* from) {
  // The entry is registered before the thread exists; on failure below it moves straight to the
  // exited list.
  auto entry = Registry::Get().Add(std::move(name), LazyStack::CaptureFrom(from));
  Task t;
  t.impl_ = std::make_unique<Task::Impl>();
  t.impl_->entry = entry;
  auto body = [entry, fn = std::move(fn)]() mutable {
    // Thread names on Linux hold at most 15 bytes plus the terminator, so longer names are cut.
    std::string os_name = entry->info.name.substr(0, 15);
    pthread_setname_np(pthread_self(), os_name.c_str());
    t_current = entry.get();
    try {
      fn();
    } catch (...) {
      ReportTaskFault(entry->info, std::current_exception());
    }
    // Let go of what the function holds before the task counts as exited.
    fn = nullptr;
    Registry::Get().Exited(*entry);
    t_current = nullptr;
  };
  try {
    t.impl_->thread = std::thread(std::move(body));
  } catch (const std::system_error& e) {
    Registry::Get().Exited(*entry);
    return Fail("cannot start task \"" + entry->info.name + "\": " + ErrnoText(e.code().value()));
  }
  return t;
}

// noinline keeps __builtin_return_address(0) at the caller of TryGo or Go.
[[gnu::noinline]] Result<Task> TryGo(std::string name, std::function<void()> fn) {
  return TaskStarter::Start(std::move(name), std::move(fn), __builtin_return_address(0));
}

[[gnu::noinline]] Task Go(std::string name, std::function<void()> fn) {
  auto t = TaskStarter::Start(std::move(name), std::move(fn), __builtin_return_address(0));
  if (!t) throw TaskStartError(t.error().Text());
  return std::move(*t);
}

Result<bool> RunWithin(std::string name, Duration bound, std::function<void()> fn) {
  Done done;
  // CloseAtEnd closes done from its destructor, so done closes on a normal return and while an
  // exception unwinds toward the body's catch and the fault reporter.
  auto task = TryGo(std::move(name), [fn = std::move(fn), done] {
    struct CloseAtEnd {
      Done d;
      ~CloseAtEnd() { d.Close(); }
    } closeAtEnd{done};
    fn();
  });
  if (!task) return Fail(task.error());
  // Detached, so when the bound passes the function keeps running without a waiter; the result is
  // whatever done.WaitFor(bound) gives.
  task->Detach();
  return done.WaitFor(bound);
}

TaskFaultReporter SetTaskFaultReporter(TaskFaultReporter r) {
  return Registry::Get().SetReporter(std::move(r));
}

void ReportTaskFault(const TaskInfo& task, std::exception_ptr e) {
  TaskFaultReporter r = Registry::Get().Reporter();
  try {
    // With no reporter set, the fault goes to stderr through DefaultReporter.
    if (r) {
      r(task, e);
    } else {
      DefaultReporter(task, e);
    }
  } catch (...) {
    // A reporter that throws must not take the task's thread down with it.
  }
}

std::vector<TaskInfo> TaskRegistry::Tasks() { return Registry::Get().Snapshot(); }

std::string TaskRegistry::Dump() {
  std::string out;
  for (const TaskInfo& t : Tasks()) {
    // One header line per task, then each line of its creation stack indented by four spaces.
    out += "task " + std::to_string(t.id) + " " + t.name + " " +
           (t.state == TaskState::kRunning ? "running" : "exited") + "\n";
    // Indent the stack under its task.
    size_t pos = 0;
    const std::string& s = t.creation_stack;
    while (pos < s.size()) {
      size_t end = s.find('\n', pos);
      // A last line without a newline is still printed.
      if (end == std::string::npos) end = s.size();
      out += "    ";
      out.append(s, pos, end - pos);
      out += '\n';
      pos = end + 1;
    }
  }
  return out;
}

// 0, like an empty Task's Id, on threads that are not tasks.
uint64_t CurrentTaskId() { return t_current ? t_current->info.id : 0; }

std::string CurrentTaskName() { return t_current ? t_current->info.name : std::string(); }

}  // namespace qm::runtime
