#pragma once

namespace qm::options {

// True when a supervisor started this process ("__QM_SUPERVISOR" set and not
// empty); the supervisor then owns the single-instance lock.
bool IsSupervisorChild();

}  // namespace qm::options
