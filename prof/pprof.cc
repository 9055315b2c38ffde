/*
 * Encodes wait records as a pprof profile message and gzips it. Builder turns each record's return
 * addresses into locations keyed by address and the number of lines left out, and their lines into
 * functions keyed by name and file. Each location and function is written once, when first seen,
 * into its own Message, and every string goes into one shared table. Finish joins the header,
 * samples, mappings, locations, functions and string table. Every Add must come before Finish,
 * because the string table is written last and must hold every index already used.
 */
#include "prof/pprof.h"

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <utility>

#include "api-client/client.h"
#include "runtime/clock.h"
#include "runtime/fault.h"

namespace qm::prof {

namespace {

// Field numbers of profile.proto.
namespace field {
constexpr int kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5,
              kStringTable = 6, kTimeNanos = 9, kPeriodType = 11, kPeriod = 12;
constexpr int kValueTypeType = 1, kValueTypeUnit = 2;
constexpr int kSampleLocation = 1, kSampleValue = 2;
constexpr int kMappingId = 1, kMappingStart = 2, kMappingLimit = 3, kMappingOffset = 4,
              kMappingFile = 5, kMappingHasFunctions = 7, kMappingHasFilenames = 8,
              kMappingHasLines = 9, kMappingHasInline = 10;
constexpr int kLocationId = 1, kLocationMapping = 2, kLocationAddress = 3, kLocationLine = 4;
constexpr int kLineFunction = 1, kLineLine = 2;
constexpr int kFunctionId = 1, kFunctionName = 2, kFunctionSystemName = 3, kFunctionFile = 4;
}  // namespace field

// One protocol-buffer message being written.
class Message {
 public:
  void Uint(int f, uint64_t v) {
    // A zero is left out entirely, which a protobuf reader takes as the field's default, so zero
    // ids and addresses cost nothing.
    if (v == 0) return;
    tag(f, 0);
    varint(v);
  }
  // int64 fields carry negative numbers as their two's complement.
  void Int(int f, int64_t v) { Uint(f, static_cast<uint64_t>(v)); }
  void Bytes(int f, std::string_view b) {
    tag(f, 2);
    varint(b.size());
    out_.append(b);
  }
  void Sub(int f, const Message& m) { Bytes(f, m.out_); }
  template <typename T>
  void Packed(int f, const std::vector<T>& vs) {
    if (vs.empty()) return;
    Message body;
    // The cast makes a negative int64 a ten-byte varint, the two's-complement form the format
    // expects.
    for (T v : vs) body.varint(static_cast<uint64_t>(v));
    Sub(f, body);
  }
  const std::string& Data() const { return out_; }

 private:
  // The key of a field is its number shifted left by three, with the wire type in the low bits.
  // For example, field 2 with wire type 2 gives 0x12.
  void tag(int f, int wire) { varint(static_cast<uint64_t>(f) << 3 | static_cast<uint64_t>(wire)); }
  void varint(uint64_t v) {
    // Seven bits go in each byte, lowest first, with the high bit set on every byte but the last.
    // For example, 300 is written as 0xAC 0x02.
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  std::string out_;
};

// The string table: index 0 is the empty string.
class Strings {
 public:
  // Interning the empty string first gives it index 0, which the format requires.
  Strings() { Index(""); }
  int64_t Index(const std::string& s) {
    // A repeated string keeps the index it first got, so each string is listed once and an index
    // is its position in list_.
    auto [it, fresh] = index_.try_emplace(s, static_cast<int64_t>(list_.size()));
    if (fresh) list_.push_back(s);
    return it->second;
  }
  void WriteTo(Message& m) const {
    for (const auto& s : list_) m.Bytes(field::kStringTable, s);
  }

 private:
  std::map<std::string, int64_t> index_;
  std::vector<std::string> list_;
};

struct Mapping {
  uint64_t start = 0, limit = 0, offset = 0;
  std::string file;
};

// The process's executable mappings, for tools that match addresses to files.
std::vector<Mapping> executableMappings() {
  std::vector<Mapping> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, file;
    in >> range >> perms >> offset >> dev >> inode >> file;
    // Only executable mappings of an absolute path are kept. Anonymous regions and bracketed names
    // such as [stack] do not start with a slash.
    if (perms.find('x') == std::string::npos || file.empty() || file[0] != '/') continue;
    Mapping m;
    // The range is "start-limit" in hex, and mappingOf treats limit as exclusive.
    m.start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    m.limit = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    m.offset = std::stoull(offset, nullptr, 16);
    m.file = file;
    out.push_back(std::move(m));
  }
  return out;
}

// Lines of the recorder's own frames, left off the top of every stack.
bool recorderLine(const runtime::SourceLine& l) {
  return l.function.starts_with("qm::runtime::detail::");
}

// What stands for the stacks that found the recorder's table full.
constexpr const char* kOverflow = "(stacks past the profile's table)";

class Builder {
 public:
  Builder() : mappings_(executableMappings()) {}

  void Add(const runtime::WaitRecord& r) {
    std::vector<uint64_t> ids;
    bool top = true;
    for (std::uintptr_t ret : r.stack) {
      auto lines = runtime::SymbolizeReturnAddress(ret);
      size_t skip = 0;
      // Only the leading frames are trimmed. Recorder lines are skipped, and a frame made only of
      // them is dropped whole. After the first frame with other lines, every later frame is kept
      // intact.
      if (top) {
        while (skip < lines.size() && recorderLine(lines[skip])) ++skip;
        if (skip == lines.size()) continue;
        top = false;
      }
      ids.push_back(location(ret, skip, lines));
    }
    // A record left with no frames still counts, under one location with address 0 that carries
    // the overflow label.
    if (ids.empty()) ids.push_back(location(0, 0, {{kOverflow, "", 0}}));
    Message s;
    s.Packed(field::kSampleLocation, ids);
    // The values follow the sample types that Finish writes: the count first, then the delay.
    s.Packed(field::kSampleValue, std::vector<int64_t>{r.count, r.delay_ns});
    profile_.Sub(field::kSample, s);
  }

  // Fields may come in any order: the parts are written as they were built.
  std::string Finish() {
    Message head;
    head.Sub(field::kSampleType, valueType("contentions", "count"));
    head.Sub(field::kSampleType, valueType("delay", "nanoseconds"));
    head.Sub(field::kPeriodType, valueType("contentions", "count"));
    head.Int(field::kPeriod, 1);
    head.Int(field::kTimeNanos, runtime::GetClock().Now().time_since_epoch().count());
    Message tail;
    for (size_t i = 0; i < mappings_.size(); ++i) {
      const Mapping& m = mappings_[i];
      Message mm;
      // Mapping ids are positions plus one, matching what mappingOf returns. Zero means no mapping
      // and is therefore left out.
      mm.Uint(field::kMappingId, i + 1);
      mm.Uint(field::kMappingStart, m.start);
      mm.Uint(field::kMappingLimit, m.limit);
      mm.Uint(field::kMappingOffset, m.offset);
      mm.Int(field::kMappingFile, strings_.Index(m.file));
      // Names and lines come with the profile: tools need not look again.
      for (int f : {field::kMappingHasFunctions, field::kMappingHasFilenames,
                    field::kMappingHasLines, field::kMappingHasInline}) {
        mm.Uint(f, 1);
      }
      tail.Sub(field::kMapping, mm);
    }
    Message table;
    strings_.WriteTo(table);
    return head.Data() + profile_.Data() + tail.Data() + locations_.Data() + functions_.Data() +
           table.Data();
  }

 private:
  Message valueType(const std::string& type, const std::string& unit) {
    Message m;
    m.Int(field::kValueTypeType, strings_.Index(type));
    m.Int(field::kValueTypeUnit, strings_.Index(unit));
    return m;
  }

  uint64_t mappingOf(uint64_t addr) const {
    for (size_t i = 0; i < mappings_.size(); ++i) {
      // The first mapping that contains the address wins, and an address in none of them gets 0.
      if (addr >= mappings_[i].start && addr < mappings_[i].limit) return i + 1;
    }
    return 0;
  }

  // The location of a return address with its first `skip` lines left out.
  uint64_t location(std::uintptr_t ret, size_t skip,
                    const std::vector<runtime::SourceLine>& lines) {
    // Ids count up from 1 in order of first use. The same address with a different skip is a
    // different location, because its lines differ.
    auto [it, fresh] = locationIds_.try_emplace({ret, skip}, locationIds_.size() + 1);
    if (!fresh) return it->second;
    // The call instruction, not the one after it.
    const uint64_t addr = ret == 0 ? 0 : ret - 1;
    Message loc;
    loc.Uint(field::kLocationId, it->second);
    loc.Uint(field::kLocationMapping, mappingOf(addr));
    loc.Uint(field::kLocationAddress, addr);
    for (size_t i = skip; i < lines.size(); ++i) {
      const runtime::SourceLine& l = lines[i];
      // A line with neither a function nor a file tells a tool nothing, so it is not written.
      if (l.function.empty() && l.file.empty()) continue;
      Message line;
      line.Uint(field::kLineFunction, function(l));
      line.Int(field::kLineLine, l.line);
      loc.Sub(field::kLocationLine, line);
    }
    locations_.Sub(field::kLocation, loc);
    return it->second;
  }

  uint64_t function(const runtime::SourceLine& l) {
    const std::string name = l.function.empty() ? "??" : l.function;
    auto [it, fresh] = functionIds_.try_emplace({name, l.file}, functionIds_.size() + 1);
    if (fresh) {
      Message fn;
      fn.Uint(field::kFunctionId, it->second);
      fn.Int(field::kFunctionName, strings_.Index(name));
      fn.Int(field::kFunctionSystemName, strings_.Index(name));
      fn.Int(field::kFunctionFile, strings_.Index(l.file));
      functions_.Sub(field::kFunction, fn);
    }
    return it->second;
  }

  std::vector<Mapping> mappings_;
  Strings strings_;
  Message profile_, locations_, functions_;
  std::map<std::pair<std::uintptr_t, size_t>, uint64_t> locationIds_;
  std::map<std::pair<std::string, std::string>, uint64_t> functionIds_;
};

}  // namespace

std::string EncodeWaitProfile(const std::vector<runtime::WaitRecord>& records) {
  Builder b;
  for (const auto& r : records) b.Add(r);
  return b.Finish();
}

runtime::Result<std::string> WaitProfile(runtime::WaitProfileKind kind) {
  // Whatever Gzip returns, its success or its failure, is handed straight to the caller.
  return api_client::Gzip(EncodeWaitProfile(runtime::TakeWaitProfile(kind)));
}

}  // namespace qm::prof
