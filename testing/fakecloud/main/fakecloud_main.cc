// fakecloud: the stand-in cloud API as a program, for the demo.
//
//   fakecloud [-token TEXT] [-ca FILE] [-config name=value]...
//
// Prints "base <url>" and "ca <file>" once it listens, then one line per
// request (events with their type and message, digests with their id in
// decimal and hexadecimal), and runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/format.h"
#include "testing/fakecloud/fakecloud.h"
#include "testing/httpserver/certs.h"

using namespace qm::testing;

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  fakecloud::Options opts;
  std::string caFile;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "-token" && more) {
      opts.token = argv[++i];
    } else if (a == "-ca" && more) {
      caFile = argv[++i];
    } else if (a == "-config" && more) {
      std::string kv = argv[++i];
      auto eq = kv.find('=');
      if (eq == std::string::npos) {
        std::fprintf(stderr, "fakecloud: -config wants name=value\n");
        return 2;
      }
      opts.config[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else {
      std::fprintf(stderr, "usage: fakecloud [-token TEXT] [-ca FILE] [-config name=value]...\n");
      return 2;
    }
  }
  opts.onCall = [](const fakecloud::Call& c) {
    std::string out = fakecloud::Describe(c) + "\n";
    // What a reader of the demo wants to see of events and digests.
    if (c.problem.empty() && c.kind == fakecloud::kEvent) {
      const auto e = c.As<qm::api_client::Event>();
      out += qm::runtime::Format("  event %s: %s\n", e.Type, e.Message);
    } else if (c.problem.empty() && c.kind == fakecloud::kQueries) {
      for (const auto& q : c.As<std::vector<qm::api_client::Query>>()) {
        out += qm::runtime::Format("  query %d %016x %s\n", q.Id, q.Id, q.Digest);
      }
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
  };

  fakecloud::FakeCloud cloud(opts);
  if (auto st = cloud.Start(); !st) {
    std::fprintf(stderr, "fakecloud: %s\n", st.error().what());
    return 1;
  }
  if (caFile.empty()) {
    auto f = httpserver::WriteTempFile("fakecloud-ca.pem", cloud.CACertPEM());
    if (!f) {
      std::fprintf(stderr, "fakecloud: %s\n", f.error().what());
      return 1;
    }
    caFile = *f;
  } else if (FILE* f = std::fopen(caFile.c_str(), "w")) {
    std::fputs(cloud.CACertPEM().c_str(), f);
    std::fclose(f);
  } else {
    std::fprintf(stderr, "fakecloud: cannot write %s: %s\n", caFile.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("base %s\nca %s\n", cloud.BaseURL().c_str(), caFile.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  cloud.Stop();
  return 0;
}
