/*
 * Builds the command line of a Python driver for one Load and runs it to completion through
 * child::RunToEnd. Args puts together the interpreter, the driver path, connection options, the
 * load kind and its per-kind options. Run turns a nonzero exit into an error that names the load.
 * Problem checks once per process that the Redis command-line tools are on PATH and that redis-py
 * imports under the fixed interpreter.
 */
#include "testing/redisserver/clients/clients.h"

#include "runtime/format.h"
#include "testing/child/child.h"
#include "testing/needs/needs.h"

namespace qm::testing::redisserver::clients {

namespace {

// Debian's python3-redis lives under the system interpreter, not whichever
// python3 comes first on PATH.
constexpr const char* kPython = "/usr/bin/python3";

}  // namespace

// Connection options come first, then the kind, then its options. For example, kind "benchmark"
// with clients 2 and pipeline 5000 ends with "--clients 2 --pipeline 5000".
std::vector<std::string> Args(const Load& load, const std::string& host, uint16_t port,
                              std::string_view password) {
  std::vector<std::string> a = {kPython,
                                QM_CLIENTS_DRIVER,
                                "--host",
                                host,
                                "--port",
                                std::to_string(port),
                                load.kind,
                                "--commands",
                                std::to_string(load.commands),
                                "--value-size",
                                std::to_string(load.valueSize)};
  // Position 2 is just after the driver path, so the password options come before "--host" and
  // ahead of the kind.
  if (!password.empty()) a.insert(a.begin() + 2, {"--password", std::string(password)});
  if (load.commandText) a.emplace_back("--command-text");
  if (load.kind == "benchmark") {
    a.insert(a.end(), {"--clients", std::to_string(load.clients), "--pipeline",
                       std::to_string(load.pipeline)});
  }
  return a;
}

runtime::Result<std::string> Run(const Load& load, const std::string& host, uint16_t port,
                                 std::string_view password) {
  auto [code, out] = child::RunToEnd(Args(load, host, port, password));
  // The error carries the load's name, the exit code and the captured output.
  if (code != 0) return runtime::Fail(runtime::Format("%s: exit %d: %s", load.name, code, out));
  return out;
}

std::string Problem() {
  // Cached in a function-local static, so the programs and the import are checked only on first
  // use.
  static const std::string problem = [] {
    for (const char* p : {"redis-cli", "redis-benchmark"}) {
      if (std::string why = needs::ProgramProblem(p); !why.empty()) return why;
    }
    // The import is tried with the same interpreter that Args uses, so a redis-py installed only
    // for another python3 counts as missing.
    auto [code, out] = child::RunToEnd({kPython, "-c", "import redis"});
    if (code != 0) {
      return std::string("redis-py is not installed under ") + kPython +
             " (Debian's python3-redis): " + out;
    }
    return std::string();
  }();
  return problem;
}

}  // namespace qm::testing::redisserver::clients
