/*
 * Moves the calling thread into a fresh network namespace and later back again. It keeps a
 * descriptor of the original namespace in home_, which the destructor uses with setns. Run splits
 * a command line at blanks and runs it as a child process to its end. CutLoLikeAWire uses Run to
 * reshape lo's MTU and offloads inside that namespace.
 */
#include "testing/netns/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/format.h"
#include "testing/child/child.h"

namespace qm::testing::netns {

PrivateNetwork::~PrivateNetwork() {
  if (home_ < 0) return;
  // A thread that cannot go home would run every later test of its process
  // in the wrong namespace: that is not survivable.
  if (::setns(home_, CLONE_NEWNET) != 0) std::abort();
  ::close(home_);
}

std::string PrivateNetwork::Enter() {
  if (home_ >= 0) return "already in a namespace of its own";
  // The descriptor of the thread's current namespace is taken before unshare so that the
  // destructor can return to it. The thread-self path is used because unshare moves only the
  // calling thread.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0) return runtime::Format("open the namespace: %s", std::strerror(errno));
  // On failure home_ goes back to -1, so the destructor does nothing and Enter may be called
  // again.
  if (::unshare(CLONE_NEWNET) != 0) {
    const int e = errno;
    ::close(home_);
    home_ = -1;
    return runtime::Format("unshare: %s", std::strerror(e));
  }
  // A new namespace starts with lo down. If this command fails, home_ stays set, so the destructor
  // still returns the thread home.
  return Run("ip link set lo up");
}

std::string Run(std::string_view command) {
  std::vector<std::string> argv;
  // The command is split at single spaces with no quoting. Runs of spaces give empty pieces that
  // are dropped, so "ip  link" becomes {"ip", "link"}.
  for (size_t at = 0; at < command.size();) {
    const size_t blank = std::min(command.find(' ', at), command.size());
    if (blank > at) argv.emplace_back(command.substr(at, blank - at));
    at = blank + 1;
  }
  const auto [code, out] = child::RunToEnd(argv);
  return code == 0 ? "" : runtime::Format("%s: exit %d: %s", command, code, out);
}

std::string CutLoLikeAWire(int mtu) {
  // The MTU step runs first, and the first failing step ends the sequence with its reason.
  for (const std::string& step : {runtime::Format("ip link set lo mtu %d", mtu),
                                  std::string("ethtool -K lo tso off gso off gro off")}) {
    if (std::string why = Run(step); !why.empty()) return why;
  }
  return "";
}

}  // namespace qm::testing::netns
