// redis-replay: the real sniffer and Redis handler over a capture file or a
// live device, with one JSON object of what came out (or a human table).
// With --floor it times a bare pcap_next_ex loop over the file instead: the
// least any reader of that file can cost.
#include <pcap/pcap.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "core/digest/redis/digest.h"
#include "proto/tcp/sniffer/sniffer.h"
#include "runtime/clock.h"
#include "runtime/format.h"
#include "runtime/task.h"
#include "testing/redisserver/redisserver.h"
#include "testing/redisserver/replay/replay.h"

namespace {

namespace rs = qm::testing::redisserver;
namespace rp = qm::testing::redisserver::replay;
using namespace std::chrono_literals;

// This text is printed after every parse error, and on its own for -h.
constexpr std::string_view kUsage =
    "usage: redis-replay (--file F | --device D [--seconds N]) [options]\n"
    "  --binding B        the server's binds (default 127.0.0.1:6379)\n"
    "  --support-ipv6 M   auto (on when a bind is IPv6), true or false (default auto)\n"
    "  --capture-mode M   sync, async or auto (default auto)\n"
    "  --digest-mode M    default, aggressive, hexterminator or cmdonly\n"
    "  --max-conn N       connection limit (default 8000)\n"
    "  --buflen N         live capture buffer in bytes (default 67108864)\n"
    "  --compare-port P   report the calls of the redis-server on 127.0.0.1:P\n"
    "  --table            print a table instead of JSON\n"
    "  --top N            digests in the table (default 10)\n"
    "  --json F           also write the JSON object to F\n"
    "  --floor            time a bare pcap_next_ex loop over --file\n"
    "  --no-durations     count events per query without keeping their durations\n";

// opts goes to Replay::Start unchanged. The other fields only steer main.
struct Args {
  rp::Options opts;
  // seconds applies only with --device. Zero means the capture runs until it finishes or a signal
  // stops it.
  double seconds = 0;
  std::optional<uint16_t> comparePort;
  bool table = false;
  size_t top = 10;
  std::string jsonFile;
  bool floor = false;
};

// A value is accepted only when the whole text parses. "12x", an empty string and a value out of
// range for T all fail.
template <typename T>
bool Number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Parses the command line; an error text, or empty.
std::string Parse(int argc, char** argv, Args& a) {
  // The device is cleared first, so the check for exactly one of --file and --device sees only
  // what the command line gave.
  a.opts.device.clear();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value;
    bool inlineValue = false;
    // "--top=5" splits into the name "--top" and the inline value "5". Only arguments that begin
    // with "--" are split.
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inlineValue = true;
    }
    // The value is taken inline, or else from the next argument. i advances past it so the value
    // is not parsed again as a flag. At the end of argv this returns false.
    auto need = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (arg == "--floor") {
      a.floor = true;
    } else if (arg == "--table") {
      a.table = true;
    } else if (arg == "--no-durations") {
      a.opts.keepDurations = false;
    } else if (arg == "--file" || arg == "--device" || arg == "--binding" ||
               arg == "--capture-mode" || arg == "--digest-mode" || arg == "--max-conn" ||
               arg == "--seconds" || arg == "--compare-port" || arg == "--top" || arg == "--json" ||
               arg == "--buflen" || arg == "--support-ipv6") {
      if (!need()) return qm::runtime::Format("%s needs a value", arg);
      if (arg == "--file") {
        a.opts.file = value;
      } else if (arg == "--device") {
        a.opts.device = value;
      } else if (arg == "--binding") {
        a.opts.binding = value;
      } else if (arg == "--support-ipv6") {
        if (value != "auto" && value != "true" && value != "false") {
          return qm::runtime::Format("unknown IPv6 choice %q", value);
        }
        a.opts.supportIPv6 = value;
      } else if (arg == "--capture-mode") {
        auto m = qm::proto::tcp::sniffer::ParseCapSyncMode(value);
        if (!m) return qm::runtime::Format("unknown capture mode %q", value);
        a.opts.mode = *m;
      } else if (arg == "--digest-mode") {
        auto m = qm::core::digest::redis::DigestModeFromName(value);
        if (!m) return qm::runtime::Format("unknown digest mode %q", value);
        a.opts.digestMode = *m;
      } else if (arg == "--max-conn") {
        if (!Number(value, a.opts.maxConn)) return "bad --max-conn";
      } else if (arg == "--buflen") {
        if (!Number(value, a.opts.bufLen) || a.opts.bufLen <= 0) return "bad --buflen";
      } else if (arg == "--seconds") {
        if (!Number(value, a.seconds) || a.seconds < 0) return "bad --seconds";
      } else if (arg == "--compare-port") {
        uint16_t p = 0;
        if (!Number(value, p) || p == 0) return "bad --compare-port";
        a.comparePort = p;
      } else if (arg == "--top") {
        if (!Number(value, a.top)) return "bad --top";
      } else {
        a.jsonFile = value;
      }
    } else if (arg == "-h" || arg == "--help") {
      return std::string(kUsage);
    } else {
      return qm::runtime::Format("unknown argument %q", arg);
    }
  }
  // This fails both when neither option is given and when both are.
  if (a.opts.file.empty() == a.opts.device.empty()) return "give one of --file or --device";
  if (a.floor && a.opts.file.empty()) return "--floor reads a --file";
  return "";
}

// If getrusage fails, ru stays zero-initialized and 0 is returned.
long PeakRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;  // kilobytes on Linux
}

// Only the read loop is timed; opening the file is not. The exit status is 0 only when
// pcap_next_ex stops with PCAP_ERROR_BREAK, the end of the savefile. An error status prints
// pcap_geterr and returns 1.
int Floor(const std::string& file) {
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(file.c_str(), err);
  if (p == nullptr) {
    std::cerr << "redis-replay: " << file << ": " << err << "\n";
    return 1;
  }
  uint64_t frames = 0;
  uint64_t bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  int rc;
  while ((rc = pcap_next_ex(p, &h, &data)) == 1) {
    ++frames;
    bytes += h->caplen;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (rc != PCAP_ERROR_BREAK) std::cerr << "redis-replay: " << pcap_geterr(p) << "\n";
  pcap_close(p);
  nlohmann::ordered_json j;
  j["frames"] = frames;
  j["bytes"] = bytes;
  j["seconds"] = seconds;
  // This guards the rate against zero elapsed time, as with an empty capture.
  j["frames_per_second"] = seconds > 0 ? static_cast<double>(frames) / seconds : 0.0;
  j["peak_rss_kb"] = PeakRssKb();
  std::cout << rp::DumpJson(j) << "\n";
  return rc == PCAP_ERROR_BREAK ? 0 : 1;
}

// Each call dials a new client and reads one set of counts. Any failure is printed, and nullopt is
// returned.
std::optional<rs::ServerCounts> ServerCounts(uint16_t port) {
  auto c = rs::Client::Dial("127.0.0.1", port);
  if (!c) {
    std::cerr << "redis-replay: " << c.error().Text() << "\n";
    return std::nullopt;
  }
  auto counts = rs::Counts(*c);
  if (!counts) {
    std::cerr << "redis-replay: " << counts.error().Text() << "\n";
    return std::nullopt;
  }
  return std::move(*counts);
}

}  // namespace

int main(int argc, char** argv) {
  // Interrupts are taken by one task, so no capture thread is ever cut
  // short by a handler.
  sigset_t sigs;
  // The mask is set before Replay::Start creates any thread, and new threads inherit the creating
  // thread's mask. So these signals reach only sigwaitinfo, never a default action in a capture
  // thread.
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  Args a;
  // -h yields the usage text alone. Any other error is printed with the program name and then the
  // usage. Both exit with status 2.
  if (std::string why = Parse(argc, argv, a); !why.empty()) {
    std::cerr << (why.starts_with("usage") ? "" : "redis-replay: ") << why
              << (why.ends_with('\n') ? "" : "\n") << (why.starts_with("usage") ? "" : kUsage);
    return 2;
  }
  // --floor skips the replay and the server comparison entirely.
  if (a.floor) return Floor(a.opts.file);

  std::optional<rs::ServerCounts> before;
  if (a.comparePort) {
    // The server's counts are taken before the replay starts, so the delta covers only the
    // replay's period.
    before = ServerCounts(*a.comparePort);
    if (!before) return 1;
  }

  auto replay = rp::Replay::Start(a.opts);
  if (!replay) {
    std::cerr << "redis-replay: " << replay.error().Text() << "\n";
    return 1;
  }
  rp::Replay& r = **replay;
  if (!a.opts.device.empty()) std::cerr << "redis-replay: capturing on " << a.opts.device << "\n";

  // SIGUSR1 only ends the signal task once the run is over, so the process
  // does not wait out a polling interval before it exits.
  qm::runtime::Task signals = qm::runtime::Go("replay-signals", [&r, sigs] {
    for (;;) {
      const int sig = sigwaitinfo(&sigs, nullptr);
      if (sig == SIGUSR1) return;
      // Each SIGINT or SIGTERM calls StopWhenQuiet again. If sigwaitinfo fails, it returns -1,
      // which is ignored, and the loop waits again.
      if (sig > 0) r.StopWhenQuiet(100ms, 2s);
    }
  });
  // A live capture with --seconds waits that long for the replay to finish, then asks it to stop.
  // For example, 2.5 becomes a 2.5 s Duration. A file capture, or a device without --seconds,
  // waits in Wait below instead.
  if (!a.opts.device.empty() && a.seconds > 0) {
    const auto d =
        std::chrono::duration_cast<qm::runtime::Duration>(std::chrono::duration<double>(a.seconds));
    if (!r.Finished().WaitFor(d)) r.StopWhenQuiet(100ms, 2s);
  }
  rp::Summary s = r.Wait();
  // SIGUSR1 is blocked in every thread, so it stays pending until sigwaitinfo takes it. The signal
  // task then returns, which lets Join complete.
  kill(getpid(), SIGUSR1);
  signals.Join();
  // What was counted is still printed; the exit status says it is not all.
  if (!s.fault.empty())
    std::cerr << "redis-replay: the capture ended by a fault: " << s.fault << "\n";

  nlohmann::ordered_json j = rp::ToJson(s);
  j["capture_mode"] = std::string(qm::proto::tcp::sniffer::CapSyncModeName(a.opts.mode));
  j["peak_rss_kb"] = PeakRssKb();
  if (!s.statsKnown) std::cerr << "redis-replay: capture statistics were not available\n";

  std::optional<rs::CommandCalls> calls;
  if (a.comparePort) {
    auto after = ServerCounts(*a.comparePort);
    if (!after) return 1;
    calls = rs::Delta(before->calls, after->calls);
    // The first INFO is in the second one's figures; it was not captured.
    if (auto it = calls->find("info"); it != calls->end() && --it->second == 0) calls->erase(it);
    j["server_calls"] = *calls;
    // One is taken off for this tool's own second connection, made after the replay to read the
    // counts.
    j["server_connections"] = after->connections - before->connections - 1;
  }

  // The JSON file is written before anything goes to stdout. If the write fails, the process
  // returns 1 and prints nothing.
  if (!a.jsonFile.empty()) {
    std::ofstream out(a.jsonFile);
    out << rp::DumpJson(j) << "\n";
    if (!out) {
      std::cerr << "redis-replay: cannot write " << a.jsonFile << "\n";
      return 1;
    }
  }
  if (a.table) {
    // The server's calls are passed only when --compare-port was given. top limits how many
    // digests the table lists.
    std::cout << rp::Table(s, calls ? &*calls : nullptr, a.top);
    if (a.comparePort) {
      std::cout << "server connections: " << j["server_connections"].get<uint64_t>() << "\n";
    }
  } else {
    std::cout << rp::DumpJson(j) << "\n";
  }
  return s.fault.empty() ? 0 : 1;
}
