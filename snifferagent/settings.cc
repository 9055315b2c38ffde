#include "snifferagent/settings.h"

namespace qm::snifferagent {

// The process's one Settings, a function-local static built on first call.
Settings& Current() {
  static Settings settings;
  return settings;
}

}  // namespace qm::snifferagent
