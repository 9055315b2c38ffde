/*
 * Drives the separately built Go peer program as a child process. Binary finds it at its
 * configured path only when it is executable, spawn runs it with stdout (and optionally stdin)
 * piped, and reap turns a nonzero exit into an error. Emit and Decode are one-shot runs that read
 * all output and then reap. Server keeps a serve run alive and hands out its stdout line by line
 * from the pending_ buffer.
 */
#include "testing/siblingpeer/siblingpeer.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "runtime/task.h"

namespace qm::testing::siblingpeer {

namespace {

#ifdef QM_SIBLING_PEER
constexpr const char* kBinary = QM_SIBLING_PEER;
#else
constexpr const char* kBinary = "";
#endif

// Starts the peer with `args`; its standard output (and input when asked)
// are pipes.
runtime::Status spawn(child::Child& peer, const std::vector<std::string>& args, bool in) {
  if (Binary().empty()) return runtime::Fail("the Go sibling peer was not built");
  child::Plan plan;
  plan.argv = {Binary()};
  plan.argv.insert(plan.argv.end(), args.begin(), args.end());
  plan.out = child::Stream::Pipe();
  if (in) plan.in = child::Stream::Pipe();
  return peer.Start(plan);
}

runtime::Status reap(child::Child& peer) {
  if (peer.Reap(true) != 0) return runtime::Fail("the peer failed");
  return {};
}

// Splits on newlines; text after the last newline is dropped, so output must end in one for its
// final line to count.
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
  child::Child peer;
  if (auto st = spawn(peer, {"emit", std::string(name)}, false); !st)
    return runtime::Fail(st.error());
  // All output is read before reap is called.
  std::string s = peer.ReadOut();
  if (auto st = reap(peer); !st) return runtime::Fail(st.error());
  return s;
}

runtime::Result<std::vector<std::string>> Decode(std::string_view stream) {
  child::Child peer;
  if (auto st = spawn(peer, {"decode"}, true); !st) return runtime::Fail(st.error());
  const int in = peer.In();
  // Feeds the stream from a task of its own so a full output pipe cannot
  // stall both sides.
  std::string copy(stream);
  // The lambda holds its own copy of the bytes; peer is captured by reference, which holds because
  // the task is joined before peer goes out of scope. Closing stdin after the last write is what
  // lets the peer see end of input.
  runtime::Task feeder = runtime::Go("peer-feed", [&peer, in, copy] {
    size_t done = 0;
    while (done < copy.size()) {
      ssize_t n = ::write(in, copy.data() + done, copy.size() - done);
      // A failed or zero-length write stops feeding but still closes stdin, so the peer is not
      // left waiting for more.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    peer.CloseIn();
  });
  std::string s = peer.ReadOut();
  feeder.Join();
  if (auto st = reap(peer); !st) return runtime::Fail(st.error());
  return lines(s);
}

Server::~Server() { Stop(); }

runtime::Status Server::Start(const std::string& path, int send, int closeAfter) {
  auto st = spawn(peer_,
                  {"serve", "-sock", path, "-send", std::to_string(send), "-close-after",
                   std::to_string(closeAfter)},
                  false);
  if (!st) return st;
  // Waits up to 20 s for the first line; a missing line or one without "listening" kills the peer.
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
    if (peer_.Out() < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return std::nullopt;
    pollfd p{peer_.Out(), POLLIN, 0};
    // A timeout or poll error loops back to the deadline check, which returns none once the time
    // is used up.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(peer_.Out(), buf, sizeof buf);
    if (n <= 0) {
      // End of output or a read error closes the pipe; the loop then returns any complete pending
      // line or stops at the Out() check.
      peer_.CloseOut();
      continue;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void Server::Stop() {
  peer_.Stop(SIGKILL);
  peer_.CloseOut();
  // Dropping pending_ keeps lines from a killed peer from being returned after a later Start.
  pending_.clear();
}

}  // namespace qm::testing::siblingpeer
