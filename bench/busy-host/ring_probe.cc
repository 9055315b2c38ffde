// What libpcap's ring on a device gives a reader: a capture with the agent's
// buffer and snap length and a read time-out of TIMEOUT ms, read for SECONDS
// seconds (stopping once for STALL ms after the first second), then one line:
//   timeout_ms reads_per_s frames_per_s kb_per_frame delay_p50_ms delay_p99_ms delay_max_ms
//   drops
// and the frames read, received, dropped and interface-dropped on standard error.
// where a read is a pcap_dispatch that returned frames (with TPACKET_V3 one
// retired block, or a few), the delay is the time from a frame's capture
// stamp to its read, and drops are the library's counts at the end.
//
// TIMEOUT "imm" asks for immediate mode instead.
//
//   ring-probe DEVICE FILTER TIMEOUT SECONDS [STALL [BUFFER [SNAPLEN]]]
#include <pcap/pcap.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Reading {
  std::vector<double> delays;  // ms
  long frames = 0;
  long bytes = 0;
};

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void onFrame(u_char* user, const pcap_pkthdr* h, const u_char*) {
  auto* r = reinterpret_cast<Reading*>(user);
  const double stamp = h->ts.tv_sec + h->ts.tv_usec / 1e6;
  r->delays.push_back((nowSeconds() - stamp) * 1e3);
  ++r->frames;
  r->bytes += h->caplen;
}

double at(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: ring-probe DEVICE FILTER TIMEOUT SECONDS [STALL [BUFFER [SNAPLEN]]]\n");
    return 2;
  }
  // "imm": immediate mode (libpcap then takes TPACKET_V2) and no time-out.
  const bool immediate = std::string(argv[3]) == "imm";
  const int timeout = immediate ? 0 : std::atoi(argv[3]);
  const double seconds = std::atof(argv[4]);
  const int stall = argc > 5 ? std::atoi(argv[5]) : 0;
  const int buffer = argc > 6 ? std::atoi(argv[6]) : 8 << 20;
  const int snaplen = argc > 7 ? std::atoi(argv[7]) : 65552;
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_create(argv[1], err);
  if (p == nullptr || pcap_set_buffer_size(p, buffer) != 0 || pcap_set_snaplen(p, snaplen) != 0 ||
      pcap_set_timeout(p, timeout) != 0 || pcap_set_immediate_mode(p, immediate ? 1 : 0) != 0 ||
      pcap_activate(p) != 0) {
    std::fprintf(stderr, "ring-probe: %s\n", p ? pcap_geterr(p) : err);
    return 1;
  }
  bpf_program prog{};
  if (pcap_compile(p, &prog, argv[2], 1, PCAP_NETMASK_UNKNOWN) != 0 || pcap_setfilter(p, &prog) != 0) {
    std::fprintf(stderr, "ring-probe: %s\n", pcap_geterr(p));
    return 1;
  }
  pcap_freecode(&prog);
  if (pcap_setnonblock(p, 1, err) != 0) {
    std::fprintf(stderr, "ring-probe: %s\n", err);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  Reading r;
  r.delays.reserve(1 << 22);
  long reads = 0;
  const double start = nowSeconds();
  bool stalled = stall == 0;
  for (double t = start; t - start < seconds; t = nowSeconds()) {
    if (!stalled && t - start >= 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(stall));
      stalled = true;
    }
    // Non-blocking reads and a bounded poll, so the loop ends on time with
    // no traffic; the ring hands over a block when it fills or times out.
    int n = pcap_dispatch(p, -1, onFrame, reinterpret_cast<u_char*>(&r));
    if (n < 0) break;
    if (n > 0) {
      ++reads;
      continue;
    }
    pollfd pfd{pcap_get_selectable_fd(p), POLLIN, 0};
    poll(&pfd, 1, 50);
  }
  const double took = nowSeconds() - start;
  pcap_stat st{};
  pcap_stats(p, &st);
  const long frames = r.frames;
  const double kb = frames ? r.bytes / 1024.0 / frames : 0;
  std::printf("%d %.1f %.0f %.3f %.2f %.2f %.2f %u\n", timeout, reads / took, frames / took, kb,
              at(r.delays, 0.5), at(r.delays, 0.99), at(r.delays, 1.0), st.ps_drop);
  std::fprintf(stderr, "frames %ld received %u dropped %u ifdropped %u\n", frames, st.ps_recv, st.ps_drop, st.ps_ifdrop);
  pcap_close(p);
  return 0;
}
