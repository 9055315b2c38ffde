/*
 * Encodes and decodes the record stream. For writing, the Append functions produce compact
 * numbers, StructWriter lays out records as field deltas on a caller's string, AppendTypeDef
 * builds a definition's item, and Writer frames each item with its count and id. For reading,
 * Reader pulls bytes through its buffer one message at a time and keeps each definition it parses
 * in types_. It hands the first value of each Read to ValueReader, which walks it through a Cursor
 * bounded to that message, delivering wanted fields and skipping the rest. Each fault becomes an
 * error the Reader keeps.
 */
#include "queryagent/recstream/recstream.h"

#include <bit>
#include <cstring>
#include <utility>

#include "runtime/format.h"

namespace qm::queryagent::recstream {

namespace {

// Prefixes each fault this layer reports with the stream's name.
runtime::Error streamError(std::string_view what) {
  return runtime::Error("record stream: " + std::string(what));
}

// A bounded view of one message's item.
class Cursor {
 public:
  // Never reads past the view: each read checks Left() first and fails instead, and the position
  // only moves forward.
  explicit Cursor(std::string_view b) : b_(b) {}
  size_t Left() const { return b_.size() - pos_; }

  runtime::Result<uint64_t> Uint() {
    if (Left() == 0) return runtime::Fail(streamError("truncated number"));
    uint8_t first = static_cast<uint8_t>(b_[pos_++]);
    if (first < 0x80) return first;
    // A first byte of 0x80 or more is a negated byte count, so 0xFF means one byte follows and
    // 0xF8 means eight. The bytes 0x80 to 0xF7 give 128 or 127 down to 9 and are refused below.
    unsigned n = static_cast<uint8_t>(-static_cast<int8_t>(first));
    if (n > 8) return runtime::Fail(streamError("number longer than 8 bytes"));
    if (Left() < n) return runtime::Fail(streamError("truncated number"));
    uint64_t v = 0;
    // Big-endian: for FE 12 34 the loop gives 0x1234.
    for (unsigned i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(b_[pos_++]);
    return v;
  }
  runtime::Result<int64_t> Int() {
    auto u = Uint();
    if (!u) return runtime::Fail(u.error());
    // Undoes AppendInt's sign folding: 4 gives 2, 1 gives -1 and 3 gives -2.
    return (*u & 1) ? static_cast<int64_t>(~(*u >> 1)) : static_cast<int64_t>(*u >> 1);
  }
  runtime::Result<double> Float() {
    auto u = Uint();
    if (!u) return runtime::Fail(u.error());
    // The writer sends the bits byte-reversed, so the exponent bytes land low and round values
    // shrink. For example, 1.0 has bits 0x3FF0000000000000 and travels as FE F0 3F.
    return std::bit_cast<double>(std::byteswap(*u));
  }
  // A count of elements (each at least one byte) or a length of bytes.
  runtime::Result<uint64_t> Count() {
    auto u = Uint();
    if (!u) return u;
    // Each element or byte takes at least one byte, so a count beyond what is left can never be
    // met. It is refused before anyone reserves space or loops on it.
    if (*u > Left()) return runtime::Fail(streamError("count beyond the message"));
    return u;
  }
  runtime::Result<std::string_view> Bytes() {
    auto n = Count();
    if (!n) return runtime::Fail(n.error());
    // Count has already bounded n by Left(), so the substring is whole; the view points into the
    // message and lives only as long as it does.
    std::string_view v = b_.substr(pos_, *n);
    pos_ += *n;
    return v;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// Declares var from a Result and, on failure, returns its error from the enclosing function; var
// stays in scope for later lines.
#define QM_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return runtime::Fail(std::move(var).error())

// Returns a failing Status at once; st_ exists only inside the if.
#define QM_CHECK(expr)                       \
  do {                                       \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

// Walks a record's fields: `fn(field)` reads each one's value. `nfields`
// bounds the field numbers.
template <class F>
runtime::Status eachField(Cursor& c, uint64_t nfields, F&& fn) {
  // Starting at UINT64_MAX lets a first delta of 1 wrap to field 0. Deltas are at least 1, so
  // field numbers strictly rise and none repeats.
  uint64_t field = UINT64_MAX;  // the count starts at -1
  for (;;) {
    QM_TRY(delta, c.Uint());
    // A zero delta is the record's end byte.
    if (*delta == 0) return {};
    // Checking the delta first keeps the sum from wrapping again: field is below nfields here, so
    // field + delta stays below 2 * nfields. With nfields 3, deltas 1 and 2 give fields 0 and 2,
    // and a further 1 gives 3, which is refused.
    if (*delta > nfields) return runtime::Fail(streamError("field number out of range"));
    field += *delta;
    if (field >= nfields) return runtime::Fail(streamError("field number out of range"));
    QM_CHECK(fn(field));
  }
}

// Reads the nested name-and-id part that every definition kind begins with; an absent field leaves
// t's name or id as it was.
runtime::Status commonType(Cursor& c, TypeDef& t) {
  return eachField(c, 2, [&](uint64_t f) -> runtime::Status {
    if (f == 0) {
      QM_TRY(name, c.Bytes());
      t.name = std::string(*name);
    } else {
      QM_TRY(id, c.Int());
      t.id = *id;
    }
    return {};
  });
}

runtime::Status typeIdField(Cursor& c, int64_t& out) {
  QM_TRY(id, c.Int());
  out = *id;
  return {};
}

// A definition is a record with one field per kind, numbered 0 to 6, and exactly one must be
// present; that field's value is the kind's own record. The format fixes the nesting, so this
// parse cannot recurse without end.
runtime::Status parseDefinition(Cursor& c, TypeDef& t) {
  bool found = false;
  QM_CHECK(eachField(c, 7, [&](uint64_t kind) -> runtime::Status {
    // A second present field would name a second kind.
    if (found) return runtime::Fail(streamError("definition of more than one kind"));
    found = true;
    switch (kind) {
      case 0:  // array: common, element, length
        t.kind = Kind::kArray;
        return eachField(c, 3, [&](uint64_t f) -> runtime::Status {
          if (f == 0) return commonType(c, t);
          if (f == 1) return typeIdField(c, t.elem);
          QM_TRY(len, c.Int());
          // len becomes the exact element count later required of every value of this array.
          if (*len < 0) return runtime::Fail(streamError("negative array length"));
          t.len = *len;
          return {};
        });
      case 1:  // list: common, element
        t.kind = Kind::kList;
        return eachField(c, 2, [&](uint64_t f) -> runtime::Status {
          return f == 0 ? commonType(c, t) : typeIdField(c, t.elem);
        });
      case 2:  // record: common, fields
        t.kind = Kind::kRecord;
        return eachField(c, 2, [&](uint64_t f) -> runtime::Status {
          if (f == 0) return commonType(c, t);
          // Count has already bounded n by the bytes left, and the check below caps the reserve at
          // kMaxFields entries.
          QM_TRY(n, c.Count());
          if (*n > kMaxFields) return runtime::Fail(streamError("record with too many fields"));
          t.fields.clear();
          t.fields.reserve(*n);
          for (uint64_t i = 0; i < *n; ++i) {
            FieldType ft;
            // Each entry is a record of name (0) and type id (1). Either may be absent, which
            // leaves an empty name or id 0, and reading a value through an id-0 field then fails
            // as an undefined type.
            QM_CHECK(eachField(c, 2, [&](uint64_t g) -> runtime::Status {
              if (g == 1) return typeIdField(c, ft.id);
              QM_TRY(name, c.Bytes());
              ft.name = std::string(*name);
              return {};
            }));
            t.fields.push_back(std::move(ft));
          }
          return {};
        });
      case 3:  // map: common, key, element
        t.kind = Kind::kMap;
        return eachField(c, 3, [&](uint64_t f) -> runtime::Status {
          if (f == 0) return commonType(c, t);
          return typeIdField(c, f == 1 ? t.key : t.elem);
        });
      // Kinds 4, 5 and 6 carry only the common part, and their values are later skipped as opaque
      // bytes.
      default:  // the three custom-encoded kinds: common part only
        t.kind = Kind::kCustom;
        return eachField(c, 1, [&](uint64_t) { return commonType(c, t); });
    }
  }));
  // A definition that is just the end byte names no kind.
  if (!found) return runtime::Fail(streamError("definition of no kind"));
  return {};
}

// An empty name or an id of 0 is left out, and the reader then keeps its defaults.
void appendCommon(std::string& out, const TypeDef& t) {
  StructWriter w(out);
  w.Bytes(0, t.name);
  w.Int(1, t.id);
  w.End();
}

}  // namespace

void AppendUint(std::string& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(static_cast<char>(v));
    return;
  }
  // n is the count of significant bytes. 0x80 has 56 leading zero bits, giving one byte written as
  // FF 80, while 0x1234 has 51, giving FE 12 34.
  int n = 8 - std::countl_zero(v) / 8;
  out.push_back(static_cast<char>(-n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void AppendInt(std::string& out, int64_t v) {
  // Non-negative v goes to 2v and negative v to 2(~v) + 1. So -1 becomes 1, -2 becomes 3 and 2
  // becomes 4, keeping small magnitudes of either sign to one byte.
  uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  AppendUint(out, u);
}

void AppendFloat(std::string& out, double v) {
  // Byte-reversed bits, the form Cursor::Float undoes.
  AppendUint(out, std::byteswap(std::bit_cast<uint64_t>(v)));
}

void AppendBytes(std::string& out, std::string_view b) {
  AppendUint(out, b.size());
  out.append(b);
}

void StructWriter::Field(int field) {
  // The first field f writes f + 1, since last_ starts at -1. A repeated field would write 0,
  // which readers take as the record's end.
  AppendUint(out_, static_cast<uint64_t>(field - last_));
  last_ = field;
}

void StructWriter::Uint(int field, uint64_t v) {
  if (v == 0) return;
  Field(field);
  AppendUint(out_, v);
}

void StructWriter::Int(int field, int64_t v) {
  if (v == 0) return;
  Field(field);
  AppendInt(out_, v);
}

void StructWriter::Float(int field, double v) {
  // Negative zero has bits of its own and is written.
  if (std::bit_cast<uint64_t>(v) == 0) return;
  Field(field);
  AppendFloat(out_, v);
}

void StructWriter::Bool(int field, bool v) {
  if (!v) return;
  Field(field);
  AppendUint(out_, 1);
}

void StructWriter::Bytes(int field, std::string_view v) {
  if (v.empty()) return;
  Field(field);
  AppendBytes(out_, v);
}

// Every record needs this end byte, even one with no fields.
void StructWriter::End() { out_.push_back('\0'); }

TypeDef RecordType(std::string name, int64_t id, std::vector<FieldType> fields) {
  TypeDef t;
  t.kind = Kind::kRecord;
  t.name = std::move(name);
  t.id = id;
  t.fields = std::move(fields);
  return t;
}

TypeDef ListType(std::string name, int64_t id, int64_t elem) {
  TypeDef t;
  t.kind = Kind::kList;
  t.name = std::move(name);
  t.id = id;
  t.elem = elem;
  return t;
}

TypeDef MapType(std::string name, int64_t id, int64_t key, int64_t elem) {
  TypeDef t;
  t.kind = Kind::kMap;
  t.name = std::move(name);
  t.id = id;
  t.key = key;
  t.elem = elem;
  return t;
}

// Lays out the definition as parseDefinition expects: an outer record whose single field is the
// kind, holding that kind's record, whose field 0 is the common part. Nested parts are appended to
// out directly, so each one is announced with Field first.
void AppendTypeDef(std::string& out, const TypeDef& t) {
  StructWriter wire(out);
  switch (t.kind) {
    case Kind::kArray: {
      wire.Field(0);
      // The writers share out, but each keeps its own last_, so each counts its own field numbers.
      StructWriter a(out);
      a.Field(0);
      appendCommon(out, t);
      a.Int(1, t.elem);
      a.Int(2, t.len);
      a.End();
      break;
    }
    case Kind::kList: {
      wire.Field(1);
      StructWriter l(out);
      l.Field(0);
      appendCommon(out, t);
      l.Int(1, t.elem);
      l.End();
      break;
    }
    case Kind::kRecord: {
      wire.Field(2);
      StructWriter r(out);
      r.Field(0);
      appendCommon(out, t);
      // With no fields, field 1 is left out entirely, and the reader leaves fields empty.
      if (!t.fields.empty()) {
        r.Field(1);
        AppendUint(out, t.fields.size());
        for (const FieldType& f : t.fields) {
          StructWriter fw(out);
          fw.Bytes(0, f.name);
          fw.Int(1, f.id);
          fw.End();
        }
      }
      r.End();
      break;
    }
    case Kind::kMap: {
      wire.Field(3);
      StructWriter m(out);
      m.Field(0);
      appendCommon(out, t);
      m.Int(1, t.key);
      m.Int(2, t.elem);
      m.End();
      break;
    }
    case Kind::kCustom: {
      wire.Field(4);
      StructWriter g(out);
      g.Field(0);
      appendCommon(out, t);
      g.End();
      break;
    }
  }
  wire.End();
}

runtime::Status Writer::send(int64_t id, std::string_view item) {
  std::string head;
  AppendInt(head, id);
  // The count covers the id and the item but not the count's own bytes. For Define of type 65 the
  // head is FF 81, the folded form of -65.
  uint64_t count = head.size() + item.size();
  // It is refused before anything is written, so a too-long item leaves the stream untouched.
  if (count >= kFormatMessageLimit) return runtime::Fail(streamError("message too long"));
  // msg_ is reused across sends to keep its capacity, and the whole message goes out in one write_
  // call whose status is returned unchanged.
  msg_.clear();
  AppendUint(msg_, count);
  msg_.append(head);
  msg_.append(item);
  return write_(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg_.data()), msg_.size()));
}

runtime::Status Writer::Define(const TypeDef& t) {
  // item_ is reused in the same way, and the negated id marks the message as a definition.
  item_.clear();
  AppendTypeDef(item_, t);
  return send(-t.id, item_);
}

runtime::Status Writer::Value(int64_t id, std::string_view item) { return send(id, item); }

// A sink that names a field in Want but does not override its setter drops the value.
runtime::Status RecordSink::SetUint(std::string_view, uint64_t) { return {}; }
runtime::Status RecordSink::SetInt(std::string_view, int64_t) { return {}; }
runtime::Status RecordSink::SetFloat(std::string_view, double) { return {}; }
runtime::Status RecordSink::SetBool(std::string_view, bool) { return {}; }
runtime::Status RecordSink::SetText(std::string_view, std::string_view) { return {}; }

namespace {

// Decodes values of the peer's types.
class ValueReader {
 public:
  ValueReader(Cursor& c, const std::unordered_map<int64_t, TypeDef>& types)
      : c_(c), types_(types) {}

  const TypeDef* lookup(int64_t id) const {
    auto it = types_.find(id);
    return it == types_.end() ? nullptr : &it->second;
  }

  // Consumes one value of type id without keeping it. Depth rises with each nested value, so a
  // type that contains itself, such as a list of itself, stops at kMaxDepth.
  runtime::Status skip(int64_t id, int depth) {
    if (depth > kMaxDepth) return runtime::Fail(streamError("values nested too deeply"));
    switch (id) {
      case kBoolId:
      case kIntId:
      case kUintId:
      case kFloatId:
        // These each travel as one compact number; a complex value travels as two.
        return status(c_.Uint());
      case kComplexId:
        QM_CHECK(status(c_.Uint()));
        return status(c_.Uint());
      case kBytesId:
      case kStringId:
        return status(c_.Bytes());
      case kInterfaceId: {
        // An interface value starts with its concrete type's name, and only the empty name of a
        // nil interface is accepted.
        QM_TRY(name, c_.Bytes());
        if (!name->empty()) return runtime::Fail(streamError("interface values are not read"));
        return {};
      }
      default:
        break;
    }
    const TypeDef* t = lookup(id);
    if (t == nullptr) return runtime::Fail(undefined(id));
    switch (t->kind) {
      case Kind::kRecord:
        return record(*t, nullptr, depth);
      case Kind::kCustom:
        // The peer's own encoding is carried as length-prefixed bytes and skipped whole.
        return status(c_.Bytes());
      case Kind::kArray:
      case Kind::kList: {
        QM_TRY(n, c_.Count());
        if (t->kind == Kind::kArray && *n != static_cast<uint64_t>(t->len)) {
          return runtime::Fail(streamError("array length mismatch"));
        }
        // Each element takes at least one byte, and Count bounded n by what is left, so the loop
        // ends or fails within the message.
        for (uint64_t i = 0; i < *n; ++i) QM_CHECK(skip(t->elem, depth + 1));
        return {};
      }
      case Kind::kMap: {
        QM_TRY(n, c_.Count());
        for (uint64_t i = 0; i < *n; ++i) {
          QM_CHECK(skip(t->key, depth + 1));
          QM_CHECK(skip(t->elem, depth + 1));
        }
        return {};
      }
    }
    return {};
  }

  // A record value of `t`, its wanted fields handed to `sink` (none: skip).
  runtime::Status record(const TypeDef& t, RecordSink* sink, int depth) {
    // The bound is the definition's field count, so f is a valid index into t.fields. Fields the
    // sink does not want, or every field when sink is null, are skipped one level deeper.
    return eachField(c_, t.fields.size(), [&](uint64_t f) -> runtime::Status {
      const FieldType& ft = t.fields[f];
      std::optional<FieldKind> want;
      if (sink != nullptr) want = sink->Want(ft.name);
      if (!want) return skip(ft.id, depth + 1);
      return deliver(*want, ft, *sink);
    });
  }

  runtime::Error undefined(int64_t id) const {
    return streamError(runtime::Format("value of undefined type %d", id));
  }

 private:
  template <class T>
  static runtime::Status status(const runtime::Result<T>& r) {
    if (!r) return runtime::Fail(r.error());
    return {};
  }

  runtime::Status deliver(FieldKind want, const FieldType& ft, RecordSink& sink) {
    static constexpr int64_t kIds[] = {kBoolId, kIntId, kUintId, kFloatId, kStringId};
    // The wire type must match the requested kind exactly, so kText accepts string fields but not
    // bytes. The table is indexed by FieldKind, so its order must follow the enum's.
    if (ft.id != kIds[static_cast<int>(want)]) {
      return runtime::Fail(streamError(
          runtime::Format("field %s has type %d, not the kind it is read as", ft.name, ft.id)));
    }
    switch (want) {
      case FieldKind::kBool: {
        QM_TRY(v, c_.Uint());
        // Any non-zero number reads as true.
        return sink.SetBool(ft.name, *v != 0);
      }
      case FieldKind::kInt: {
        QM_TRY(v, c_.Int());
        return sink.SetInt(ft.name, *v);
      }
      case FieldKind::kUint: {
        QM_TRY(v, c_.Uint());
        return sink.SetUint(ft.name, *v);
      }
      case FieldKind::kFloat: {
        QM_TRY(v, c_.Float());
        return sink.SetFloat(ft.name, *v);
      }
      case FieldKind::kText: {
        QM_TRY(v, c_.Bytes());
        return sink.SetText(ft.name, *v);
      }
    }
    return {};
  }

  Cursor& c_;
  const std::unordered_map<int64_t, TypeDef>& types_;
};

}  // namespace

// Nothing is read until the first Read.
Reader::Reader(ReadFn read, size_t bufferSize) : read_(std::move(read)), buf_(bufferSize) {}

runtime::Status Reader::fail(runtime::Error e) {
  err_ = e;
  return runtime::Fail(std::move(e));
}

runtime::Result<uint8_t> Reader::byte() {
  // The buffer is refilled only once every buffered byte is used. A read of 0 bytes, or of more
  // than the buffer holds, breaks ReadFn's contract and is a fault; a failing read, ErrEOF
  // included, passes through as is.
  if (pos_ == end_) {
    auto n = read_(std::span<uint8_t>(buf_));
    if (!n) return runtime::Fail(n.error());
    if (*n == 0 || *n > buf_.size()) return runtime::Fail(streamError("read returned no data"));
    pos_ = 0;
    end_ = *n;
  }
  return buf_[pos_++];
}

// Reads one message's item into msg_.
runtime::Status Reader::readMessage() {
  // An end of data here, between messages, returns ErrEOF itself, so a cleanly stopping stream
  // ends Read with ErrEOF. An end inside the count or the body is reported as an unexpected EOF.
  QM_TRY(first, byte());
  uint64_t count = *first;
  if (*first >= 0x80) {
    // This is the same count form as Cursor::Uint, read byte by byte because the message is not
    // buffered yet.
    unsigned n = static_cast<uint8_t>(-static_cast<int8_t>(*first));
    if (n > 8) return runtime::Fail(streamError("malformed message count"));
    count = 0;
    for (unsigned i = 0; i < n; ++i) {
      auto b = byte();
      if (!b) {
        if (b.error() == runtime::ErrEOF()) return runtime::Fail("unexpected EOF");
        return runtime::Fail(b.error());
      }
      count = count << 8 | *b;
    }
  }
  // Limits are checked before any body byte is taken, so a peer cannot grow msg_ past kMaxMessage.
  if (count >= kFormatMessageLimit || count > kMaxMessage) {
    return runtime::Fail(streamError(runtime::Format("message of %d bytes is too long", count)));
  }
  // Every message needs at least its type id.
  if (count == 0) return runtime::Fail(streamError("empty message"));
  msg_.clear();
  // When the buffer is drained, byte() refills it and yields one byte; otherwise everything
  // buffered that is still wanted is copied at once.
  while (msg_.size() < count) {
    if (pos_ == end_) {
      auto b = byte();
      if (!b) {
        if (b.error() == runtime::ErrEOF()) return runtime::Fail("unexpected EOF");
        return runtime::Fail(b.error());
      }
      msg_.push_back(static_cast<char>(*b));
      continue;
    }
    size_t take = std::min<size_t>(count - msg_.size(), end_ - pos_);
    msg_.append(reinterpret_cast<const char*>(buf_.data() + pos_), take);
    pos_ += take;
  }
  return {};
}

runtime::Status Reader::define(int64_t id, std::string_view item) {
  // The checks and the parse finish before anything is stored, so a refused definition leaves
  // types_ and definitionBytes_ as they were.
  if (id < kFirstDefinableId) {
    return runtime::Fail(streamError(runtime::Format("definition of reserved type %d", id)));
  }
  if (types_.contains(id)) {
    return runtime::Fail(streamError(runtime::Format("type %d defined twice", id)));
  }
  // definitionBytes_ sums the items of kept definitions, which bounds the memory a peer can pin
  // with them.
  if (types_.size() >= kMaxTypes || definitionBytes_ + item.size() > kMaxDefinitionBytes) {
    return runtime::Fail(streamError("too many definitions"));
  }
  Cursor c(item);
  TypeDef t;
  QM_CHECK(parseDefinition(c, t));
  if (c.Left() != 0) return runtime::Fail(streamError("extra data after a definition"));
  // The message's id replaces the one carried inside the definition, so the two cannot disagree.
  t.id = id;
  definitionBytes_ += item.size();
  types_.emplace(id, std::move(t));
  return {};
}

runtime::Status Reader::Read(RecordSink& sink) {
  // A spent reader repeats its first error without reading.
  if (err_) return runtime::Fail(*err_);
  for (;;) {
    if (auto st = readMessage(); !st) return fail(st.error());
    Cursor c(msg_);
    auto id = c.Int();
    if (!id) return fail(id.error());
    // The item is what follows the id in msg_, and it stays valid until the next readMessage.
    std::string_view item = std::string_view(msg_).substr(msg_.size() - c.Left());
    if (*id < 0) {
      // INT64_MIN has no positive negation.
      if (*id == INT64_MIN) return fail(streamError("malformed type id"));
      if (auto st = define(-*id, item); !st) return fail(st.error());
      // Definitions are consumed silently, and Read returns only after a value.
      continue;
    }
    ValueReader vr(c, types_);
    if (*id == 0) return fail(streamError("value of type 0"));
    const TypeDef* t = vr.lookup(*id);
    if (t == nullptr) {
      // A missing positive id within the built-in range gets its own message, because built-in
      // types are never records.
      if (*id <= kInterfaceId) return fail(streamError("value is not a record"));
      return fail(vr.undefined(*id));
    }
    if (t->kind != Kind::kRecord) return fail(streamError("value is not a record"));
    // The pointer into types_ stays valid during decoding because no definition is added while a
    // value is read.
    if (auto st = vr.record(*t, &sink, 0); !st) return fail(st.error());
    // The value must fill the message exactly.
    if (c.Left() != 0) return fail(streamError("extra data after a value"));
    return {};
  }
}

}  // namespace qm::queryagent::recstream
