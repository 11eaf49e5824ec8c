#include <utility>

#include <fmt/format.h>

#include "models/decode.h"
#include "runtime/logger/logger.h"
#include "services/device/encode.h"
#include "services/modbus/config.h"
#include "services/modbus/internal.h"
#include "utils/type2qua.h"

namespace services {

namespace asio = boost::asio;

namespace {

// The empty value of its kind clears a bit: number 0, false, empty text.
bool IsEmptyValue(const driver::Value& v) {
  if (v.is_null()) return true;
  if (auto b = v.get_if<bool>()) return !*b;
  if (auto s = v.string()) return s->empty();
  double d = 0;
  if (v.is_number() && v.to_double(d)) return d == 0;
  return false;
}

// Sets or clears one bit inside holding registers. The host stays locked from the read to the
// write so that no other write to these registers can come in between and be overwritten.
asio::awaitable<void> writeBit(driver::App& app, ModbusHandler& h, const DeviceEntry& dev,
                               const models::Op& op) {
  const auto& uid = dev.device.Uid;
  if (op.Value.is_null()) {
    app.LogError(uid, driver::Value("根据下标下发指令失败,值为空"));
    co_return;
  }
  const auto qty = static_cast<std::uint16_t>(utils::TypeToQua(op.DataType));
  const auto offset = static_cast<std::uint16_t>(op.Offset);
  std::expected<Bytes, client::Error> written;
  {
    auto guard = co_await h.Lock();
    auto r = co_await guard.Read(dev.unit, models::kAreaHoldingRegisters, offset, qty);
    if (!r) {
      app.LogError(uid, driver::Value("根据下标下发指令失败,读取实时值失败"));
      co_return;
    }
    auto& bytes = *r;
    const std::int64_t index = *op.Index;
    if (index < 0 || index / 8 >= static_cast<std::int64_t>(bytes.size())) {
      app.LogError(uid, driver::Value("根据下标下发指令失败,读取数据长度不存在对应下标"));
      co_return;
    }
    auto& byte = bytes[bytes.size() - 1 - static_cast<std::size_t>(index / 8)];
    const auto mask = static_cast<std::uint8_t>(1u << (index % 8));
    if (IsEmptyValue(op.Value))
      byte = static_cast<std::uint8_t>(byte & ~mask);
    else
      byte = static_cast<std::uint8_t>(byte | mask);
    written = co_await guard.Write(dev.unit, models::kOpAreaRegister, offset, qty, bytes);
  }
  auto& log = app.GetLogger();
  if (!written) {
    log.Errorf("{} 根据下标下发指令失败:{}", uid, written.error().text);
  } else {
    log.Infof("{} 根据下标下发指令成功", uid);
    app.LogInfo(uid, driver::Value("根据下标下发指令成功"));
  }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> writeCommand(driver::App& app, Session& s,
                                                               const DeviceEntry& dev,
                                                               models::Command& command) {
  const auto& uid = dev.device.Uid;
  app.LogInfo(uid,
              driver::Value(fmt::format("指令自动化处理开始:{}", RenderCommands(*dev.commands))));
  auto h = s.Connection(dev.host_index);
  if (!h) co_return std::unexpected(fmt::format("未找到 [{}] 连接", dev.host_key));
  if (command.Ops.empty())
    co_return std::unexpected(fmt::format("modbus：写入命令数组为空, {}", RenderCommand(command)));
  if (dev.device.DeviceConfig.Settings.AutoAddr)
    for (auto& op : command.Ops) op.Offset = OffsetMinusOne(op.Offset);

  for (auto& op : command.Ops) {
    if (!op.Index) {
      auto enc = writeTypeConvertFromString(op.DataType, op.Value);
      if (!enc) co_return std::unexpected(enc.error());
      const auto n = static_cast<std::int64_t>(enc->size());
      op.Length = op.Area == models::kOpAreaRegister ? (n + 1) / 2 : n;
      // An odd-length value (a "String") still fills whole registers: the last one is padded
      // with a zero byte, so the frame's byte count matches its quantity.
      if (op.Area == models::kOpAreaRegister && n % 2 != 0) enc->push_back(0);
      op.ValueBytes = std::move(*enc);
    } else if (op.Area == models::kOpAreaRegister) {
      co_await writeBit(app, *h, dev, op);
    } else {
      app.LogError(uid, driver::Value("根据下标下发指令失败,非保持寄存器区域"));
    }
  }

  auto writes = planWrites(command);
  if (!writes) co_return std::unexpected(writes.error());
  for (const auto& w : *writes) {
    // Coils travel one byte per coil here; the client packs them eight to a byte.
    auto r = co_await h->Write(dev.unit, w.area, w.address, w.quantity, w.data);
    if (!r) co_return std::unexpected(std::move(r.error().text));
    app.LogInfo(uid, driver::Value(fmt::format("register写入指令成功:{}", RenderBytes(*r))));
  }
  co_return std::expected<void, std::string>{};
}

std::expected<driver::Value, std::string> ModbusDriver::Run(driver::App& app,
                                                            std::string_view device_id,
                                                            std::string_view command) {
  app.GetLogger().Debugf("资产 [{}] 指令: {}", device_id, command);
  auto cmd = models::DecodeCommand(command);
  if (!cmd) return std::unexpected(cmd.error());
  // One snapshot: the device and its connection come from the same start.
  auto s = impl_->Current();
  const DeviceEntry* dev = nullptr;
  if (s) {
    auto it = s->devices.find(std::string(device_id));
    if (it != s->devices.end()) dev = it->second.get();
  }
  if (!dev) return std::unexpected(std::string("未找到相关资产配置"));
  for (auto& op : cmd->Ops) {
    auto p = cmd->Params.find(op.Param);
    if (p != cmd->Params.end()) op.Value = p->second;
  }
  std::expected<void, std::string> res;
  impl_->Block(
      [&]() -> asio::awaitable<void> { res = co_await writeCommand(app, *s, *dev, *cmd); });
  if (!res) {
    app.LogError(dev->device.Uid, driver::Value(fmt::format("指令执行失败:{}", res.error())));
    return std::unexpected(res.error());
  }
  return driver::Value();
}

}  // namespace services
