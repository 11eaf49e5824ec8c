// The effective configuration of each device: what it inherits from its model, which
// data-point table it reads, and the address adjustment of one-based configurations.
//
// Pure functions without state. The Modbus driver calls them from its Start and Reload (on the
// control-channel task, one call at a time) after decoding the configuration document; they
// may be called from any thread. Every result owns its lists: adjusting one device never shows
// in the model or in another device.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "models/models.h"
#include "services/client/rtu_frame.h"

namespace services {

// Merges two data-point tables by tag id. The device's tags win (a later device tag replaces an
// earlier one with the same id); a device tag whose TagValue, Fixed, Mod or Range is absent
// takes the model tag's; model tags whose id the device lacks are added unchanged. One tag per
// distinct id (tags without id share the empty id), in order of first appearance, device tags
// first; callers must not rely on the order.
// `deviceTag` is taken by value: pass an rvalue to merge without copying the device's tags.
std::vector<models::Tag> tagsMerge(const std::vector<models::Tag>& modelTag,
                                   std::vector<models::Tag> deviceTag);

// The effective configuration of `device` of `model`:
//  - settings inherited member by member where the device's is empty/0 (ip, port, unit,
//    framing, delayMs, interval, dtu; a device with its own dtu inherits no ip and port, one
//    with its own ip no dtu; an interval still 0 becomes 5 seconds, a negative one stays);
//    Settings.Model is the model's id;
//  - the data-point table chosen by the device's own overWrite: merged with the model's tags
//    when true, else the device's tags, or a copy of the model's when the device has none;
//  - the model's commands when the device has none;
//  - a tag Length of 0 replaced by the data type's register count;
//  - when the MODEL's autoAddr is set, every tag offset and every command operation offset
//    reduced by one, exactly once; the device's autoAddr becomes the model's.
// Fails with "资产 [<uid>] 无数据点" when the table ends up empty.
// With `copy_model_commands` false a device without commands of its own keeps an empty list
// instead of a copy of the model's: the caller shares AdjustedModelCommands(model) instead.
std::expected<models::Device, std::string> DeriveDevice(const models::Model& model,
                                                        models::Device device,
                                                        bool copy_model_commands = true);

// How a device's host is reached: framing and the least gap between requests (either framing).
struct LinkSettings {
  Framing framing = Framing::Tcp;
  std::chrono::milliseconds delay{0};
  // The registration bytes of the device's dial-in DTU (setting "dtu", text or "hex:.."); empty
  // for a device the driver dials at ip:port.
  std::string dtu;
  // Requests the host may have in flight on its connection (setting "pipeline"; 1 = one at a
  // time, the default). Only Modbus TCP framing carries several: a serial line answers one
  // request at a time.
  int pipeline = 1;
};

// The most requests in flight a host may be configured for.
inline constexpr int kMaxPipeline = 32;

// What a host runs with: its setting, or 1 when a delay between requests is asked for (a gap
// after each reply leaves nothing to overlap) or the host is a DTU's link.
int EffectivePipeline(const LinkSettings& host) noexcept;

// The key of the connection a device's requests go over: "dtu <id escaped>" for a DTU device,
// else HostKey(ip, port).
std::string LinkKey(const models::Device& device, const LinkSettings& link);

// The link settings of a derived device. Fails with
// "资产 [<uid>] 分帧方式 [<framing>] 无效,应为tcp或rtuovertcp" for a framing other than "tcp",
// "rtuovertcp" or empty, "资产 [<uid>] 请求间隔delayMs [<n>] 无效,不能为负数" for a negative
// delay, "资产 [<uid>] 并发请求数pipeline [<n>] 无效,应为1到32" for a pipeline outside 0..32 (0 is
// unset: 1), and "资产 [<uid>] 分帧方式rtuovertcp不支持pipeline [<n>],串口一次只能处理一个请求" for
// a pipeline above 1 with RTU framing. A device with a `dtu` is framed "rtuovertcp" unless it sets
// a framing (DTUs relay a serial line); it fails with "资产 [<uid>] 同时配置了dtu和ip,只能选择一种"
// when it also has an ip, and "资产 [<uid>] dtu [<text>] 无效,<why>" when the id does not parse
// (dtu_stream.h) or is longer than 256 bytes.
std::expected<LinkSettings, std::string> DeviceLink(const models::Device& device);

// Joins a device's link settings into those of its host (the host's first device set them).
// The framing must be the same: one connection cannot carry both, so the device is refused with
// "资产 [<uid>] 分帧方式 [<framing>] 与主机 [<host key>] 的分帧方式 [<host framing>] 不一致".
// The pipeline is the first device's, like the framing (the host's own property; later devices
// that ask otherwise change nothing). The delay is the largest any of the host's devices asks for:
// it belongs to the gateway (a slow serial line) rather than to one device, and waiting longer
// never breaks a device that asked for less, so it is no reason to refuse one. `host` is unchanged
// on failure.
std::expected<void, std::string> JoinLink(LinkSettings& host, const LinkSettings& device,
                                          std::string_view uid, std::string_view host_key);

// The model's commands as every device that inherits them sees them (operation offsets reduced
// by one when the model's autoAddr is set).
std::vector<models::Command> AdjustedModelCommands(const models::Model& model);

// v - 1, wrapping at the minimum like the platform's integers instead of overflowing.
constexpr std::int64_t OffsetMinusOne(std::int64_t v) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(v) - 1u);
}

}  // namespace services
