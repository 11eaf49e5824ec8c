/*
 * Turns one Point into the JSON text of a broker record. BuildRecord walks the point's fields. A
 * numeric sample becomes an exact Decimal through ToDecimal, goes through convertValue and then
 * convertRange, and ends as a double. Any other value is kept by pointer and written unchanged.
 * The accepted samples collect in a thread-local scratch vector whose entries point into the
 * point, so they are valid only during that call. Sorting them by name lets the writer keep just
 * the last sample of a repeated name.
 */
#include "runtime/app/publish.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <vector>

#include "runtime/conditioning/json_writer.h"

namespace driver::publish {

namespace json = conditioning::json;

namespace {

// Settings come from JSON and are finite; a non-finite one counts as not set.
std::optional<Decimal> Setting(const std::optional<double>& v) {
  if (!v) return std::nullopt;
  return Decimal::FromDouble(*v);
}

// Used only for warning text. JSON has no form for NaN or the infinities, so they are spelled out
// here; otherwise to_chars writes the shortest text that reads back as the same double.
std::string NumberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// One accepted sample: a conditioned number, or a value published unchanged.
struct Entry {
  std::string_view id;
  double number;
  const Value* value;  // null for a conditioned number
  // Breaks ties in the sort: of two samples with one id, the one accepted later sorts after, and
  // the writer keeps the last of such a run.
  std::size_t order;   // position among the accepted samples
};

}  // namespace

std::optional<Decimal> ToDecimal(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::optional<Decimal> {
        using T = std::decay_t<decltype(x)>;
        // bool is an integral type in C++, so without this test true and false would become the
        // numbers 1 and 0.
        constexpr bool kInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;
        if constexpr (std::is_same_v<T, float>) {
          return Decimal::FromFloat(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return Decimal::FromDouble(x);
        } else if constexpr (kInteger && std::is_signed_v<T>) {
          return Decimal::FromInt(x);
        } else if constexpr (kInteger) {
          return Decimal::FromUint(x);
        } else {  // bool, text, arrays, objects, null
          return std::nullopt;
        }
      },
      v.storage());
}

Decimal convertValue(const Tag& tag, const Decimal& value) {
  Decimal result = value;
  if (tag.TagValue) {
    const auto min_raw = Setting(tag.TagValue->MinRaw);
    const auto max_raw = Setting(tag.TagValue->MaxRaw);
    const auto min_value = Setting(tag.TagValue->MinValue);
    const auto max_value = Setting(tag.TagValue->MaxValue);
    Decimal clamped = value;
    if (min_raw && Compare(clamped, *min_raw) < 0) clamped = *min_raw;
    if (max_raw && Compare(clamped, *max_raw) > 0) clamped = *max_raw;
    // The map uses the value as received, not the clamped one. With raw 0..100, engineering 0..10
    // and a sample of 150, the result is 15; clamping applies only when the map cannot be used.
    // The inequality test keeps the map from dividing by zero.
    if (min_raw && max_raw && min_value && max_value && Compare(*max_raw, *min_raw) != 0) {
      result = (value - *min_raw).Div(*max_raw - *min_raw) * (*max_value - *min_value) + *min_value;
    } else {
      result = clamped;
    }
  }
  // Rounding comes before the multiplier: with fixed 1 and mod 10, a value of 1.26 becomes 1.3 and
  // then 13.
  if (tag.Fixed) result = result.Round(*tag.Fixed);
  if (auto mod = Setting(tag.Mod)) result = result * *mod;
  return result;
}

std::optional<double> convertRange(const std::optional<Range>& range, const Decimal& value) {
  const double v = value.ToDouble();
  if (!range || !range->MinValue || !range->MaxValue || !range->Active) return v;
  const auto lo = Decimal::FromDouble(*range->MinValue);
  const auto hi = Decimal::FromDouble(*range->MaxValue);
  // A bound that has no decimal form leaves the value as it is, as if the range were not set.
  if (!lo || !hi) return v;
  const bool below = Compare(value, *lo) < 0;
  const bool above = Compare(value, *hi) > 0;
  // The comparison uses the exact decimal, while the value returned is its nearest double.
  if (!below && !above) return v;
  const std::string& active = *range->Active;
  if (active == "fixed") return range->FixedValue ? *range->FixedValue : v;
  if (active == "discard") return std::nullopt;
  if (active == "boundary") return below ? *range->MinValue : *range->MaxValue;
  return v;
}

std::expected<std::string, std::string> BuildRecord(const Point& point, logger::Logger& log) {
  if (point.Uid.empty() || point.NodeId.empty() || point.ModelId.empty() || point.Fields.empty()) {
    return std::unexpected(std::string("数据有空值"));
  }
  // Scratch of this thread, used only within this call (one allocation less per record).
  thread_local std::vector<Entry> entries;
  entries.clear();
  entries.reserve(point.Fields.size());
  for (const Field& field : point.Fields) {
    if (!field.Tag || field.Value.is_null()) {
      log.Warnf("资产 [{}] 数据点为空", point.Uid);
      continue;
    }
    const auto& decoded = field.Tag->decoded;
    if (!decoded) {
      log.Warnf("资产 [{}] 数据点序列化tag结构体错误: {}", point.Uid, decoded.error());
      continue;
    }
    const Tag& tag = *decoded;
    if (!field.Value.is_number()) {
      entries.push_back({tag.ID, 0, &field.Value, entries.size()});
      continue;
    }
    auto exact = ToDecimal(field.Value);
    std::optional<double> out;
    if (exact) {
      out = convertRange(tag.Range, convertValue(tag, *exact));
      // A discarded sample is left out without a warning, unlike the invalid ones below.
      if (!out) continue;  // "discard"
    }
    // Reached both when the sample had no decimal (a NaN or infinite float) and when the
    // conditioned decimal overflowed a double to infinity; the warning then shows the raw sample
    // or the overflowed result.
    if (!out || !std::isfinite(*out)) {
      double raw = 0;
      field.Value.to_double(raw);
      log.Warnf("资产 [{}] 数据点数值无效: {} {}", point.Uid, tag.ID, NumberText(out ? *out : raw));
      continue;
    }
    entries.push_back({tag.ID, *out, nullptr, entries.size()});
  }
  if (entries.empty()) return std::unexpected(std::string("数据点为空值"));

  // Members in byte order of their names; of two samples with one name the later one counts.
  // Ties are broken by position, which keeps the order stable without stable_sort's buffer.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const int c = a.id.compare(b.id);
    return c != 0 ? c < 0 : a.order < b.order;
  });

  std::string out;
  out.reserve(96 + point.Uid.size() + point.ModelId.size() + point.NodeId.size() +
              entries.size() * 32);
  out += "{\"uid\":";
  json::AppendString(out, point.Uid);
  out += ",\"modelId\":";
  json::AppendString(out, point.ModelId);
  out += ",\"nodeId\":";
  json::AppendString(out, point.NodeId);
  out += ",\"fields\":{";
  bool first = true;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].id == entries[i].id) continue;
    const Entry& e = entries[i];
    if (!first) out += ',';
    first = false;
    json::AppendString(out, e.id);
    out += ':';
    if (e.value) {
      if (auto st = json::AppendValue(out, *e.value); !st) return std::unexpected(st.error());
    } else {
      json::AppendDouble(out, e.number);
    }
  }
  out += "},\"time\":";
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, point.UnixTime);
  out.append(buf, r.ptr);
  out += '}';
  return out;
}

}  // namespace driver::publish
