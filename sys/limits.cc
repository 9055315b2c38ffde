#include "sys/limits.h"

#include <sys/resource.h>

#include "runtime/format.h"

namespace qm::sys {

runtime::Status CheckStackLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_STACK, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
      lim.rlim_cur >= kMinStack) {
    return {};
  }
  // Beyond it the agent would end by SIGSEGV, without a word.
  return runtime::Fail(runtime::Format("stack limit of %d KiB is below the %d KiB the agent needs",
                                       static_cast<uint64_t>(lim.rlim_cur) >> 10, kMinStack >> 10));
}

}  // namespace qm::sys
