// A child process of a test or benchmark: the one way test support starts a
// program (the agent, the Go sibling peer, redis-server, redis-benchmark),
// routes its standard streams and reaps it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/duration.h"
#include "runtime/error.h"

namespace qm::testing::child {

// What one of the child's standard descriptors is.
struct Stream {
  enum class Kind { kInherit, kNull, kFd, kPipe, kOut };
  Kind kind = Kind::kInherit;
  int fd = -1;  // for kFd

  static Stream Inherit() { return {}; }
  static Stream Null() { return {Kind::kNull}; }
  // The caller's descriptor, which stays the caller's to close.
  static Stream Fd(int fd) { return {Kind::kFd, fd}; }
  // For standard input or output: a pipe whose other end the Child holds
  // (In() or Out()).
  static Stream Pipe() { return {Kind::kPipe}; }
  // For standard error: wherever standard output goes.
  static Stream Out() { return {Kind::kOut}; }
};

struct Plan {
  // argv[0] is the program; one without a '/' is looked up on PATH.
  std::vector<std::string> argv = {};
  // "NAME=value" entries; none: the test's own environment.
  std::optional<std::vector<std::string>> env = std::nullopt;
  Stream in = {}, out = {}, err = {};
  // Its own process group, so a signal to the test's group misses it.
  bool ownGroup = false;
  // No blocked signals and SIGPIPE at its default: the mask and ignored
  // signals of the test would otherwise carry across exec.
  bool defaultSignals = false;
  // Run as this user and group, with no supplementary groups.
  std::optional<uid_t> uid = std::nullopt;
  // Resource limits (setrlimit resource, soft and hard value) set in the child before it runs.
  std::vector<std::pair<int, rlim_t>> limits = {};
  // A cgroup's "cgroup.procs" file: the child moves itself into that group
  // before it runs, so all it takes is counted there from the start.
  std::string cgroupProcs = {};
};

class Child {
 public:
  Child() = default;
  // Kills and reaps a child still running.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Fails, with nothing left running, when the program cannot be run.
  runtime::Status Start(const Plan& plan);
  // The child's pid; -1 before Start and once it is reaped.
  pid_t Pid() const { return pid_; }
  // Started and not yet ended (an ended one is reaped here).
  bool Running();
  void Signal(int sig) const;
  // Reaps the child once it has ended (at once, or blocking): its exit
  // code, 128 + the signal for a killed one, -1 when it cannot be told.
  // After that the same code again; none while it runs.
  std::optional<int> Reap(bool block);
  // The code, or none when it still runs after `timeout`.
  std::optional<int> Wait(runtime::Duration timeout);
  // Sends `sig` to a child still running and reaps it; its code.
  std::optional<int> Stop(int sig);

  // The Child's ends of the pipes asked for, or -1.
  int In() const { return in_; }
  int Out() const { return out_; }
  void CloseIn();
  void CloseOut();
  // Reads the output pipe to its end and closes it.
  std::string ReadOut();

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
  int in_ = -1;
  int out_ = -1;
};

// Runs `argv` to its end with no input: its exit code (-1 when it could not
// run, or as Reap) and what it wrote on both output streams.
struct Ran {
  int code = -1;
  std::string output;
};
Ran RunToEnd(const std::vector<std::string>& argv);

}  // namespace qm::testing::child
