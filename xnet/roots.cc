#include "xnet/roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace qm::xnet {

runtime::Result<std::shared_ptr<const RootPool>> RootPool::FromPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return runtime::Fail("roots: out of memory");
  X509_STORE* store = X509_STORE_new();
  size_t count = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++count;
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The loop ends on the "no start line" of the end of input, and
  // d2i_X509 leaves errors for skipped blocks: none of them is ours to keep.
  ERR_clear_error();
  BIO_free(bio);
  if (count == 0) {
    X509_STORE_free(store);
    return runtime::Fail("no certificate in PEM text");
  }
  return std::shared_ptr<const RootPool>(new RootPool(store, count));
}

RootPool::~RootPool() { X509_STORE_free(store_); }

}  // namespace qm::xnet
