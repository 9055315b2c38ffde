// Plain and TLS byte streams over accepted loopback connections, and the
// reading of HTTP/1.1 messages from them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "xnet/proxy/conn.h"

struct ssl_ctx_st;

namespace qm::testing::httpserver {

// `what`, then the text of OpenSSL's oldest queued error; the queue is cleared.
std::string SSLErrorText(const std::string& what);

using Fields = std::vector<std::pair<std::string, std::string>>;

// The first value of a field, names compared without case; "" when none.
std::string FieldValue(const Fields& fields, std::string_view name);

class Stream {
 public:
  virtual ~Stream() = default;
  // At least one byte, or ErrEOF() at the end.
  virtual runtime::Result<size_t> Read(const xnet::proxy::Context& ctx, std::span<uint8_t> buf) = 0;
  virtual runtime::Status Write(const xnet::proxy::Context& ctx, std::string_view bytes) = 0;
  virtual xnet::proxy::Conn& Conn() = 0;
};

std::unique_ptr<Stream> PlainStream(xnet::proxy::Conn c);
// Runs the server side of a TLS handshake with `ctx`'s certificate.
runtime::Result<std::unique_ptr<Stream>> AcceptTLS(xnet::proxy::Conn c, ssl_ctx_st* sslctx,
                                                   const xnet::proxy::Context& ctx);

// A server-side TLS context for a certificate and key in PEM.
runtime::Result<std::shared_ptr<ssl_ctx_st>> ServerTLSContext(const std::string& certPEM,
                                                              const std::string& keyPEM);

// One message head: the start line and the fields.
struct Head {
  std::string start;
  Fields fields;
};

// Reads messages from a stream, keeping what follows one in its buffer.
class Reader {
 public:
  explicit Reader(Stream& s) : s_(s) {}
  // ErrEOF() when the stream ends before a new message begins.
  runtime::Result<Head> ReadHead(const xnet::proxy::Context& ctx);
  // The body that the head announces (Content-Length or chunked).
  runtime::Result<std::string> ReadBody(const xnet::proxy::Context& ctx, const Head& head);
  // Bytes read past the last message.
  std::string TakeBuffered() { return std::exchange(buf_, {}); }

 private:
  runtime::Status fill(const xnet::proxy::Context& ctx);
  runtime::Result<std::string> readLine(const xnet::proxy::Context& ctx);
  runtime::Result<std::string> readN(const xnet::proxy::Context& ctx, size_t n);

  Stream& s_;
  std::string buf_;
};

// "Basic " and the base64 of "user:password".
std::string BasicAuth(const std::string& user, const std::string& password);

// The body compressed with gzip.
std::string Gzip(std::string_view body);

}  // namespace qm::testing::httpserver
