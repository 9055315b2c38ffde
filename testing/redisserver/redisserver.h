// A real redis-server for tests and benchmarks: started on a free loopback
// port with nothing persisted, a tiny RESP client to talk to it, the parts
// of INFO that tests compare against, and a redis-benchmark runner.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "testing/child/child.h"

namespace qm::testing::redisserver {

// A port that was free on 127.0.0.1 a moment ago.
runtime::Result<uint16_t> FreeLoopbackPort();

// Connects a TCP socket to `ip`:`port` (loopback only); the descriptor.
runtime::Result<int> ConnectLoopback(const std::string& ip, uint16_t port);

class RedisServer {
 public:
  struct Options {
    // Addresses to listen on; the first is the one Port() is reached at.
    // Extra loopback addresses let a test talk to the server on a path that
    // a capture filtered on the first address does not see.
    std::vector<std::string> binds = {"127.0.0.1"};
    uint16_t port = 0;  // 0: a free port
    // "requirepass": every client must AUTH with it first.
    std::string password;
  };

  RedisServer() = default;
  ~RedisServer() { Stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server and waits until it answers on every bind.
  runtime::Status Start(const Options& opts);
  runtime::Status Start() { return Start(Options{}); }
  // Stops the server (SIGTERM, then waits) and removes its directory.
  void Stop();

  uint16_t Port() const { return port_; }
  const std::string& Host() const { return binds_.front(); }
  // "127.0.0.1:port".
  std::string Addr() const;
  // A connected socket to the first bind, or -1.
  int Connect() const;

 private:
  std::vector<std::string> binds_ = {"127.0.0.1"};
  uint16_t port_ = 0;
  child::Child server_;
  std::string dir_;
};

// A command as clients send it: an array of bulk strings.
std::string Command(std::span<const std::string_view> args);
inline std::string Command(std::initializer_list<std::string_view> args) {
  return Command(std::span<const std::string_view>(args.begin(), args.size()));
}

// One RESP reply.
struct Reply {
  char kind = 0;  // '+', '-', ':', '$', '*'; '$' or '*' with null set for a nil
  bool null = false;
  std::string str;  // simple string, error or bulk string
  int64_t integer = 0;
  std::vector<Reply> elems;
};

// A blocking RESP connection with a time bound on every exchange.
class Client {
 public:
  static runtime::Result<Client> Dial(const std::string& ip, uint16_t port);
  // Dials and, with a password, sends AUTH first.
  static runtime::Result<Client> Dial(const std::string& ip, uint16_t port,
                                      std::string_view password);
  Client(Client&& o) noexcept;
  Client& operator=(Client&& o) noexcept;
  ~Client();

  // Sends one command as an array of bulk strings and reads its reply.
  runtime::Result<Reply> Do(const std::vector<std::string_view>& args);
  runtime::Result<Reply> Do(std::initializer_list<std::string_view> args) {
    return Do(std::vector<std::string_view>(args));
  }
  // INFO of the given sections (joined by blanks: several in one call).
  runtime::Result<std::string> Info(std::string_view sections);

  // This end's port.
  uint16_t LocalPort() const { return local_; }

 private:
  Client(int fd, uint16_t local) : fd_(fd), local_(local) {}
  runtime::Result<Reply> ReadReply(int depth);
  runtime::Result<std::string> ReadLine();
  runtime::Status Fill();

  int fd_ = -1;
  uint16_t local_ = 0;
  std::string buf_;
  size_t pos_ = 0;
};

// Calls by command, as INFO commandstats reports them. Subcommands
// ("config|get") count for their command ("config"): an event's verb is the
// command name alone.
using CommandCalls = std::map<std::string, uint64_t>;
CommandCalls ParseCommandStats(std::string_view info);
// The value of "name:value" in INFO text.
std::optional<std::string> InfoField(std::string_view info, std::string_view name);

// What the server has done so far, from one INFO call.
struct ServerCounts {
  CommandCalls calls;
  uint64_t connections = 0;  // total_connections_received
};
// One "INFO stats commandstats" call. The call itself is not in its own
// output but is in every later one.
runtime::Result<ServerCounts> Counts(Client& c);
// after - before, per command (commands without calls in between left out).
CommandCalls Delta(const CommandCalls& before, const CommandCalls& after);

struct BenchmarkOptions {
  int requests = 1000;   // -n
  int clients = 4;       // -c
  int pipeline = 1;      // -P
  int dataSize = 0;      // -d; 0 keeps the tool's default
  std::string tests;     // -t; empty runs the default set
  std::string password;  // -a: every connection sends AUTH first
};
// The command line of redis-benchmark against 127.0.0.1:port.
std::vector<std::string> BenchmarkArgs(uint16_t port, const BenchmarkOptions& opts);
// Runs redis-benchmark (quiet) to its end; its output.
runtime::Result<std::string> RunBenchmark(uint16_t port, const BenchmarkOptions& opts);

}  // namespace qm::testing::redisserver
