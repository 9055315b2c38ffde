#include "testing/agent/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/format.h"

extern char** environ;

namespace qm::testing::agent {

Process::~Process() { Kill(); }

runtime::Status Process::Start(const Launch& launch) {
  if (child_.Pid() > 0) return runtime::Fail("already started");
  child::Spec spec;
  spec.argv = {launch.program};
  spec.argv.insert(spec.argv.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv = *e;
    std::string_view name = kv.substr(0, kv.find('='));
    if (name.starts_with("QM_") || name.starts_with("__QM_") ||
        launch.env.contains(std::string(name))) {
      continue;
    }
    envs.emplace_back(kv);
  }
  for (const auto& [k, v] : launch.env) envs.push_back(k + "=" + v);
  spec.env = std::move(envs);

  const int out = ::open(launch.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0)
    return runtime::Fail(runtime::Format("open %s: %s", launch.output, std::strerror(errno)));
  spec.in = child::Stream::Null();
  spec.out = child::Stream::Fd(out);
  spec.err = child::Stream::Out();
  spec.ownGroup = true;
  spec.defaultSignals = true;
  spec.uid = launch.uid;
  spec.limits = launch.limits;
  auto started = child_.Start(spec);
  ::close(out);
  if (!started) return started;
  output_ = launch.output;
  return {};
}

void Process::Signal(int sig) const { child_.Signal(sig); }

bool Process::Running() { return child_.Running(); }

std::optional<int> Process::Wait(runtime::Duration timeout) { return child_.Wait(timeout); }

void Process::Kill() { child_.Stop(SIGKILL); }

std::string Process::Output() const { return ReadFile(output_); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qm::testing::agent
