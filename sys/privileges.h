// The check that the process has the rights packet capture needs.
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/error.h"
#include "w32/rights.h"

namespace qm::sys {

// Requested rights: bits 1 and 2 each ask for an elevated administrator, bit
// 4 for the debug privilege.
using Privilege = uint8_t;
inline constexpr Privilege kAdmin = 1;
inline constexpr Privilege kElevatedAdmin = 2;
inline constexpr Privilege kDebugPrivilege = 4;

// True when the process has every right in `p`. The administrator check and
// the attempt at the debug privilege each run once per process.
bool CurrentProcessHasPrivileges(Privilege p);

namespace detail {
// Where a check reads the process's rights; tests replace both and forget
// what earlier checks found. Empty functions mean the real ones.
struct RightsSource {
  std::function<runtime::Result<w32::ProcessRights>()> rights;
  std::function<w32::PrivilegeResult()> enableDebug;
};
void SetRightsSourceForTest(RightsSource source);
}  // namespace detail

}  // namespace qm::sys
