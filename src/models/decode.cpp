// One file by choice (about 750 lines): the records' field tables and the parser's event handlers
// are one state machine over the same few types; split, each half would be unreadable alone.
#include "models/decode.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

namespace models {
namespace {

using json = nlohmann::json;

// Records are decoded straight from the parser's events (no intermediate tree): the documents
// reach ten megabytes and the tree would cost as much as the parse itself.

enum class Rec : std::uint8_t { Model, Device, DeviceConfig, Settings, Tag, Command, Op };

// Says what kind of member a field's `addr` points at. That kind decides which JSON events the
// decoder accepts for the member and what a null does to it (see SetField).
enum class FType : std::uint8_t {
  Str,     // std::string
  Int,     // std::int64_t
  OptInt,  // std::optional<std::int64_t>
  Bool,    // bool
  Any,     // driver::Value
  OptMap,  // std::optional<driver::Object>
  Map,     // driver::Object
  Bytes,   // std::vector<std::uint8_t>
  Record,  // nested record of kind `sub`
  List,    // std::vector of records of kind `sub`
};

// One JSON member of a record. `key` is matched by FindField, `sub` names the nested record kind
// for Record and List fields, and `addr` turns a pointer to the record into the member's address.
// The pointer handed to `addr` must be a record of the table's own type, so a Frame's `rec` and
// `target` must always agree.
struct FieldSpec {
  std::string_view key;
  FType type;
  Rec sub;
  void* (*addr)(void*);
};

// `member` names a member after `->`, where parentheses cannot go.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define MODELS_FIELD(R, member, key, type, sub)                                              \
  FieldSpec {                                                                                \
    key, FType::type, Rec::sub, [](void* p) -> void* { return &static_cast<R*>(p)->member; } \
  }
// NOLINTEND(bugprone-macro-parentheses)

constexpr FieldSpec kModelFields[] = {
    MODELS_FIELD(Model, Id, "id", Str, Model),
    MODELS_FIELD(Model, DeviceConfig, "device", Record, DeviceConfig),
    MODELS_FIELD(Model, Devices, "devices", List, Device),
};
// `sub` is read only for Record and List fields; for the other fields, Model just fills the
// column.
constexpr FieldSpec kDeviceFields[] = {
    MODELS_FIELD(Device, Id, "id", Str, Model),
    MODELS_FIELD(Device, Uid, "uid", Str, Model),
    MODELS_FIELD(Device, DeviceConfig, "device", Record, DeviceConfig),
};
// Tags and Commands are arrays of records, while Settings is one nested object.
constexpr FieldSpec kDeviceConfigFields[] = {
    MODELS_FIELD(DeviceConfig, Tags, "tags", List, Tag),
    MODELS_FIELD(DeviceConfig, Commands, "commands", List, Command),
    MODELS_FIELD(DeviceConfig, Settings, "settings", Record, Settings),
};
// "Model" and "ModelValue" have no key of their own: they match members named like the field.
constexpr FieldSpec kSettingsFields[] = {
    MODELS_FIELD(Settings, Model, "Model", Str, Model),
    MODELS_FIELD(Settings, Ip, "ip", Str, Model),
    MODELS_FIELD(Settings, Port, "port", Int, Model),
    MODELS_FIELD(Settings, Unit, "unit", Int, Model),
    MODELS_FIELD(Settings, Interval, "interval", Int, Model),
    MODELS_FIELD(Settings, AutoAddr, "autoAddr", Bool, Model),
    MODELS_FIELD(Settings, Value, "value", Any, Model),
    MODELS_FIELD(Settings, OverWrite, "overWrite", Bool, Model),
    MODELS_FIELD(Settings, ModelValue, "ModelValue", Any, Model),
    MODELS_FIELD(Settings, Framing, "framing", Str, Model),
    MODELS_FIELD(Settings, DelayMs, "delayMs", Int, Model),
    MODELS_FIELD(Settings, Pipeline, "pipeline", Int, Model),
    MODELS_FIELD(Settings, Dtu, "dtu", Str, Model),
};
// A later duplicate of a scalar member overwrites the earlier one; a null `index` empties the
// optional rather than leaving it as it was.
constexpr FieldSpec kTagFields[] = {
    MODELS_FIELD(Tag, ID, "id", Str, Model),
    MODELS_FIELD(Tag, Name, "name", Str, Model),
    MODELS_FIELD(Tag, Value, "Value", Any, Model),
    MODELS_FIELD(Tag, Offset, "offset", Int, Model),
    MODELS_FIELD(Tag, Area, "area", Int, Model),
    MODELS_FIELD(Tag, DataType, "dataType", Str, Model),
    MODELS_FIELD(Tag, Length, "length", Int, Model),
    MODELS_FIELD(Tag, Index, "index", OptInt, Model),
    MODELS_FIELD(Tag, TagValue, "tagValue", OptMap, Model),
    MODELS_FIELD(Tag, Fixed, "fixed", Any, Model),
    MODELS_FIELD(Tag, Mod, "mod", Any, Model),
    MODELS_FIELD(Tag, Range, "range", Any, Model),
};
// `params` keeps any JSON object as driver values. A null `params` clears it.
constexpr FieldSpec kCommandFields[] = {
    MODELS_FIELD(Command, Id, "id", Str, Model),
    MODELS_FIELD(Command, Name, "name", Str, Model),
    MODELS_FIELD(Command, Ops, "ops", List, Op),
    MODELS_FIELD(Command, Params, "params", Map, Model),
};
// "Length" and "ValueBytes" are computed for a write; a member named like them still decodes.
constexpr FieldSpec kOpFields[] = {
    MODELS_FIELD(Op, Index, "index", OptInt, Model),
    MODELS_FIELD(Op, Offset, "offset", Int, Model),
    MODELS_FIELD(Op, Area, "area", Str, Model),
    MODELS_FIELD(Op, DataType, "dataType", Str, Model),
    MODELS_FIELD(Op, Param, "param", Str, Model),
    MODELS_FIELD(Op, Value, "Value", Any, Model),
    MODELS_FIELD(Op, Length, "Length", Int, Model),
    MODELS_FIELD(Op, ValueBytes, "ValueBytes", Bytes, Model),
};

#undef MODELS_FIELD

// The index that FindField returns points into this span, and every later lookup indexes the same
// span again. A frame's `rec` must therefore stay the kind its field was found under.
std::span<const FieldSpec> FieldsOf(Rec r) {
  switch (r) {
    case Rec::Model:
      return kModelFields;
    case Rec::Device:
      return kDeviceFields;
    case Rec::DeviceConfig:
      return kDeviceConfigFields;
    case Rec::Settings:
      return kSettingsFields;
    case Rec::Tag:
      return kTagFields;
    case Rec::Command:
      return kCommandFields;
    case Rec::Op:
      return kOpFields;
  }
  return {};
}

// Only A–Z are folded. Other bytes, including UTF-8 sequences, pass through unchanged, so matching
// does not depend on the locale.
char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Compares two names ignoring ASCII case. For example, "DataType" equals "dataType", while names
// of different lengths never match.
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// An exact match is tried first; failing that, a name differing only in ASCII case is accepted, so
// "Offset" finds "offset". A result of -1 marks an unknown member, whose value and any nesting
// under it are then skipped.
int FindField(Rec r, std::string_view key) {
  auto fields = FieldsOf(r);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (EqualFoldAscii(fields[i].key, key)) return static_cast<int>(i);
  }
  return -1;
}

// Appends a default element and returns its address. The pointer stays valid because the decoder
// finishes this element's frame before the next sibling is appended.
template <class T>
void* EmplaceBackAs(void* list) {
  auto& v = *static_cast<std::vector<T>*>(list);
  v.emplace_back();
  return &v.back();
}

// Returns null for DeviceConfig and Settings. No List field and no root names either kind, so a
// list never asks for them.
void* EmplaceBack(Rec r, void* list) {
  switch (r) {
    case Rec::Model:
      return EmplaceBackAs<Model>(list);
    case Rec::Device:
      return EmplaceBackAs<Device>(list);
    case Rec::Tag:
      return EmplaceBackAs<Tag>(list);
    case Rec::Command:
      return EmplaceBackAs<Command>(list);
    case Rec::Op:
      return EmplaceBackAs<Op>(list);
    case Rec::DeviceConfig:
    case Rec::Settings:
      break;
  }
  return nullptr;
}

// Called when a List member opens an array or is null, so a repeated member replaces the earlier
// elements instead of appending to them.
void ClearList(Rec r, void* list) {
  switch (r) {
    case Rec::Model:
      static_cast<std::vector<Model>*>(list)->clear();
      return;
    case Rec::Device:
      static_cast<std::vector<Device>*>(list)->clear();
      return;
    case Rec::Tag:
      static_cast<std::vector<Tag>*>(list)->clear();
      return;
    case Rec::Command:
      static_cast<std::vector<Command>*>(list)->clear();
      return;
    case Rec::Op:
      static_cast<std::vector<Op>*>(list)->clear();
      return;
    case Rec::DeviceConfig:
    case Rec::Settings:
      return;
  }
}

// Gives the wording for "expected …" in WrongKind's messages.
std::string_view Expected(FType t) {
  switch (t) {
    case FType::Str:
      return "a string";
    case FType::Int:
    case FType::OptInt:
      return "an integer";
    case FType::Bool:
      return "a boolean";
    case FType::Any:
      return "any value";
    case FType::OptMap:
    case FType::Map:
    case FType::Record:
      return "an object";
    case FType::Bytes:
      return "a base64 string or an array of bytes";
    case FType::List:
      return "an array";
  }
  return "";
}

// Standard base64 with padding; line breaks are skipped (what JSON encoders emit for bytes).
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view s) {
  // Maps one base64 character to its 6-bit value, or to -1 for any character outside the alphabet
  // (including '=').
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // After line breaks are removed, the length must be a multiple of four. An empty string passes
  // and decodes to no bytes.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    // '=' is accepted only in the last quartet, and only in its third or fourth place. For
    // example, "TWE=" has one pad and yields the two bytes "Ma".
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + static_cast<std::size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = sextet(c);
      if (v[k] < 0) return std::nullopt;
    }
    // The four 6-bit values are packed into 24 bits. Each '=' counts as zero, and each pad then
    // drops one trailing output byte below.
    const std::uint32_t n =
        (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
        (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

// One JSON scalar as the parser reports it.
struct Scalar {
  // `k` says which of the following fields carries the value; the others keep their defaults.
  enum class K : std::uint8_t { Null, Bool, Int, Uint, Float, String } k = K::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  // This is a borrowed pointer, valid only during the OnScalar call: it aims at the parser's
  // buffer for strings and at a local copy for floats. A Scalar must never be stored.
  std::string* text = nullptr;  // string value, or the number's text for floats

  // Int always fits. Uint fits only up to INT64_MAX, and floats never do, so "port": 502.0 or 2^63
  // is refused as not an integer.
  bool AsInt64(std::int64_t& out) const {
    if (k == K::Int) {
      out = i;
      return true;
    }
    if (k == K::Uint && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return true;
    }
    return false;
  }

  // Feeds the "got …" part of error messages. Strings are reported without their content, and
  // floats by their source text.
  std::string Describe() const {
    switch (k) {
      case K::Null:
        return "null";
      case K::Bool:
        return "a boolean";
      case K::Int:
        return "the number " + std::to_string(i);
      case K::Uint:
        return "the number " + std::to_string(u);
      case K::Float:
        return "the number " + *text;
      case K::String:
        return "a string";
    }
    return "";
  }

  // Integers become doubles, so an Any field never holds an integer kind. For example, 7 arrives
  // as 7.0, and integers beyond 2^53 may lose precision.
  driver::Value Any() const {
    switch (k) {
      case K::Null:
        return driver::Value();
      case K::Bool:
        return driver::Value(b);
      case K::Int:
        return driver::Value(static_cast<double>(i));
      case K::Uint:
        return driver::Value(static_cast<double>(u));
      case K::Float:
        return driver::Value(d);
      case K::String:
        return driver::Value(std::string(*text));
    }
    return driver::Value();
  }
};

// Says what the innermost open container is. Record fills a struct through its FieldSpec, List
// appends records, Map writes into an existing Object, Bytes fills a byte vector, AnyArray and
// AnyObject build a value that is handed over when they close, and Skip swallows an unknown
// member's subtree.
enum class FKind : std::uint8_t { Record, List, AnyArray, AnyObject, Map, Bytes, Skip };

struct Frame {
  FKind kind = FKind::Skip;
  Rec rec = Rec::Model;
  void* target = nullptr;  // record, vector, Object or byte vector being filled
  int field = -1;          // Record: field of the current member, -1 = ignored member
  std::string key;         // Record, AnyObject, Map: name of the current member
  std::size_t count = 0;   // List, AnyArray, Bytes: elements begun so far
  driver::Array arr;       // AnyArray under construction
  driver::Object obj;      // AnyObject under construction
};

// The shape the top level must have: an array of models, or a single command object (null is also
// allowed for a command).
enum class Root : std::uint8_t { ModelList, Command };

// nlohmann SAX handler filling the records as the events arrive.
class Decoder {
 public:
  // `target` must point at a std::vector<Model> for ModelList or at a Command for Command; it is
  // cast accordingly when the root frame is pushed.
  Decoder(Root root, void* target) : root_(root), target_(target) { stack_.reserve(16); }

  const std::string& error() const { return error_; }

  // The callbacks that sax_parse calls. Returning false stops the parse, after Fail or parse_error
  // has set `error_`.
  bool null() { return OnScalar(Scalar{}); }
  bool boolean(bool v) {
    Scalar s;
    s.k = Scalar::K::Bool;
    s.b = v;
    return OnScalar(s);
  }
  bool number_integer(std::int64_t v) {
    Scalar s;
    s.k = Scalar::K::Int;
    s.i = v;
    return OnScalar(s);
  }
  bool number_unsigned(std::uint64_t v) {
    Scalar s;
    s.k = Scalar::K::Uint;
    s.u = v;
    return OnScalar(s);
  }
  // `text` is copied into a local so that Scalar::text has something to point at for the length of
  // this call.
  bool number_float(double v, const std::string& text) {
    std::string t = text;
    Scalar s;
    s.k = Scalar::K::Float;
    s.d = v;
    s.text = &t;
    return OnScalar(s);
  }
  bool string(std::string& v) {
    Scalar s;
    s.k = Scalar::K::String;
    s.text = &v;
    return OnScalar(s);
  }
  // A binary value can never fit a record field, so it fails the decode.
  bool binary(json::binary_t&) { return Fail("unexpected binary value"); }

  // For a Record frame the member's field index is looked up here. AnyObject and Map frames keep
  // the name so that OnScalar and Deliver can insert under it, and Path uses it in error messages.
  bool key(std::string& k) {
    Frame& f = stack_.back();
    if (f.kind == FKind::Record) f.field = FindField(f.rec, k);
    // Copied, not moved: the parser reuses the buffer, moving it away costs a regrowth.
    if (f.kind != FKind::Skip) f.key.assign(k);
    return true;
  }

  // Depth is checked before anything is pushed, so no frame is added past kMaxDepth. `started_`
  // refuses a second top-level value.
  bool start_object(std::size_t) {
    if (stack_.size() >= kMaxDepth)
      return Fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    if (stack_.empty()) {
      if (root_ != Root::Command || started_) return Fail("expected an array, got an object");
      started_ = true;
      return Push(FKind::Record, Rec::Command, target_);
    }
    Frame& f = stack_.back();
    switch (f.kind) {
      case FKind::Skip:
        return Push(FKind::Skip);
      case FKind::Record: {
        // An unknown member's object is skipped along with everything nested in it.
        if (f.field < 0) return Push(FKind::Skip);
        const FieldSpec& fs = FieldsOf(f.rec)[static_cast<std::size_t>(f.field)];
        void* addr = fs.addr(f.target);
        switch (fs.type) {
          case FType::Record:
            // No reset happens here: if a "device" or "settings" member repeats, its members merge
            // into the same record.
            return Push(FKind::Record, fs.sub, addr);
          case FType::OptMap: {
            auto& m = *static_cast<std::optional<driver::Object>*>(addr);
            // The map is created on first use. A repeated object adds to the existing map rather
            // than replacing it, and the same holds for Map below.
            if (!m) m.emplace();
            return Push(FKind::Map, Rec::Model, &*m);
          }
          case FType::Map:
            return Push(FKind::Map, Rec::Model, addr);
          case FType::Any:
            return Push(FKind::AnyObject);
          default:
            return WrongKind(fs.type, "an object");
        }
      }
      // Each object in a list appends one record, which the new frame then fills; the count lets
      // Path name its index.
      case FKind::List: {
        ++f.count;
        const Rec r = f.rec;
        void* elem = EmplaceBack(r, f.target);
        return Push(FKind::Record, r, elem);
      }
      case FKind::AnyArray:
        ++f.count;
        return Push(FKind::AnyObject);
      case FKind::AnyObject:
      case FKind::Map:
        return Push(FKind::AnyObject);
      // The count is raised first so that the error path names this element, e.g. "ValueBytes[2]".
      case FKind::Bytes:
        ++f.count;
        return Fail("expected an integer from 0 to 255, got an object");
    }
    return true;
  }

  bool end_object() { return Pop(); }

  // Mirrors start_object: only a ModelList root accepts an array at the top, and a record accepts
  // one only for List, Bytes or Any fields.
  bool start_array(std::size_t) {
    if (stack_.size() >= kMaxDepth)
      return Fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    if (stack_.empty()) {
      if (root_ != Root::ModelList || started_) return Fail("expected an object, got an array");
      started_ = true;
      return Push(FKind::List, Rec::Model, target_);
    }
    Frame& f = stack_.back();
    switch (f.kind) {
      case FKind::Skip:
        return Push(FKind::Skip);
      case FKind::Record: {
        if (f.field < 0) return Push(FKind::Skip);
        const FieldSpec& fs = FieldsOf(f.rec)[static_cast<std::size_t>(f.field)];
        void* addr = fs.addr(f.target);
        switch (fs.type) {
          case FType::List:
            // Clearing before filling makes a repeated "tags" array replace the earlier one.
            ClearList(fs.sub, addr);
            return Push(FKind::List, fs.sub, addr);
          case FType::Bytes:
            static_cast<std::vector<std::uint8_t>*>(addr)->clear();
            return Push(FKind::Bytes, Rec::Model, addr);
          case FType::Any:
            return Push(FKind::AnyArray);
          default:
            return WrongKind(fs.type, "an array");
        }
      }
      // List elements must be objects or null; the count is raised so that the message names the
      // offending element.
      case FKind::List:
        ++f.count;
        return Fail("expected an object, got an array");
      case FKind::AnyArray:
        ++f.count;
        return Push(FKind::AnyArray);
      case FKind::AnyObject:
      case FKind::Map:
        return Push(FKind::AnyArray);
      case FKind::Bytes:
        ++f.count;
        return Fail("expected an integer from 0 to 255, got an array");
    }
    return true;
  }

  bool end_array() { return Pop(); }

  // Keeps the library's message without its bracketed tag, e.g. "[json.exception.parse_error.101]
  // parse error…" becomes "parse error…". No path is added to it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error_ = std::string(what);
    return false;
  }

 private:
  bool Push(FKind kind, Rec rec = Rec::Model, void* target = nullptr) {
    Frame f;
    f.kind = kind;
    f.rec = rec;
    f.target = target;
    stack_.push_back(std::move(f));
    return true;
  }

  // Record, List, Map and Bytes frames have already written in place. Only Any containers carry a
  // value up to the frame below. Roots are always List or Record, so an Any frame always has a
  // parent when it is popped.
  bool Pop() {
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    if (done.kind == FKind::AnyObject) return Deliver(driver::Value(std::move(done.obj)));
    if (done.kind == FKind::AnyArray) return Deliver(driver::Value(std::move(done.arr)));
    return true;
  }

  // A finished "any" container goes to whatever holds it.
  bool Deliver(driver::Value v) {
    // Under a Record frame, Any frames are pushed only for FType::Any fields, so the member really
    // is a driver::Value.
    Frame& f = stack_.back();
    switch (f.kind) {
      case FKind::Record:
        *static_cast<driver::Value*>(
            FieldsOf(f.rec)[static_cast<std::size_t>(f.field)].addr(f.target)) = std::move(v);
        return true;
      case FKind::AnyArray:
        f.arr.push_back(std::move(v));
        return true;
      case FKind::AnyObject:
        f.obj.insert_or_assign(f.key, std::move(v));
        return true;
      case FKind::Map:
        static_cast<driver::Object*>(f.target)->insert_or_assign(f.key, std::move(v));
        return true;
      // List, Bytes and Skip frames never push an Any child, so nothing ever reaches this case.
      case FKind::List:
      case FKind::Bytes:
      case FKind::Skip:
        break;
    }
    return true;
  }

  bool OnScalar(const Scalar& s) {
    if (stack_.empty()) {
      // A command that is JSON null is an empty command, as a null member leaves its record empty;
      // a configuration document must be an array.
      if (root_ == Root::Command && s.k == Scalar::K::Null && !started_) {
        started_ = true;
        return true;
      }
      return Fail(std::string(root_ == Root::ModelList ? "expected an array, got "
                                                       : "expected an object, got ") +
                  s.Describe());
    }
    Frame& f = stack_.back();
    switch (f.kind) {
      case FKind::Skip:
        return true;
      case FKind::Record: {
        if (f.field < 0) return true;
        const FieldSpec& fs = FieldsOf(f.rec)[static_cast<std::size_t>(f.field)];
        return SetField(fs, fs.addr(f.target), s);
      }
      case FKind::List:
        ++f.count;
        // A null element appends an empty record, so [null] decodes as one default model.
        if (s.k == Scalar::K::Null) {
          EmplaceBack(f.rec, f.target);
          return true;
        }
        return Fail("expected an object, got " + s.Describe());
      case FKind::AnyArray:
        ++f.count;
        f.arr.push_back(s.Any());
        return true;
      case FKind::AnyObject:
        f.obj.insert_or_assign(f.key, s.Any());
        return true;
      case FKind::Map:
        static_cast<driver::Object*>(f.target)->insert_or_assign(f.key, s.Any());
        return true;
      case FKind::Bytes: {
        ++f.count;
        std::int64_t v = 0;
        // A null element stores 0. For example, [1,null,255] gives {1,0,255}, while 256, -1 or 1.5
        // fail.
        if (s.k == Scalar::K::Null || (s.AsInt64(v) && v >= 0 && v <= 255)) {
          static_cast<std::vector<std::uint8_t>*>(f.target)->push_back(
              static_cast<std::uint8_t>(v));
          return true;
        }
        return Fail("expected an integer from 0 to 255, got " + s.Describe());
      }
    }
    return true;
  }

  // On null, Str, Int, Bool and Record fields keep their current value, OptInt and OptMap are
  // reset, Map, Bytes and List are cleared, and Any becomes a null value. Any other mismatch ends
  // in WrongKind.
  bool SetField(const FieldSpec& fs, void* addr, const Scalar& s) {
    const bool null = s.k == Scalar::K::Null;
    switch (fs.type) {
      case FType::Str:
        if (null) return true;
        if (s.k == Scalar::K::String) {
          static_cast<std::string*>(addr)->assign(*s.text);
          return true;
        }
        break;
      case FType::Int: {
        if (null) return true;
        std::int64_t v = 0;
        if (s.AsInt64(v)) {
          *static_cast<std::int64_t*>(addr) = v;
          return true;
        }
        break;
      }
      case FType::OptInt: {
        auto& o = *static_cast<std::optional<std::int64_t>*>(addr);
        std::int64_t v = 0;
        if (null) {
          o.reset();
          return true;
        }
        if (s.AsInt64(v)) {
          o = v;
          return true;
        }
        break;
      }
      case FType::Bool:
        if (null) return true;
        if (s.k == Scalar::K::Bool) {
          *static_cast<bool*>(addr) = s.b;
          return true;
        }
        break;
      // A scalar replaces whatever was there before, including an earlier object or array.
      case FType::Any:
        *static_cast<driver::Value*>(addr) = s.Any();
        return true;
      case FType::OptMap:
        if (null) {
          static_cast<std::optional<driver::Object>*>(addr)->reset();
          return true;
        }
        break;
      case FType::Map:
        if (null) {
          static_cast<driver::Object*>(addr)->clear();
          return true;
        }
        break;
      case FType::Bytes: {
        auto& bytes = *static_cast<std::vector<std::uint8_t>*>(addr);
        if (null) {
          bytes.clear();
          return true;
        }
        if (s.k == Scalar::K::String) {
          // A string for a byte field is read as base64, so "" gives no bytes and bad text fails
          // the decode.
          auto decoded = DecodeBase64(*s.text);
          if (!decoded) return Fail("invalid base64 text");
          bytes = std::move(*decoded);
          return true;
        }
        break;
      }
      case FType::Record:
        if (null) return true;
        break;
      case FType::List:
        if (null) {
          ClearList(fs.sub, addr);
          return true;
        }
        break;
    }
    return WrongKind(fs.type, s.Describe());
  }

  // Messages take the form "[0].device.tags[0].offset: expected an integer, got a string" once
  // Fail adds the path.
  bool WrongKind(FType expected, const std::string& got) {
    return Fail("expected " + std::string(Expected(expected)) + ", got " + got);
  }

  // The path of the value being decoded: member names and element indexes from the root.
  std::string Path() const {
    // Built from the open frames at the moment of failure. For example, the frames List(count 1),
    // Model "device", DeviceConfig "tags", List(count 1) and Tag "offset" give
    // "[0].device.tags[0].offset". Skip frames add nothing.
    std::string p;
    for (const Frame& f : stack_) {
      switch (f.kind) {
        case FKind::Record:
        case FKind::AnyObject:
        case FKind::Map:
          p += '.';
          p += f.key;
          break;
        case FKind::List:
        case FKind::AnyArray:
        case FKind::Bytes:
          p += '[';
          p += std::to_string(f.count == 0 ? 0 : f.count - 1);
          p += ']';
          break;
        case FKind::Skip:
          break;
      }
    }
    // Only a leading record key gets its dot removed; a path that starts with a list index keeps
    // its bracket.
    if (!p.empty() && p.front() == '.') p.erase(0, 1);
    return p;
  }

  bool Fail(const std::string& what) {
    std::string path = Path();
    error_ = path.empty() ? what : path + ": " + what;
    return false;
  }

  Root root_;
  void* target_;
  // Set when the top-level value begins, so that a second top-level value is refused.
  bool started_ = false;
  std::vector<Frame> stack_;
  std::string error_;
};

template <class T>
std::expected<T, std::string> Decode(std::string_view bytes, Root root) {
  // A whitespace-only input is refused with a short message of its own, before the parser runs.
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(std::string("empty document"));
  }
  T out{};
  Decoder d(root, &out);
  bool ok = false;
  // Any std::exception thrown while the callbacks fill records, such as a failed allocation,
  // becomes the error text.
  try {
    ok = json::sax_parse(bytes.begin(), bytes.end(), &d);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // A false result without a recorded reason gets a generic message. On failure, the partly filled
  // `out` is discarded.
  if (!ok) return std::unexpected(d.error().empty() ? std::string("invalid JSON") : d.error());
  return out;
}

}  // namespace

// The document must be an array; null, an object or a scalar at the top is refused.
std::expected<std::vector<Model>, std::string> DecodeModels(std::string_view json_bytes) {
  return Decode<std::vector<Model>>(json_bytes, Root::ModelList);
}

// The document must be one object or null, where null yields an empty command.
std::expected<Command, std::string> DecodeCommand(std::string_view json_bytes) {
  return Decode<Command>(json_bytes, Root::Command);
}

}  // namespace models
