// Wait profiles written in the profile.proto format that pprof tools read:
// sample types contentions/count and delay/nanoseconds, one sample per
// stack, locations with their addresses and source lines.
#pragma once

#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/waitprof.h"

namespace qm::prof {

// `records` as an uncompressed profile message; names are looked up here.
std::string EncodeWaitProfile(const std::vector<runtime::WaitRecord>& records);

// The process's current profile of `kind`, gzip-compressed as pprof files are.
runtime::Result<std::string> WaitProfile(runtime::WaitProfileKind kind);

}  // namespace qm::prof
