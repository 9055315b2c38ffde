// aggsink: receives aggregator datagrams and prints one record a line
// ("host ts name value type"), "empty" for an empty datagram and
// "malformed: ..." for one that breaks the format.
//
//   aggsink [--listen HOST:PORT | --unix PATH]   (default 127.0.0.1:8034)
#include <cstdio>
#include <string>
#include <string_view>

#include "testing/aggsink/aggsink.h"
#include "xnet/addr/hostport.h"

namespace as = qm::testing::aggsink;

// Parses flags in order, and a repeated flag keeps its last value. A flag with no following
// argument, or any other word, prints the usage and exits with 2.
int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8034";
  std::string unixPath;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a == "--unix" && i + 1 < argc) {
      unixPath = argv[++i];
    } else {
      std::fprintf(stderr, "usage: aggsink [--listen HOST:PORT | --unix PATH]\n");
      return 2;
    }
  }
  qm::runtime::Result<std::unique_ptr<as::Sink>> sink;
  // --unix takes precedence over --listen when both are given.
  if (!unixPath.empty()) {
    sink = as::Sink::ListenUnix(unixPath);
  } else {
    auto hp = qm::xnet::addr::SplitHostPort(listen);
    auto port = hp ? qm::xnet::addr::ParseInt(hp->second) : std::nullopt;
    // The port is range-checked before the cast to uint16_t, so 70000 is refused instead of
    // wrapping; 0 lets the kernel pick a free port.
    if (!hp || !port || *port < 0 || *port > 65535) {
      std::fprintf(stderr, "aggsink: bad address %s\n", listen.c_str());
      return 2;
    }
    // An empty host part falls back to 127.0.0.1.
    sink = as::Sink::ListenUDP(hp->first.empty() ? "127.0.0.1" : hp->first,
                               static_cast<uint16_t>(*port));
  }
  if (!sink) {
    std::fprintf(stderr, "aggsink: %s\n", sink.error().what());
    return 1;
  }
  std::fprintf(stderr, "aggsink: listening on %s\n", (*sink)->Address().c_str());
  for (;;) {
    // Waits up to a day per call. A timeout returns nullopt and the loop waits again, so the
    // program runs until it is killed.
    auto d = (*sink)->Next(std::chrono::hours(24));
    if (!d) continue;
    if (d->form == as::Form::kEmpty) {
      std::printf("empty\n");
    } else if (d->form == as::Form::kMalformed) {
      std::printf("malformed: %s\n", d->error.c_str());
    } else {
      for (const auto& r : d->records) std::printf("%s\n", as::RecordLine(r).c_str());
    }
    // Flushed after each datagram so that a reader on a pipe sees the lines as they arrive.
    std::fflush(stdout);
  }
}
