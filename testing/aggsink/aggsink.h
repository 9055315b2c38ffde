// A stand-in for the local aggregator: a UDP or Unix datagram receiver that
// decodes both telemetry forms strictly. A datagram that breaks the format
// in any way is reported as malformed, never guessed at.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/duration.h"
#include "runtime/error.h"

namespace qm::testing::aggsink {

// One observation as received. Text lines carry no time stamp (0), and a
// 't' value is given back in nanoseconds as the sender had it.
struct Record {
  std::uint64_t host = 0;
  std::uint32_t ts = 0;
  std::string name;
  double value = 0;
  char type = 0;
  bool operator==(const Record&) const = default;
};

enum class Form { kEmpty, kBatch, kText, kMalformed };

struct Datagram {
  std::vector<std::uint8_t> bytes;
  Form form = Form::kEmpty;
  std::vector<Record> records;
  std::string error;  // why it is malformed
  runtime::SteadyTime received{};
};

// A batch: the header's length must equal the datagram's, its count the
// observations that follow, every type c, d, g or t, nothing left over.
runtime::Result<std::vector<Record>> DecodeBatch(std::span<const std::uint8_t> bytes);
// Lines of "[host ]name value type" separated by newlines (one final newline
// allowed); the value plain decimal (no exponent), with "us" for 't'.
runtime::Result<std::vector<Record>> DecodeText(std::string_view text);
// Either form: a batch when the first two bytes give the datagram's length.
Datagram Decode(std::span<const std::uint8_t> bytes);

class Sink {
 public:
  // UDP on `host` and a free port.
  static runtime::Result<std::unique_ptr<Sink>> ListenUDP(const std::string& host = "127.0.0.1",
                                                          std::uint16_t port = 0);
  // A Unix datagram socket at `path` (removed again when the sink goes).
  static runtime::Result<std::unique_ptr<Sink>> ListenUnix(const std::string& path);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // The address a sender is given: "127.0.0.1:PORT", "[::1]:PORT" or the path.
  const std::string& Address() const { return address_; }
  // The next datagram, waiting at most `timeout` (real time).
  std::optional<Datagram> Next(runtime::Duration timeout);
  // Every datagram until none came for `quiet`.
  std::vector<Datagram> Drain(runtime::Duration quiet);

 private:
  Sink(int fd, std::string address, std::string path)
      : fd_(fd), address_(std::move(address)), path_(std::move(path)) {}
  int fd_;
  std::string address_;
  std::string path_;
};

// "host ts name value type" of a record, the value in plain decimal.
std::string RecordLine(const Record& r);

}  // namespace qm::testing::aggsink
