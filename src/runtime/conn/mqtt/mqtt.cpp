#include "runtime/conn/mqtt/mqtt.h"
#include "runtime/conn/backoff.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "runtime/conn/mqtt/proxy.h"
#include "runtime/logger/logger.h"

namespace mqtt {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kConnError = "消息队列连接错误,";

struct LibInit {
  LibInit() { mosquitto_lib_init(); }
};

std::string ErrText(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(saved_errno);
  return mosquitto_strerror(rc);
}

std::string NotConnected() {
  return mosquitto_strerror(MOSQ_ERR_NO_CONN);
}

// libmosquitto takes the topic as a C string: a NUL would silently cut it and send the message
// to another topic. Such a topic, and any the broker would refuse, fails the publish instead.
driver::Status CheckTopic(std::string_view topic) {
  std::string_view why;
  if (topic.empty())
    why = "empty";
  else if (topic.size() > 65535)
    why = "longer than 65535 bytes";
  else if (topic.find('\0') != std::string_view::npos)
    why = "holds a NUL byte";
  else if (topic.find_first_of("+#") != std::string_view::npos)
    why = "holds a wildcard";
  else if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) !=
           MOSQ_ERR_SUCCESS)
    why = "is not valid UTF-8";
  if (why.empty()) return {};
  std::string shown;
  for (unsigned char c : topic.substr(0, 256)) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\')
      shown += fmt::format("\\x{:02x}", c);
    else
      shown += static_cast<char>(c);
  }
  if (topic.size() > 256) shown += "...";
  return std::unexpected(fmt::format("mqtt: topic \"{}\" {}, not published", shown, why));
}

// A file the TLS setup names must be readable now: libmosquitto's own check says only "invalid
// arguments".
driver::Status CheckReadable(std::string_view what, const std::string& path) {
  if (path.empty()) return {};
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f)
    return std::unexpected(
        fmt::format("TLS: {} \"{}\" cannot be read: {}", what, path, std::strerror(errno)));
  std::fclose(f);
  return {};
}

// One QoS 0 PUBLISH packet as EncodePublish makes it, taken off the front of `packets`.
struct PublishView {
  std::string_view topic;
  std::string_view payload;
  bool retained = false;
};
std::optional<PublishView> TakePublish(std::string_view& packets) {
  if (packets.size() < 2) return std::nullopt;
  const auto head = static_cast<unsigned char>(packets[0]);
  if ((head & 0xf6) != 0x30) return std::nullopt;  // PUBLISH, QoS 0 (DUP and RETAIN may vary)
  std::size_t remaining = 0;
  std::size_t i = 1;
  for (int shift = 0;; shift += 7) {
    if (i >= packets.size() || shift > 21) return std::nullopt;
    const auto digit = static_cast<unsigned char>(packets[i++]);
    remaining |= static_cast<std::size_t>(digit & 0x7f) << shift;
    if ((digit & 0x80) == 0) break;
  }
  if (remaining < 2 || packets.size() - i < remaining) return std::nullopt;
  std::string_view body = packets.substr(i, remaining);
  const std::size_t topic_len =
      (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
  if (body.size() - 2 < topic_len) return std::nullopt;
  PublishView v{body.substr(2, topic_len), body.substr(2 + topic_len), (head & 1) != 0};
  packets.remove_prefix(i + remaining);
  return v;
}

}  // namespace

// ---- Token ------------------------------------------------------------------------------------

struct Token::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  driver::Status result;
};

Token::Token() : st_(std::make_shared<State>()) {}

Token Token::Done(driver::Status result) {
  Token t;
  t.Complete(std::move(result));
  return t;
}

driver::Status Token::Wait() const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->done; });
  return st_->result;
}

bool Token::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->done; });
}

driver::Status Token::Error() const {
  std::lock_guard lk(st_->mu);
  return st_->result;
}

void Token::Complete(driver::Status result) const {
  {
    std::lock_guard lk(st_->mu);
    if (st_->done) return;
    st_->done = true;
    st_->result = std::move(result);
  }
  st_->cv.notify_all();
}

// ---- Implementation ---------------------------------------------------------------------------

enum class ConnState { Closed, Connecting, Connected, Reconnecting };

struct Mqtt::Impl {
  Mqtt* owner = nullptr;
  ClientOptions opts;
  std::string host;
  int port = 0;

  // Guards every call into libmosquitto and everything the library's callbacks touch (the
  // callbacks run inside those calls). Holding it while the loop thread replaces or closes the
  // socket keeps a concurrent Send from writing into a descriptor number already reused.
  std::mutex mu;
  // The loop thread goes first when it asks for `mu`: senders that would take it again at once,
  // one Send after another, wait (SenderTurn) until the loop thread has had it, so that its
  // reading, pings and watch never wait on them (a mutex hands itself to whoever asks first).
  std::atomic<int> loop_asks{0};
  std::unique_lock<std::mutex> LoopLock() {
    loop_asks.fetch_add(1);
    std::unique_lock lk(mu);
    loop_asks.fetch_sub(1);
    loop_asks.notify_all();
    return lk;
  }
  void SenderTurn() {
    for (int v; (v = loop_asks.load()) != 0;) loop_asks.wait(v);
  }
  mosquitto* m = nullptr;
  bool first_connect = true;   // connect_bind_async vs reconnect_async
  std::optional<int> connack;  // CONNACK code of the attempt under way
  bool ping_outstanding = false;
  Clock::time_point ping_sent{};
  std::optional<std::string> write_failure;
  struct Pending {
    Token token;
    std::shared_ptr<std::atomic<int>> remaining;  // several SUBSCRIBEs behind one token
  };
  std::map<int, Pending> subscribes, unsubscribes, publishes;
  // QoS 1/2 messages whose tokens a lost connection failed but which the library still holds and
  // sends again after the reconnection: they take room in its in-flight window until acknowledged.
  std::set<int> resent;
  // Publishers waiting for room in the in-flight window (see PublishAcked).
  std::condition_variable room_cv;
  Unfinished left_at_close;

  // QoS 0 PUBLISH packets we encode ourselves and write straight to the library's socket, so
  // that the packets of many callers go out in one system call (the library writes one packet
  // per call). `raw` holds whole packets not yet written; its first `raw_off` bytes are out, and
  // `raw_mark` is the start of a packet at or before `raw_off`. Byte positions count over the
  // client's life: `raw_base` bytes were consumed (written, or dropped with a lost connection)
  // before `raw` began. The library and we never write into each other's packets: the library
  // only queues (it runs "threaded"), and Flush, the one place where either writes, lets one
  // writer start only while the other has no packet partly out.
  std::string raw;
  std::size_t raw_off = 0;
  std::size_t raw_mark = 0;
  std::uint64_t raw_base = 0;
  Clock::time_point raw_progress{};  // last time raw bytes went out, or were first queued
  std::vector<std::pair<std::string, MessageHandler>> routes;
  // Over TLS: the library's error lines of the attempt under way (OpenSSL's reasons).
  std::string tls_log;
  // ... and OpenSSL's verdict on the broker's certificate, taken while the library reports the
  // failure: it frees the TLS connection, and the verdict with it, before the attempt ends.
  long tls_verify = X509_V_OK;

  std::atomic<ConnState> state{ConnState::Closed};
  std::atomic<bool> stop{false};

  // The observer's calls are made under obs_mu, so that they arrive in the order of the changes.
  std::mutex obs_mu;
  Observer obs;
  void SetState(ConnState s) {
    state = s;
    std::lock_guard lk(obs_mu);
    if (obs.connection) obs.connection(s == ConnState::Connected);
  }
  void Dropped(std::size_t messages) {
    if (obs.dropped) obs.dropped(messages);
  }
  int wake_fd = -1;
  std::thread loop;
  // First attempt result of a Connect(), published by the loop thread.
  Token first;

  // Handler threads for received messages.
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::deque<std::function<void()>> pool_q;
  std::vector<std::thread> pool;
  bool pool_stop = false;

  ~Impl() {
    StopLoop();
    {
      std::lock_guard lk(pool_mu);
      pool_stop = true;
    }
    pool_cv.notify_all();
    for (auto& t : pool) t.join();
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  void Drain() {
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(wake_fd, &v, sizeof v);
  }

  // ---- library callbacks (run under mu) ----
  static Impl* Self(void* ud) { return static_cast<Impl*>(ud); }

  static void OnConnect(mosquitto*, void* ud, int rc) { Self(ud)->connack = rc; }

  // Called from the loop thread's read step when a QoS 1/2 publish is acknowledged (QoS 0
  // packets are ours, see `raw`).
  static void OnPublish(mosquitto*, void* ud, int mid) {
    auto* s = Self(ud);
    if (auto it = s->publishes.find(mid); it != s->publishes.end()) {
      it->second.token.Complete({});
      s->publishes.erase(it);
    } else {
      s->resent.erase(mid);
    }
    s->room_cv.notify_all();
  }

  static void OnSubscribe(mosquitto*, void* ud, int mid, int count, const int* granted) {
    auto* s = Self(ud);
    auto it = s->subscribes.find(mid);
    if (it == s->subscribes.end()) return;
    bool refused = false;
    for (int i = 0; i < count; ++i) refused = refused || granted[i] >= 0x80;
    auto p = it->second;
    s->subscribes.erase(it);
    if (refused) {
      p.token.Complete(std::unexpected("subscription refused by the broker"));
    } else if (!p.remaining || --*p.remaining == 0) {
      p.token.Complete({});
    }
  }

  static void OnUnsubscribe(mosquitto*, void* ud, int mid) {
    auto* s = Self(ud);
    if (auto it = s->unsubscribes.find(mid); it != s->unsubscribes.end()) {
      it->second.token.Complete({});
      s->unsubscribes.erase(it);
    }
  }

  static void OnMessage(mosquitto*, void* ud, const mosquitto_message* msg) {
    auto* s = Self(ud);
    std::vector<MessageHandler> targets;
    for (auto& [filter, h] : s->routes) {
      bool match = false;
      if (mosquitto_topic_matches_sub(filter.c_str(), msg->topic, &match) == MOSQ_ERR_SUCCESS &&
          match)
        targets.push_back(h);
    }
    if (targets.empty()) return;
    auto m = std::make_shared<mqtt::Message>();
    m->Topic = msg->topic;
    if (msg->payloadlen > 0)
      m->Payload.assign(static_cast<const char*>(msg->payload),
                        static_cast<std::size_t>(msg->payloadlen));
    m->Qos = msg->qos;
    m->Retained = msg->retain;
    m->MessageID = msg->mid;
    for (auto& h : targets) s->Post([s, h, m] { h(*s->owner, *m); });
  }

  // Only installed while the loop thread runs the library's read and housekeeping steps: that is
  // where PINGREQ goes out and PINGRESP comes in, and the library offers no other way to see them.
  // Over TLS also during the connect call, for the reasons a key or CA file fails to load.
  static void OnLog(mosquitto* mosq, void* ud, int level, const char* line) {
    auto* s = Self(ud);
    if (level == MOSQ_LOG_ERR && s->opts.Tls.enabled) {
      if (auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq)); ssl && s->tls_verify == X509_V_OK)
        s->tls_verify = SSL_get_verify_result(ssl);
      std::string_view text = line;
      if (auto at = text.find("]: "); text.starts_with("OpenSSL Error[") && at != text.npos)
        text.remove_prefix(at + 3);
      if (s->tls_log.find(text) == std::string::npos) {
        if (!s->tls_log.empty()) s->tls_log += "; ";
        s->tls_log += text;
      }
    } else if (std::strstr(line, "sending PINGREQ")) {
      s->ping_outstanding = true;
      s->ping_sent = Clock::now();
    } else if (std::strstr(line, "received PINGRESP")) {
      s->ping_outstanding = false;
    }
  }

  void Post(std::function<void()> fn) {
    {
      std::lock_guard lk(pool_mu);
      if (pool_stop) return;
      pool_q.push_back(std::move(fn));
      if (pool.empty()) {
        for (int i = 0; i < 4; ++i) pool.emplace_back([this] { PoolRun(); });
      }
    }
    pool_cv.notify_one();
  }

  void PoolRun() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lk(pool_mu);
        pool_cv.wait(lk, [&] { return pool_stop || !pool_q.empty(); });
        if (pool_stop) return;
        fn = std::move(pool_q.front());
        pool_q.pop_front();
      }
      fn();
    }
  }

  // ---- client creation ----
  driver::Status Create() {
    m = mosquitto_new(nullptr, opts.CleanSession, this);
    if (!m) return std::unexpected(std::string(std::strerror(errno)));
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // The library's packets are queued, never written inside the call that makes them (a
    // PUBACK inside a read, a PINGREQ inside the housekeeping, a QoS 1 PUBLISH): Flush writes
    // them, between our own packets.
    mosquitto_threaded_set(m, true);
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
      if (auto r = SetUpTls(); !r) {
        mosquitto_destroy(m);
        m = nullptr;
        return r;
      }
    }
    first_connect = true;
    return {};
  }

  // Called by OpenSSL (inside a connect, under mu) when the client key is encrypted; the
  // library passes itself as `ud`.
  static int OnKeyPassword(char* buf, int size, int, void* ud) {
    auto* s = Self(mosquitto_userdata(static_cast<mosquitto*>(ud)));
    const std::string& pw = s->opts.Tls.keyPassword;
    if (size <= 0 || pw.size() >= static_cast<std::size_t>(size)) return -1;
    std::memcpy(buf, pw.data(), pw.size());
    buf[pw.size()] = '\0';
    return static_cast<int>(pw.size());
  }

  // The broker's certificate must chain to the CA file (or the system's CAs) and, unless the
  // operator turned it off, name the host; a client certificate when one is given.
  driver::Status SetUpTls() {
    const TlsOptions& t = opts.Tls;
    for (auto [what, path] :
         {std::pair{"CA file", &t.caFile}, std::pair{"certificate file", &t.certFile},
          std::pair{"key file", &t.keyFile}})
      if (auto r = CheckReadable(what, *path); !r) return r;
    if (t.certFile.empty() != t.keyFile.empty())
      return std::unexpected(
          std::string("TLS: a client certificate needs both its certificate "
                      "file and its key file"));
    int rc = mosquitto_tls_set(m, t.caFile.empty() ? nullptr : t.caFile.c_str(),
                               t.caFile.empty() ? "/etc/ssl/certs" : nullptr,
                               t.certFile.empty() ? nullptr : t.certFile.c_str(),
                               t.keyFile.empty() ? nullptr : t.keyFile.c_str(), &OnKeyPassword);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m, SSL_VERIFY_PEER, nullptr, nullptr);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(m, !t.verifyHost);
    if (rc != MOSQ_ERR_SUCCESS) return std::unexpected("TLS: " + ErrText(rc, errno));
    return {};
  }

  // The text of a failed library call; over TLS, OpenSSL's verdict on the broker's certificate
  // or the library's error lines, which name no secret.
  std::string Why(int rc, int err) {
    if (!opts.Tls.enabled) return ErrText(rc, err);
    std::string verdict;
    long v = tls_verify;
    if (auto* ssl = m ? static_cast<SSL*>(mosquitto_ssl_get(m)) : nullptr; ssl && v == X509_V_OK)
      v = SSL_get_verify_result(ssl);
    // libmosquitto's own host name check fails the verification without saying why.
    if (v == X509_V_ERR_UNSPECIFIED && opts.Tls.verifyHost)
      verdict = "hostname mismatch: not issued for " + host;
    else if (v != X509_V_OK)
      verdict = X509_verify_cert_error_string(v);
    if (verdict.empty() && tls_log.find("certificate verify failed") != std::string::npos)
      verdict = "certificate verify failed";
    if (!verdict.empty())
      return "TLS: the broker's certificate could not be verified (" + verdict + ")";
    if (rc == MOSQ_ERR_TLS || !tls_log.empty())
      return "TLS: " + (tls_log.empty() ? ErrText(rc, err) : tls_log);
    return ErrText(rc, err);
  }

  void FailPending(const std::string& why) {
    for (auto& [mid, p] : publishes) resent.insert(mid);
    for (auto* mp : {&subscribes, &unsubscribes, &publishes}) {
      for (auto& [mid, p] : *mp) p.token.Complete(std::unexpected(why));
      mp->clear();
    }
    room_cv.notify_all();
  }

  std::size_t InFlight() const { return publishes.size() + resent.size(); }

  // One connection attempt, bounded by the connect time-out (TCP connect, proxy handshake and
  // CONNACK together).
  driver::Status ConnectOnce() {
    int rc;
    {
      std::lock_guard lk(mu);
      connack.reset();
      ping_outstanding = false;
      write_failure.reset();
      DropRaw();
      tls_log.clear();
      tls_verify = X509_V_OK;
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
  driver::Status Step(std::chrono::milliseconds timeout, bool watch_ping) {
    int sock;
    bool want_write;
    {
      auto lk = LoopLock();
      if (write_failure) return std::unexpected(*write_failure);
      sock = mosquitto_socket(m);
      want_write = RawPending() || mosquitto_want_write(m);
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
    if (RawPending() && now - raw_progress >= opts.KeepAlive + opts.PingTimeout)
      return std::unexpected(std::string("broker stopped reading, disconnecting"));
    const bool held_by_ours = RawPending() && raw_progress <= ping_sent;
    if (ping_outstanding && !held_by_ours && now - ping_sent >= opts.PingTimeout)
      return std::unexpected(std::string("pingresp not received, disconnecting"));
    return {};
  }

  // The loop thread: first attempt (reported through `first`), then serving, losing and
  // re-establishing the connection until stopped.
  void Run() {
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

  driver::Status Start() {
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

  void StopLoop() { Shutdown(std::nullopt); }

  // Ends the loop thread, then (when the link is up and `quiesce` given) sends DISCONNECT and
  // waits at most `quiesce` for it to be written, then drops the client and its socket.
  void Shutdown(std::optional<std::chrono::milliseconds> quiesce) {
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
             (RawPending() || mosquitto_want_write(m))) {
        if (!Flush()) return;
        if (!RawPending() && !mosquitto_want_write(m)) return;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left <= 0ms) return;
        pollfd fd{mosquitto_socket(m), POLLOUT, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return;
      }
    };
    if (quiesce && was_up) {
      flush();
      if (!RawPending() && !mosquitto_want_write(m) && mosquitto_disconnect(m) == MOSQ_ERR_SUCCESS)
        flush();
    }
    left_at_close = {InFlight(), RawPending() ? RawMessages() : 0};
    FailPending(NotConnected());
    resent.clear();
    DropRaw();
    mosquitto_destroy(m);
    m = nullptr;
  }

  // ---- writing (all under mu) ----
  bool RawPending() const { return raw_off < raw.size(); }

  // Everything queued counts as gone (a lost or closed connection): waiters see their bytes
  // consumed and return.
  void DropRaw() {
    raw_base += raw.size();
    raw.clear();
    raw_off = 0;
    raw_mark = 0;
  }

  // Length of our packet that starts at raw[at] (raw holds whole packets, see EncodePublish).
  std::size_t RawPacketLen(std::size_t at) const {
    std::size_t len = 0;
    std::size_t i = at + 1;
    for (int shift = 0;; shift += 7) {
      const auto d = static_cast<unsigned char>(raw[i++]);
      len |= static_cast<std::size_t>(d & 0x7f) << shift;
      if ((d & 0x80) == 0) break;
    }
    return i - at + len;
  }

  // True when none of our packets is partly written; moves `raw_mark` up to `raw_off` as far as
  // whole packets go.
  bool RawAtBoundary() {
    while (raw_mark < raw_off) {
      const std::size_t end = raw_mark + RawPacketLen(raw_mark);
      if (end > raw_off) return false;
      raw_mark = end;
    }
    return true;
  }

  // Our packets not yet written in full (the one partly out among them).
  std::size_t RawMessages() {
    RawAtBoundary();
    std::size_t n = 0;
    for (std::size_t at = raw_mark; at < raw.size(); at += RawPacketLen(at)) ++n;
    return n;
  }

  // Writes as much of raw[raw_off, end) as the socket takes now. An error is the connection's
  // loss.
  driver::Status RawWrite(std::size_t end) {
    const int sock = mosquitto_socket(m);
    if (sock < 0) return {};
    while (raw_off < end) {
      const ssize_t n =
          ::send(sock, raw.data() + raw_off, end - raw_off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        std::string text = std::strerror(errno);
        write_failure = text;
        Wake();
        return std::unexpected(text);
      }
      raw_off += static_cast<std::size_t>(n);
      raw_progress = Clock::now();
    }
    if (!RawPending()) {
      DropRaw();  // all written: start the buffer over
    } else if (raw_off >= (1u << 16) && raw_off * 2 >= raw.size()) {
      // Only whole packets are let go: raw_mark must stay the start of one.
      RawAtBoundary();
      raw_base += raw_mark;
      raw.erase(0, raw_mark);
      raw_off -= raw_mark;
      raw_mark = 0;
    }
    return {};
  }

  // The one place where bytes are written to the socket, ours and the library's: as much as
  // the socket takes now, never starting a packet of one writer while the other has one partly
  // out. The library goes first when it has something queued (its packets are few and small:
  // pings, acknowledgements, QoS 1 messages); ours then continue. An error is the connection's
  // loss.
  driver::Status Flush() {
    for (;;) {
      if (mosquitto_want_write(m)) {
        if (!RawAtBoundary()) {
          // Our packet that is partly out is finished first.
          const std::size_t end = raw_mark + RawPacketLen(raw_mark);
          if (auto r = RawWrite(end); !r) return r;
          if (RawPending() && !RawAtBoundary()) return {};  // no room
        }
        if (int rc = mosquitto_loop_write(m, 1); rc != MOSQ_ERR_SUCCESS) {
          std::string text = Why(rc, errno);
          write_failure = text;
          Wake();
          return std::unexpected(text);
        }
        if (mosquitto_want_write(m)) return {};  // no room
      }
      if (!RawPending()) return {};
      if (auto r = RawWrite(raw.size()); !r) return r;
      if (!mosquitto_want_write(m)) return {};
    }
  }

  // Queues whole packets and returns once they are written, waiting for room in the socket
  // without holding `mu` (other callers then add to the same write). A connection lost or
  // closed meanwhile drops them, without error (QoS 0).
  driver::Status SendRaw(std::unique_lock<std::mutex>& lk, std::string_view packets,
                         std::size_t messages) {
    if (!RawPending()) raw_progress = Clock::now();
    raw.append(packets);
    const std::uint64_t end = raw_base + raw.size();
    for (;;) {
      if (!m || state != ConnState::Connected) {
        Dropped(messages);
        return {};
      }
      if (write_failure) return std::unexpected(*write_failure);
      if (raw_base + raw_off >= end) return {};
      if (auto r = Flush(); !r) return r;
      if (raw_base + raw_off >= end) return {};
      if (!AwaitRoom(lk)) return {};
    }
  }

  // SendEncoded (`wait`) and SendEncodedOrDrop: dropped without error while reconnecting, and
  // without waiting also while earlier packets still wait for room.
  driver::Status SendPackets(std::string_view packets, std::size_t messages, bool wait) {
    if (packets.empty()) return {};
    const auto st = state.load();
    if (st == ConnState::Reconnecting || st == ConnState::Connecting) {
      Dropped(messages);
      return {};
    }
    if (st == ConnState::Closed) return std::unexpected(NotConnected());
    SenderTurn();
    std::unique_lock lk(mu);
    if (!m) return std::unexpected(NotConnected());
    if (state != ConnState::Connected || (!wait && (RawPending() || mosquitto_want_write(m)))) {
      Dropped(messages);
      return {};
    }
    if (!wait) return SendQueued(lk, packets, messages);
    if (opts.Tls.enabled) return SendLib(lk, packets, messages);
    return SendRaw(lk, packets, messages);
  }

  // SendRaw or SendLib up to the first wait for room: what the socket does not take now is
  // left to the loop thread, woken to wait for room.
  driver::Status SendQueued(std::unique_lock<std::mutex>& lk, std::string_view packets,
                            std::size_t messages) {
    if (opts.Tls.enabled) {
      auto queued = QueueLib(packets, messages);
      if (!queued) return std::unexpected(queued.error());
      if (!*queued) return {};
    } else {
      if (!RawPending()) raw_progress = Clock::now();
      raw.append(packets);
    }
    (void)lk;
    if (write_failure) return std::unexpected(*write_failure);
    if (auto r = Flush(); !r) return r;
    if (RawPending() || mosquitto_want_write(m)) Wake();
    return {};
  }

  // Over TLS, instead of SendRaw: each packet handed to the library as a QoS 0 publish (it
  // encrypts and writes it), then waits, without holding `mu`, until the library's queue is
  // written. A connection lost or closed meanwhile drops them, without error (QoS 0).
  // The library's part of SendLib: each packet handed to it as a QoS 0 publish. False when the
  // connection went meanwhile (the packets are dropped, without error).
  std::expected<bool, std::string> QueueLib(std::string_view packets, std::size_t messages) {
    thread_local std::string topic;
    while (!packets.empty()) {
      auto p = TakePublish(packets);
      if (!p) return std::unexpected(std::string("mqtt: not a QoS 0 PUBLISH packet, not sent"));
      if (!m || state != ConnState::Connected) {
        Dropped(messages);
        return false;
      }
      if (write_failure) return std::unexpected(*write_failure);
      topic.assign(p->topic);
      const int rc =
          mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(p->payload.size()),
                            p->payload.data(), 0, p->retained);
      const int err = errno;
      if (rc == MOSQ_ERR_NO_CONN) {
        Dropped(messages);
        return false;
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        std::string text = Why(rc, err);
        if (rc != MOSQ_ERR_INVAL && rc != MOSQ_ERR_PAYLOAD_SIZE && rc != MOSQ_ERR_MALFORMED_UTF8) {
          write_failure = text;
          Wake();
        }
        return std::unexpected(text);
      }
    }
    return true;
  }

  driver::Status SendLib(std::unique_lock<std::mutex>& lk, std::string_view packets,
                         std::size_t messages) {
    auto queued = QueueLib(packets, messages);
    if (!queued) return std::unexpected(queued.error());
    if (!*queued) return {};
    for (;;) {
      if (!m || state != ConnState::Connected) {
        Dropped(messages);
        return {};
      }
      if (write_failure) return std::unexpected(*write_failure);
      if (!mosquitto_want_write(m)) return {};
      if (auto r = Flush(); !r) return r;
      if (!mosquitto_want_write(m)) return {};
      if (!AwaitRoom(lk)) return {};
    }
  }

  // Waits, without holding `mu`, at most 50 ms for room in the socket; false when there is no
  // socket any more.
  bool AwaitRoom(std::unique_lock<std::mutex>& lk) {
    const int sock = mosquitto_socket(m);
    if (sock < 0) return false;
    lk.unlock();
    pollfd fd{sock, POLLOUT, 0};
    ::poll(&fd, 1, 50);
    SenderTurn();
    lk.lock();
    return true;
  }

  // After a library call that queued a packet: written now as far as the socket takes it, the
  // rest by the loop thread (woken to wait for room).
  driver::Status FlushQueued() {
    if (auto r = Flush(); !r) return r;
    if (mosquitto_want_write(m)) Wake();
    return {};
  }

  // QoS 1/2 (QoS 0 goes through SendRaw): hands the packet to the library, which writes it (see
  // Flush) and resends it as the protocol asks; completed by OnPublish. At most
  // `opts.MaxInflight` messages are in flight: beyond that the caller waits, without holding
  // `mu`, for an acknowledgement to make room, at most keep-alive + ping time-out (by then a
  // broker that answers nothing has been found gone by the watch), and gets an error instead of
  // a message queued behind the window.
  driver::Status PublishAcked(std::unique_lock<std::mutex>& lk, std::string_view topic, int qos,
                              bool retained, std::string_view payload, int* mid, bool wait) {
    const auto deadline = Clock::now() + (wait ? opts.KeepAlive + opts.PingTimeout : 0s);
    while (InFlight() >= static_cast<std::size_t>(opts.MaxInflight)) {
      if (!m || state != ConnState::Connected) return std::unexpected(NotConnected());
      if (write_failure) return std::unexpected(*write_failure);
      if (room_cv.wait_until(lk, deadline) == std::cv_status::timeout &&
          InFlight() >= static_cast<std::size_t>(opts.MaxInflight))
        return std::unexpected(fmt::format(
            "mqtt: in-flight window full ({} messages await their acknowledgement), not published",
            InFlight()));
    }
    if (!m || state != ConnState::Connected) return std::unexpected(NotConnected());
    int rc = mosquitto_publish(m, mid, std::string(topic).c_str(), static_cast<int>(payload.size()),
                               payload.data(), qos, retained);
    int err = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
      std::string text = ErrText(rc, err);
      if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST) {
        write_failure = text;
        Wake();
      }
      return std::unexpected(text);
    }
    return {};
  }
};

// ---- Mqtt -------------------------------------------------------------------------------------

Mqtt::Mqtt(ClientOptions opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  static LibInit init;
  impl_->owner = this;
  impl_->opts = opts_;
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
                                                                    ClientOptions given) {
  ClientOptions o;
  o.Server = fmt::format("tcp://{}:{}", host, port);
  o.Username = std::move(given.Username);
  o.Password = std::move(given.Password);
  o.KeepAlive = given.KeepAlive;
  o.PingTimeout = given.PingTimeout;
  o.ConnectTimeout = given.ConnectTimeout;
  o.MaxReconnectInterval = given.MaxReconnectInterval;
  o.StartUnreachable = given.StartUnreachable;
  o.MaxInflight = std::clamp(given.MaxInflight, 1, 65535);
  o.Tls = std::move(given.Tls);
  if (o.Tls.enabled) o.Server = fmt::format("ssl://{}:{}", host, port);
  std::unique_ptr<Mqtt> c(new Mqtt(std::move(o)));
  c->impl_->host = std::move(host);
  c->impl_->port = port;
  if (c->impl_->wake_fd < 0) return std::unexpected(std::string(kConnError) + std::strerror(errno));
  if (auto r = c->impl_->Start(); !r) return std::unexpected(std::string(kConnError) + r.error());
  return c;
}

namespace {

// A PUBLISH packet (MQTT 3.1.1, 3.3): fixed header, remaining length, topic, no packet
// identifier at QoS 0, payload.
}  // namespace

driver::Status CheckPublish(std::string_view topic, std::size_t payload_size) {
  if (auto t = CheckTopic(topic); !t) return t;
  if (payload_size > MQTT_MAX_PAYLOAD || 2 + topic.size() + payload_size > MQTT_MAX_PAYLOAD)
    return std::unexpected(std::string(mosquitto_strerror(MOSQ_ERR_PAYLOAD_SIZE)));
  return {};
}

namespace {

driver::Status EncodePublish(std::string& out, std::string_view topic, std::string_view payload,
                             bool retained) {
  if (auto ok = CheckPublish(topic, payload.size()); !ok) return ok;
  const std::size_t remaining = 2 + topic.size() + payload.size();
  char head[8];
  std::size_t n = 0;
  head[n++] = static_cast<char>(retained ? 0x31 : 0x30);
  std::size_t left = remaining;
  do {
    auto digit = static_cast<unsigned char>(left % 128);
    left /= 128;
    if (left > 0) digit |= 0x80;
    head[n++] = static_cast<char>(digit);
  } while (left > 0);
  head[n++] = static_cast<char>(topic.size() >> 8);
  head[n++] = static_cast<char>(topic.size() & 0xff);
  out.reserve(out.size() + n + remaining);
  out.append(head, n);
  out.append(topic);
  out.append(payload);
  return {};
}

}  // namespace

driver::Status AppendPublish(std::string& out, std::string_view topic, std::string_view payload) {
  return EncodePublish(out, topic, payload, false);
}

driver::Status Mqtt::SendEncoded(std::string_view packets, std::size_t messages) {
  return impl_->SendPackets(packets, messages, /*wait=*/true);
}

driver::Status Mqtt::SendEncodedOrDrop(std::string_view packets, std::size_t messages) {
  return impl_->SendPackets(packets, messages, /*wait=*/false);
}

void Mqtt::Observe(Observer o) {
  std::lock_guard lk(impl_->obs_mu);
  impl_->obs = std::move(o);
  if (impl_->obs.connection) impl_->obs.connection(impl_->state == ConnState::Connected);
}

driver::Status Mqtt::Send(std::string_view topic, std::string_view payload) {
  thread_local std::string packet;
  packet.clear();
  if (auto r = EncodePublish(packet, topic, payload, false); !r) return r;
  auto r = SendEncoded(packet);
  if (packet.capacity() > (1u << 20)) std::string().swap(packet);  // keep no huge scratch
  return r;
}

Token Mqtt::Publish(std::string_view topic, int qos, bool retained, std::string_view payload) {
  return PublishWith(topic, qos, retained, payload, true);
}

Token Mqtt::PublishNow(std::string_view topic, int qos, bool retained, std::string_view payload) {
  return PublishWith(topic, qos, retained, payload, false);
}

Token Mqtt::PublishWith(std::string_view topic, int qos, bool retained, std::string_view payload,
                        bool wait) {
  if (qos < 0 || qos > 2) return Token::Done(std::unexpected(mosquitto_strerror(MOSQ_ERR_INVAL)));
  if (qos == 0) {
    std::string packet;
    if (auto r = EncodePublish(packet, topic, payload, retained); !r) return Token::Done(r);
    return Token::Done(SendEncoded(packet));
  }
  if (auto t = CheckTopic(topic); !t) return Token::Done(t);
  auto st = impl_->state.load();
  if (st != ConnState::Connected) return Token::Done(std::unexpected(NotConnected()));
  impl_->SenderTurn();
  std::unique_lock lk(impl_->mu);
  if (!impl_->m) return Token::Done(std::unexpected(NotConnected()));
  int mid = 0;
  if (auto r = impl_->PublishAcked(lk, topic, qos, retained, payload, &mid, wait); !r)
    return Token::Done(r);
  Token t;
  impl_->resent.erase(mid);  // a number the library reuses
  impl_->publishes[mid] = {t, nullptr};
  (void)impl_->FlushQueued();  // a failed write is the loop thread's to report
  return t;
}

Token Mqtt::Subscribe(std::string_view filter, int qos, const MessageHandler& handler) {
  return SubscribeMultiple({{std::string(filter), qos}}, handler);
}

Token Mqtt::SubscribeMultiple(const std::map<std::string, int>& filters,
                              const MessageHandler& handler) {
  if (filters.empty()) return Token::Done(std::unexpected(mosquitto_strerror(MOSQ_ERR_INVAL)));
  if (impl_->state != ConnState::Connected) return Token::Done(std::unexpected(NotConnected()));
  std::map<int, std::vector<const char*>> by_qos;
  for (auto& [f, q] : filters) by_qos[q].push_back(f.c_str());
  std::unique_lock lk(impl_->mu);
  if (!impl_->m) return Token::Done(std::unexpected(NotConnected()));
  if (handler) {
    for (auto& [f, q] : filters) {
      auto& routes = impl_->routes;
      std::erase_if(routes, [&](auto& r) { return r.first == f; });
      routes.emplace_back(f, handler);
    }
  }
  Token t;
  auto remaining = std::make_shared<std::atomic<int>>(static_cast<int>(by_qos.size()));
  for (auto& [q, list] : by_qos) {
    int mid = 0;
    int rc = mosquitto_subscribe_multiple(impl_->m, &mid, static_cast<int>(list.size()),
                                          const_cast<char* const*>(list.data()), q, 0, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      t.Complete(std::unexpected(ErrText(rc, errno)));
      return t;
    }
    impl_->subscribes[mid] = {t, remaining};
  }
  (void)impl_->FlushQueued();
  return t;
}

Token Mqtt::Unsubscribe(const std::vector<std::string>& filters) {
  if (filters.empty()) return Token::Done(std::unexpected(mosquitto_strerror(MOSQ_ERR_INVAL)));
  if (impl_->state != ConnState::Connected) return Token::Done(std::unexpected(NotConnected()));
  std::vector<const char*> list;
  list.reserve(filters.size());
  for (auto& f : filters) list.push_back(f.c_str());
  std::unique_lock lk(impl_->mu);
  if (!impl_->m) return Token::Done(std::unexpected(NotConnected()));
  for (auto& f : filters) std::erase_if(impl_->routes, [&](auto& r) { return r.first == f; });
  int mid = 0;
  int rc = mosquitto_unsubscribe_multiple(impl_->m, &mid, static_cast<int>(list.size()),
                                          const_cast<char* const*>(list.data()), nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return Token::Done(std::unexpected(ErrText(rc, errno)));
  Token t;
  impl_->unsubscribes[mid] = {t, nullptr};
  (void)impl_->FlushQueued();
  return t;
}

driver::Status Mqtt::Message(std::string_view filter, const MessageHandler& handler) {
  return Subscribe(filter, 0, handler).Wait();
}

void Mqtt::AddRoute(std::string_view filter, MessageHandler handler) {
  std::lock_guard lk(impl_->mu);
  std::erase_if(impl_->routes, [&](auto& r) { return r.first == filter; });
  impl_->routes.emplace_back(std::string(filter), std::move(handler));
}

Token Mqtt::Connect() {
  if (impl_->state != ConnState::Closed) return Token::Done({});
  if (impl_->loop.joinable()) impl_->loop.join();
  auto r = impl_->Start();
  if (!r) return Token::Done(std::unexpected(std::string(kConnError) + r.error()));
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

bool Mqtt::WindowFull() const {
  return InFlight() >= static_cast<std::size_t>(opts_.MaxInflight);
}

Mqtt::Unfinished Mqtt::LeftAtClose() const {
  std::lock_guard lk(impl_->mu);
  return impl_->left_at_close;
}

}  // namespace mqtt
