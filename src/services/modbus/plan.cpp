#include "services/modbus/plan.h"

#include <utility>

#include <fmt/format.h>

#include "services/device/planning.h"

namespace services {

namespace {

// The configured tag as the runtime reads it (the keys of the configuration document).
driver::Value TagJson(const models::Tag& t) {
  driver::Object o;
  o.emplace("id", t.ID);
  o.emplace("name", t.Name);
  o.emplace("Value", driver::Value());
  o.emplace("offset", t.Offset);
  o.emplace("area", t.Area);
  o.emplace("dataType", t.DataType);
  o.emplace("length", t.Length);
  o.emplace("index", t.Index ? driver::Value(*t.Index) : driver::Value());
  o.emplace("tagValue", t.TagValue ? driver::Value(*t.TagValue) : driver::Value());
  o.emplace("fixed", t.Fixed);
  o.emplace("mod", t.Mod);
  o.emplace("range", t.Range);
  return driver::Value(std::move(o));
}

// Texts go in with their length in front, so that no name or JSON text, whatever bytes it
// holds, can shift the fields after it: two different tables never share a key.
void PutText(std::string& k, std::string_view text) {
  fmt::format_to(std::back_inserter(k), "{}:", text.size());
  k += text;
}

void PutAny(std::string& k, const driver::Value& v) {
  if (v.is_null())
    k += 'n';
  else
    PutText(k, driver::Dump(v));
}

// Everything of the table that planning, decoding or publishing looks at.
std::string TableKey(const std::vector<models::Tag>& tags) {
  std::string k;
  fmt::format_to(std::back_inserter(k), "{};", tags.size());
  for (const auto& t : tags) {
    PutText(k, t.ID);
    PutText(k, t.Name);
    fmt::format_to(std::back_inserter(k), "{};{};", t.Offset, t.Area);
    PutText(k, t.DataType);
    fmt::format_to(std::back_inserter(k), "{};", t.Length);
    if (t.Index)
      fmt::format_to(std::back_inserter(k), "{};", *t.Index);
    else
      k += 'n';
    if (t.TagValue)
      PutAny(k, driver::Value(*t.TagValue));
    else
      k += 'n';
    PutAny(k, t.Fixed);
    PutAny(k, t.Mod);
    PutAny(k, t.Range);
  }
  return k;
}

}  // namespace

std::shared_ptr<const DevicePlan> PlanCache::Get(const std::vector<models::Tag>& tags) {
  auto key = TableKey(tags);
  if (auto it = plans_.find(key); it != plans_.end()) return it->second;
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
      pg.field_tags.push_back(driver::FieldTag::FromJson(TagJson(t)));
      pg.tag_texts.push_back(TagResultPrefix(t));
    }
    plan->tag_count += g.size();
    pg.tags = std::move(g);
    plan->groups.push_back(std::move(pg));
  }
  plans_.emplace(std::move(key), plan);
  return plan;
}

std::shared_ptr<const DeviceEntry> BuildEntry(
    models::Device d, std::string host_key, std::size_t host_index, PlanCache& cache,
    std::shared_ptr<const std::vector<models::Command>> commands) {
  auto e = std::make_shared<DeviceEntry>();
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
    const auto quantity = static_cast<std::uint16_t>(
        static_cast<std::uint64_t>(g.back().Offset) + static_cast<std::uint64_t>(g.back().Length) -
        static_cast<std::uint64_t>(g.front().Offset));
    out.push_back(WriteRequest{g.front().Area, static_cast<std::uint16_t>(w.Start), quantity,
                               std::move(w.Data)});
  }
  return out;
}

}  // namespace services
