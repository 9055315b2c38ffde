/*
 * Holds the program's licence notice: a single function returns the terms of use and the list of
 * bundled open-source libraries with their licences as one raw string literal. The text is fixed
 * at build time; nothing is read or formatted at run time, and any change to the notice is a
 * change to this literal.
 */
#include "dbagent/config.h"

namespace qm::dbagent {

// A raw string keeps the quotes, angle brackets and line breaks as written; the literal has static
// storage, so the returned view stays valid for the program's life.
std::string_view LicenseText() {
  return R"(qm-redis-query
Copyright Quillmoor. All rights reserved.
Use of this program is governed by your agreement with Quillmoor. It may be
run only to monitor database servers covered by that agreement, and may not
be copied, changed or passed on except as the agreement allows.

This program includes the following open-source software, each under its own
licence. The full licence texts are installed with the libraries, in
/usr/share/doc/<package>/copyright on Debian systems.

- libpcap: packet capture. Copyright The Tcpdump Group.
  BSD 3-Clause licence (BSD-3-Clause).
- libcurl: HTTP transfers. Copyright Daniel Stenberg and many contributors.
  curl licence, an MIT/X derivative (curl).
- OpenSSL: TLS, digests and message authentication. Copyright The OpenSSL
  Project Authors. Apache License 2.0 (Apache-2.0).
- zlib: gzip compression. Copyright Jean-loup Gailly and Mark Adler.
  zlib licence (Zlib).
- JSON for Modern C++ (nlohmann/json): JSON. Copyright Niels Lohmann.
  MIT licence (MIT).
- RE2: regular expressions. Copyright The RE2 Authors.
  BSD 3-Clause licence (BSD-3-Clause).
- libcap: process capabilities. Copyright Andrew G. Morgan and others.
  BSD 3-Clause licence, or at your choice GPL 2.0 (BSD-3-Clause OR GPL-2.0-only).
- gperftools: CPU and heap profiles. Copyright Google Inc.
  BSD 3-Clause licence (BSD-3-Clause).
- libbacktrace: stacks of faults. Copyright Free Software Foundation, Inc.
  BSD 3-Clause licence (BSD-3-Clause).
- GNU C++ library and GCC support library: the language run-time. Copyright
  Free Software Foundation, Inc. GPL 3.0 with the GCC Runtime Library
  Exception (GPL-3.0-or-later WITH GCC-exception-3.1).

Each of these libraries is provided by its authors "as is", without warranty
of any kind, as its licence states.)";
}

}  // namespace qm::dbagent
