// Network namespaces for tests that change devices: the calling thread moves
// into a namespace of its own (the programs it starts inherit it), where it
// may add devices or cut lo's segments to a real network's size without
// touching the devices that the tests beside it capture on.
#pragma once

#include <string>
#include <string_view>

namespace qm::testing::netns {

class PrivateNetwork {
 public:
  PrivateNetwork() = default;
  // Back to the namespace the thread came from.
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Moves the calling thread into a new namespace with lo up; empty, or why
  // it could not.
  std::string Enter();

 private:
  int home_ = -1;
};

// Runs an `ip`, `ethtool` or similar command line, split at blanks, to its
// end; empty, or the command and its output when it failed.
std::string Run(std::string_view command);

// Gives the current namespace's lo the MTU of `mtu` and no segmentation or
// receive offload, so TCP cuts its segments as it would for a real network
// link; empty, or why not. For a private namespace only.
std::string CutLoLikeAWire(int mtu);

}  // namespace qm::testing::netns
