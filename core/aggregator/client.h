// Transports to the local aggregator: a datagram socket of the network that
// an address names, and a dummy that records what is written (tests).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace qm::core::aggregator {

class Client {
 public:
  virtual ~Client() = default;
  // Releases the transport.
  virtual runtime::Status Close() = 0;
  // True when every Write is one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Forgets a broken connection so the next Write starts afresh.
  virtual void Reset() = 0;
  // Sends the bytes; the count written. Never waits: when the aggregator's
  // queue is full the datagram is dropped and ErrDatagramDropped returned.
  virtual runtime::Result<std::int64_t> Write(std::span<const std::uint8_t> bytes) = 0;
  // The datagrams dropped so far because the aggregator's queue was full.
  virtual std::uint64_t Dropped() const { return 0; }

  runtime::Result<std::int64_t> Write(std::string_view text) {
    return Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
};

// "socket type not supported by OS": the platform lacks the socket kind an
// address asks for. One value, recognised by identity.
const runtime::Error& ErrSocketTypeNotSupported();

// "aggregator queue full: datagram dropped": a Write found the aggregator
// not reading. Recognised by identity.
const runtime::Error& ErrDatagramDropped();

// By network: "udp", "udp4", "udp6" a UDP client; "unix" a Unix datagram
// client; "auto" "unix" for an address beginning "/", else "udp". The
// address "STA_test_dummy" makes the dummy client (its buffer emptied). Any
// other network is a fault ("unsupported network type: ").
runtime::Result<std::unique_ptr<Client>> NewClient(std::string_view network,
                                                   std::string_view address);
// A datagram socket on an address the system picks, sending to `address`
// ("host:port", "[v6]:port"; a name is looked up).
runtime::Result<std::unique_ptr<Client>> UDPClient(std::string_view network,
                                                   std::string_view address);
// A Unix datagram socket sending to the socket at `path`.
runtime::Result<std::unique_ptr<Client>> UnixClient(std::string_view path);

// What the dummy client was given: each write, then a newline unless the
// write was empty or ended with one. Process-wide, unlocked: one sender.
const std::string& DummyBuffer();

}  // namespace qm::core::aggregator
