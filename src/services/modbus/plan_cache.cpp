#include "services/modbus/plan_cache.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "services/device/planning.h"

namespace services {

namespace {

bool SameObject(const driver::Object& a, const driver::Object& b) noexcept;

// Same kind and same content; numbers by their exact bits, so that tables that would publish
// differently (0 and -0, NaN payloads) never share a plan.
bool SameValue(const driver::Value& a, const driver::Value& b) noexcept {
  if (a.kind() != b.kind()) return false;
  if (const auto* x = a.get_if<float>())
    return std::bit_cast<std::uint32_t>(*x) == std::bit_cast<std::uint32_t>(*b.get_if<float>());
  if (const auto* x = a.get_if<double>())
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*b.get_if<double>());
  if (const auto* x = a.array()) {
    const auto* y = b.array();
    return std::equal(x->begin(), x->end(), y->begin(), y->end(), SameValue);
  }
  if (const auto* x = a.object()) return SameObject(*x, *b.object());
  return a == b;
}

bool SameObject(const driver::Object& a, const driver::Object& b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& p, const auto& q) {
    return p.first == q.first && SameValue(p.second, q.second);
  });
}

bool SameTag(const models::Tag& a, const models::Tag& b) noexcept {
  return a.ID == b.ID && a.Name == b.Name && a.Offset == b.Offset && a.Area == b.Area &&
         a.DataType == b.DataType && a.Length == b.Length && a.Index == b.Index &&
         a.TagValue.has_value() == b.TagValue.has_value() &&
         (!a.TagValue || SameObject(*a.TagValue, *b.TagValue)) && SameValue(a.Fixed, b.Fixed) &&
         SameValue(a.Mod, b.Mod) && SameValue(a.Range, b.Range);
}

void Mix(std::size_t& h, std::size_t v) noexcept {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
}

}  // namespace

std::size_t PlanCache::TableHash::operator()(const std::vector<models::Tag>& tags) const noexcept {
  // The plain fields only; equal tables hash alike, and the "any" members are left to equality.
  std::size_t h = tags.size();
  for (const auto& t : tags) {
    Mix(h, std::hash<std::string>{}(t.ID));
    Mix(h, std::hash<std::string>{}(t.Name));
    Mix(h, std::hash<std::string>{}(t.DataType));
    Mix(h, std::hash<std::int64_t>{}(t.Offset));
    Mix(h, std::hash<std::int64_t>{}(t.Area));
    Mix(h, std::hash<std::int64_t>{}(t.Length));
    Mix(h, t.Index ? std::hash<std::int64_t>{}(*t.Index) : 0x6e);
  }
  return h;
}

bool PlanCache::TableEqual::operator()(const std::vector<models::Tag>& a,
                                       const std::vector<models::Tag>& b) const noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), SameTag);
}

std::shared_ptr<const driver::FieldTag> MakeFieldTag(const models::Tag& t) {
  return driver::FieldTag::FromMembers({
      .id = t.ID,
      .name = t.Name,
      .tag_value = t.TagValue ? &*t.TagValue : nullptr,
      .fixed = &t.Fixed,
      .mod = &t.Mod,
      .range = &t.Range,
  });
}

std::shared_ptr<const DevicePlan> PlanCache::Get(const std::vector<models::Tag>& tags) {
  if (auto it = plans_.find(tags); it != plans_.end()) return it->second;
  auto plan = std::make_shared<DevicePlan>();
  for (auto& g : tagsTrim(tags)) {
    PollGroup pg;
    auto span = groupReadSpan(g);
    pg.area = g.front().Area;
    pg.address = static_cast<std::uint16_t>(span.Start);
    pg.quantity = static_cast<std::uint16_t>(span.Quantity);
    pg.field_tags.reserve(g.size());
    pg.tag_texts.reserve(g.size());
    for (const auto& t : g) {
      pg.field_tags.push_back(MakeFieldTag(t));
      pg.tag_texts.push_back(TagResultPrefix(t));
    }
    plan->tag_count += g.size();
    pg.tags = std::move(g);
    plan->groups.push_back(std::move(pg));
  }
  plans_.emplace(tags, plan);
  return plan;
}

DevicePlan SplitPlan(const DevicePlan& plan, std::size_t index, std::span<const SplitRead> reads) {
  DevicePlan out;
  out.tag_count = plan.tag_count;
  out.groups.reserve(plan.groups.size() + reads.size());
  for (std::size_t i = 0; i < plan.groups.size(); ++i) {
    const PollGroup& g = plan.groups[i];
    if (i != index) {
      out.groups.push_back(g);
      continue;
    }
    for (const SplitRead& r : reads) {
      PollGroup& part = out.groups.emplace_back();
      const auto first = static_cast<std::ptrdiff_t>(r.first);
      const auto last = static_cast<std::ptrdiff_t>(r.last);
      part.tags.assign(g.tags.begin() + first, g.tags.begin() + last);
      part.field_tags.assign(g.field_tags.begin() + first, g.field_tags.begin() + last);
      part.tag_texts.assign(g.tag_texts.begin() + first, g.tag_texts.begin() + last);
      part.area = g.area;
      part.address = static_cast<std::uint16_t>(r.span.Start);
      part.quantity = static_cast<std::uint16_t>(r.span.Quantity);
      part.refused = r.refused;
    }
  }
  return out;
}

std::shared_ptr<const DeviceEntry> BuildEntry(
    models::Device d, std::string host_key, std::size_t host_index, PlanCache& cache,
    std::shared_ptr<const std::vector<models::Command>> commands,
    std::shared_ptr<const metrics::DeviceMetrics> metrics) {
  auto e = std::make_shared<DeviceEntry>();
  e->metrics = std::move(metrics);
  const auto& st = d.DeviceConfig.Settings;
  e->host_key = std::move(host_key);
  e->host_index = host_index;
  e->spec = fmt::format("@every {}s", st.Interval);
  e->unit = static_cast<std::uint8_t>(st.Unit & 0xff);
  e->plan = cache.Get(d.DeviceConfig.Tags);
  d.DeviceConfig.Tags.clear();
  d.DeviceConfig.Tags.shrink_to_fit();
  if (!commands)
    commands = std::make_shared<const std::vector<models::Command>>(
        std::exchange(d.DeviceConfig.Commands, {}));
  d.DeviceConfig.Commands.clear();
  d.DeviceConfig.Commands.shrink_to_fit();
  e->commands = std::move(commands);
  e->device = std::move(d);
  return e;
}

std::expected<std::vector<WriteRequest>, std::string> planWrites(const models::Command& command) {
  auto groups = opsTrim(command);
  if (!groups) return std::unexpected(groups.error());
  std::vector<WriteRequest> out;
  for (const auto& g : *groups) {
    if (g.empty()) continue;
    auto w = groupWriteSpan(g);
    // Cut to 16 bits like the address: modular arithmetic, so that a group at the top of the
    // wrapped address range keeps its quantity.
    const auto quantity = static_cast<std::uint16_t>(static_cast<std::uint64_t>(g.back().Offset) +
                                                     static_cast<std::uint64_t>(g.back().Length) -
                                                     static_cast<std::uint64_t>(g.front().Offset));
    out.push_back(WriteRequest{g.front().Area, static_cast<std::uint16_t>(w.Start), quantity,
                               std::move(w.Data)});
  }
  return out;
}

}  // namespace services
