/*
 * Tells whether __QM_SUPERVISOR is set to a non-empty value.
 */
#include "options/supervisor.h"

#include <cstdlib>

namespace qm::options {

bool IsSupervisorChild() {
  const char* v = std::getenv("__QM_SUPERVISOR");
  return v != nullptr && *v != '\0';
}

}  // namespace qm::options
