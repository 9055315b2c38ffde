/*
 * Probes what the machine offers a test and reports each lack as text, where an empty string means
 * the facility is there. Live capture is checked by opening and activating a libpcap handle on lo,
 * and programs by scanning the PATH directories for an executable file. RedisProblem and
 * ProgramProblem build on OnPath, and SkipsFail reads the environment on each call. Only the
 * capture probe is cached for the life of the process.
 */
#include "testing/needs/needs.h"

#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdlib>

namespace qm::testing::needs {

std::string CaptureProblem() {
  // The function-local static runs the lambda once, on first use, so a capability gained later in
  // the process is not seen.
  static const std::string problem = [] {
    char err[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_create("lo", err);
    if (p == nullptr) return "cannot capture on lo: " + std::string(err);
    // A small ring: the probe only needs the activation to pass.
    pcap_set_buffer_size(p, 1 << 16);
    // A positive return is a libpcap warning, not an error, so only a negative value is reported
    // as a problem.
    const int rc = pcap_activate(p);
    std::string why;
    if (rc < 0)
      why = "cannot capture on lo (needs root or CAP_NET_RAW): " + std::string(pcap_geterr(p));
    pcap_close(p);
    return why;
  }();
  return problem;
}

// Each piece between colons is tried as a directory: "/bin::/usr/bin" tries "/bin", skips the
// empty piece, then tries "/usr/bin". An empty piece is not taken as the current directory.
bool OnPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string full = std::string(dir) + "/" + std::string(program);
    if (::access(full.c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string ProgramProblem(std::string_view program) {
  return OnPath(program) ? "" : std::string(program) + " is not installed";
}

std::string RedisProblem() {
  for (const char* p : {"redis-server", "redis-benchmark"}) {
    if (std::string why = ProgramProblem(p); !why.empty()) return why;
  }
  return "";
}

bool SkipsFail() {
  const char* v = std::getenv("QM_NO_SKIP");
  // Only the exact text "0" counts as off, so "00" or "no" still turn skips into failures.
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

}  // namespace qm::testing::needs
