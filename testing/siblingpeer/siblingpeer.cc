#include "testing/siblingpeer/siblingpeer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "runtime/task.h"

extern char** environ;

namespace qm::testing::siblingpeer {

namespace {

#ifdef QM_SIBLING_PEER
constexpr const char* kBinary = QM_SIBLING_PEER;
#else
constexpr const char* kBinary = "";
#endif

// Starts the peer with `args`; its stdout (and stdin when asked) are pipes.
runtime::Result<pid_t> spawn(const std::vector<std::string>& args, int* out, int* in) {
  if (Binary().empty()) return runtime::Fail("the Go sibling peer was not built");
  int o[2], i[2] = {-1, -1};
  if (::pipe2(o, O_CLOEXEC) != 0) return runtime::Fail("pipe failed");
  if (in != nullptr && ::pipe2(i, O_CLOEXEC) != 0) return runtime::Fail("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, o[1], 1);
  if (in != nullptr) posix_spawn_file_actions_adddup2(&fa, i[0], 0);
  std::vector<char*> argv;
  std::string bin = Binary();
  argv.push_back(bin.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(o[1]);
  if (in != nullptr) ::close(i[0]);
  if (rc != 0) {
    ::close(o[0]);
    if (in != nullptr) ::close(i[1]);
    return runtime::Fail(std::string("spawn failed: ") + std::strerror(rc));
  }
  *out = o[0];
  if (in != nullptr) *in = i[1];
  return pid;
}

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

runtime::Status reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return runtime::Fail("the peer failed");
  return {};
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != s.npos; start = nl + 1) {
    v.push_back(s.substr(start, nl - start));
  }
  return v;
}

}  // namespace

std::string Binary() {
  std::string b = kBinary;
  if (b.empty() || ::access(b.c_str(), X_OK) != 0) return "";
  return b;
}

std::string Problem() {
  return Binary().empty() ? "the Go sibling peer was not built (go missing at configure time)" : "";
}

runtime::Result<std::string> Emit(std::string_view name) {
  int out;
  auto pid = spawn({"emit", std::string(name)}, &out, nullptr);
  if (!pid) return runtime::Fail(pid.error());
  std::string s = readAll(out);
  ::close(out);
  if (auto st = reap(*pid); !st) return runtime::Fail(st.error());
  return s;
}

runtime::Result<std::vector<std::string>> Decode(std::string_view stream) {
  int out, in;
  auto pid = spawn({"decode"}, &out, &in);
  if (!pid) return runtime::Fail(pid.error());
  // Feeds the stream from a task of its own so a full output pipe cannot
  // stall both sides.
  std::string copy(stream);
  runtime::Task feeder = runtime::Go("peer-feed", [in, copy] {
    size_t done = 0;
    while (done < copy.size()) {
      ssize_t n = ::write(in, copy.data() + done, copy.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(in);
  });
  std::string s = readAll(out);
  ::close(out);
  feeder.Join();
  if (auto st = reap(*pid); !st) return runtime::Fail(st.error());
  return lines(s);
}

Server::~Server() { Stop(); }

runtime::Status Server::Start(const std::string& path, int send, int closeAfter) {
  auto pid = spawn({"serve", "-sock", path, "-send", std::to_string(send), "-close-after",
                    std::to_string(closeAfter)},
                   &out_, nullptr);
  if (!pid) return runtime::Fail(pid.error());
  pid_ = *pid;
  auto first = NextLine(std::chrono::seconds(20));
  if (!first || first->find("listening") == std::string::npos) {
    Stop();
    return runtime::Fail("the peer did not start listening");
  }
  return {};
}

std::optional<std::string> Server::NextLine(runtime::Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      continue;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void Server::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
  pending_.clear();
}

}  // namespace qm::testing::siblingpeer
