// The self-describing record stream spoken with the sibling metrics agent.
//
// A stream is a sequence of messages: an unsigned byte count, a signed type
// id, then one item. A negative id -n defines type n (the definition is a
// record of its own), a positive id is followed by one value of that type.
// Numbers are written in a compact form: below 128 one byte, else the
// negated count of big-endian bytes that follow, then those bytes; signed
// values fold their sign into bit 0 first. Records write only their
// non-zero fields, each announced by its distance from the one before, and
// end with a 0 byte.
//
// The Writer frames what callers build with StructWriter; the Reader takes
// the peer's definitions and decodes its records by field name, treating
// every byte it gets as untrusted.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/error.h"

namespace qm::queryagent::recstream {

// Type ids that are never defined on a stream.
inline constexpr int64_t kBoolId = 1;
inline constexpr int64_t kIntId = 2;
inline constexpr int64_t kUintId = 3;
inline constexpr int64_t kFloatId = 4;
inline constexpr int64_t kBytesId = 5;
inline constexpr int64_t kStringId = 6;
inline constexpr int64_t kComplexId = 7;
inline constexpr int64_t kInterfaceId = 8;
// Definitions of lower ids are refused.
inline constexpr int64_t kFirstDefinableId = 64;

// Bounds on what a peer may make the reader hold. The format allows
// messages below 2^30 bytes; records between the agents are tiny.
inline constexpr uint64_t kFormatMessageLimit = uint64_t{1} << 30;
inline constexpr uint64_t kMaxMessage = uint64_t{1} << 20;
inline constexpr size_t kMaxTypes = 1024;
inline constexpr size_t kMaxFields = 1024;
inline constexpr size_t kMaxDefinitionBytes = 256 << 10;
inline constexpr int kMaxDepth = 32;

void AppendUint(std::string& out, uint64_t v);
void AppendInt(std::string& out, int64_t v);
void AppendFloat(std::string& out, double v);
// Bytes and text: the length, then the bytes.
void AppendBytes(std::string& out, std::string_view b);

// Writes one record's fields in rising order: a field at its zero value is
// left out, as the format wants.
class StructWriter {
 public:
  explicit StructWriter(std::string& out) : out_(out) {}
  void Uint(int field, uint64_t v);
  void Int(int field, int64_t v);
  void Float(int field, double v);
  void Bool(int field, bool v);
  void Bytes(int field, std::string_view v);
  // Announces a field whose value the caller appends to Out() next (a
  // record, list or map that is present).
  void Field(int field);
  void End();
  std::string& Out() { return out_; }

 private:
  std::string& out_;
  int last_ = -1;
};

enum class Kind : uint8_t {
  kArray = 0,
  kList = 1,
  kRecord = 2,
  kMap = 3,
  // Values encoded by the peer's own code, carried as bytes.
  kCustom = 4,
};

struct FieldType {
  std::string name;
  int64_t id = 0;
};

struct TypeDef {
  Kind kind = Kind::kRecord;
  std::string name;
  int64_t id = 0;
  std::vector<FieldType> fields;  // record
  int64_t elem = 0;               // array, list, map
  int64_t key = 0;                // map
  int64_t len = 0;                // array
};

TypeDef RecordType(std::string name, int64_t id, std::vector<FieldType> fields);
TypeDef ListType(std::string name, int64_t id, int64_t elem);
TypeDef MapType(std::string name, int64_t id, int64_t key, int64_t elem);

// The definition's item, without the message frame.
void AppendTypeDef(std::string& out, const TypeDef& t);

// Sends messages, each with one write.
class Writer {
 public:
  using WriteFn = std::function<runtime::Status(std::span<const uint8_t>)>;
  explicit Writer(WriteFn write) : write_(std::move(write)) {}
  runtime::Status Define(const TypeDef& t);
  runtime::Status Value(int64_t id, std::string_view item);

 private:
  runtime::Status send(int64_t id, std::string_view item);
  WriteFn write_;
  std::string item_;
  std::string msg_;
};

// Kinds of the fields a record sink takes.
enum class FieldKind { kBool, kInt, kUint, kFloat, kText };

// Where a record's fields go when read: the fields it takes, by name and
// kind; the peer's other fields are skipped.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual std::optional<FieldKind> Want(std::string_view name) = 0;
  // An error ends the read with it.
  virtual runtime::Status SetUint(std::string_view name, uint64_t v);
  virtual runtime::Status SetInt(std::string_view name, int64_t v);
  virtual runtime::Status SetFloat(std::string_view name, double v);
  virtual runtime::Status SetBool(std::string_view name, bool v);
  virtual runtime::Status SetText(std::string_view name, std::string_view v);
};

// Reads messages through a buffer, keeping the peer's definitions.
class Reader {
 public:
  // Reads at least one byte into the span, or fails (ErrEOF at the end).
  using ReadFn = std::function<runtime::Result<size_t>(std::span<uint8_t>)>;
  explicit Reader(ReadFn read, size_t bufferSize = 4096);

  // Reads up to and including the next value, which must be a record, into
  // `sink`. Any fault of the stream is an error; after one the reader is
  // spent and every later call gives the same error.
  runtime::Status Read(RecordSink& sink);

 private:
  runtime::Status readMessage();
  runtime::Result<uint8_t> byte();
  runtime::Status define(int64_t id, std::string_view item);
  runtime::Status fail(runtime::Error e);

  ReadFn read_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  std::string msg_;
  std::unordered_map<int64_t, TypeDef> types_;
  size_t definitionBytes_ = 0;
  std::optional<runtime::Error> err_;
};

}  // namespace qm::queryagent::recstream
