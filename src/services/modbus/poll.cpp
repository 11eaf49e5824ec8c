#include <utility>

#include <chrono>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/logger/logger.h"
#include "services/device/decode.h"
#include "services/modbus/internal.h"

namespace services {

namespace asio = boost::asio;

// One poll: every planned group is one read under the host's lock; a failing group is left out
// and the others are still published.
namespace {

// The rest of a poll, on the connection's executor: its reads then need no hop each. `turn` may
// already hold the host's lock for the first read.
asio::awaitable<void> PollOnHost(Session& s, const DeviceEntry& dev, ModbusHandler& h,
                                 ModbusHandler::Guard turn) {
  auto& app = *s.app;
  auto& log = app.GetLogger();
  const auto& uid = dev.device.Uid;

  driver::Point point;
  std::vector<const PollGroup*> decoded;
  for (const auto& g : dev.plan->groups) {
    // Each read takes the host's lock for itself, so that commands and the host's other polls
    // get their turns in between.
    if (!turn) turn = h.TryLock();
    if (!turn) turn = co_await h.Lock();
    // A reload closed the connection meanwhile: a further read would open it again for a start
    // that is gone (devices that take one connection would then refuse the new start's).
    if (s.ended.load()) co_return;
    auto r = co_await turn.Read(dev.unit, g.area, g.address, g.quantity);
    turn = {};
    // Reserved once the first reply is in, so that the first request goes out without waiting
    // for it.
    if (&g == &dev.plan->groups.front()) {
      point.Fields.reserve(dev.plan->tag_count);
      decoded.reserve(dev.plan->groups.size());
    }
    if (!r) {
      log.Errorf("读取资产 [{}] 失败:area={},offset={},quantity={}:{}", uid, g.area, g.address,
                 g.quantity, r.error());
      app.LogError(uid, driver::Value(fmt::format("读取失败:area={},offset={},quantity={}:{}",
                                                  g.area, g.address, g.quantity, r.error())));
      continue;
    }
    auto bytes = RenderBytes(*r);
    log.Debugf("读取资产 [{}] 返回值: {}", uid, bytes);
    app.LogDebug(uid, driver::Value(fmt::format("读取资产返回值: area={},offset={},quantity={}: {}",
                                                g.area, g.address, g.quantity, bytes)));
    // Scratch of this thread, used only between here and the next suspension.
    thread_local std::vector<driver::Value> values;
    auto d = decodeGroupValues(g.tags, *r, values);
    if (!d) {
      log.Errorf("读取资产 [{}] 结果转换失败: {}", uid, d.error());
      app.LogError(uid, driver::Value(fmt::format("读取结果转换失败: {}", d.error())));
      continue;
    }
    decoded.push_back(&g);
    for (std::size_t i = 0; i < values.size() && i < g.tags.size(); ++i)
      point.Fields.push_back(driver::Field{g.field_tags[i], std::move(values[i])});
  }
  const bool any = !decoded.empty();
  if (any) {
    point.Uid = uid;
    point.NodeId = dev.device.Id;
    point.ModelId = dev.device.DeviceConfig.Settings.Model;
  }
  constexpr std::string_view kPrefix = "读取数据,返回值: ";
  std::string msg;
  msg.reserve(kPrefix.size() + 64 + 72 * point.Fields.size());
  msg += kPrefix;
  AppendResult(msg, ResultView{any ? &dev : nullptr, decoded, point.Fields});
  log.Debugf("资产 [{}] 读取数据,返回值: {}", uid, std::string_view(msg).substr(kPrefix.size()));
  app.LogDebug(uid, driver::Value(std::move(msg)));

  // A run of a start that a reload has since replaced ends here: its reads may have finished
  // long after the reload, and its point, stamped now, would pass for the new start's data.
  if (s.ended.load()) co_return;
  point.UnixTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto w = app.WritePoints(std::move(point));
  if (!w) {
    auto err = fmt::format("发送资产 [{}] 数据错误,{}", uid, w.error());
    log.Error(err);
    app.LogError(uid, driver::Value(err));
  }
}

// A poll spawned onto the connection's executor keeps its start (which keeps the device).
asio::awaitable<void> PollOnHostKept(std::shared_ptr<Session> s, const DeviceEntry& dev,
                                     ModbusHandler& h) {
  co_await PollOnHost(*s, dev, h, ModbusHandler::Guard());
}

}  // namespace

asio::awaitable<void> PollDevice(const std::shared_ptr<Session>& s, const DeviceEntry& dev) {
  auto& log = s->app->GetLogger();
  const auto& uid = dev.device.Uid;
  log.Debugf("资产 [{}] 读取数据,{},{},{}", uid, dev.host_key, dev.spec, s->entry_count.load());
  if (s->ended.load()) co_return;  // a run of a start that a reload has just replaced
  // The session, which the job holds, keeps the connection.
  auto* h = s->Connection(dev.host_index);
  if (!h) {
    log.Errorf("资产 [{}] 未找到连接: {}", uid, dev.host_key);
    co_return;
  }
  // The connection was made on its host's executor, and uses it as it is: comparing with the
  // host's copy spares a touch of the connection while the host is still busy.
  if (s->hosts[dev.host_index].executor == co_await asio::this_coro::executor) {
    // The polls of a host's devices fall due together and all but one wait for its lock: they
    // wait here, before the poll's state is built, and hold little meanwhile.
    auto turn = h->TryLock();
    if (!turn) turn = co_await h->Lock();
    co_await PollOnHost(*s, dev, *h, std::move(turn));
  } else {
    const auto ex = h->executor();
    co_await asio::co_spawn(ex, PollOnHostKept(s, dev, *h), asio::use_awaitable);
  }
}

}  // namespace services
