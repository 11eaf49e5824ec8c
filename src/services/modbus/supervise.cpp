// The supervision of one start's connections (supervise.h): the attempts, the task that fills the
// hosts left without a connection, and the teardown that aborts them.
#include "services/modbus/supervise.h"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/logger/logger.h"

namespace services {

namespace asio = boost::asio;

namespace {

// Opens the connection to one host for a start; a start already torn down gets nothing.
asio::awaitable<void> Connect(std::shared_ptr<Session> s, std::size_t index, bool initial) {
  const auto& host = s->hosts[index].key;
  std::shared_ptr<ModbusHandler> attempt;
  auto opts = s->handler_opts;
  opts.metrics = s->hosts[index].metrics;
  opts.framing = s->hosts[index].link.framing;
  opts.delay = s->hosts[index].link.delay;
  if (!s->hosts[index].link.dtu.empty()) {
    opts.dtu = true;
    opts.dtu_id = s->hosts[index].link.dtu;
    opts.dtu_listener = s->dtu;
  }
  auto r = co_await ModbusHandler::NewModbusHandler(
      s->hosts[index].executor, host, std::move(opts),
      [&s, &attempt](const std::shared_ptr<ModbusHandler>& h) {
        // Registered so that a teardown or Stop can end a dial that would take long.
        attempt = h;
        std::lock_guard lk(s->mu);
        if (s->closed)
          h->Abort();
        else
          s->dialling.push_back(h);
      });
  bool keep;
  {
    std::lock_guard lk(s->mu);
    std::erase(s->dialling, attempt);
    keep = !s->closed;
    if (r && keep && !s->hosts[index].owner) {
      s->hosts[index].owner = *r;
      s->hosts[index].conn.store(r->get(), std::memory_order_release);
    } else {
      keep = false;
    }
  }
  if (!r) {
    if (s->ended.load()) co_return;  // ended by a teardown: not the host's failure
    if (initial)
      s->app->GetLogger().Errorf("初始化连接 [{}] 错误,{}", host, r.error());
    else
      s->app->GetLogger().Errorf("重新连接 [{}] 错误,{}", host, r.error());
    co_return;
  }
  if (!keep) (*r)->Abort();
}

// The start's supervision task: connects the hosts that have no connection, every period.
asio::awaitable<void> Supervise(std::shared_ptr<Session> s, asio::any_io_executor io_ex,
                                std::chrono::milliseconds period) {
  for (;;) {
    if (!s->ended.load()) {
      boost::system::error_code ec;
      s->supervision_timer.expires_after(period);
      co_await s->supervision_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (s->ended.load()) {
      s->app->GetLogger().Info("重启关闭连接检查");
      co_return;
    }
    std::vector<std::function<asio::awaitable<void>()>> tasks;
    {
      std::lock_guard lk(s->mu);
      for (std::size_t i = 0; i < s->hosts.size(); ++i)
        if (!s->hosts[i].owner) tasks.push_back([s, i]() { return Connect(s, i, false); });
    }
    co_await WhenAll(io_ex, tasks);
  }
}

// Completion count of one WhenAll, kept on the waiter's strand.
struct Countdown {
  explicit Countdown(const asio::any_io_executor& strand) : event(strand) {}
  asio::steady_timer event;  // never expires; cancelled when the last task finishes
  std::size_t left = 0;
};

asio::awaitable<void> RunCounted(std::shared_ptr<Countdown> cd,
                                 std::function<asio::awaitable<void>()> task) {
  try {
    co_await task();
  } catch (...) {
    // Tasks report their own failures.
  }
  asio::post(cd->event.get_executor(), [cd]() {
    if (--cd->left == 0) cd->event.cancel();
  });
}

}  // namespace

asio::awaitable<void> ConnectAll(std::shared_ptr<Session> s, asio::any_io_executor ex) {
  std::vector<std::function<asio::awaitable<void>()>> tasks;
  for (std::size_t i = 0; i < s->hosts.size(); ++i)
    tasks.push_back([s, i]() { return Connect(s, i, true); });
  co_await WhenAll(std::move(ex), tasks);
}

void StartSupervision(const std::shared_ptr<Session>& s, asio::any_io_executor ex,
                      std::chrono::milliseconds period) {
  asio::co_spawn(s->strand, Supervise(s, std::move(ex), period), asio::detached);
}

void CloseConnections(const std::shared_ptr<Session>& s) {
  std::vector<std::shared_ptr<ModbusHandler>> open;
  {
    std::lock_guard lk(s->mu);
    if (s->closed) return;
    s->closed = true;
    for (auto& h : s->hosts)
      if (h.owner) open.push_back(h.owner);
    open.insert(open.end(), s->dialling.begin(), s->dialling.end());
  }
  s->ended.store(true);
  asio::post(s->strand, [s]() { s->supervision_timer.cancel(); });
  // Not Close: it lets a request in progress finish, and with no request time limit a silent
  // device never finishes it; the request, and with it the whole start, would stay alive.
  for (auto& h : open) h->Abort();
}

asio::awaitable<void> WhenAll(asio::any_io_executor ex,
                              std::vector<std::function<asio::awaitable<void>()>>& tasks) {
  if (tasks.empty()) co_return;
  auto cd = std::make_shared<Countdown>(co_await asio::this_coro::executor);
  cd->left = tasks.size();
  cd->event.expires_at(asio::steady_timer::time_point::max());
  for (auto& t : tasks) asio::co_spawn(ex, RunCounted(cd, std::move(t)), asio::detached);
  while (cd->left > 0) {
    boost::system::error_code ec;
    co_await cd->event.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace services
