#include <utility>

#include <chrono>
#include <iterator>
#include <mutex>
#include <optional>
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
#include "services/device/planning.h"
#include "services/modbus/internal.h"
#include "services/modbus/publisher.h"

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

using ReadResult = std::expected<std::vector<std::uint8_t>, client::Error>;

// The outcome of one read of a poll: the logs (platform records deferred to `out`; true when any
// was), and the group's values added to the point. `known_refusal`: the read is one the split of
// its plan found refused, and was refused again; its local line was written once for the plan.
bool TakeRead(Session& s, driver::Outbox& out, PollRun& run, const PollGroup& g,
              const ReadResult& r, bool known_refusal = false) {
  auto& app = *s.app;
  auto& log = app.GetLogger();
  const auto& uid = run.dev->device.Uid;
  bool deferred = false;
  if (!r) {
    if (run.dev->metrics) run.dev->metrics->read_failures->Increment();
    if (!known_refusal)
      log.Errorf("读取资产 [{}] 失败:area={},offset={},quantity={}:{}", uid, g.area, g.address,
                 g.quantity, r.error().text);
    if (app.LogsAt(driver::LogLevel::Error)) {
      app.DeferLog(out, driver::LogLevel::Error, uid,
                   driver::Value(fmt::format("读取失败:area={},offset={},quantity={}:{}", g.area,
                                             g.address, g.quantity, r.error().text)));
      deferred = true;
    }
    return deferred;
  }
  const bool platform_debug = app.LogsAt(driver::LogLevel::Debug);
  if (platform_debug || log.enabled(logger::Level::Debug)) {
    auto bytes = RenderBytes(*r);
    log.Debugf("读取资产 [{}] 返回值: {}", uid, bytes);
    if (platform_debug) {
      app.DeferLog(out, driver::LogLevel::Debug, uid,
                   driver::Value(fmt::format("读取资产返回值: area={},offset={},quantity={}: {}",
                                             g.area, g.address, g.quantity, bytes)));
      deferred = true;
    }
  }
  // Scratch of this thread, used only within this call.
  thread_local std::vector<driver::Value> values;
  auto d = decodeGroupValues(g.tags, *r, values);
  if (!d) {
    if (run.dev->metrics) run.dev->metrics->read_failures->Increment();
    log.Errorf("读取资产 [{}] 结果转换失败: {}", uid, d.error());
    if (app.LogsAt(driver::LogLevel::Error)) {
      app.DeferLog(out, driver::LogLevel::Error, uid,
                   driver::Value(fmt::format("读取结果转换失败: {}", d.error())));
      deferred = true;
    }
    return deferred;
  }
  run.decoded.push_back(&g);
  for (std::size_t i = 0; i < values.size() && i < g.tags.size(); ++i)
    run.point.Fields.push_back(driver::Field{g.field_tags[i], std::move(values[i])});
  return deferred;
}

// A read the device refused for its addresses (rather than for the request or its own state): an
// exception reply with illegal data address, illegal data value or server device failure.
bool IsRefusal(const ReadResult& r) noexcept {
  if (r || r.error().kind != client::ErrorKind::Exception) return false;
  const std::uint8_t code = r.error().exception;
  return code == kIllegalDataAddress || code == kIllegalDataValue || code == kServerDeviceFailure;
}

// Group `index` of the run's plan, a merged read, was refused (`refusal`): probes its halves
// (each read a turn of the host's lock) down to single tags, then moves the device and the run
// to the split plan, logs the split once and takes the split reads' results as the reads of
// this poll. False, with nothing changed, when a probe fails otherwise (time-out, connection
// lost, another exception) or the start ends meanwhile: the refusal is then taken as it is.
asio::awaitable<bool> SplitRefusedRead(std::shared_ptr<Session> s, std::size_t host_index,
                                       PollRun& run, std::size_t index, client::Error refusal) {
  auto& host = s->hosts[host_index];
  const PollGroup& g = run.plan->groups[index];
  RefusalBisection bisection(g.tags);
  std::vector<ReadResult> results;  // one per read of the split, in order
  // Exception 04 (server device failure) may be the device's state rather than its map: when
  // every refusal was a 04, a split is kept only when its probes found both a read the device
  // refuses and one it serves. Otherwise the merged read stays as planned. Exceptions 02 and 03
  // refuse addresses (a hole between the tags included): their split is kept.
  bool any_refused = false, any_served = false,
       address_refusal = refusal.exception != kServerDeviceFailure;
  while (!bisection.Done()) {
    auto* h = s->Connection(host_index);
    if (!h) co_return false;
    auto turn = h->TryLock();
    if (!turn) turn = co_await h->Lock();
    if (s->ended.load()) co_return false;
    const auto& next = bisection.Next();
    auto r = co_await turn.Read(run.dev->unit, g.area, static_cast<std::uint16_t>(next.span.Start),
                                static_cast<std::uint16_t>(next.span.Quantity));
    const bool refused = IsRefusal(r);
    if (refused && r.error().exception != kServerDeviceFailure) address_refusal = true;
    turn = {};
    if (!r && !refused) co_return false;
    (refused ? any_refused : any_served) = true;
    const std::size_t before = bisection.Reads().size();
    bisection.Answer(refused);
    if (bisection.Reads().size() > before) results.push_back(std::move(r));
  }

  const auto& reads = bisection.Reads();
  if (!address_refusal && !(any_refused && any_served)) {
    // Not probed again on a 04: a device failing as a whole would be probed on every poll.
    host.unsplittable.insert(&g);
    co_return false;
  }
  auto plan = std::make_shared<const DevicePlan>(SplitPlan(*run.plan, index, std::span(reads)));
  host.split_plans[run.dev].push_back(plan);
  std::string refused;
  for (std::size_t k = 0; k < reads.size(); ++k) {
    const PollGroup& part = plan->groups[index + k];
    if (!part.refused) continue;
    fmt::format_to(std::back_inserter(refused), "{}{}(area={},offset={},quantity={})",
                   refused.empty() ? "" : " ", part.tags.front().ID, part.area, part.address,
                   part.quantity);
  }
  auto& app = *s->app;
  app.GetLogger().Errorf(
      "读取资产 [{}] 失败:area={},offset={},quantity={}:{},拆分为 {} 次读取,拒绝读取的点位: {}",
      run.dev->device.Uid, g.area, g.address, g.quantity, refusal.text, reads.size(),
      refused.empty() ? "无" : refused);

  run.plan = plan.get();
  auto& pub = *host.publisher;
  for (std::size_t k = 0; k < reads.size(); ++k) {
    const PollGroup& part = plan->groups[index + k];
    if (TakeRead(*s, pub.Outbox(app), run, part, results[k], part.refused))
      co_await pub.Sent(host.executor, app, Publisher::kNoRecord, asio::use_awaitable);
  }
  run.next = index + reads.size();
  co_return true;
}

// A poll that has run its course: published or failed, and how long it took.
void CountPoll(const metrics::DeviceMetrics& m, const PollRun& run, bool published) {
  (published ? m.published : m.failed)->Increment();
  m.duration->Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - run.started).count());
}

// Every group has been read: the result line, and the point published (a group that failed is
// left out; with none left, the point is empty). Resumes once both have been sent.
asio::awaitable<void> FinishPoll(std::shared_ptr<Session> s, Publisher& pub,
                                 asio::any_io_executor ex, PollRun& run) {
  auto& app = *s->app;
  auto& log = app.GetLogger();
  auto& out = pub.Outbox(app);
  const auto& dev = *run.dev;
  const auto& uid = dev.device.Uid;
  auto& point = run.point;
  const bool any = !run.decoded.empty();
  if (any) {
    point.Uid = uid;
    point.NodeId = dev.device.Id;
    point.ModelId = dev.device.DeviceConfig.Settings.Model;
  }
  const bool platform_debug = app.LogsAt(driver::LogLevel::Debug);
  bool deferred = false;
  if (platform_debug || log.enabled(logger::Level::Debug)) {
    constexpr std::string_view kPrefix = "读取数据,返回值: ";
    std::string msg;
    msg.reserve(kPrefix.size() + 64 + 72 * point.Fields.size());
    msg += kPrefix;
    AppendResult(msg, ResultView{any ? &dev : nullptr, run.decoded, point.Fields});
    log.Debugf("资产 [{}] 读取数据,返回值: {}", uid, std::string_view(msg).substr(kPrefix.size()));
    if (platform_debug) {
      app.DeferLog(out, driver::LogLevel::Debug, uid, driver::Value(std::move(msg)));
      deferred = true;
    }
  }

  // A run of a start that a reload has since replaced ends here: its reads may have finished
  // long after the reload, and its point, stamped now, would pass for the new start's data.
  if (s->ended.load()) {
    if (deferred) co_await pub.Sent(ex, app, Publisher::kNoRecord, asio::use_awaitable);
    co_return;
  }
  point.UnixTime = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto slot = app.DeferPoints(out, std::move(point));
  driver::Status w;
  if (!slot) {
    w = std::unexpected(std::move(slot.error()));
    if (deferred) co_await pub.Sent(ex, app, Publisher::kNoRecord, asio::use_awaitable);
  } else {
    w = co_await pub.Sent(ex, app, *slot, asio::use_awaitable);
  }
  if (!w) {
    auto err = fmt::format("发送资产 [{}] 数据错误,{}", uid, w.error());
    log.Error(err);
    app.LogError(uid, driver::Value(err));
  }
  if (const auto* m = dev.metrics.get()) CountPoll(*m, run, w.has_value());
}

// FinishPoll as a coroutine of its own, owning the run: a poll of a device without reads, and
// every poll whose reads are done, so that its host goes on reading while its record is out.
asio::awaitable<void> FinishPollApart(std::shared_ptr<Session> s, Publisher& pub,
                                      asio::any_io_executor ex, PollRun run) {
  co_await FinishPoll(std::move(s), pub, std::move(ex), run);
}

// A change of a device's demotion (demotion.h): local log and the device's platform log, metrics.
void ReportHealth(Session& s, const Session::Host& host, const DeviceEntry& dev,
                  UnitHealth::Event ev, const UnitHealth& health, std::string_view cause) {
  if (ev == UnitHealth::Event::None) return;
  auto& app = *s.app;
  const auto& uid = dev.device.Uid;
  const auto* m = dev.metrics.get();
  if (ev == UnitHealth::Event::Restored) {
    auto msg =
        fmt::format("资产 [{}] 探测读取成功,恢复轮询:unit={},host={}", uid, dev.unit, host.key);
    app.GetLogger().Info(msg);
    app.LogInfo(uid, driver::Value(std::move(msg)));
    if (m) m->demoted->Set(0);
    return;
  }
  std::string msg;
  if (ev == UnitHealth::Event::Demoted) {
    msg = fmt::format("资产 [{}] 连续 {} 次轮询失败,暂停轮询 {} 秒后探测:unit={},host={}:{}", uid,
                      health.failures(), s.demote_seconds, dev.unit, host.key, cause);
    if (m) {
      m->demoted->Set(1);
      m->demotions->Increment();
    }
  } else {
    msg = fmt::format("资产 [{}] 探测读取失败,再暂停轮询 {} 秒:unit={},host={}:{}", uid,
                      s.demote_seconds, dev.unit, host.key, cause);
  }
  app.GetLogger().Error(msg);
  app.LogError(uid, driver::Value(std::move(msg)));
}

// The outcome `r` of read `g` of `run` (its next one): the read's logs and values, a split of a
// refused merged read, the dead-unit bookkeeping of the poll and of a probe.
asio::awaitable<void> TakeOutcome(std::shared_ptr<Session> s, std::size_t i, PollRun& run,
                                  const PollGroup& g, ReadResult& r) {
  auto& host = s->hosts[i];
  auto& pub = *host.publisher;
  const bool refused = IsRefusal(r);
  const bool dead = !r && IsDeadUnitCause(r.error());
  // Reserved once the first reply is in, so that the first request goes out without waiting
  // for it.
  if (run.next == 0) {
    run.point.Fields.reserve(run.plan->tag_count);
    run.decoded.reserve(run.plan->groups.size());
  }
  ++run.next;
  // A merged read refused for its addresses: split, unless already known refused.
  bool split = false;
  if (refused && s->split_refused && !g.refused && g.tags.size() > 1 &&
      !(r.error().exception == kServerDeviceFailure && host.unsplittable.contains(&g)))
    split = co_await SplitRefusedRead(s, i, run, run.next - 1, r.error());
  // The read's log records go with the next batch, ahead of the device's record; the host does
  // not wait for them (they may share a batch that waits for the broker).
  if (!split && TakeRead(*s, pub.Outbox(*s->app), run, g, r, refused && g.refused))
    pub.Kick(host.executor, *s->app);
  // A unit that did not answer (or whose gateway says it cannot reach it) is not asked for the
  // rest of this poll: its neighbours on the connection would wait out every time-out.
  if (dead) {
    run.dead_unit = true;
    if (run.cause.empty()) run.cause = r.error().text;
  }
  if (run.probe) {
    run.probe = false;
    run.probe_failed = dead;  // a failed probe has demoted the device again
    auto& health = host.health[run.dev];
    ReportHealth(*s, host, *run.dev,
                 health.Probed(dead, std::chrono::steady_clock::now(), s->demotion), health,
                 run.cause);
  }
}

// After the outcomes of `run`'s reads taken so far: back in turn for its next read, or, done
// (all read, or its unit dead), counted for demotion and its record sent.
void NextOrFinish(const std::shared_ptr<Session>& s, Session::Host& host, PollRun&& run) {
  if (!run.dead_unit && run.next < run.plan->groups.size()) {
    host.polls.push_back(std::move(run));
    return;
  }
  // A failed probe has counted already: the poll adds nothing.
  if (!run.probe_failed && s->demotion.after > 0) {
    auto it = host.health.find(run.dev);
    if (run.dead_unit && it == host.health.end()) it = host.health.try_emplace(run.dev).first;
    if (it != host.health.end()) {
      auto ev = it->second.Polled(run.dead_unit, std::chrono::steady_clock::now(), s->demotion);
      ReportHealth(*s, host, *run.dev, ev, it->second, run.cause);
      if (!it->second.demoted() && it->second.failures() == 0) host.health.erase(it);
    }
  }
  // The record is sent apart: a round trip to the broker (AMQP confirms) would otherwise hold
  // up every other device of the host.
  asio::co_spawn(host.executor, FinishPollApart(s, *host.publisher, host.executor, std::move(run)),
                 asio::detached);
}

// Why a pipelined host's outcomes say it cannot take several requests in flight: a busy answer
// (exception 06) or a reply out of step; empty when none does.
std::string_view PipelineRefusal(std::span<const ModbusHandler::Outcome> outs) {
  for (const auto& o : outs) {
    if (o) continue;
    const auto& e = o.error();
    if ((e.kind == client::ErrorKind::Exception && e.exception == kServerDeviceBusy) ||
        (e.kind == client::ErrorKind::Mismatch && !e.behind))
      return e.text;
  }
  return {};
}

// Several reads of the polls in turn in flight at once (the host's pipeline): the front poll's
// next reads, then the next poll's, up to `host.pipeline`, in one batch under the turn; then
// their outcomes in order.
asio::awaitable<void> RunBatch(std::shared_ptr<Session> s, std::size_t i,
                               ModbusHandler::Guard turn) {
  auto& host = s->hosts[i];
  // The host's one runner is the only user of its batch (it waits here until the batch is done).
  auto& runs = host.batch.runs;
  auto& reads = host.batch.reads;
  auto& owners = host.batch.owners;
  auto& outs = host.batch.outs;
  runs.clear();
  reads.clear();
  owners.clear();
  const auto limit = static_cast<std::size_t>(host.pipeline);
  while (reads.size() < limit && !host.polls.empty()) {
    PollRun run = std::move(host.polls.front());
    host.polls.pop_front();
    // A probe asks one read first: a unit still dead gets no more.
    const std::size_t left = run.plan->groups.size() - run.next;
    const std::size_t take = run.probe ? 1 : std::min(left, limit - reads.size());
    for (std::size_t k = 0; k < take; ++k) {
      const auto& g = run.plan->groups[run.next + k];
      reads.push_back({run.dev->unit, g.area, g.address, g.quantity});
      owners.emplace_back(runs.size(), &g);
    }
    runs.push_back(std::move(run));
  }
  outs.resize(reads.size());
  co_await turn.ReadMany(reads, outs);
  turn = {};
  if (auto why = PipelineRefusal(outs); !why.empty() && reads.size() > 1) {
    host.pipeline = 1;
    s->app->GetLogger().Errorf("主机 [{}] 不支持同时处理多个请求({}),本次启动改为逐个请求",
                               host.key, why);
  }
  for (std::size_t k = 0; k < reads.size(); ++k) {
    auto& run = runs[owners[k].first];
    co_await TakeOutcome(s, i, run, *owners[k].second, outs[k]);
  }
  for (auto& run : runs) NextOrFinish(s, host, std::move(run));
  runs.clear();
  outs.clear();
}

// The runner of host `i`: the reads of the polls filed with it, one per turn of the host's lock
// (or a batch of them, when the host takes several in flight); waits when there are none, ends
// with its start.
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
      if (host.pipeline > 1) {
        co_await RunBatch(s, i, std::move(turn));
        continue;
      }
      PollRun run = std::move(host.polls.front());
      host.polls.pop_front();
      const auto& g = run.plan->groups[run.next];
      auto r = co_await turn.Read(run.dev->unit, g.area, g.address, g.quantity);
      turn = {};
      co_await TakeOutcome(s, i, run, g, r);
      NextOrFinish(s, host, std::move(run));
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
    auto& ctx = asio::query(host.executor, asio::execution::context);
    host.parking = &asio::use_service<Parking>(ctx);
    host.publisher = &asio::use_service<Publisher>(ctx);
    host.pipeline = EffectivePipeline(host.link);
    asio::co_spawn(host.executor, RunHost(s, i), asio::detached);
  }
}

void PollDevice(const std::shared_ptr<Session>& s, const DeviceEntry& dev, Scheduler::Done done) {
  auto& log = s->app->GetLogger();
  const auto& uid = dev.device.Uid;
  log.Debugf("资产 [{}] 读取数据,{},{},{}", uid, dev.host_key, dev.spec, s->entry_count.load());
  if (s->ended.load()) return;  // a run of a start that a reload has just replaced
  auto& host = s->hosts[dev.host_index];
  bool probe = false;
  if (!host.health.empty())
    if (auto it = host.health.find(&dev); it != host.health.end()) {
      switch (it->second.Check(std::chrono::steady_clock::now(), s->demotion)) {
        case UnitHealth::Due::Skip:
          if (dev.metrics) dev.metrics->demoted_skips->Increment();
          return;
        case UnitHealth::Due::Probe:
          probe = true;
          break;
        case UnitHealth::Due::Poll:
          break;
      }
    }
  if (dev.metrics) dev.metrics->polls->Increment();
  if (!s->Connection(dev.host_index)) {
    if (dev.metrics) dev.metrics->failed->Increment();
    log.Errorf("资产 [{}] 未找到连接: {}", uid, dev.host_key);
    return;
  }
  // A DTU that has not dialled in: no request could go out, and no time-out is spent.
  if (const auto& dtu = host.link.dtu; !dtu.empty() && !(s->dtu && s->dtu->Find(dtu))) {
    if (dev.metrics) dev.metrics->failed->Increment();
    auto msg = fmt::format("资产 [{}] 未找到连接: {}: not connected", uid, dev.host_key);
    log.Error(msg);
    s->app->LogError(uid, driver::Value(std::move(msg)));
    return;
  }
  PollRun run(&dev, std::move(done));
  run.probe = probe;
  if (dev.metrics) run.started = std::chrono::steady_clock::now();
  if (!host.split_plans.empty())
    if (auto it = host.split_plans.find(&dev); it != host.split_plans.end())
      run.plan = it->second.back().get();
  if (dev.plan->groups.empty()) {
    asio::co_spawn(host.executor,
                   FinishPollApart(s, *host.publisher, host.executor, std::move(run)),
                   asio::detached);
    return;
  }
  host.polls.push_back(std::move(run));
  if (!host.idle) return;
  // An idle runner resumes here and now, and its first read goes out before this returns. A
  // pipelined host's runner is woken once the polls falling due with this one are filed too,
  // so that they go out in one batch rather than this one alone first.
  if (host.pipeline == 1) {
    host.parking->Wake(&host);
  } else if (!host.waking) {
    host.waking = true;
    asio::post(host.executor, [s, &host] {
      host.waking = false;
      host.parking->Wake(&host);
    });
  }
}

void EndHostRunners(const std::shared_ptr<Session>& s) {
  for (std::size_t i = 0; i < s->hosts.size(); ++i) {
    auto& host = s->hosts[i];
    if (host.parking) asio::post(host.executor, [s, &host]() { host.parking->Wake(&host); });
  }
}

}  // namespace services
