// Certificates made once per test binary: a CA, a loopback server
// certificate it signs, and a second, unrelated CA.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/done.h"
#include "testing/httpserver/certs.h"
#include "testing/httpserver/httpserver.h"
#include "xnet/roots.h"

namespace qm::xnet {

struct TLSFixture {
  testing::httpserver::TestCA ca;
  testing::httpserver::KeyPair server;  // localhost, api.test, 127.0.0.1, ::1
  testing::httpserver::TestCA otherCA;
  std::string caFile;       // ca's certificate as a file
  std::string otherCAFile;  // otherCA's certificate as a file
  std::shared_ptr<const RootPool> caPool;
  std::shared_ptr<const RootPool> otherPool;

  static const TLSFixture& Get() {
    static const TLSFixture f = [] {
      TLSFixture t;
      t.ca = *testing::httpserver::TestCA::Make("qm test CA");
      t.server = *t.ca.IssueLoopback();
      t.otherCA = *testing::httpserver::TestCA::Make("qm other CA");
      t.caFile = *testing::httpserver::WriteTempFile("ca.pem", t.ca.CertPEM());
      t.otherCAFile = *testing::httpserver::WriteTempFile("other.pem", t.otherCA.CertPEM());
      t.caPool = *RootPool::FromPEM(t.ca.CertPEM());
      t.otherPool = *RootPool::FromPEM(t.otherCA.CertPEM());
      return t;
    }();
    return f;
  }
};

inline testing::httpserver::ServerOptions tlsServer(testing::httpserver::Handler h = {}) {
  testing::httpserver::ServerOptions o;
  o.tls = TLSFixture::Get().server;
  o.handler = std::move(h);
  return o;
}

inline testing::httpserver::ServerOptions plainServer(testing::httpserver::Handler h = {}) {
  testing::httpserver::ServerOptions o;
  o.handler = std::move(h);
  return o;
}

// Closes a signal when it goes. Declared after the server whose handler
// waits on the signal, so a test that ends early still frees the handler
// before the server stops.
struct CloseOnExit {
  runtime::Done d;
  ~CloseOnExit() { d.Close(); }
};

inline constexpr auto kShort = std::chrono::milliseconds(200);

}  // namespace qm::xnet
