// URLs of proxies and requests: scheme://user:password@host:port/path?query#fragment.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace qm::xnet::proxy {

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // what follows "scheme:" when no "//" does
  std::string user;    // decoded
  std::string password;
  bool hasUser = false;
  bool hasPassword = false;
  std::string host;  // host and optional port as written, IPv6 in brackets
  std::string path;  // decoded
  std::string rawQuery;
  std::string fragment;

  // The host without port and brackets, and the port text ("" when none).
  std::string Hostname() const;
  std::string Port() const;
  // Path and query as sent in a request line: "/" when the path is empty.
  std::string RequestURI() const;
  // The whole URL; Redacted() leaves the user information out.
  std::string String() const;
  std::string Redacted() const;
};

// Parses an absolute or relative URL. Errors read `parse "TEXT": why`, where
// TEXT is the input with any user information removed, so a password never
// reaches a log or a message.
runtime::Result<URL> ParseURL(std::string_view text);

// `text` less the "user:password@" part of its authority, for messages
// about texts that may not even parse.
std::string StripUserinfo(std::string_view text);

}  // namespace qm::xnet::proxy
