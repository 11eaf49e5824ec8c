// The client's lifecycle: Token, making the library's client, the connection attempts, the loop
// thread, closing and connecting again (see client.h for the state and who touches it).
#include "runtime/conn/mqtt/mqtt.h"

#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "runtime/conn/backoff.h"
#include "runtime/conn/mqtt/client.h"
#include "runtime/conn/mqtt/library.h"
#include "runtime/conn/mqtt/proxy.h"
#include "runtime/logger/logger.h"

namespace mqtt {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Impl: locking, observer, wake-ups --------------------------------------------------------

std::unique_lock<std::mutex> Mqtt::Impl::LoopLock() {
  loop_asks.fetch_add(1);
  std::unique_lock lk(mu);
  loop_asks.fetch_sub(1);
  loop_asks.notify_all();
  return lk;
}

void Mqtt::Impl::SenderTurn() {
  for (int v; (v = loop_asks.load()) != 0;) loop_asks.wait(v);
}

void Mqtt::Impl::SetState(ConnState s) {
  state = s;
  std::lock_guard lk(obs_mu);
  if (obs.connection) obs.connection(s == ConnState::Connected);
}

void Mqtt::Impl::Dropped(std::size_t messages) {
  if (obs.dropped) obs.dropped(messages);
}

Mqtt::Impl::~Impl() {
  Shutdown(std::nullopt);
  StopPool();  // no message arrives any more: the handlers running finish
  if (wake_fd >= 0) ::close(wake_fd);
}

void Mqtt::Impl::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
}

void Mqtt::Impl::Drain() {
  std::uint64_t v;
  [[maybe_unused]] auto n = ::read(wake_fd, &v, sizeof v);
}

// ---- Impl: library callbacks (run under mu) ---------------------------------------------------

void Mqtt::Impl::OnConnect(mosquitto*, void* ud, int rc) {
  Self(ud)->connack = rc;
}

// Called from the loop thread's read step when a QoS 1/2 publish is acknowledged (QoS 0
// packets are ours, see RawWriter).
void Mqtt::Impl::OnPublish(mosquitto*, void* ud, int mid) {
  auto* s = Self(ud);
  if (auto it = s->publishes.find(mid); it != s->publishes.end()) {
    it->second.Complete({});
    s->publishes.erase(it);
  } else {
    s->resent.erase(mid);
  }
  s->room_cv.notify_all();
}

// Only installed while the loop thread runs the library's read and housekeeping steps: that is
// where PINGREQ goes out and PINGRESP comes in, and the library offers no other way to see them.
// Over TLS also during the connect call, for the reasons a key or CA file fails to load.
void Mqtt::Impl::OnLog(mosquitto* mosq, void* ud, int level, const char* line) {
  auto* s = Self(ud);
  if (level == MOSQ_LOG_ERR && s->opts.Tls.enabled) {
    s->tls.Note(mosq, line);
  } else if (std::strstr(line, "sending PINGREQ")) {
    s->ping_outstanding = true;
    s->ping_sent = Clock::now();
  } else if (std::strstr(line, "received PINGRESP")) {
    s->ping_outstanding = false;
  }
}

// Called by OpenSSL (inside a connect, under mu) when the client key is encrypted; the library
// passes itself as `ud`.
int Mqtt::Impl::OnKeyPassword(char* buf, int size, int, void* ud) {
  auto* s = Self(mosquitto_userdata(static_cast<mosquitto*>(ud)));
  return CopyKeyPassword(buf, size, s->opts.Tls.keyPassword);
}

// ---- Impl: connecting -------------------------------------------------------------------------

driver::Status Mqtt::Impl::Create() {
  m = mosquitto_new(nullptr, /*clean_session=*/true, this);
  if (!m) return std::unexpected(std::string(std::strerror(errno)));
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // The library's packets are queued, never written inside the call that makes them (a
  // PUBACK inside a read, a PINGREQ inside the housekeeping, a QoS 1 PUBLISH): Flush writes
  // them, between our own packets.
  mosquitto_threaded_set(m, true);
  raw.UseTls(opts.Tls.enabled);
  mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, opts.MaxInflight);
  const char* user = opts.Username.empty() ? nullptr : opts.Username.c_str();
  const char* pass = (user && !opts.Password.empty()) ? opts.Password.c_str() : nullptr;
  mosquitto_username_pw_set(m, user, pass);
  mosquitto_connect_callback_set(m, &OnConnect);
  mosquitto_publish_callback_set(m, &OnPublish);
  mosquitto_subscribe_callback_set(m, &OnSubscribe);
  mosquitto_unsubscribe_callback_set(m, &OnUnsubscribe);
  mosquitto_message_callback_set(m, &OnMessage);
  if (auto proxy = ParseSocks5(ProxyFor(host, port))) {
    int rc = mosquitto_socks5_set(m, proxy->host.c_str(), proxy->port,
                                  proxy->user.empty() ? nullptr : proxy->user.c_str(),
                                  proxy->password.empty() ? nullptr : proxy->password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(ErrText(rc, errno));
  }
  if (opts.Tls.enabled) {
    if (auto r = SetUpTls(m, opts.Tls, &OnKeyPassword); !r) {
      mosquitto_destroy(m);
      m = nullptr;
      return r;
    }
  }
  first_connect = true;
  return {};
}

std::string Mqtt::Impl::Why(int rc, int err) {
  if (!opts.Tls.enabled) return ErrText(rc, err);
  return tls.Why(m, opts.Tls, host, rc, err);
}

void Mqtt::Impl::FailPending(const std::string& why) {
  for (auto& [mid, token] : publishes) {
    resent.insert(mid);
    token.Complete(std::unexpected(why));
  }
  publishes.clear();
  for (auto* acked : {&subscribes, &unsubscribes}) {
    for (auto& [mid, a] : *acked) a.token.Complete(std::unexpected(why));
    acked->clear();
  }
  room_cv.notify_all();
}

// One connection attempt, bounded by the connect time-out (TCP connect, proxy handshake, TLS
// handshake and CONNACK together).
driver::Status Mqtt::Impl::ConnectOnce() {
  int rc;
  {
    std::lock_guard lk(mu);
    connack.reset();
    ping_outstanding = false;
    write_failure.reset();
    raw.Drop();
    tls.Reset();
    if (opts.Tls.enabled) mosquitto_log_callback_set(m, &OnLog);  // key and CA loading
    rc = first_connect
             ? mosquitto_connect_bind_async(m, host.c_str(), port,
                                            static_cast<int>(opts.KeepAlive.count()), nullptr)
             : mosquitto_reconnect_async(m);
    const int err = errno;
    mosquitto_log_callback_set(m, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(Why(rc, err));
    first_connect = false;
  }
  const auto deadline = Clock::now() + opts.ConnectTimeout;
  for (;;) {
    if (stop) return std::unexpected(NotConnected());
    auto now = Clock::now();
    if (now >= deadline) return std::unexpected(std::string("connect timed out"));
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms;
    auto step = Step(std::min<std::chrono::milliseconds>(wait, 1000ms), false);
    if (!step) return step;
    std::lock_guard lk(mu);
    if (connack) {
      if (*connack == 0) return {};
      return std::unexpected(std::string(mosquitto_connack_string(*connack)));
    }
  }
}

// Waits for socket activity (or a wake-up) at most `timeout`, then lets the library read and
// do its housekeeping, writes what is queued (Flush) and, once connected (`watch_ping`),
// watches the broker. This runs every `timeout` at most whatever the senders do: a Send
// waiting for room in the socket never holds `mu` while it waits, and the library's reading,
// its pings and the watch below never wait for our packets. An error means the connection is
// gone.
//
// The watch: no PINGRESP within the ping time-out of the PINGREQ being queued is a lost
// connection ("pingresp not received"), as for libmosquitto's own packets, which queue behind
// each other too. When our packets are what holds the PINGREQ back and the socket took none of
// their bytes since it was queued, the broker stopped reading altogether: that is named as
// such once the socket took nothing for keep-alive + ping time-out ("broker stopped reading").
// Over TLS the watch is the PINGRESP's alone, our packets counting like the library's, as when
// the library wrote every packet there.
driver::Status Mqtt::Impl::Step(std::chrono::milliseconds timeout, bool watch_ping) {
  int sock;
  bool want_write;
  {
    auto lk = LoopLock();
    if (write_failure) return std::unexpected(*write_failure);
    sock = mosquitto_socket(m);
    want_write = raw.Pending() || mosquitto_want_write(m);
  }
  if (sock < 0) return std::unexpected(mosquitto_strerror(MOSQ_ERR_CONN_LOST));
  pollfd fds[2] = {{sock, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0},
                   {wake_fd, POLLIN, 0}};
  int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (n < 0 && errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  if (n > 0 && (fds[1].revents & POLLIN)) Drain();

  auto lk = LoopLock();
  if (write_failure) return std::unexpected(*write_failure);
  mosquitto_log_callback_set(m, &OnLog);
  int rc = MOSQ_ERR_SUCCESS;
  int err = 0;
  // A TLS handshake waiting for the TCP connect to finish goes on in the library's read step
  // (its write step leaves the handshake alone).
  const bool handshake = opts.Tls.enabled && !watch_ping && (fds[0].revents & POLLOUT);
  if (n > 0 && ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) || handshake)) {
    rc = mosquitto_loop_read(m, 1);
    err = errno;
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_loop_misc(m);
    err = errno;
  }
  mosquitto_log_callback_set(m, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(Why(rc, err));
  if (auto r = Flush(); !r) return r;
  // libmosquitto takes a failed socket during the TLS handshake for one still connecting and
  // would retry it until the connect time-out: a refused or closed connection ends it here.
  if (opts.Tls.enabled && !watch_ping && n > 0 && (fds[0].revents & (POLLERR | POLLHUP))) {
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error != 0)
      return std::unexpected(Why(MOSQ_ERR_ERRNO, so_error));
    return std::unexpected(Why(MOSQ_ERR_CONN_LOST, 0));
  }
  if (!watch_ping) return {};
  const auto now = Clock::now();
  const bool ours_wait = raw.Pending() && !opts.Tls.enabled;
  if (ours_wait && now - raw.Progress() >= opts.KeepAlive + opts.PingTimeout)
    return std::unexpected(std::string("broker stopped reading, disconnecting"));
  const bool held_by_ours = ours_wait && raw.Progress() <= ping_sent;
  if (ping_outstanding && !held_by_ours && now - ping_sent >= opts.PingTimeout)
    return std::unexpected(std::string("pingresp not received, disconnecting"));
  return {};
}

// The loop thread: first attempt (reported through `first`), then serving, losing and
// re-establishing the connection until stopped.
void Mqtt::Impl::Run() {
  auto r = ConnectOnce();
  if (!r && !opts.StartUnreachable) {
    SetState(ConnState::Closed);
    first.Complete(std::unexpected(r.error()));
    return;
  }
  // Unreachable at start and asked to go on: the failed attempt counts as the first of a
  // reconnection, so the next one follows after 1 s.
  bool up = r.has_value();
  if (!up) logger::Default().Error(std::string(kConnError) + r.error());
  SetState(up ? ConnState::Connected : ConnState::Reconnecting);
  first.Complete({});
  while (!stop) {
    conn::Backoff backoff(1s, opts.MaxReconnectInterval);
    if (!up) backoff.Next();  // the failed attempt at start was the first
    if (up) {
      driver::Status lost;
      while (!stop && (lost = Step(1000ms, true))) {
      }
      if (stop) break;
      SetState(ConnState::Reconnecting);
      {
        std::lock_guard lk(mu);
        FailPending(lost.error());
      }
      if (!lost.error().empty()) logger::Default().Error(std::string(kConnError) + lost.error());
    }
    up = true;
    while (!stop) {
      if (const auto delay = backoff.Next(); delay > 0s) {
        pollfd fd{wake_fd, POLLIN, 0};
        const auto until = Clock::now() + delay;
        while (!stop && Clock::now() < until) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
          if (::poll(&fd, 1, static_cast<int>(left.count()) + 1) > 0) Drain();
        }
        if (stop) break;
      }
      if (ConnectOnce()) {
        SetState(ConnState::Connected);
        break;
      }
    }
  }
}

driver::Status Mqtt::Impl::Start() {
  stop = false;
  first = Token();
  if (auto r = Create(); !r) return r;
  SetState(ConnState::Connecting);
  loop = std::thread([this] { Run(); });
  auto r = first.Wait();
  if (!r) {
    loop.join();
    std::lock_guard lk(mu);
    mosquitto_destroy(m);
    m = nullptr;
  }
  return r;
}

// Ends the loop thread, then (when the link is up and `quiesce` given) sends DISCONNECT and
// waits at most `quiesce` for it to be written, then drops the client and its socket.
void Mqtt::Impl::Shutdown(std::optional<std::chrono::milliseconds> quiesce) {
  stop = true;
  if (loop.joinable()) {
    Wake();
    loop.join();
  }
  const bool was_up = state.exchange(ConnState::Closed) == ConnState::Connected;
  {
    std::lock_guard lk(obs_mu);
    if (obs.connection) obs.connection(false);
  }
  std::lock_guard lk(mu);
  if (!m) return;
  const auto until = Clock::now() + quiesce.value_or(0ms);
  // What is queued goes out first, ours and the library's: the DISCONNECT must not land inside
  // a packet, and a QoS 1 message written now may still be acknowledged.
  auto flush = [&] {
    while (!write_failure && mosquitto_socket(m) >= 0 &&
           (raw.Pending() || mosquitto_want_write(m))) {
      if (!Flush()) return;
      if (!raw.Pending() && !mosquitto_want_write(m)) return;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) return;
      pollfd fd{mosquitto_socket(m), POLLOUT, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return;
    }
  };
  if (quiesce && was_up) {
    flush();
    if (!raw.Pending() && !mosquitto_want_write(m) && mosquitto_disconnect(m) == MOSQ_ERR_SUCCESS)
      flush();
  }
  left_at_close = {InFlight(), raw.Pending() ? raw.Unwritten() : 0};
  FailPending(NotConnected());
  resent.clear();
  raw.Drop();
  mosquitto_destroy(m);
  m = nullptr;
}

// ---- Mqtt -------------------------------------------------------------------------------------

Mqtt::Mqtt(ClientOptions opts, std::string host, int port) : impl_(std::make_unique<Impl>()) {
  static LibInit init;
  static_cast<ClientOptions&>(options_) = opts;
  options_.Server = fmt::format("{}://{}:{}", opts.Tls.enabled ? "ssl" : "tcp", host, port);
  impl_->owner = this;
  impl_->opts = std::move(opts);
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Mqtt::~Mqtt() = default;

std::expected<std::unique_ptr<Mqtt>, std::string> Mqtt::NewMqtt(std::string host, int port,
                                                                std::string username,
                                                                std::string password,
                                                                TlsOptions tls) {
  ClientOptions o;
  o.Username = std::move(username);
  o.Password = std::move(password);
  o.Tls = std::move(tls);
  return NewMqttWith(std::move(host), port, std::move(o));
}

std::expected<std::unique_ptr<Mqtt>, std::string> Mqtt::NewMqttWith(std::string host, int port,
                                                                    ClientOptions opts) {
  opts.MaxInflight = std::clamp(opts.MaxInflight, 1, 65535);
  std::unique_ptr<Mqtt> c(new Mqtt(std::move(opts), std::move(host), port));
  if (c->impl_->wake_fd < 0) return std::unexpected(std::string(kConnError) + std::strerror(errno));
  if (auto r = c->impl_->Start(); !r) return std::unexpected(std::string(kConnError) + r.error());
  return c;
}

void Mqtt::Observe(Observer o) {
  std::lock_guard lk(impl_->obs_mu);
  impl_->obs = std::move(o);
  if (impl_->obs.connection) impl_->obs.connection(impl_->state == ConnState::Connected);
}

Token Mqtt::Connect() {
  if (impl_->state != ConnState::Closed) return Token::Done({});
  if (auto r = impl_->Start(); !r)
    return Token::Done(std::unexpected(std::string(kConnError) + r.error()));
  return Token::Done({});
}

void Mqtt::Disconnect(unsigned quiesce_ms) {
  impl_->Shutdown(std::chrono::milliseconds(quiesce_ms));
}

void Mqtt::Close() {
  Disconnect(250);
}

bool Mqtt::IsConnected() const {
  auto st = impl_->state.load();
  return st == ConnState::Connected || st == ConnState::Reconnecting;
}

bool Mqtt::IsConnectionOpen() const {
  return impl_->state == ConnState::Connected;
}

std::size_t Mqtt::InFlight() const {
  std::lock_guard lk(impl_->mu);
  return impl_->InFlight();
}

Mqtt::Unfinished Mqtt::LeftAtClose() const {
  std::lock_guard lk(impl_->mu);
  return impl_->left_at_close;
}

}  // namespace mqtt
