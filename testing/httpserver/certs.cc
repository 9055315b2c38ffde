/*
 * Builds a certificate authority in memory with OpenSSL. Make generates a P-256 key and a
 * self-signed CA certificate, and keeps both only as PEM text. Issue parses that text again on
 * every call, generates a fresh leaf key, and signs a server certificate carrying the names given.
 * OpenSSL keys and certificates live in unique_ptrs with custom deleters, so every early failure
 * return frees them. WriteTempFile writes text into a newly created temporary directory.
 */
#include "testing/httpserver/certs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>

#include "testing/httpserver/stream.h"

namespace qm::testing::httpserver {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Adds the text of the oldest queued OpenSSL error to `what`.
runtime::Error certError(const std::string& what) {
  return runtime::Error("certs: " + SSLErrorText(what));
}

// The string copies the memory BIO's contents before BIO_free releases the buffer that `data`
// points into.
std::string pemOfCert(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string pemOfKey(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// The issuer certificate in the context lets "keyid" find the issuer's subject key identifier.
// X509_add_ext stores a copy, so the local extension is freed either way.
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key`'s public half with the given subject, signed by
// `issuerKey` (the issuer certificate is null for a self-signed one).
runtime::Result<CertPtr> makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer,
                                  EVP_PKEY* issuerKey,
                                  const std::vector<std::pair<int, std::string>>& exts) {
  CertPtr cert(X509_new());
  // X.509 versions count from zero, so 2 means v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit serial a positive DER INTEGER.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back absorbs clock skew between the machine that makes the certificate and
  // the one that checks it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("qm tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate names itself as issuer.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  for (const auto& [nid, value] : exts) {
    // When self-signed, the certificate is its own issuer, so "hash" and "keyid" resolve against
    // its own key.
    if (!addExt(cert.get(), issuer ? issuer : cert.get(), nid, value)) {
      return runtime::Fail(certError("extension " + value));
    }
  }
  // X509_sign returns the signature length, and 0 on failure.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return runtime::Fail(certError("sign"));
  return cert;
}

runtime::Result<KeyPtr> readKey(const std::string& pem) {
  // The BIO reads straight from `pem` without copying, so it is freed before `pem` can go away.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  KeyPtr k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  if (!k) return runtime::Fail(certError("read key"));
  return k;
}

runtime::Result<CertPtr> readCert(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  CertPtr c(PEM_read_bio_X509(b, nullptr, nullptr, nullptr));
  BIO_free(b);
  if (!c) return runtime::Fail(certError("read certificate"));
  return c;
}

}  // namespace

runtime::Result<TestCA> TestCA::Make(const std::string& commonName) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return runtime::Fail(certError("key"));
  // The CA may sign certificates and CRLs. Its subject key identifier is what leaf certificates
  // point back to through "keyid".
  auto cert = makeCert(key.get(), commonName, nullptr, key.get(),
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  if (!cert) return runtime::Fail(cert.error());
  TestCA ca;
  // Keeping only PEM strings leaves TestCA copyable, with no OpenSSL objects to own.
  ca.self_ = {pemOfCert(cert->get()), pemOfKey(key.get())};
  return ca;
}

runtime::Result<KeyPair> TestCA::Issue(const std::vector<std::string>& dnsNames,
                                       const std::vector<std::string>& ips) const {
  auto caKey = readKey(self_.keyPEM);
  if (!caKey) return runtime::Fail(caKey.error());
  auto caCert = readCert(self_.certPEM);
  if (!caCert) return runtime::Fail(caCert.error());
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return runtime::Fail(certError("key"));
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  std::vector<std::pair<int, std::string>> exts = {
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid"},
  };
  // With no names and no addresses, the certificate has no subjectAltName extension at all.
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  // The CN is the first DNS name, or "server" when there is none.
  auto cert = makeCert(key.get(), dnsNames.empty() ? "server" : dnsNames[0], caCert->get(),
                       caKey->get(), exts);
  if (!cert) return runtime::Fail(cert.error());
  return KeyPair{pemOfCert(cert->get()), pemOfKey(key.get())};
}

runtime::Result<KeyPair> TestCA::IssueLoopback() const {
  return Issue({"localhost", "api.test"}, {"127.0.0.1", "::1"});
}

runtime::Result<std::string> WriteTempFile(const std::string& name, const std::string& text) {
  char dir[] = "/tmp/qm-test-XXXXXX";
  // mkdtemp rewrites the XXXXXX in `dir` itself and creates the directory with mode 0700.
  if (mkdtemp(dir) == nullptr) return runtime::Fail("mkdtemp failed");
  std::string path = std::string(dir) + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  // Checking after close also catches errors that only show when the data is flushed.
  if (!out) return runtime::Fail("cannot write " + path);
  return path;
}

}  // namespace qm::testing::httpserver
