// The agent program as a child process of a test: started with its options
// on the command line and an environment of the test's own (no QM_ variable
// of the test's environment leaks into it), standard output and error both
// written to one file, and waited for within a bound.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/duration.h"
#include "runtime/error.h"
#include "testing/child/child.h"

namespace qm::testing::agent {

struct Launch {
  std::string program;
  std::vector<std::string> args;           // without the program
  std::map<std::string, std::string> env;  // added to the test's own, less QM_*
  std::string output;                      // standard output and error go here
  std::optional<uid_t> uid;                // run as this user (the test runs as root)
  // setrlimit in the child before it runs the program: resource (RLIMIT_*)
  // and the value for both the soft and the hard limit.
  std::vector<std::pair<int, rlim_t>> limits;
  std::string cgroup;  // a cgroup directory the program runs in from its start
};

class Process {
 public:
  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  runtime::Status Start(const Launch& launch);
  pid_t Pid() const { return child_.Pid(); }
  // Started and not yet ended (an ended one is reaped here).
  bool Running();
  void Signal(int sig) const;
  // The exit code (128 + the signal for a killed process), or none when it
  // still runs after `timeout`.
  std::optional<int> Wait(runtime::Duration timeout);
  // Kills a process still running, and reaps it.
  void Kill();
  // Everything written so far.
  std::string Output() const;

 private:
  child::Child child_;
  std::string output_;
};

// The text of a whole file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

bool Contains(std::string_view text, std::string_view part);
// How many times `part` starts in `text` (overlaps counted).
size_t Count(std::string_view text, std::string_view part);

// A memory cgroup of the test's own with a limit in bytes, below the test's
// own group in a v1 memory hierarchy, else below the root of the v2 one;
// removed at the end (its processes must have ended by then).
class MemoryCgroup {
 public:
  explicit MemoryCgroup(uint64_t limit);
  ~MemoryCgroup();
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;

  // Empty, with the reason in Error(), when none could be made.
  const std::string& Dir() const { return dir_; }
  const std::string& Error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
};

// A directory of the test's own, removed with all it holds. Open to every
// user: a case may run the agent as another.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool Made() const { return !path_.empty(); }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }
  // Writes `text` to the file `name` in it; its path.
  std::string File(std::string_view name, std::string_view text) const;

 private:
  std::filesystem::path path_;
};

}  // namespace qm::testing::agent
