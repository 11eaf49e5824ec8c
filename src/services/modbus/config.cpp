#include "services/modbus/config.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "utils/type2qua.h"

namespace services {
namespace {

// Wraps like the platform's own integers instead of overflowing on a hostile minimum offset.
std::int64_t MinusOne(std::int64_t v) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(v) - 1u);
}

}  // namespace

std::vector<models::Tag> tagsMerge(const std::vector<models::Tag>& modelTag,
                                   const std::vector<models::Tag>& deviceTag) {
  std::vector<models::Tag> out;
  out.reserve(deviceTag.size() + modelTag.size());
  std::unordered_map<std::string_view, std::size_t> by_id;
  by_id.reserve(deviceTag.size() + modelTag.size());
  for (const auto& t : deviceTag) {
    auto [it, fresh] = by_id.try_emplace(t.ID, out.size());
    if (fresh) {
      out.push_back(t);
    } else {
      out[it->second] = t;
    }
  }
  for (const auto& m : modelTag) {
    auto [it, fresh] = by_id.try_emplace(m.ID, out.size());
    if (fresh) {
      out.push_back(m);
      continue;
    }
    models::Tag& t = out[it->second];
    if (!t.TagValue) t.TagValue = m.TagValue;
    if (t.Fixed.is_null()) t.Fixed = m.Fixed;
    if (t.Mod.is_null()) t.Mod = m.Mod;
    if (t.Range.is_null()) t.Range = m.Range;
  }
  return out;
}

std::expected<models::Device, std::string> DeriveDevice(const models::Model& model,
                                                        models::Device device) {
  const models::DeviceConfig& mc = model.DeviceConfig;
  const models::Settings& ms = mc.Settings;
  models::DeviceConfig& dc = device.DeviceConfig;
  models::Settings& s = dc.Settings;

  if (s.Ip.empty()) s.Ip = ms.Ip;
  if (s.Port == 0) s.Port = ms.Port;
  if (s.Interval == 0) s.Interval = ms.Interval;
  if (s.Interval == 0) s.Interval = 5;
  if (s.Unit == 0) s.Unit = ms.Unit;
  s.Model = model.Id;

  if (s.OverWrite) {
    dc.Tags = tagsMerge(mc.Tags, dc.Tags);
  } else if (dc.Tags.empty()) {
    dc.Tags = mc.Tags;
  }
  if (dc.Tags.empty()) return std::unexpected("资产 [" + device.Uid + "] 无数据点");

  if (dc.Commands.empty()) dc.Commands = mc.Commands;

  for (auto& t : dc.Tags) {
    if (t.Length == 0) t.Length = utils::TypeToQua(t.DataType);
    if (ms.AutoAddr) t.Offset = MinusOne(t.Offset);
  }
  s.AutoAddr = ms.AutoAddr;
  if (ms.AutoAddr) {
    for (auto& c : dc.Commands) {
      for (auto& op : c.Ops) op.Offset = MinusOne(op.Offset);
    }
  }
  return device;
}

}  // namespace services
