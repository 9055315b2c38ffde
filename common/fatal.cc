#include "common/fatal.h"

#include <exception>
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

}  // namespace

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
