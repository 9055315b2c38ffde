#include "common/fatal.h"

#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "runtime/exit.h"
#include "runtime/fault.h"
#include "runtime/task.h"

namespace qm::common {
namespace {

// Writes the text made by `text` and exits with `code`, even if making or
// writing the text fails or blocks (the guard ends the process then).
template <typename F>
[[noreturn]] void exitAfterLine(int code, const std::source_location& loc, F&& text) {
  runtime::ExitWithin(code, kExitGuard, [&] { logFatal(loc, text()); });
}

// Released when an allocation fails, so the FATAL line finds room.
constexpr std::size_t kAllocationReserve = 1 << 20;
char* allocationReserve = nullptr;
std::source_location allocationLoc;
thread_local bool inAllocationFailure = false;

void onAllocationFailure() {
  // The line itself found no room: the exit's guard ends the process.
  if (inAllocationFailure) throw std::bad_alloc();
  inAllocationFailure = true;
  // One task writes the line and ends the process; the others wait here
  // for that end, never unlocked.
  static std::mutex* one = new std::mutex;
  one->lock();
  delete[] allocationReserve;
  allocationReserve = nullptr;
  exitAfterLine(1, allocationLoc,
                [] { return std::string("out of memory: an allocation failed"); });
}

}  // namespace

void ExitOnAllocationFailure(std::source_location loc) {
  allocationLoc = loc;
  if (allocationReserve == nullptr) {
    allocationReserve = new char[kAllocationReserve];
    std::memset(allocationReserve, 0, kAllocationReserve);
  }
  std::set_new_handler(onAllocationFailure);
}

void logFatal(const std::source_location& loc, std::string_view text) {
  if (log::GetLevel() == log::kDisabled) return;
  log::detail::writeWithPid(log::kFatal, loc, text);
}

namespace detail {

void fatalln(int64_t code, const std::source_location& loc,
             std::span<const runtime::FormatArg> args) {
  exitAfterLine(static_cast<int>(code), loc, [&] {
    std::string text;
    runtime::AppendOperandsArgs(text, args, true);
    return text;
  });
}

}  // namespace detail

void CatchPanic(const std::function<void()>& main, std::source_location loc) {
  std::exception_ptr fault;
  try {
    main();
    return;
  } catch (const runtime::ExitCalled&) {
    throw;  // a test's exit, not a fault
  } catch (const runtime::TaskStartError& e) {
    const std::string text = e.what();
    exitAfterLine(1, loc, [&] { return text; });
  } catch (...) {
    fault = std::current_exception();
  }
  exitAfterLine(125, loc, [&] {
    auto [description, stack] = runtime::ReportFault(fault);
    return runtime::Sprintln("PANIC:", description, stack);
  });
}

}  // namespace qm::common
