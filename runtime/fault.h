// Faults: programming errors with fixed messages, thrown as one exception
// type that carries the stack taken where it was made. Failures that callers
// handle are Error values (error.h), never faults.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/format.h"

namespace qm::runtime {

namespace fault_internal {
// Throws a Fault whose stack starts in the function that `from`, a return
// address, returns into.
[[noreturn]] void PanicFrom(std::string message, const void* from);
}  // namespace fault_internal

class Fault : public std::exception {
 public:
  // Takes the stack of the caller.
  explicit Fault(std::string message);
  // With a stack text taken elsewhere (e.g. a fault moved across threads).
  Fault(std::string message, std::string stack);

  const char* what() const noexcept override;
  const std::string& Message() const noexcept;
  // One line per frame, innermost first: "#0 Function at file:line". The
  // names are resolved on the first call.
  const std::string& Stack() const;

 private:
  friend void fault_internal::PanicFrom(std::string message, const void* from);
  struct From {
    const void* ret;
  };
  Fault(std::string message, From from);

  struct Rep;
  std::shared_ptr<Rep> rep_;
};

// What ended some work by an exception: a Fault's message and the stack where
// it was thrown; any other exception's what() ("unknown exception" for a
// non-standard one) and, having no stack of its throw, `stack` left empty.
struct FaultReport {
  std::string description;
  std::string stack;
};
FaultReport DescribeFault(std::exception_ptr e);
// The same for a report of the fault at its catch: the stack is the caller's
// when the exception carries none, and ends without a newline.
FaultReport ReportFault(std::exception_ptr e);

// Throws a Fault with `message`.
[[noreturn]] void Panic(std::string message);

// Never inlined: its return address is where the stack of the fault starts.
template <typename... Args>
[[noreturn, gnu::noinline]] void Panicf(std::string_view fmt, const Args&... args) {
  fault_internal::PanicFrom(Format(fmt, args...), __builtin_return_address(0));
}

// The stack of the caller as text (same form as Fault::Stack), leaving out
// `skip` more of the innermost frames.
std::string CaptureStack(int skip = 0);

// One source line a return address stands for.
struct SourceLine {
  std::string function;  // demangled; empty when unknown
  std::string file;
  int line = 0;
};
// The source lines of the return address `ret`, innermost inlined call
// first and the function it is in last; never empty (one unknown line at
// worst). Takes the symbolizer's lock: never call it on a hot path.
std::vector<SourceLine> SymbolizeReturnAddress(std::uintptr_t ret);

// A stack taken now and turned into text only when read, so taking one costs
// a walk of the frames, not a lookup of their names.
class LazyStack {
 public:
  LazyStack() = default;
  // The caller's stack, leaving out `skip` more of the innermost frames.
  static LazyStack Capture(int skip = 0);
  // The stack from the frame that the return address `from` leads to.
  static LazyStack CaptureFrom(const void* from);
  // Same form as Fault::Stack; empty for a default-made value.
  const std::string& Text() const;

 private:
  struct Rep;
  std::shared_ptr<Rep> rep_;
};

// Keeps exceptions from unwinding through C frames. A C callback runs its
// body in Run(); an exception is stored, the callback tells its C loop to stop
// (Run returns false), and after the C call returns the caller calls
// Rethrow(). One trap belongs to one C call on one thread.
//
//   FaultTrap trap;
//   pcap_dispatch(h, -1, [](u_char* u, ...) {
//     auto* t = reinterpret_cast<FaultTrap*>(u);
//     if (!t->Run([&] { Handle(...); })) pcap_breakloop(h);
//   }, reinterpret_cast<u_char*>(&trap));
//   trap.Rethrow();
class FaultTrap {
 public:
  template <typename F>
  bool Run(F&& fn) noexcept {
    if (caught_) return false;
    try {
      std::forward<F>(fn)();
      return true;
    } catch (...) {
      caught_ = std::current_exception();
      return false;
    }
  }

  // True once a body has thrown.
  bool Tripped() const noexcept { return static_cast<bool>(caught_); }
  // Rethrows the stored exception (once), or does nothing.
  void Rethrow() {
    if (caught_) std::rethrow_exception(std::exchange(caught_, nullptr));
  }

 private:
  std::exception_ptr caught_;
};

}  // namespace qm::runtime
