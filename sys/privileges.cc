#include "sys/privileges.h"

#include <mutex>
#include <string>

#include "log/log.h"
#include "runtime/format.h"

namespace qm::sys {
namespace {

// The check state: bit 1 the administrator check has run, 2 verdict 1, 4
// verdict 2, 8 the debug privilege not yet tried, 0x10 it was enabled.
constexpr uint8_t kChecked = 1;
constexpr uint8_t kUnelevated = 2;
constexpr uint8_t kElevated = 4;
constexpr uint8_t kDebugUntried = 8;
constexpr uint8_t kDebugEnabled = 0x10;

// Admin verdicts.
constexpr int kNotAdmin = 0;
constexpr int kUnelevatedAdmin = 1;
constexpr int kElevatedAdminVerdict = 2;

struct Checks {
  std::mutex mu;
  uint8_t state = 0;
  detail::RightsSource source;
};

Checks& checks() {
  static Checks* c = new Checks;  // read by any task until the process ends
  return *c;
}

int isAdmin(const detail::RightsSource& src) {
  auto rights = src.rights ? src.rights() : w32::GetProcessRights();
  if (!rights) {
    log::Println("isAdmin:", "not an admin (OpenProcessToken failed)");
    return kNotAdmin;
  }
  std::string report = runtime::Format("isAdmin: euid %d;", rights->euid);
  if (rights->captureEffective) {
    report += " capabilities effective;";
  } else if (rights->capturePermitted) {
    report += " capabilities permitted;";
  } else {
    report += " capabilities absent;";
  }
  if (rights->euid == 0 || rights->captureEffective) {
    log::Debugln(report, "elevated admin");
    return kElevatedAdminVerdict;
  }
  if (rights->capturePermitted) {
    log::Println(report, "unelevated admin");
    return kUnelevatedAdmin;
  }
  log::Println(report, "not an admin");
  return kNotAdmin;
}

bool tryToGetSeDebugPrivilege(const detail::RightsSource& src) {
  switch (src.enableDebug ? src.enableDebug() : w32::EnableDebugPrivilege()) {
    case w32::PrivilegeResult::kEnabled:
      log::Debugln("tryToGetSeDebugPrivilege: success");
      return true;
    case w32::PrivilegeResult::kOpenProcessTokenFailed:
      log::Println("tryToGetSeDebugPrivilege: OpenProcessToken failed");
      break;
    case w32::PrivilegeResult::kLookupPrivilegeValueFailed:
      log::Println("tryToGetSeDebugPrivilege: LookupPrivilegeValue failed");
      break;
    case w32::PrivilegeResult::kAdjustTokenPrivilegesFailed:
      log::Println("tryToGetSeDebugPrivilege: AdjustTokenPrivileges failed");
      break;
  }
  return false;
}

}  // namespace

bool CurrentProcessHasPrivileges(Privilege p) {
  if (p == 0) return true;
  Checks& c = checks();
  std::lock_guard lk(c.mu);
  if (c.state == 0) {
    c.state = kChecked | kDebugUntried;
    switch (isAdmin(c.source)) {
      case kUnelevatedAdmin:
        c.state |= kUnelevated;
        break;
      case kElevatedAdminVerdict:
        c.state |= kElevated;
        break;
      default:
        break;
    }
  }
  if (p & kDebugPrivilege) {
    if (c.state & kDebugUntried) {
      c.state &= ~kDebugUntried;
      if (tryToGetSeDebugPrivilege(c.source)) c.state |= kDebugEnabled;
    }
    if (!(c.state & kDebugEnabled)) return false;
  }
  // An administrator whose process is not elevated is refused.
  return (p & (kAdmin | kElevatedAdmin)) == 0 || (c.state & kElevated) != 0;
}

namespace detail {
void SetRightsSourceForTest(RightsSource source) {
  Checks& c = checks();
  std::lock_guard lk(c.mu);
  c.source = std::move(source);
  c.state = 0;
}
}  // namespace detail

}  // namespace qm::sys
