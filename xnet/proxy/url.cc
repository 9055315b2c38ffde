#include "xnet/proxy/url.h"

#include <algorithm>
#include <cctype>

#include "runtime/format.h"
#include "runtime/strings.h"

namespace qm::xnet::proxy {

namespace {

bool isUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

bool isSubDelim(char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; false on a malformed one.
bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = hexVal(in[i + 1]), lo = hexVal(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

std::string escapeUserinfo(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : in) {
    if (isUnreserved(c) || (isSubDelim(c) && c != '@')) {
      out += c;
    } else {
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    }
  }
  return out;
}

bool validOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  return std::all_of(colonPort.begin() + 1, colonPort.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Checks a host with optional port; the reason of a refusal, or "".
std::string checkHost(std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort))
      return runtime::Format("invalid port %q after host", colonPort);
    std::string_view inner = host.substr(1, close - 1);
    for (char c : inner) {
      // Hex digits, colons, dots, and a zone after '%'.
      if (!(isUnreserved(c) || c == ':' || c == '%')) {
        return runtime::Format("invalid character %q in host name", std::string(1, c));
      }
    }
    return "";
  }
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort))
      return runtime::Format("invalid port %q after host", colonPort);
    name = host.substr(0, colon);
  }
  for (char c : name) {
    // ':' stays allowed: an unbracketed IPv6 text is a host the dialers
    // refuse later with a clearer message.
    if (!(isUnreserved(c) || isSubDelim(c) || c == ':')) {
      return runtime::Format("invalid character %q in host name", std::string(1, c));
    }
  }
  return "";
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%' || c == '@';
  });
}

// Host and port of a "host:port" text; the port only when the text after
// the last ':' is all digits.
std::pair<std::string_view, std::string_view> splitURLHost(std::string_view h) {
  std::string_view port;
  if (auto colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    port = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h.starts_with("[") && h.ends_with("]")) h = h.substr(1, h.size() - 2);
  return {h, port};
}

}  // namespace

std::string StripUserinfo(std::string_view text) {
  size_t start = 0;
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    start = sep + 3;
  } else if (text.starts_with("//")) {
    start = 2;
  }
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = text.size();
  auto at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

runtime::Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return runtime::Fail(runtime::Format("parse %q: %s", StripUserinfo(text), why));
  };
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail("invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (!unescape(rest.substr(hash + 1), u.fragment)) return fail("invalid URL escape in fragment");
    rest = rest.substr(0, hash);
  }

  // Scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 &&
        (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = runtime::LowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }

  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      host = authority.substr(at + 1);
      if (!validUserinfo(info)) return fail("invalid userinfo");
      auto colon = info.find(':');
      u.hasUser = true;
      if (!unescape(info.substr(0, colon), u.user)) return fail("invalid userinfo");
      if (colon != std::string_view::npos) {
        u.hasPassword = true;
        if (!unescape(info.substr(colon + 1), u.password)) return fail("invalid userinfo");
      }
    }
    if (auto why = checkHost(host); !why.empty()) return fail(why);
    u.host = std::string(host);
  }

  if (!unescape(rest, u.path)) return fail("invalid URL escape in path");
  return u;
}

std::string URL::Hostname() const { return std::string(splitURLHost(host).first); }

std::string URL::Port() const { return std::string(splitURLHost(host).second); }

std::string URL::RequestURI() const {
  std::string out = opaque.empty() ? (path.empty() ? "/" : path) : opaque;
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

std::string URL::Redacted() const {
  URL copy = *this;
  copy.hasUser = copy.hasPassword = false;
  return copy.String();
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // An empty authority is written too when the path could pass for one.
    if (!scheme.empty() || !host.empty() || hasUser || path.starts_with("//")) {
      out += "//";
      if (hasUser) {
        out += escapeUserinfo(user);
        if (hasPassword) out += ":" + escapeUserinfo(password);
        out += "@";
      }
      out += host;
    }
    out += path;
  }
  if (!rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

}  // namespace qm::xnet::proxy
