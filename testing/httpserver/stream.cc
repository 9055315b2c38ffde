/*
 * Provides byte streams over a connection and the HTTP/1.1 reading used by the test server and
 * proxy. plainStream passes reads and writes straight to the Conn. tlsStream runs each OpenSSL
 * call again until it completes, waiting on the socket under the caller's Context in between.
 * Reader pulls bytes from a Stream into buf_ and cuts CRLF lines and bodies out of it, so bytes
 * past the current message stay buffered for the next call. The rest are helpers: header lookup, a
 * TLS context from PEM text, Basic credentials and gzip.
 */
#include "testing/httpserver/stream.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <zlib.h>

#include <algorithm>

#include "runtime/strings.h"

namespace qm::testing::httpserver {

// Takes the oldest queued error and clears the rest, so a later failure does not report a stale
// cause.
std::string SSLErrorText(const std::string& what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return what + ": " + buf;
}

namespace {

using xnet::proxy::Context;

class plainStream final : public Stream {
 public:
  explicit plainStream(xnet::proxy::Conn c) : c_(std::move(c)) {}
  runtime::Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) override {
    return c_.Read(ctx, buf);
  }
  runtime::Status Write(const Context& ctx, std::string_view bytes) override {
    return c_.WriteAll(ctx, {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  }
  xnet::proxy::Conn& Conn() override { return c_; }

 private:
  xnet::proxy::Conn c_;
};

class tlsStream final : public Stream {
 public:
  tlsStream(xnet::proxy::Conn c, SSL* ssl) : c_(std::move(c)), ssl_(ssl) {}
  // The stream owns the SSL object from construction on, so a failed handshake in AcceptTLS still
  // frees it.
  ~tlsStream() override { SSL_free(ssl_); }

  // Runs one SSL call until it is done, waiting on the socket as it asks.
  template <typename F>
  runtime::Result<int> drive(const Context& ctx, F&& call) {
    for (;;) {
      int r = call();
      // A positive return is a finished call; zero or a negative value is classified by
      // SSL_get_error.
      if (r > 0) return r;
      int err = SSL_get_error(ssl_, r);
      // The peer sent close_notify.
      if (err == SSL_ERROR_ZERO_RETURN) return runtime::Fail(runtime::ErrEOF());
      short events;
      if (err == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        events = POLLOUT;
      } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return runtime::Fail(runtime::ErrEOF());
      } else {
        return runtime::Fail(SSLErrorText("tls"));
      }
      // After the socket is ready the same call is retried with the same arguments, as OpenSSL
      // requires after WANT_READ or WANT_WRITE.
      if (auto st = xnet::proxy::WaitFd(ctx, c_.Fd(), events); !st)
        return runtime::Fail(st.error());
    }
  }

  runtime::Result<size_t> Read(const Context& ctx, std::span<uint8_t> buf) override {
    auto n = drive(ctx, [&] { return SSL_read(ssl_, buf.data(), static_cast<int>(buf.size())); });
    if (!n) return runtime::Fail(n.error());
    return static_cast<size_t>(*n);
  }

  runtime::Status Write(const Context& ctx, std::string_view bytes) override {
    while (!bytes.empty()) {
      auto n =
          drive(ctx, [&] { return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())); });
      if (!n) return runtime::Fail(n.error());
      // `bytes` shrinks only after a successful write, so a retry after WANT_WRITE resends the
      // same buffer.
      bytes.remove_prefix(static_cast<size_t>(*n));
    }
    return {};
  }

  xnet::proxy::Conn& Conn() override { return c_; }

 private:
  xnet::proxy::Conn c_;
  SSL* ssl_;
};

}  // namespace

// The first field matching `name` in any case wins. An absent field and an empty one both give "".
std::string FieldValue(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (runtime::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::unique_ptr<Stream> PlainStream(xnet::proxy::Conn c) {
  return std::make_unique<plainStream>(std::move(c));
}

runtime::Result<std::unique_ptr<Stream>> AcceptTLS(xnet::proxy::Conn c, ssl_ctx_st* sslctx,
                                                   const Context& ctx) {
  SSL* ssl = SSL_new(sslctx);
  if (ssl == nullptr) return runtime::Fail(SSLErrorText("SSL_new"));
  // The Conn moves into the stream, which keeps the descriptor open as long as the SSL object uses
  // it.
  SSL_set_fd(ssl, c.Fd());
  auto s = std::make_unique<tlsStream>(std::move(c), ssl);
  auto done = s->drive(ctx, [&] { return SSL_accept(ssl); });
  if (!done) return runtime::Fail(done.error());
  return std::unique_ptr<Stream>(std::move(s));
}

runtime::Result<std::shared_ptr<ssl_ctx_st>> ServerTLSContext(const std::string& certPEM,
                                                              const std::string& keyPEM) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return runtime::Fail(SSLErrorText("SSL_CTX_new"));
  BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // Each use call takes its own reference, so the local certificate and key are freed either way;
  // freeing a null one does nothing.
  bool ok = cert && key && SSL_CTX_use_certificate(ctx.get(), cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return runtime::Fail(SSLErrorText("certificate"));
  return ctx;
}

// One Read adds at most 8192 bytes; an end of stream comes back as an error.
runtime::Status Reader::fill(const Context& ctx) {
  uint8_t tmp[8192];
  auto n = s_.Read(ctx, tmp);
  if (!n) return runtime::Fail(n.error());
  buf_.append(reinterpret_cast<char*>(tmp), *n);
  return {};
}

runtime::Result<std::string> Reader::readLine(const Context& ctx) {
  for (;;) {
    if (auto eol = buf_.find("\r\n"); eol != std::string::npos) {
      std::string line = buf_.substr(0, eol);
      buf_.erase(0, eol + 2);
      return line;
    }
    // The 64 KiB limit applies only while no CRLF has arrived.
    if (buf_.size() > 65536) return runtime::Fail("http: line too long");
    if (auto st = fill(ctx); !st) {
      // An end of stream with nothing buffered passes through as ErrEOF, which is a clean close
      // between requests; with a partial line buffered it becomes "unexpected EOF".
      if (!buf_.empty() && st.error() == runtime::ErrEOF()) return runtime::Fail("unexpected EOF");
      return runtime::Fail(st.error());
    }
  }
}

runtime::Result<std::string> Reader::readN(const Context& ctx, size_t n) {
  while (buf_.size() < n) {
    if (auto st = fill(ctx); !st) return runtime::Fail(st.error());
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

runtime::Result<Head> Reader::ReadHead(const Context& ctx) {
  Head h;
  auto start = readLine(ctx);
  if (!start) return runtime::Fail(start.error());
  h.start = *start;
  for (;;) {
    auto line = readLine(ctx);
    if (!line) return runtime::Fail(line.error());
    if (line->empty()) return h;
    auto colon = line->find(':');
    if (colon == std::string::npos) return runtime::Fail("http: bad field line");
    std::string value = line->substr(colon + 1);
    // Spaces and tabs are trimmed from both ends of the value, so "Host:  a.test \t" gives
    // "a.test". The name is kept as sent.
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    h.fields.emplace_back(line->substr(0, colon), value);
  }
}

runtime::Result<std::string> Reader::ReadBody(const Context& ctx, const Head& head) {
  if (runtime::EqualFoldASCII(FieldValue(head.fields, "Transfer-Encoding"), "chunked")) {
    std::string body;
    for (;;) {
      auto line = readLine(ctx);
      if (!line) return runtime::Fail(line.error());
      // The size line is hex, and parsing stops at the first non-hex character, so "1a;x" means
      // 26.
      size_t size = std::stoul(*line, nullptr, 16);
      if (size == 0) {
        // Trailer fields up to the blank line.
        for (;;) {
          auto t = readLine(ctx);
          if (!t) return runtime::Fail(t.error());
          if (t->empty()) return body;
        }
      }
      // Each chunk is followed by CRLF, read here and dropped. E.g. "5\r\nhello\r\n0\r\n\r\n"
      // gives "hello".
      auto chunk = readN(ctx, size + 2);
      if (!chunk) return runtime::Fail(chunk.error());
      body.append(*chunk, 0, size);
    }
  }
  std::string len = FieldValue(head.fields, "Content-Length");
  // With neither chunked encoding nor a length, the body is empty.
  if (len.empty()) return std::string();
  return readN(ctx, std::stoul(len));
}

std::string BasicAuth(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  // Base64 needs 4 characters per 3 bytes, rounded up, plus 1 for the NUL that EVP_EncodeBlock
  // writes. E.g. "u:p" takes 4 + 1; the returned count excludes the NUL.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

std::string Gzip(std::string_view body) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
  // ones.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, body.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The buffer is sized from deflateBound with 32 bytes to spare, so a single Z_FINISH call writes
  // the whole stream.
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace qm::testing::httpserver
