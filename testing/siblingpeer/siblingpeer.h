// Runs the Go stand-in of the sibling metrics agent (peer.go), which speaks
// the record stream through Go's own encoding/gob.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/duration.h"
#include "runtime/error.h"
#include "testing/child/child.h"

namespace qm::testing::siblingpeer {

// The peer program; empty when Go was missing at build time (tests skip).
std::string Binary();
// Why the peer cannot run here, or empty (for QM_NEED).
std::string Problem();

// The bytes of `siblingpeer emit NAME`.
runtime::Result<std::string> Emit(std::string_view name);

// The JSON lines `siblingpeer decode` prints for `stream`.
runtime::Result<std::vector<std::string>> Decode(std::string_view stream);

// A running `siblingpeer serve`, its output read line by line.
class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts it on the socket `path` and waits for its "listening" line.
  runtime::Status Start(const std::string& path, int send, int closeAfter);
  // The next JSON line, or none when `timeout` passes or the peer ended.
  std::optional<std::string> NextLine(runtime::Duration timeout);
  // Kills the peer (its socket file stays, as after a crash).
  void Stop();
  bool Running() const { return peer_.Pid() > 0; }

 private:
  child::Child peer_;
  std::string pending_;
};

}  // namespace qm::testing::siblingpeer
