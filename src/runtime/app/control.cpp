// App::Start: hooks, the control channel's tasks, the initial start and the shutdown.
//
// Tasks (threads) of one Start:
//   main thread         handlers' Start, then waits for SIGTERM/SIGINT, then shuts down and
//                       ends the process with status 0;
//   connection loop     dials the platform, serves requests one at a time, redials;
//   initial start       waits for the first connection, fetches the configuration and starts
//                       the driver once, unless the platform has sent "start" or "reload".
// The two flags are atomics; ws_ is replaced (connection loop) and closed (shutdown) under
// wsMu_, and once shutdown has closed it the loop dials no more: the platform would take the
// ending process for one that came back, deal it devices and send it requests. Every driver call
// from any of these threads holds driverMu_, except that shutdown waits for it only
// kStopLockWait: a driver call blocked on a device that never answers holds it indefinitely, and
// a termination signal must still end the process. Stop then runs concurrently with that call;
// the driver's Stop must allow it (it is what ends the call).
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/api/client.h"
#include "runtime/app/app.h"
#include "runtime/app/control.h"
#include "runtime/app/settings.h"
#include "runtime/conn/websocket/websocket.h"

namespace driver::app {

namespace {

// Retry delays of the connection loop.
constexpr std::chrono::seconds kFirstRetryDelay{10};
constexpr std::chrono::seconds kLaterRetryDelay{60};
constexpr int kFailuresAtFirstDelay = 5;
// Poll period of the initial start task while no connection has been made.
constexpr std::chrono::seconds kInitialStartPoll{10};
// How long shutdown waits for a driver call in progress before stopping the driver anyway.
constexpr std::chrono::milliseconds kStopLockWait{1000};
constexpr std::chrono::milliseconds kStopLockPoll{10};
// A half-open control connection counts as a failed read after this much silence.
constexpr websocket::KeepAlive kControlKeepAlive{std::chrono::seconds(20),
                                                 std::chrono::seconds(60)};

// Self-pipe between the signal handler and the main thread; the handler only writes.
int g_signal_pipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  // The pipe holds the signals; the main thread takes only the first.
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    default:
      return "signal";
  }
}

}  // namespace

struct ControlChannel {
  App& app;
  Driver& driver;
  std::atomic<bool> connected{false};
  std::atomic<bool> reloaded{false};

  std::expected<std::string, std::string> FetchConfig() {
    if (!app.api_) return std::unexpected(std::string("REST client not available"));
    return app.api_->DriverConfig(app.driverId_, app.serviceId_);
  }

  // Makes `c` the current connection; false once shutdown has begun: `c` is then closed instead.
  bool SetWs(std::shared_ptr<websocket::Conn> c) {
    std::shared_ptr<websocket::Conn> old;
    bool kept = true;
    {
      std::lock_guard lock(app.wsMu_);
      if (app.wsClosed_) {
        old = std::move(c);
        kept = false;
      } else {
        old = std::exchange(app.ws_, std::move(c));
      }
    }
    // A connection whose request loop ended is closed here rather than left open.
    if (old && !old->IsClosed()) old->Close();
    return kept;
  }

  bool ShuttingDown() {
    std::lock_guard lock(app.wsMu_);
    return app.wsClosed_;
  }

  void ConnectionLoop() {
    const std::string url = ControlUrl(app.host_, app.port_, app.driverId_, app.driverName_,
                                       app.serviceId_, app.distributed_);
    for (;;) {
      int failures = 0;
      auto delay = kFirstRetryDelay;
      std::shared_ptr<websocket::Conn> conn;
      for (;;) {
        // The request loop ended because shutdown closed its connection: the process is ending.
        if (ShuttingDown()) return;
        auto dialled = websocket::DialWS(url);
        if (dialled) {
          conn = std::shared_ptr<websocket::Conn>(std::move(*dialled));
          conn->SetReadLimit(MaxMessageBytes(settings::Get().GetInt("driver.maxMessageMB")));
          conn->SetKeepAlive(kControlKeepAlive);
          if (!SetWs(conn)) return;
          break;
        }
        if (!SetWs(nullptr)) return;
        ++failures;
        logger::Default().Errorf("尝试重新连接WebSocket第 {} 次失败,{}", failures, dialled.error());
        if (failures > kFailuresAtFirstDelay) delay = kLaterRetryDelay;
        std::this_thread::sleep_for(delay);
      }
      connected.store(true);
      if (app.metrics_) app.metrics_->control_connected().Set(1);
      RequestLoop(*conn);
      if (app.metrics_) app.metrics_->control_connected().Set(0);
    }
  }

  void RequestLoop(websocket::Conn& conn) {
    RequestContext ctx{app, driver, app.driverMu_, reloaded, [this] { return FetchConfig(); }, {}};
    if (auto* m = app.metrics_) ctx.starting = [m] { m->generation().Increment(); };
    for (;;) {
      auto read = conn.ReadWithoutRedial();
      if (!read) {
        app.log_->Warn(logger::Join("服务端关闭,", read.error()));
        return;
      }
      auto request = DecodeRequestText(read->data);
      if (!request) {
        app.log_->Warn(logger::Join("服务端关闭,", request.error()));
        return;
      }
      if (!*request) continue;  // the JSON literal null: nothing to act on
      Reply reply = HandleRequest(**request, ctx);
      auto written = conn.WriteWithoutRedial(websocket::TextMessage,
                                             EncodeReply((*request)->RequestId, reply));
      if (!written) {
        app.log_->Warn(logger::Join("写数据错误,", written.error()));
        return;
      }
    }
  }

  void InitialStart() {
    while (!connected.load()) std::this_thread::sleep_for(kInitialStartPoll);
    auto config = FetchConfig();
    if (!config) {
      app.log_->Warn(logger::Join("查询配置错误,", config.error()));
      config = std::string();
    }
    Status s;
    {
      std::lock_guard lock(app.driverMu_);
      // Checked under the driver lock: a "start" or "reload" that set the flag first wins.
      if (reloaded.load()) return;
      if (app.metrics_) app.metrics_->generation().Increment();
      s = driver.Start(app, *config);
    }
    if (!s) app.log_->Warn(logger::Join("驱动启动错误,", s.error()));
  }
};

void App::Start(Driver& driver, const std::vector<Handler*>& handlers) {
  // 1. Termination signals (kill cannot be caught).
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) log_->Fatal("signal pipe");
  struct sigaction sa {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  // 2. Hooks.
  for (Handler* h : handlers) h->Start();

  // 3, 4. Shared state and the two tasks; they live until the process exits.
  auto* control = new ControlChannel{*this, driver};
  std::thread([control] { control->ConnectionLoop(); }).detach();
  std::thread([control] { control->InitialStart(); }).detach();

  // 5. The first signal.
  unsigned char sig = 0;
  while (::read(g_signal_pipe[0], &sig, 1) != 1) {
  }

  {
    // try_lock polled rather than a timed mutex: the lock's type is shared with the rest of
    // the runtime.
    std::unique_lock lock(driverMu_, std::defer_lock);
    const auto give_up = std::chrono::steady_clock::now() + kStopLockWait;
    while (!lock.try_lock() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(kStopLockPoll);
    Status s = driver.Stop(*this);
    if (!s) log_->Warn(logger::Join("驱动停止,", s.error()));
  }
  stop();
  for (Handler* h : handlers) h->Stop();
  log_->Debug(logger::Join("关闭服务,", SignalName(sig)));
  std::fflush(stdout);
  std::fflush(stderr);
  // The other threads are neither stopped nor joined: ending here skips static destructors
  // that they might still be using.
  std::_Exit(0);
}

void App::stop() {
  std::shared_ptr<websocket::Conn> ws;
  {
    std::lock_guard lock(wsMu_);
    wsClosed_ = true;
    ws = ws_;
    if (ws) ws->Close();
  }
  if (sink_) sink_->Close();
}

}  // namespace driver::app
