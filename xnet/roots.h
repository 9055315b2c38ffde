// Sets of trusted root certificates.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "runtime/error.h"

struct x509_store_st;

namespace qm::xnet {

// A parsed, immutable set of root certificates, shared by every TLS
// connection that trusts it.
class RootPool {
 public:
  // Every certificate in the PEM text; blocks that do not parse are
  // skipped. Fails when not one certificate parses.
  static runtime::Result<std::shared_ptr<const RootPool>> FromPEM(std::string_view pem);
  ~RootPool();
  RootPool(const RootPool&) = delete;
  RootPool& operator=(const RootPool&) = delete;

  size_t Size() const { return count_; }
  // The certificate store; the pool keeps its own reference.
  x509_store_st* Store() const { return store_; }

 private:
  RootPool(x509_store_st* store, size_t count) : store_(store), count_(count) {}
  x509_store_st* store_;
  size_t count_;
};

// The built-in bundle: the public certificate authorities' roots in PEM.
std::string_view BuiltinRootsPEM();

}  // namespace qm::xnet
