/*
 * Turns a model and a device's own configuration into the device's effective configuration, and
 * checks and combines the settings of its link. DeriveDevice fills the device's unset settings
 * from the model and merges or copies tags through tagsMerge. It also copies commands when asked,
 * fills tag lengths, and shifts offsets when the model's AutoAddr is set. DeviceLink validates
 * framing, delay, pipeline and the dtu or ip choice into LinkSettings. LinkKey names that link,
 * JoinLink checks a further device against a host's settings, and EffectivePipeline gives how many
 * requests a host may have outstanding.
 */
#include "services/modbus/config.h"

#include "services/client/dtu_stream.h"
#include "services/client/host_key.h"

#include <algorithm>

#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "utils/type2qua.h"

namespace services {
namespace {

// Used with std::equal_to<> for transparent lookup; both sides hash through std::string_view.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

}  // namespace

// Device tags come first, in their order; a repeated device ID replaces the earlier tag in its
// slot. Model tags with a new ID are appended. For an existing ID, the model only fills TagValue,
// Fixed, Mod and Range where the device left them unset. Example: device [A, B], model [B, C]
// gives [A, B, C].
std::vector<models::Tag> tagsMerge(const std::vector<models::Tag>& modelTag,
                                   std::vector<models::Tag> deviceTag) {
  std::vector<models::Tag> out;
  out.reserve(deviceTag.size() + modelTag.size());
  std::unordered_map<std::string, std::size_t, IdHash, std::equal_to<>> by_id;
  by_id.reserve(deviceTag.size() + modelTag.size());
  for (auto& t : deviceTag) {
    if (auto it = by_id.find(t.ID); it != by_id.end()) {
      out[it->second] = std::move(t);
    } else {
      by_id.emplace(t.ID, out.size());
      out.push_back(std::move(t));
    }
  }
  for (const auto& m : modelTag) {
    auto it = by_id.find(m.ID);
    if (it == by_id.end()) {
      by_id.emplace(m.ID, out.size());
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
                                                        models::Device device,
                                                        bool copy_model_commands) {
  const models::DeviceConfig& mc = model.DeviceConfig;
  const models::Settings& ms = mc.Settings;
  models::DeviceConfig& dc = device.DeviceConfig;
  models::Settings& s = dc.Settings;

  // The device's own way of reaching it wins over the model's other one.
  const bool own_dtu = !s.Dtu.empty();
  // Ip and Port come from the model only when the device has no dtu. Dtu comes from the model only
  // when the device still has neither dtu nor ip. So a model ip inherited here blocks the model's
  // dtu.
  if (s.Ip.empty() && !own_dtu) s.Ip = ms.Ip;
  if (s.Port == 0 && !own_dtu) s.Port = ms.Port;
  if (s.Dtu.empty() && s.Ip.empty()) s.Dtu = ms.Dtu;
  if (s.Interval == 0) s.Interval = ms.Interval;
  // When both device and model leave the interval at 0, it falls back to 5.
  if (s.Interval == 0) s.Interval = 5;
  if (s.Unit == 0) s.Unit = ms.Unit;
  if (s.Framing.empty()) s.Framing = ms.Framing;
  if (s.DelayMs == 0) s.DelayMs = ms.DelayMs;
  if (s.Pipeline == 0) s.Pipeline = ms.Pipeline;
  s.Model = model.Id;

  // Without OverWrite, the device's own tags are kept as they are, and the model's tags are used
  // only when the device has none.
  if (s.OverWrite) {
    dc.Tags = tagsMerge(mc.Tags, std::move(dc.Tags));
  } else if (dc.Tags.empty()) {
    dc.Tags = mc.Tags;
  }
  if (dc.Tags.empty()) return std::unexpected("资产 [" + device.Uid + "] 无数据点");

  const bool own_commands = !dc.Commands.empty();
  // Model commands are copied only when the device has none and the caller asks for them.
  if (!own_commands && copy_model_commands) dc.Commands = mc.Commands;

  for (auto& t : dc.Tags) {
    if (t.Length == 0) t.Length = utils::TypeToQua(t.DataType);
    // The shift follows the model's AutoAddr. Writing it into the device's settings makes
    // writeCommand shift decoded command offsets the same way.
    if (ms.AutoAddr) t.Offset = OffsetMinusOne(t.Offset);
  }
  s.AutoAddr = ms.AutoAddr;
  if (ms.AutoAddr) {
    for (auto& c : dc.Commands) {
      for (auto& op : c.Ops) op.Offset = OffsetMinusOne(op.Offset);
    }
  }
  return device;
}

std::expected<LinkSettings, std::string> DeviceLink(const models::Device& device) {
  const auto& st = device.DeviceConfig.Settings;
  auto framing = ParseFraming(st.Framing);
  if (!framing) {
    return std::unexpected("资产 [" + device.Uid + "] 分帧方式 [" + st.Framing +
                           "] 无效,应为tcp或rtuovertcp");
  }
  if (st.DelayMs < 0) {
    return std::unexpected("资产 [" + device.Uid + "] 请求间隔delayMs [" +
                           std::to_string(st.DelayMs) + "] 无效,不能为负数");
  }
  // A pipeline of 0 passes this check and becomes 1 through the max below.
  if (st.Pipeline < 0 || st.Pipeline > kMaxPipeline) {
    return std::unexpected("资产 [" + device.Uid + "] 并发请求数pipeline [" +
                           std::to_string(st.Pipeline) + "] 无效,应为1到" +
                           std::to_string(kMaxPipeline));
  }
  LinkSettings link{*framing,
                    std::chrono::milliseconds(st.DelayMs),
                    {},
                    std::max<int>(1, static_cast<int>(st.Pipeline))};
  if (!st.Dtu.empty()) {
    if (!st.Ip.empty()) {
      return std::unexpected("资产 [" + device.Uid + "] 同时配置了dtu和ip,只能选择一种");
    }
    auto id = ParseDtuPacket(st.Dtu);
    if (!id || id->empty()) {
      return std::unexpected("资产 [" + device.Uid + "] dtu [" + EscapeDtuId(st.Dtu) + "] 无效," +
                             (id ? std::string("为空") : id.error()));
    }
    link.dtu = std::move(*id);
    // A dtu link without a configured framing defaults to rtuovertcp. This runs before the
    // pipeline check, so a dtu device with pipeline 2 and no framing fails there.
    if (st.Framing.empty()) link.framing = Framing::RtuOverTcp;
  }
  if (link.framing == Framing::RtuOverTcp && link.pipeline > 1) {
    return std::unexpected("资产 [" + device.Uid + "] 分帧方式rtuovertcp不支持pipeline [" +
                           std::to_string(link.pipeline) + "],串口一次只能处理一个请求");
  }
  return link;
}

std::string LinkKey(const models::Device& device, const LinkSettings& link) {
  // A dtu key is "dtu " plus the escaped id, bounded by kMaxDtuRegistration. Any other link is
  // keyed by the device's ip and port.
  if (!link.dtu.empty()) return "dtu " + EscapeDtuId(link.dtu, kMaxDtuRegistration);
  return HostKey(device.DeviceConfig.Settings.Ip, device.DeviceConfig.Settings.Port);
}

std::expected<void, std::string> JoinLink(LinkSettings& host, const LinkSettings& device,
                                          std::string_view uid, std::string_view host_key) {
  // Framings must match exactly. The host keeps the largest delay of its devices (0 ms and 50 ms
  // give 50 ms), and its pipeline is left unchanged.
  if (device.framing != host.framing) {
    return std::unexpected("资产 [" + std::string(uid) + "] 分帧方式 [" +
                           std::string(FramingName(device.framing)) + "] 与主机 [" +
                           std::string(host_key) + "] 的分帧方式 [" +
                           std::string(FramingName(host.framing)) + "] 不一致");
  }
  host.delay = std::max(host.delay, device.delay);
  return {};
}

int EffectivePipeline(const LinkSettings& host) noexcept {
  // Any delay, a dtu, or non-TCP framing forces one request at a time; otherwise the pipeline is
  // at least 1.
  if (host.delay.count() > 0 || !host.dtu.empty() || host.framing != Framing::Tcp) return 1;
  return std::max(1, host.pipeline);
}

// Works on a copy with the same AutoAddr shift DeriveDevice applies; the model itself is not
// changed.
std::vector<models::Command> AdjustedModelCommands(const models::Model& model) {
  auto cmds = model.DeviceConfig.Commands;
  if (model.DeviceConfig.Settings.AutoAddr) {
    for (auto& c : cmds) {
      for (auto& op : c.Ops) op.Offset = OffsetMinusOne(op.Offset);
    }
  }
  return cmds;
}

}  // namespace services
