#include "runtime/fault.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <algorithm>
#include <boost/stacktrace/stacktrace.hpp>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace qm::runtime {
namespace {

constexpr std::size_t kMaxFrames = 64;

using Frames = std::vector<std::uintptr_t>;

std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && plain != nullptr ? plain : name;
  std::free(plain);
  return out;
}

struct Line {
  std::string function;
  std::string file;
  int line = 0;
  std::uintptr_t pc = 0;
};

}  // namespace

namespace fault_internal {

// The stack from the function that `from`, a return address taken by the
// entry point that was called, returns into. Whatever lies above it (the
// unwinder, this function, the entry points, each compiler's own inlined
// library frames) is left off by that address, not by names, which differ
// between compilers. Not inlined, so that its own frame is on the stack.
[[gnu::noinline]] Frames CaptureFrames(const void* from) {
  // Room for the frames above `from` as well.
  constexpr std::size_t kAbove = 16;
  const boost::stacktrace::stacktrace st(0, kMaxFrames + kAbove);
  Frames frames;
  frames.reserve(st.size());
  for (const boost::stacktrace::frame& f : st) {
    frames.push_back(reinterpret_cast<std::uintptr_t>(f.address()));
  }
  // A tail call removes frames but never the one a return address leads to;
  // should the unwinder miss it, the whole stack is better than none.
  const auto first =
      std::find(frames.begin(), frames.end(), reinterpret_cast<std::uintptr_t>(from));
  if (first != frames.end()) frames.erase(frames.begin(), first);
  if (frames.size() > kMaxFrames) frames.resize(kMaxFrames);
  return frames;
}

// One libbacktrace state for the process: it reads the binary's debug data
// once, and the lock keeps lookups from several threads apart.
class Symbolizer {
 public:
  static Symbolizer& Get() {
    static Symbolizer* s = new Symbolizer;  // lives until the process ends
    return *s;
  }

  // The source lines of one return address, innermost inlined call first.
  void Lookup(std::uintptr_t ret, std::vector<Line>& out) {
    // A return address can already be past the end of a caller whose last
    // call never returns; the byte before it is inside the call.
    const std::uintptr_t pc = ret - 1;
    std::vector<Line> found;
    std::string symbol;
    {
      std::lock_guard lock(mu_);
      if (state_ != nullptr) {
        backtrace_pcinfo(state_, pc, &Symbolizer::OnLine, &Symbolizer::OnError, &found);
      }
      std::erase_if(found, [](const Line& l) { return l.function.empty() && l.file.empty(); });
      if (state_ != nullptr) {
        backtrace_syminfo(state_, pc, &Symbolizer::OnSymbol, &Symbolizer::OnError, &symbol);
      }
    }
    // The outermost entry is the function the address is in: its symbol
    // gives the whole qualified name, where the debug data may give "Run".
    if (found.empty()) found.push_back(Line{});
    if (!symbol.empty()) found.back().function = symbol;
    for (Line& l : found) {
      l.pc = ret;
      out.push_back(std::move(l));
    }
  }

 private:
  Symbolizer()
      : state_(backtrace_create_state(nullptr, /*threaded=*/1, &Symbolizer::OnError, nullptr)) {}

  static int OnLine(void* data, std::uintptr_t, const char* file, int line, const char* fn) {
    auto* out = static_cast<std::vector<Line>*>(data);
    out->push_back(Line{Demangle(fn), file != nullptr ? file : "", line, 0});
    return 0;
  }
  static void OnSymbol(void* data, std::uintptr_t, const char* name, std::uintptr_t,
                       std::uintptr_t) {
    *static_cast<std::string*>(data) = Demangle(name);
  }
  // Missing debug data leaves names out; it is not an error worth a report.
  static void OnError(void*, const char*, int) {}

  std::mutex mu_;
  backtrace_state* state_;
};

std::string StackText(const Frames& frames, int skip) {
  std::vector<Line> lines;
  for (std::uintptr_t pc : frames) Symbolizer::Get().Lookup(pc, lines);
  std::string out;
  int n = 0;
  for (const Line& l : lines) {
    if (skip > 0) {
      --skip;
      continue;
    }
    out += '#';
    out += std::to_string(n++);
    out += ' ';
    out += l.function.empty() ? Format("%#x", l.pc) : l.function;
    if (!l.file.empty()) {
      out += " at ";
      out += l.file;
      out += ':';
      out += std::to_string(l.line);
    }
    out += '\n';
  }
  return out;
}

}  // namespace fault_internal

std::vector<SourceLine> SymbolizeReturnAddress(std::uintptr_t ret) {
  std::vector<Line> lines;
  fault_internal::Symbolizer::Get().Lookup(ret, lines);
  std::vector<SourceLine> out;
  out.reserve(lines.size());
  for (Line& l : lines) out.push_back({std::move(l.function), std::move(l.file), l.line});
  return out;
}

using fault_internal::CaptureFrames;
using fault_internal::StackText;

struct Fault::Rep {
  std::string message;
  // Raw frames; names are looked up only if someone reads the stack.
  Frames frames;
  std::once_flag once;
  std::string stack;
};

// The entry points that take a stack are never inlined: each one's return
// address is where the stack it takes starts.

[[gnu::noinline]] Fault::Fault(std::string message)
    : Fault(std::move(message), From{__builtin_return_address(0)}) {}

Fault::Fault(std::string message, From from) : rep_(std::make_shared<Rep>()) {
  rep_->message = std::move(message);
  rep_->frames = CaptureFrames(from.ret);
}

Fault::Fault(std::string message, std::string stack) : rep_(std::make_shared<Rep>()) {
  rep_->message = std::move(message);
  std::call_once(rep_->once, [&] { rep_->stack = std::move(stack); });
}

const char* Fault::what() const noexcept { return rep_->message.c_str(); }

const std::string& Fault::Message() const noexcept { return rep_->message; }

const std::string& Fault::Stack() const {
  std::call_once(rep_->once, [this] { rep_->stack = StackText(rep_->frames, 0); });
  return rep_->stack;
}

FaultReport DescribeFault(std::exception_ptr e) {
  FaultReport r{"unknown exception", {}};
  try {
    std::rethrow_exception(e);
  } catch (const Fault& f) {
    r.description = f.Message();
    r.stack = f.Stack();
  } catch (const std::exception& ex) {
    r.description = ex.what();
  } catch (...) {
  }
  return r;
}

[[gnu::noinline]] FaultReport ReportFault(std::exception_ptr e) {
  FaultReport r = DescribeFault(e);
  if (r.stack.empty()) r.stack = StackText(CaptureFrames(__builtin_return_address(0)), 0);
  while (!r.stack.empty() && r.stack.back() == '\n') r.stack.pop_back();
  return r;
}

void fault_internal::PanicFrom(std::string message, const void* from) {
  throw Fault(std::move(message), Fault::From{from});
}

[[gnu::noinline]] void Panic(std::string message) {
  fault_internal::PanicFrom(std::move(message), __builtin_return_address(0));
}

[[gnu::noinline]] std::string CaptureStack(int skip) {
  return StackText(CaptureFrames(__builtin_return_address(0)), skip);
}

struct LazyStack::Rep {
  Frames frames;
  int skip = 0;
  std::once_flag once;
  std::string text;
};

[[gnu::noinline]] LazyStack LazyStack::Capture(int skip) {
  LazyStack st = CaptureFrom(__builtin_return_address(0));
  st.rep_->skip = skip;
  return st;
}

LazyStack LazyStack::CaptureFrom(const void* from) {
  LazyStack st;
  st.rep_ = std::make_shared<Rep>();
  st.rep_->frames = CaptureFrames(from);
  return st;
}

const std::string& LazyStack::Text() const {
  static const std::string kEmpty;
  if (!rep_) return kEmpty;
  std::call_once(rep_->once, [this] { rep_->text = StackText(rep_->frames, rep_->skip); });
  return rep_->text;
}

}  // namespace qm::runtime
