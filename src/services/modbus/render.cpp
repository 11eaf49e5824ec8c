// Text forms of records in log lines: member names with their values, lists in square brackets
// separated by blanks, maps as map[key:value ...], absent values as <nil>.
#include <utility>

#include <array>
#include <cstring>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "services/modbus/internal.h"

namespace services {

namespace {

using Buf = fmt::memory_buffer;

void Put(Buf& b, std::string_view s) {
  b.append(s.data(), s.data() + s.size());
}
// Any integer, the 8-bit ones as numbers, not characters.
template <class I>
void PutInt(Buf& b, I v) {
  const fmt::format_int f(v);
  b.append(f.data(), f.data() + f.size());
}

void PutValue(Buf& b, const driver::Value& v) {
  std::visit(
      [&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          Put(b, "<nil>");
        } else if constexpr (std::is_same_v<T, bool>) {
          Put(b, x ? "true" : "false");
        } else if constexpr (std::is_integral_v<T>) {
          PutInt(b, x);
        } else if constexpr (std::is_arithmetic_v<T>) {
          fmt::format_to(std::back_inserter(b), FMT_COMPILE("{}"), x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          Put(b, x);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const driver::Array>>) {
          b.push_back('[');
          bool first = true;
          for (const auto& e : *x) {
            if (!first) b.push_back(' ');
            first = false;
            PutValue(b, e);
          }
          b.push_back(']');
        } else {
          Put(b, "map[");
          bool first = true;
          for (const auto& [k, e] : *x) {
            if (!first) b.push_back(' ');
            first = false;
            Put(b, k);
            b.push_back(':');
            PutValue(b, e);
          }
          b.push_back(']');
        }
      },
      v.storage());
}

// Decimal text of every byte value, padded to four bytes so that one copy of fixed size writes
// it.
struct ByteText {
  char text[4];
  std::uint8_t size;
};
constexpr auto kByteTexts = [] {
  std::array<ByteText, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    auto& e = t[v];
    if (v >= 100) e.text[e.size++] = static_cast<char>('0' + v / 100);
    if (v >= 10) e.text[e.size++] = static_cast<char>('0' + v / 10 % 10);
    e.text[e.size++] = static_cast<char>('0' + v % 10);
  }
  return t;
}();

// "[0 17 255]" written from `out` on, which has room for 2 + 4 * bytes.size() chars; returns
// the end. Runs on every poll for every reply: no format string to parse, no check per char.
char* WriteBytes(char* out, std::span<const std::uint8_t> bytes) {
  *out++ = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) *out++ = ' ';
    const ByteText& t = kByteTexts[bytes[i]];
    std::memcpy(out, t.text, sizeof t.text);
    out += t.size;
  }
  *out++ = ']';
  return out;
}

void PutBytes(Buf& b, std::span<const std::uint8_t> bytes) {
  const std::size_t at = b.size();
  b.resize(at + 2 + 4 * bytes.size());
  b.resize(static_cast<std::size_t>(WriteBytes(b.data() + at, bytes) - b.data()));
}

void PutCommand(Buf& b, const models::Command& c) {
  fmt::format_to(std::back_inserter(b), "{{Id:{} Name:{} Ops:[", c.Id, c.Name);
  bool first = true;
  for (const auto& op : c.Ops) {
    if (!first) b.push_back(' ');
    first = false;
    Put(b, "{Index:");
    if (op.Index)
      fmt::format_to(std::back_inserter(b), "{}", *op.Index);
    else
      Put(b, "<nil>");
    fmt::format_to(std::back_inserter(b),
                   " Offset:{} Area:{} DataType:{} Param:{} Value:", op.Offset, op.Area,
                   op.DataType, op.Param);
    PutValue(b, op.Value);
    fmt::format_to(std::back_inserter(b), " Length:{} ValueBytes:", op.Length);
    PutBytes(b, op.ValueBytes);
    b.push_back('}');
  }
  Put(b, "] Params:");
  PutValue(b, driver::Value(c.Params));
  b.push_back('}');
}

}  // namespace

std::string RenderBytes(std::span<const std::uint8_t> bytes) {
  std::string s(2 + 4 * bytes.size(), '\0');
  s.resize(static_cast<std::size_t>(WriteBytes(s.data(), bytes) - s.data()));
  return s;
}

std::string RenderValue(const driver::Value& v) {
  Buf b;
  PutValue(b, v);
  return fmt::to_string(b);
}

std::string RenderCommand(const models::Command& c) {
  Buf b;
  PutCommand(b, c);
  return fmt::to_string(b);
}

std::string RenderCommands(const std::vector<models::Command>& cmds) {
  Buf b;
  b.push_back('[');
  bool first = true;
  for (const auto& c : cmds) {
    if (!first) b.push_back(' ');
    first = false;
    PutCommand(b, c);
  }
  b.push_back(']');
  return fmt::to_string(b);
}

std::string TagResultPrefix(const models::Tag& t) {
  Buf b;
  Put(b, "{ID:");
  Put(b, t.ID);
  Put(b, " Name:");
  Put(b, t.Name);
  Put(b, " Area:");
  PutInt(b, t.Area);
  Put(b, " Offset:");
  PutInt(b, t.Offset);
  Put(b, " DataType:");
  Put(b, t.DataType);
  Put(b, " Value:");
  return fmt::to_string(b);
}

void AppendResult(std::string& out, const ResultView& r) {
  auto it = std::back_inserter(out);
  if (r.dev) {
    const auto& d = r.dev->device;
    fmt::format_to(it, "{{Id:{} Uid:{} Model:{} Tags:[", d.Id, d.Uid,
                   d.DeviceConfig.Settings.Model);
  } else {
    out += "{Id: Uid: Model: Tags:[";
  }
  // Built on every poll: each tag's fixed part comes ready from the plan, only values are
  // formatted here, into this thread's scratch (a device's tags outgrow the buffer's own room:
  // two allocations a poll otherwise).
  std::size_t k = 0;
  thread_local Buf b;
  b.clear();
  for (const auto* g : r.groups) {
    for (const auto& text : g->tag_texts) {
      if (k >= r.fields.size()) break;
      if (k) b.push_back(' ');
      Put(b, text);
      PutValue(b, r.fields[k++].Value);
      b.push_back('}');
    }
  }
  out.append(b.data(), b.size());
  out += "]}";
  if (b.capacity() > (1u << 20)) b = Buf();  // keep no huge scratch
}

}  // namespace services
