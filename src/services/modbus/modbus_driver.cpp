#include "services/modbus/modbus_driver.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <malloc.h>

#include <algorithm>
#include <future>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "models/decode.h"
#include "runtime/logger/logger.h"
#include "runtime/metrics/metrics.h"
#include "services/client/trace.h"
#include "services/metrics/modbus_metrics.h"
#include "services/modbus/config.h"
#include "services/modbus/config_check.h"
#include "services/modbus/internal.h"
#include "services/modbus/supervise.h"

namespace services {

namespace asio = boost::asio;

ModbusDriver::Impl::Impl(ModbusDriverOptions o) : opts(std::move(o)) {
  // The layer's families are registered at start, before any device or host is counted.
  metrics::ModbusMetrics* counted =
      opts.metrics ? &opts.metrics->Layer<metrics::ModbusMetrics>() : nullptr;
  const int n = opts.threads < 1 ? 1 : opts.threads;
  for (int i = 0; i < n; ++i) ios.push_back(std::make_unique<IoContext>());
  scheduler = std::make_unique<Scheduler>(io().get_executor(), opts.second, opts.run_observer);
  for (auto& ctx : ios)
    threads.emplace_back([ctx = ctx.get()] {
      auto work = asio::make_work_guard(*ctx);
      ctx->run();
    });
  if (!opts.dtu.listen.empty()) {
    DtuListenerOptions d;
    d.listen = opts.dtu.listen;
    auto mode = ParseDtuRegisterMode(opts.dtu.register_mode);
    auto heartbeat = ParseDtuPacket(opts.dtu.heartbeat);
    d.mode = mode.value_or(DtuRegisterMode::Connect);
    d.heartbeat = heartbeat.value_or(std::string());
    d.register_timeout = LimitFromSeconds(opts.dtu.register_timeout_s);
    d.idle_timeout = LimitFromSeconds(opts.dtu.idle_timeout_s);
    d.max_connections =
        static_cast<std::size_t>(std::max<std::int64_t>(opts.dtu.max_connections, 0));
    d.quiet = opts.dtu.quiet;
    d.metrics = counted;
    if (!mode) logger::Default().Error("dtu.register " + mode.error());
    if (!heartbeat) logger::Default().Error("dtu.heartbeat " + heartbeat.error());
    std::vector<asio::any_io_executor> exs;
    exs.reserve(ios.size());
    for (auto& ctx : ios) exs.push_back(ctx->get_executor());
    auto l = DtuListener::Start(std::move(exs), std::move(d));
    if (l)
      dtu = std::move(*l);
    else
      logger::Default().Error("DTU监听启动失败," + l.error());
  }
}

ModbusDriver::Impl::~Impl() {
  scheduler->Stop();
  if (dtu) dtu->Stop();
  for (auto& ctx : ios) ctx->stop();
  for (auto& t : threads) t.join();
  // Work pending on one io_context holds objects of the others (a poll holds its start, whose
  // supervision timer lives on the first; a command holds connections of every host): every
  // pending handler goes while all of them still exist.
  for (auto& ctx : ios) ctx->Shutdown();
  std::lock_guard lk(current_mu);
  current.reset();
}

void ModbusDriver::Impl::Block(std::function<asio::awaitable<void>()> f) {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::co_spawn(asio::make_strand(io()), std::move(f),
                 [&done](const std::exception_ptr&) { done.set_value(); });
  fut.wait();
}

void ModbusDriver::Impl::Teardown(const std::shared_ptr<Session>& s) {
  if (!s || s->torn_down) return;
  s->torn_down = true;
  for (auto id : s->entry_ids) scheduler->Remove(id);
  CloseConnections(s);
  EndHostRunners(s);
}

ModbusDriver::ModbusDriver(ModbusDriverOptions opts)
    : impl_(std::make_unique<Impl>(std::move(opts))) {}

ModbusDriver::~ModbusDriver() = default;

std::shared_ptr<DtuListener> ModbusDriver::dtu_listener() const {
  return impl_->dtu;
}

std::unique_ptr<ModbusDriver> ModbusDriver::NewModbusDriver(ModbusDriverOptions opts) {
  return std::unique_ptr<ModbusDriver>(new ModbusDriver(std::move(opts)));
}

std::expected<driver::Value, std::string> ModbusDriver::Debug(driver::App&, std::string_view) {
  return driver::Value();
}

std::expected<std::string, std::string> ModbusDriver::Schema(driver::App&) {
  return std::string();
}

driver::Status ModbusDriver::Stop(driver::App&) {
  auto& im = *impl_;
  im.scheduler->Stop();
  std::shared_ptr<Session> current, building;
  {
    std::lock_guard lk(im.current_mu);
    im.stopped = true;
    current = im.current;
    building = im.building;
  }
  if (current) CloseConnections(current);
  if (building) CloseConnections(building);
  // The last turns' frame trace lines go out before the runtime closes down.
  FlushFrameTrace();
  return {};
}

driver::Status ModbusDriver::Reload(driver::App& app, std::string_view config) {
  app.GetLogger().Info("服务重启开始");
  impl_->Teardown(impl_->Current());
  return Start(app, config);
}

driver::Status ModbusDriver::Start(driver::App& app, std::string_view config) {
  auto& log = app.GetLogger();
  log.Info("服务启动");
  auto decoded = models::DecodeModels(config);
  if (!decoded) {
    log.Errorf("解析配置错误,{}", decoded.error());
    return std::unexpected(decoded.error());
  }
  // Every start replaces the one before it, also when the platform sends "start" again.
  impl_->Teardown(impl_->Current());

  auto s = NewSession(app);
  AddDevices(*s, *decoded);
  ConnectHosts(s);
  RegisterJobs(s);
  {
    auto& im = *impl_;
    std::lock_guard lk(im.current_mu);
    im.building.reset();
    im.current = std::move(s);
  }
  // Decoding and derivation of a large document leave much freed memory behind.
  malloc_trim(0);
  return {};
}

std::shared_ptr<Session> ModbusDriver::NewSession(driver::App& app) {
  auto& im = *impl_;
  auto s = std::make_shared<Session>(im.io().get_executor());
  s->app = &app;
  ConnectionSettings cs;
  if (im.opts.settings) cs = im.opts.settings();
  s->handler_opts.timeout = NormaliseLimit(cs.timeout);
  s->handler_opts.idle = NormaliseLimit(cs.idle);
  s->handler_opts.frame_trace = im.opts.frame_trace;
  s->handler_opts.trace_out = im.opts.trace_out;
  s->split_refused = im.opts.split_refused;
  s->demotion.after = std::max(cs.demote_after, 0);
  s->demote_seconds = std::max(cs.demote_seconds, 1);
  s->demotion.period =
      std::chrono::duration_cast<std::chrono::milliseconds>(s->demote_seconds * im.opts.second);
  s->handler_opts.serial_executor = true;  // each io_context has one thread
  s->dtu = im.dtu;
  bool stopped;
  {
    std::lock_guard lk(im.current_mu);
    im.building = s;
    stopped = im.stopped;
  }
  if (stopped) CloseConnections(s);
  return s;
}

void ModbusDriver::AddDevices(Session& s, const std::vector<models::Model>& models) {
  auto& im = *impl_;
  driver::App& app = *s.app;
  metrics::ModbusMetrics* counted =
      im.opts.metrics ? &im.opts.metrics->Layer<metrics::ModbusMetrics>() : nullptr;
  PlanCache plans;
  ConfigCheck check;
  std::set<std::string, std::less<>> dtu_ids;
  for (const auto& model : models) {
    // One list for all the model's devices without commands of their own.
    std::shared_ptr<const std::vector<models::Command>> inherited;
    for (const auto& device : model.Devices) {
      const bool inherits = device.DeviceConfig.Commands.empty();
      auto d = DeriveDevice(model, device, /*copy_model_commands=*/false);
      if (!d) {
        app.GetLogger().Error(d.error());
        app.LogError(device.Uid, driver::Value(d.error()));
        continue;
      }
      auto link = DeviceLink(*d);
      std::string host;
      if (link) {
        host = LinkKey(*d, *link);
        if (!link->dtu.empty()) dtu_ids.insert(link->dtu);
        if (auto known = s.host_index.find(host); known != s.host_index.end()) {
          if (auto joined = JoinLink(s.hosts[known->second].link, *link, d->Uid, host); !joined)
            link = std::unexpected(std::move(joined.error()));
        }
      }
      if (!link) {
        app.GetLogger().Error(link.error());
        app.LogError(device.Uid, driver::Value(link.error()));
        continue;
      }
      auto [at, added] = s.host_index.try_emplace(host, s.hosts.size());
      if (added) {
        // Hosts dealt round the I/O threads in turn.
        auto& ctx = *im.ios[s.hosts.size() % im.ios.size()];
        s.hosts.emplace_back(host, ctx.get_executor());
        s.hosts.back().link = *link;
        if (counted) {
          s.hosts.back().metrics = counted->Host(host);
          counted->HostFraming(host, FramingName(link->framing));
        }
      }
      if (inherits && !inherited)
        inherited =
            std::make_shared<const std::vector<models::Command>>(AdjustedModelCommands(model));
      auto series = counted ? counted->Device(d->Uid) : nullptr;
      auto entry = BuildEntry(std::move(*d), std::move(host), at->second, plans,
                              inherits ? inherited : nullptr, std::move(series));
      check.Add(*entry);
      s.devices[entry->device.Id] = std::move(entry);
    }
  }
  // Registrations are matched against this start's DTUs; links of others stay, unpolled.
  if (im.dtu) im.dtu->SetKnown(std::move(dtu_ids));
  // What the configuration will get wrong, once per start.
  for (const auto& w : std::move(check).Finish(s.handler_opts.timeout).warnings)
    app.GetLogger().Warn(w.text);
}

void ModbusDriver::ConnectHosts(const std::shared_ptr<Session>& s) {
  auto& im = *impl_;
  im.Block([&im, &s]() { return ConnectAll(s, im.io().get_executor()); });
  StartSupervision(s, im.io().get_executor(), im.opts.supervision_period);
  StartHostRunners(s);
}

void ModbusDriver::RegisterJobs(const std::shared_ptr<Session>& s) {
  auto& im = *impl_;
  driver::App& app = *s->app;
  // Jobs are registered host by host: the jobs of one due time start in that order, so the
  // devices of a host start one after another while its connection is still in the cache.
  std::vector<const DeviceEntry*> order;
  order.reserve(s->devices.size());
  for (const auto& [id, dev] : s->devices) order.push_back(dev.get());
  std::sort(order.begin(), order.end(), [](const DeviceEntry* a, const DeviceEntry* b) {
    return std::tie(a->host_index, a->device.Id) < std::tie(b->host_index, b->device.Id);
  });
  for (const DeviceEntry* dev : order) {
    Scheduler::Skipped skipped;
    if (dev->metrics) skipped = [m = dev->metrics] { m->skipped->Increment(); };
    // Counted before the job exists: a first run due within moments (the next whole second)
    // may start on its host's thread before AddTask has returned here.
    s->entry_count.fetch_add(1);
    auto entry = im.scheduler->AddTask(
        dev->spec, [s, dev](Scheduler::Done done) { PollDevice(s, *dev, std::move(done)); },
        s->hosts[dev->host_index].executor, std::move(skipped));
    if (!entry) {
      s->entry_count.fetch_sub(1);
      auto msg = fmt::format("启动资产 [{}] 定时错误,{}", dev->device.Uid, entry.error());
      app.GetLogger().Error(msg);
      app.LogError(dev->device.Uid, driver::Value(msg));
      continue;
    }
    s->entry_ids.push_back(*entry);
  }
}

}  // namespace services
