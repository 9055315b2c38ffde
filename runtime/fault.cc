#include "runtime/fault.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <boost/stacktrace/stacktrace.hpp>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace qm::runtime {
namespace {

constexpr std::size_t kMaxFrames = 64;

using Frames = std::vector<std::uintptr_t>;

// Frames of the capture machinery itself, left off the top of every stack.
bool IsCaptureFrame(std::string_view name) {
  if (name.starts_with("boost::stacktrace::")) return true;
  static constexpr std::string_view kInternal[] = {
      "qm::runtime::CaptureStack", "qm::runtime::LazyStack::Capture",
      "qm::runtime::Fault::Fault", "qm::runtime::Panic",
      "void qm::runtime::Panicf",  "qm::runtime::fault_internal::",
  };
  for (std::string_view p : kInternal) {
    // Followed by an ABI tag, template arguments, parameters or a member.
    if (name.starts_with(p) &&
        (p.ends_with("::") ||
         (name.size() > p.size() &&
          std::string_view("[<(").find(name[p.size()]) != std::string_view::npos))) {
      return true;
    }
  }
  return false;
}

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

// Names in this namespace are on the stack while it is taken, and are left
// out of it (see IsCaptureFrame).
namespace fault_internal {

Frames CaptureFrames() {
  Frames frames;
  const boost::stacktrace::stacktrace st(0, kMaxFrames);
  frames.reserve(st.size());
  for (const boost::stacktrace::frame& f : st) {
    frames.push_back(reinterpret_cast<std::uintptr_t>(f.address()));
  }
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
  bool top = true;
  int n = 0;
  for (const Line& l : lines) {
    if (top && IsCaptureFrame(l.function)) continue;
    top = false;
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

Fault::Fault(std::string message) : rep_(std::make_shared<Rep>()) {
  rep_->message = std::move(message);
  rep_->frames = CaptureFrames();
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

FaultReport ReportFault(std::exception_ptr e) {
  FaultReport r = DescribeFault(e);
  if (r.stack.empty()) r.stack = CaptureStack(1);
  while (!r.stack.empty() && r.stack.back() == '\n') r.stack.pop_back();
  return r;
}

void Panic(std::string message) { throw Fault(std::move(message)); }

std::string CaptureStack(int skip) { return StackText(CaptureFrames(), skip); }

struct LazyStack::Rep {
  Frames frames;
  int skip = 0;
  std::once_flag once;
  std::string text;
};

LazyStack LazyStack::Capture(int skip) {
  LazyStack st;
  st.rep_ = std::make_shared<Rep>();
  st.rep_->frames = CaptureFrames();
  st.rep_->skip = skip;
  return st;
}

const std::string& LazyStack::Text() const {
  static const std::string kEmpty;
  if (!rep_) return kEmpty;
  std::call_once(rep_->once, [this] { rep_->text = StackText(rep_->frames, rep_->skip); });
  return rep_->text;
}

}  // namespace qm::runtime
