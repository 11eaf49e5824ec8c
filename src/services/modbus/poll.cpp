#include <utility>

#include <chrono>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/logger/logger.h"
#include "services/device/decode.h"
#include "services/modbus/internal.h"

namespace services {

namespace asio = boost::asio;

// Where idle runners wait. The waits belong to the io_context (this service), not to the hosts
// they serve: a runner holds its start, and a start that held its runner's wait would keep
// itself alive. The context's shutdown destroys the waits still here.
class Parking : public asio::execution_context::service {
 public:
  using key_type = Parking;
  static inline asio::execution_context::id id;
  using Waiter = std::move_only_function<void(boost::system::error_code)>;

  explicit Parking(asio::execution_context& ctx) : service(ctx) {}

  void Park(const void* key, Waiter w) {
    std::lock_guard lk(mu_);
    waiters_[key] = std::move(w);
  }
  // Resumes the waiter of `key` in place, if there is one. On the waiter's executor only.
  void Wake(const void* key) {
    Waiter w;
    {
      std::lock_guard lk(mu_);
      auto it = waiters_.find(key);
      if (it == waiters_.end()) return;
      w = std::move(it->second);
      waiters_.erase(it);
    }
    w({});
  }

 private:
  void shutdown() override {
    std::unordered_map<const void*, Waiter> all;
    {
      std::lock_guard lk(mu_);
      all.swap(waiters_);
    }
  }

  std::mutex mu_;
  std::unordered_map<const void*, Waiter> waiters_;
};

namespace {

template <class Token>
auto WaitForPolls(Parking& parking, const Session::Host& host, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&parking, &host](auto handler) { parking.Park(&host, std::move(handler)); }, token);
}

// The outcome of one read of a poll: the logs, and the group's values added to the point.
void TakeRead(Session& s, PollRun& run, const PollGroup& g,
              const std::expected<std::vector<std::uint8_t>, std::string>& r) {
  auto& app = *s.app;
  auto& log = app.GetLogger();
  const auto& uid = run.dev->device.Uid;
  if (!r) {
    log.Errorf("读取资产 [{}] 失败:area={},offset={},quantity={}:{}", uid, g.area, g.address,
               g.quantity, r.error());
    app.LogError(uid, driver::Value(fmt::format("读取失败:area={},offset={},quantity={}:{}", g.area,
                                                g.address, g.quantity, r.error())));
    return;
  }
  auto bytes = RenderBytes(*r);
  log.Debugf("读取资产 [{}] 返回值: {}", uid, bytes);
  app.LogDebug(uid, driver::Value(fmt::format("读取资产返回值: area={},offset={},quantity={}: {}",
                                              g.area, g.address, g.quantity, bytes)));
  // Scratch of this thread, used only within this call.
  thread_local std::vector<driver::Value> values;
  auto d = decodeGroupValues(g.tags, *r, values);
  if (!d) {
    log.Errorf("读取资产 [{}] 结果转换失败: {}", uid, d.error());
    app.LogError(uid, driver::Value(fmt::format("读取结果转换失败: {}", d.error())));
    return;
  }
  run.decoded.push_back(&g);
  for (std::size_t i = 0; i < values.size() && i < g.tags.size(); ++i)
    run.point.Fields.push_back(driver::Field{g.field_tags[i], std::move(values[i])});
}

// Every group has been read: the result line, and the point published (a group that failed is
// left out; with none left, the point is empty).
void FinishPoll(Session& s, PollRun& run) {
  auto& app = *s.app;
  auto& log = app.GetLogger();
  const auto& dev = *run.dev;
  const auto& uid = dev.device.Uid;
  auto& point = run.point;
  const bool any = !run.decoded.empty();
  if (any) {
    point.Uid = uid;
    point.NodeId = dev.device.Id;
    point.ModelId = dev.device.DeviceConfig.Settings.Model;
  }
  constexpr std::string_view kPrefix = "读取数据,返回值: ";
  std::string msg;
  msg.reserve(kPrefix.size() + 64 + 72 * point.Fields.size());
  msg += kPrefix;
  AppendResult(msg, ResultView{any ? &dev : nullptr, run.decoded, point.Fields});
  log.Debugf("资产 [{}] 读取数据,返回值: {}", uid, std::string_view(msg).substr(kPrefix.size()));
  app.LogDebug(uid, driver::Value(std::move(msg)));

  // A run of a start that a reload has since replaced ends here: its reads may have finished
  // long after the reload, and its point, stamped now, would pass for the new start's data.
  if (s.ended.load()) return;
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

// The runner of host `i`: the reads of the polls filed with it, one per turn of the host's lock;
// waits when there are none, ends with its start.
asio::awaitable<void> RunHost(std::shared_ptr<Session> s, std::size_t i) {
  auto& host = s->hosts[i];
  auto& parking = *host.parking;
  for (;;) {
    while (!host.polls.empty()) {
      // The session keeps the connection; none once it has ended.
      auto* h = s->Connection(i);
      if (!h) {
        host.polls.clear();  // their runs end; nothing can be read for them
        break;
      }
      auto turn = h->TryLock();
      if (!turn) turn = co_await h->Lock();
      // A reload closed the connection meanwhile: a further read would open it again for a
      // start that is gone (devices that take one connection would then refuse the new start's).
      if (s->ended.load() || host.polls.empty()) break;
      PollRun run = std::move(host.polls.front());
      host.polls.pop_front();
      const auto& groups = run.dev->plan->groups;
      const auto& g = groups[run.next];
      auto r = co_await turn.Read(run.dev->unit, g.area, g.address, g.quantity);
      turn = {};
      // Reserved once the first reply is in, so that the first request goes out without
      // waiting for it.
      if (run.next == 0) {
        run.point.Fields.reserve(run.dev->plan->tag_count);
        run.decoded.reserve(groups.size());
      }
      ++run.next;
      TakeRead(*s, run, g, r);
      if (run.next < groups.size())
        host.polls.push_back(std::move(run));
      else
        FinishPoll(*s, run);
    }
    if (s->ended.load()) {
      host.polls.clear();  // their results would be dropped
      co_return;
    }
    host.idle = true;
    boost::system::error_code ec;
    co_await WaitForPolls(parking, host, asio::redirect_error(asio::use_awaitable, ec));
    host.idle = false;
  }
}

}  // namespace

void StartHostRunners(const std::shared_ptr<Session>& s) {
  for (std::size_t i = 0; i < s->hosts.size(); ++i) {
    auto& host = s->hosts[i];
    host.parking =
        &asio::use_service<Parking>(asio::query(host.executor, asio::execution::context));
    asio::co_spawn(host.executor, RunHost(s, i), asio::detached);
  }
}

void PollDevice(const std::shared_ptr<Session>& s, const DeviceEntry& dev, Scheduler::Done done) {
  auto& log = s->app->GetLogger();
  const auto& uid = dev.device.Uid;
  log.Debugf("资产 [{}] 读取数据,{},{},{}", uid, dev.host_key, dev.spec, s->entry_count.load());
  if (s->ended.load()) return;  // a run of a start that a reload has just replaced
  if (!s->Connection(dev.host_index)) {
    log.Errorf("资产 [{}] 未找到连接: {}", uid, dev.host_key);
    return;
  }
  PollRun run(&dev, std::move(done));
  if (dev.plan->groups.empty()) {
    FinishPoll(*s, run);
    return;
  }
  auto& host = s->hosts[dev.host_index];
  host.polls.push_back(std::move(run));
  // An idle runner resumes here and now, and its first read goes out before this returns.
  if (host.idle) host.parking->Wake(&host);
}

void EndHostRunners(const std::shared_ptr<Session>& s) {
  for (std::size_t i = 0; i < s->hosts.size(); ++i) {
    auto& host = s->hosts[i];
    if (host.parking) asio::post(host.executor, [s, &host]() { host.parking->Wake(&host); });
  }
}

}  // namespace services
