#include "runtime/conn/rabbit/rabbit.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/logger/logger.h"

namespace rabbit {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kCreateError = "创建Amqp连接错误,";
constexpr std::string_view kChannelError = "打开Channel错误,";
constexpr int kHeartbeatSeconds = 10;
constexpr auto kConnectTimeout = 30s;
// Upper bound we offer in the tune exchange; the broker's (smaller) value is what applies.
constexpr int kFrameMaxOffer = 1 << 20;
// Deadline of one Send or Message (every write and read it makes, lock wait included): a broker
// that has not answered by then is treated like a dead one.
constexpr auto kIoTimeout = 3s;
// The watchdog aborts I/O this long after its deadline (rabbitmq-c's own RPC time-out comes
// first where it applies; its writes have none).
constexpr auto kWatchdogGrace = 500ms;
// Close: how long to wait for a caller's I/O before aborting it, and for the close handshake.
constexpr auto kCloseLockWait = 250ms;
constexpr auto kCloseTimeout = 1s;
// Reconnection back-off, as for the MQTT connection: at once, then 1, 2, 4 ... 512, 600, 600 s.
constexpr auto kFirstRetryDelay = 1s;
constexpr auto kMaxRetryDelay = 600s;
constexpr std::string_view kClosedReason = "channel/connection is not open";

amqp_bytes_t Bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string Str(amqp_bytes_t b) {
  return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : std::string();
}

timeval ToTimeval(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1000) us = 1000;
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// The broker's reason or the client's, never anything from the credentials.
std::string Describe(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("server connection error {}, message: {}", m->reply_code,
                           Str(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("server channel error {}, message: {}", m->reply_code,
                           Str(m->reply_text));
      }
      return fmt::format("unknown server error, method id 0x{:08X}", r.reply.id);
  }
  return "unknown reply";
}

struct Consumer {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::string>> queue;
  bool ended = false;
  std::atomic<bool> done{false};
  DeliveryHandler handler;
  std::thread thread;

  void Run() {
    for (;;) {
      std::pair<std::string, std::string> d;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return ended || !queue.empty(); });
        if (queue.empty()) break;
        d = std::move(queue.front());
        queue.pop_front();
      }
      handler(d.first, d.second);
    }
    handler = nullptr;  // whatever the handler holds is released when the consumer ends
    done = true;
  }
  void Push(std::string key, std::string body) {
    {
      std::lock_guard lk(mu);
      if (ended) return;
      queue.emplace_back(std::move(key), std::move(body));
    }
    cv.notify_one();
  }
  // Deliveries already taken from the connection are still handed over; nothing comes after.
  void End() {
    {
      std::lock_guard lk(mu);
      ended = true;
    }
    cv.notify_one();
  }
};

enum class Link { kUp, kDown, kClosed };

// A TCP connection to host:port within `deadline`, given up early once `stop` is set (the
// wake pipe interrupts the wait). Non-blocking, as rabbitmq-c expects.
std::expected<int, std::string> ConnectTcp(const std::string& host, int port,
                                           Clock::time_point deadline, int wake_fd,
                                           const std::atomic<bool>& stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return std::unexpected(std::string(::gai_strerror(rc)));
  std::string last = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      while (err == EINPROGRESS || err == EINTR) {
        if (stop) {
          err = ECANCELED;
          break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) {
          err = ETIMEDOUT;
          break;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
        int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min(left, 1000ms).count()));
        if (n > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
          socklen_t len = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          break;
        }
        if (n > 0 && (fds[1].revents & POLLIN)) {
          char buf[64];
          while (::read(wake_fd, buf, sizeof buf) > 0) {
          }
        }
      }
    }
    if (err == 0) {
      ::freeaddrinfo(res);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      return fd;
    }
    last = std::strerror(err);
    ::close(fd);
    if (err == ECANCELED || err == ETIMEDOUT) break;
  }
  ::freeaddrinfo(res);
  return std::unexpected(last);
}

}  // namespace

// rabbitmq-c connections must not be used from two threads at once: `mu` serialises every call
// into the library (Send, Message, Close, channels, the supervisor thread). Whoever holds `mu`
// for I/O publishes its deadline in `io_deadline`; any thread that finds the holder overdue shuts
// the socket down, which makes the stuck call fail at once (rabbitmq-c bounds none of its
// writes), and the failure takes the link down.
struct Conn {
  // What a reconnection needs.
  std::string host, user, password, vhost;
  int port = 0;

  std::timed_mutex mu;
  amqp_connection_state_t state = nullptr;  // the current link; null while down or closed
  std::uint64_t generation = 0;             // counts links, so a Channel never outlives its own
  int channel_max = 0;
  int next_channel = 1;
  std::set<int> busy;
  // Channels whose open-ok or close-ok is still to come because the broker blocked the
  // connection meanwhile: the supervisor finishes them once it reads again.
  enum class Pending { kOpening, kClosing };
  std::map<int, Pending> pending;
  std::map<int, std::shared_ptr<Consumer>> consumers;
  struct Incoming {  // a delivery being assembled from its method, header and body frames
    std::string key;
    std::uint64_t size = 0;
    bool header = false;
    std::string body;
  };
  std::map<int, Incoming> incoming;
  std::function<void(std::string)> on_close;
  std::function<void(bool, std::string)> on_blocked;

  // Readable without `mu`, so that callers fail at once while the link is down or blocked.
  std::atomic<Link> link{Link::kDown};
  std::atomic<bool> blocked{false};
  std::atomic<bool> closing{false};
  mutable std::mutex why_mu;
  std::string down_why, blocked_why;

  std::mutex fd_mu;
  int live_fd = -1;  // the socket of the link or of the dial under way: the watchdog's target
  std::atomic<Clock::rep> io_deadline{0};  // 0: no I/O under way

  std::atomic<bool> stop{false};
  int wake_r = -1, wake_w = -1;
  std::thread supervisor;
  std::mutex consumers_mu;
  std::vector<std::shared_ptr<Consumer>> all_consumers;  // joined at the end

  ~Conn() {
    Shutdown();
    if (state) amqp_destroy_connection(state);
    if (wake_r >= 0) ::close(wake_r);
    if (wake_w >= 0) ::close(wake_w);
  }

  void Shutdown() {
    stop = true;
    Wake();
    AbortIo();
    if (supervisor.joinable() && supervisor.get_id() != std::this_thread::get_id())
      supervisor.join();
    std::vector<std::shared_ptr<Consumer>> cs;
    {
      std::lock_guard lk(consumers_mu);
      cs.swap(all_consumers);
    }
    for (auto& c : cs) {
      c->End();
      if (c->thread.joinable() && c->thread.get_id() != std::this_thread::get_id())
        c->thread.join();
      else if (c->thread.joinable())
        c->thread.detach();
    }
  }

  void Wake() {
    if (wake_w < 0) return;
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_w, &b, 1);
  }

  void AbortIo() {
    std::lock_guard lk(fd_mu);
    if (live_fd >= 0) ::shutdown(live_fd, SHUT_RDWR);
  }

  // "打开Channel错误,<reason>" while no Send can go out, else nothing.
  std::optional<std::string> Unavailable() const {
    const Link l = link.load();
    if (l == Link::kUp && !blocked && !closing) return std::nullopt;
    std::lock_guard lk(why_mu);
    if (closing || l == Link::kClosed)
      return std::string(kChannelError) + std::string(kClosedReason);
    if (l == Link::kDown) return std::string(kChannelError) + down_why;
    return std::string(kChannelError) + blocked_why;
  }

  // Takes `mu` by `give_up`, aborting the holder's I/O once it is past its deadline.
  bool LockBounded(std::unique_lock<std::timed_mutex>& lk, Clock::time_point give_up) {
    for (;;) {
      const auto d = io_deadline.load();
      auto until = give_up;
      const auto overdue = Clock::time_point(Clock::duration(d)) + kWatchdogGrace;
      if (d != 0) until = std::min(until, overdue);
      // A wall-clock wait: libstdc++ maps it to pthread_mutex_timedlock, which ThreadSanitizer
      // understands (the steady-clock variant it does not); the loop re-checks the steady clock.
      const auto wall = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::max(until - Clock::now(), Clock::duration::zero()));
      if (lk.try_lock_until(wall)) return true;
      const auto now = Clock::now();
      if (d != 0 && d == io_deadline.load() && now >= overdue) AbortIo();
      if (now >= give_up) return false;
    }
  }

  // The way into a call that opens a channel: fails at once while no Send can go out, else
  // takes `mu` within the I/O deadline. The error is the call's "打开Channel错误," text.
  std::optional<std::string> EnterCall(std::unique_lock<std::timed_mutex>& lk) {
    if (auto e = Unavailable()) return e;
    if (!LockBounded(lk, Clock::now() + kIoTimeout + 2 * kWatchdogGrace))
      return std::string(kChannelError) + "connection busy past its deadline";
    return std::nullopt;
  }

  // ---- everything below runs under mu ----

  // Marks the I/O of the holder of `mu`, with its deadline.
  struct Io {
    Conn& c;
    Clock::time_point deadline;
    Io(Conn& conn, Clock::duration budget) : c(conn), deadline(Clock::now() + budget) {
      c.io_deadline = deadline.time_since_epoch().count();
    }
    ~Io() { c.io_deadline = 0; }
    // Bounds the next RPC by what is left of the deadline.
    void Arm() const {
      if (!c.state) return;
      timeval tv = ToTimeval(deadline - Clock::now());
      amqp_set_rpc_timeout(c.state, &tv);
    }
  };

  std::expected<int, std::string> AllocChannel() {
    const int max = channel_max > 0 ? channel_max : 65535;
    for (int i = 0; i < max; ++i) {
      // Rotating through the numbers keeps a just-closed channel's late frames away from the
      // next user of the number.
      int ch = next_channel;
      next_channel = next_channel >= max ? 1 : next_channel + 1;
      if (!busy.contains(ch)) {
        busy.insert(ch);
        return ch;
      }
    }
    return std::unexpected(std::string("no free channel number"));
  }

  // The link is gone (close by the broker, network, heartbeats, a missed deadline, or our
  // Close): consumers end, the library state goes, and the supervisor is woken to reconnect.
  void TearDown(const std::string& reason) {
    if (!state) return;
    {
      std::lock_guard lk(why_mu);
      down_why = reason;
    }
    link = closing ? Link::kClosed : Link::kDown;
    blocked = false;
    for (auto& [ch, c] : consumers) c->End();
    consumers.clear();
    busy.clear();
    pending.clear();
    incoming.clear();
    {
      std::lock_guard lk(fd_mu);
      live_fd = -1;
    }
    amqp_destroy_connection(state);
    state = nullptr;
    if (on_close) on_close(reason);
    Wake();
  }

  void Install(amqp_connection_state_t st) {
    state = st;
    ++generation;
    channel_max = amqp_get_channel_max(st);
    next_channel = 1;
    busy.clear();
    pending.clear();
    blocked = false;
    {
      std::lock_guard lk(fd_mu);
      live_fd = amqp_get_sockfd(st);
    }
    link = Link::kUp;
  }

  // Reacts to a failed RPC on channel `ch`: acknowledges a close by the broker, takes a lost
  // link down. Returns the description.
  std::string Failed(const amqp_rpc_reply_t& r, int ch) {
    std::string why = Describe(r);
    if (!state) return why;
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        amqp_channel_close_ok_t ok{};
        if (amqp_send_method(state, static_cast<amqp_channel_t>(ch), AMQP_CHANNEL_CLOSE_OK_METHOD,
                             &ok) != AMQP_STATUS_OK) {
          TearDown(why);
          return why;
        }
        ReleaseChannel(ch);
      } else if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        amqp_connection_close_ok_t ok{};
        amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        TearDown(why);
      }
    } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      TearDown(why);  // includes an RPC time-out, after which rabbitmq-c has closed the socket
    }
    return why;
  }

  void ReleaseChannel(int ch) {
    busy.erase(ch);
    pending.erase(ch);
    if (auto it = consumers.find(ch); it != consumers.end()) {
      it->second->End();
      consumers.erase(it);
    }
  }

  enum class RpcEnd { kReply, kRefused, kBlocked, kLost };
  struct RpcResult {
    RpcEnd end;
    std::string why;
  };

  // Sends `request` on channel `ch` and waits, until the I/O deadline, for `reply` on it. Unlike
  // rabbitmq-c's own RPCs it notices connection.blocked while waiting and stops there (the
  // broker will not read our frames until it unblocks), and a missed deadline takes the link
  // down. Frames meant for others are acted on as the supervisor would.
  RpcResult Rpc(int ch, amqp_method_number_t request, void* decoded, amqp_method_number_t reply,
                const Io& io) {
    const auto chan = static_cast<amqp_channel_t>(ch);
    if (int rc = amqp_send_method(state, chan, request, decoded); rc != AMQP_STATUS_OK) {
      std::string why = amqp_error_string2(rc);
      TearDown(why);
      return {RpcEnd::kLost, why};
    }
    for (;;) {
      const auto left = io.deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        std::string why = amqp_error_string2(AMQP_STATUS_TIMEOUT);
        TearDown(why);
        return {RpcEnd::kLost, why};
      }
      timeval tv = ToTimeval(left);
      amqp_frame_t f;
      int rc = amqp_simple_wait_frame_noblock(state, &f, &tv);
      if (rc == AMQP_STATUS_TIMEOUT) continue;
      if (rc != AMQP_STATUS_OK) {
        std::string why = amqp_error_string2(rc);
        TearDown(why);
        return {RpcEnd::kLost, why};
      }
      if (f.frame_type == AMQP_FRAME_METHOD) {
        const auto id = f.payload.method.id;
        if (f.channel == chan && id == reply) return {RpcEnd::kReply, {}};
        if (f.channel == chan && id == AMQP_CHANNEL_CLOSE_METHOD) {
          amqp_rpc_reply_t fake{};
          fake.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
          fake.reply = f.payload.method;
          std::string why = Describe(fake);
          amqp_channel_close_ok_t ok{};
          if (amqp_send_method(state, chan, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
            TearDown(why);
            return {RpcEnd::kLost, why};
          }
          ReleaseChannel(ch);
          return {RpcEnd::kRefused, why};
        }
        if (f.channel == 0 && id == AMQP_CONNECTION_BLOCKED_METHOD) {
          OnFrame(f);
          return {RpcEnd::kBlocked, {}};
        }
      }
      if (!OnFrame(f)) {
        std::lock_guard lk(why_mu);
        return {RpcEnd::kLost, down_why};
      }
    }
  }

  std::expected<int, std::string> OpenChannelLocked(const Io& io) {
    if (auto e = Unavailable()) return std::unexpected(*e);
    auto ch = AllocChannel();
    if (!ch) return std::unexpected(std::string(kChannelError) + ch.error());
    amqp_channel_open_t req{amqp_empty_bytes};
    auto r = Rpc(*ch, AMQP_CHANNEL_OPEN_METHOD, &req, AMQP_CHANNEL_OPEN_OK_METHOD, io);
    switch (r.end) {
      case RpcEnd::kReply:
        return *ch;
      case RpcEnd::kBlocked:
        pending[*ch] = Pending::kOpening;
        return std::unexpected(*Unavailable());
      case RpcEnd::kRefused:
      case RpcEnd::kLost:
        busy.erase(*ch);
        break;
    }
    return std::unexpected(std::string(kChannelError) + r.why);
  }

  driver::Status CloseChannelLocked(int ch, const Io& io) {
    if (!state) return {};
    amqp_channel_close_t req{};
    req.reply_code = AMQP_REPLY_SUCCESS;
    req.reply_text = amqp_cstring_bytes("200");
    auto r = Rpc(ch, AMQP_CHANNEL_CLOSE_METHOD, &req, AMQP_CHANNEL_CLOSE_OK_METHOD, io);
    switch (r.end) {
      case RpcEnd::kReply:
        busy.erase(ch);
        return {};
      case RpcEnd::kBlocked:
        pending[ch] = Pending::kClosing;
        return {};
      case RpcEnd::kRefused:  // the broker had closed it: answered and released
      case RpcEnd::kLost:
        break;
    }
    return std::unexpected(r.why);
  }

  void AfterCall() {
    if (!state) return;
    if (amqp_frames_enqueued(state) || amqp_data_in_buffer(state)) {
      Wake();
    } else {
      amqp_maybe_release_buffers(state);
    }
  }

  void SetBlocked(bool on, std::string reason) {
    {
      std::lock_guard lk(why_mu);
      blocked_why = "connection blocked by the broker: " + reason;
    }
    blocked = on;
    if (on_blocked) on_blocked(on, std::move(reason));
  }

  // Acts on one frame from the broker; false once the link is gone. Every frame that nobody
  // waits for comes here, from the supervisor or from a caller's RPC wait, in arrival order.
  bool OnFrame(const amqp_frame_t& f) {
    const int ch = f.channel;
    switch (f.frame_type) {
      case AMQP_FRAME_METHOD:
        return OnMethod(ch, f.payload.method);
      case AMQP_FRAME_HEADER:
        if (auto it = incoming.find(ch); it != incoming.end()) {
          it->second.size = f.payload.properties.body_size;
          it->second.header = true;
          MaybeDeliver(ch);
        }
        return true;
      case AMQP_FRAME_BODY:
        if (auto it = incoming.find(ch); it != incoming.end() && it->second.header) {
          it->second.body.append(static_cast<const char*>(f.payload.body_fragment.bytes),
                                 f.payload.body_fragment.len);
          MaybeDeliver(ch);
        }
        return true;
      default:
        return true;
    }
  }

  void MaybeDeliver(int ch) {
    auto it = incoming.find(ch);
    if (it == incoming.end() || !it->second.header || it->second.body.size() < it->second.size)
      return;
    if (auto c = consumers.find(ch); c != consumers.end())
      c->second->Push(std::move(it->second.key), std::move(it->second.body));
    incoming.erase(it);
  }

  bool OnMethod(int ch, const amqp_method_t& m) {
    switch (m.id) {
      case AMQP_BASIC_DELIVER_METHOD: {
        auto* d = static_cast<amqp_basic_deliver_t*>(m.decoded);
        incoming[ch] = Incoming{Str(d->routing_key)};
        return true;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        amqp_channel_close_ok_t ok{};
        if (amqp_send_method(state, static_cast<amqp_channel_t>(ch), AMQP_CHANNEL_CLOSE_OK_METHOD,
                             &ok) != AMQP_STATUS_OK) {
          TearDown("channel.close-ok could not be sent");
          return false;
        }
        // A channel of a Send that has already returned keeps its number until here.
        if (consumers.contains(ch) || pending.contains(ch)) ReleaseChannel(ch);
        return true;
      }
      case AMQP_CHANNEL_OPEN_OK_METHOD:
        if (auto it = pending.find(ch); it != pending.end() && it->second == Pending::kOpening) {
          amqp_channel_close_t req{};
          req.reply_code = AMQP_REPLY_SUCCESS;
          req.reply_text = amqp_cstring_bytes("200");
          if (amqp_send_method(state, static_cast<amqp_channel_t>(ch), AMQP_CHANNEL_CLOSE_METHOD,
                               &req) != AMQP_STATUS_OK) {
            TearDown("channel.close could not be sent");
            return false;
          }
          it->second = Pending::kClosing;
        }
        return true;
      case AMQP_CHANNEL_CLOSE_OK_METHOD:
        if (auto it = pending.find(ch); it != pending.end() && it->second == Pending::kClosing) {
          pending.erase(it);
          busy.erase(ch);
        }
        return true;  // else a late one for a channel the broker closed first
      case AMQP_CONNECTION_CLOSE_METHOD: {
        amqp_rpc_reply_t fake{};
        fake.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
        fake.reply = m;
        auto why = Describe(fake);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        TearDown(why);
        return false;
      }
      case AMQP_CONNECTION_BLOCKED_METHOD: {
        auto* b = static_cast<amqp_connection_blocked_t*>(m.decoded);
        SetBlocked(true, Str(b->reason));
        return true;
      }
      case AMQP_CONNECTION_UNBLOCKED_METHOD:
        SetBlocked(false, {});
        return true;
      default:
        return true;
    }
  }

  // Takes one frame without waiting and acts on it; false when there was none or the link went.
  bool PumpOne() {
    if (!state) return false;
    if (!amqp_frames_enqueued(state)) amqp_maybe_release_buffers(state);
    timeval zero{0, 0};
    amqp_frame_t f;
    int rc = amqp_simple_wait_frame_noblock(state, &f, &zero);
    if (rc == AMQP_STATUS_TIMEOUT) return false;
    if (rc != AMQP_STATUS_OK) {
      TearDown(amqp_error_string2(rc));
      return false;
    }
    return OnFrame(f);
  }

  // ---- the supervisor thread ----

  // Opens a link: TCP within the connect time-out (given up once `stop` is set), then the
  // protocol handshake within what is left of it (cut short by AbortIo). Advertises the
  // connection.blocked capability, so the broker says when it stops reading.
  std::expected<amqp_connection_state_t, std::string> Dial() {
    const auto deadline = Clock::now() + kConnectTimeout;
    amqp_connection_state_t st = amqp_new_connection();
    if (!st) return std::unexpected(std::string("out of memory"));
    amqp_socket_t* sock = amqp_tcp_socket_new(st);
    if (!sock) {
      amqp_destroy_connection(st);
      return std::unexpected(std::string("out of memory"));
    }
    auto fd = ConnectTcp(host, port, deadline, wake_r, stop);
    if (!fd) {
      amqp_destroy_connection(st);
      return std::unexpected(fd.error());
    }
    amqp_tcp_socket_set_sockfd(sock, *fd);
    {
      std::lock_guard lk(fd_mu);
      live_fd = *fd;
    }
    auto drop = [&](std::string why) {
      {
        std::lock_guard lk(fd_mu);
        live_fd = -1;
      }
      amqp_destroy_connection(st);
      return std::unexpected(std::move(why));
    };
    if (stop) return drop(std::string(kClosedReason));
    timeval hs = ToTimeval(deadline - Clock::now());
    amqp_set_handshake_timeout(st, &hs);
    amqp_table_entry_t caps[1];
    caps[0].key = amqp_cstring_bytes("connection.blocked");
    caps[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
    caps[0].value.value.boolean = 1;
    amqp_table_entry_t props[1];
    props[0].key = amqp_cstring_bytes("capabilities");
    props[0].value.kind = AMQP_FIELD_KIND_TABLE;
    props[0].value.value.table = amqp_table_t{1, caps};
    amqp_table_t props_table{1, props};
    // Each credential goes to the client as it is: nothing is parsed out of a URI, so reserved
    // characters survive.
    auto r = amqp_login_with_properties(st, vhost.c_str(), 0, kFrameMaxOffer, kHeartbeatSeconds,
                                        &props_table, AMQP_SASL_METHOD_PLAIN, user.c_str(),
                                        password.c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return drop(Describe(r));
    return st;
  }

  // Sleeps `d` unless woken to stop.
  void Pause(Clock::duration d) {
    const auto until = Clock::now() + d;
    while (!stop) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) return;
      pollfd fd{wake_r, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(std::min(left, 1000ms).count()) + 1) > 0) DrainWake();
    }
  }

  void DrainWake() {
    char buf[64];
    while (::read(wake_r, buf, sizeof buf) > 0) {
    }
  }

  // Reads what the broker sends between calls (heartbeats, deliveries, blocked/unblocked,
  // closes) while the link is up, and watches the deadline of whoever holds `mu`.
  void PumpWhileUp() {
    bool pending = false;
    while (!stop && link == Link::kUp) {
      if (!pending) {
        int fd;
        {
          std::lock_guard lk(fd_mu);
          fd = live_fd;
        }
        auto wait = 1000ms;
        if (auto d = io_deadline.load(); d != 0) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              Clock::time_point(Clock::duration(d)) + kWatchdogGrace - Clock::now());
          wait = std::clamp(left + 1ms, 1ms, wait);
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_r, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(wait.count())) > 0 && (fds[1].revents & POLLIN))
          DrainWake();
      }
      if (stop) break;
      std::unique_lock lk(mu, std::defer_lock);
      if (!LockBounded(lk, Clock::now() + 100ms)) continue;
      if (link != Link::kUp || !state) break;
      Io io(*this, kIoTimeout);
      for (int i = 0; i < 64 && PumpOne(); ++i) {
      }
      pending = state && (amqp_frames_enqueued(state) || amqp_data_in_buffer(state));
    }
  }

  void Supervise() {
    while (!stop) {
      const Link l = link.load();
      if (l == Link::kClosed) break;
      if (l == Link::kUp) {
        PumpWhileUp();
        continue;
      }
      // Down: reconnect at once, then after 1, 2, 4 ... seconds, up to the maximum.
      auto delay = Clock::duration::zero();
      auto next = std::chrono::duration_cast<Clock::duration>(kFirstRetryDelay);
      while (!stop && link == Link::kDown) {
        if (delay > Clock::duration::zero()) Pause(delay);
        if (stop) break;
        auto st = Dial();
        if (st) {
          std::lock_guard lk(mu);
          if (closing || stop) {
            amqp_destroy_connection(*st);
            {
              std::lock_guard flk(fd_mu);
              live_fd = -1;
            }
            break;
          }
          Install(*st);
          break;
        }
        if (stop) break;
        logger::Default().Error(std::string(kCreateError) + st.error());
        delay = next;
        next = std::min<Clock::duration>(next * 2, kMaxRetryDelay);
      }
    }
  }
};

// ---- Channel ----------------------------------------------------------------------------------

Channel::~Channel() {
  Close();
}

driver::Status Channel::Close() {
  if (closed_) return {};
  closed_ = true;
  auto& c = *conn_;
  std::unique_lock lk(c.mu, std::defer_lock);
  if (!c.LockBounded(lk, Clock::now() + kIoTimeout + 2 * kWatchdogGrace))
    return std::unexpected(std::string("connection busy past its deadline"));
  if (!c.state || c.generation != generation_) return {};  // went with its link
  Conn::Io io(c, kIoTimeout);
  auto r = c.CloseChannelLocked(id_, io);
  c.AfterCall();
  return r;
}

// ---- Amqp -------------------------------------------------------------------------------------

std::expected<std::unique_ptr<Amqp>, std::string> Amqp::NewAmqp(std::string host, int port,
                                                                std::string user,
                                                                std::string password,
                                                                std::string vhost) {
  auto fail = [](std::string_view why) {
    return std::unexpected(std::string(kCreateError) + std::string(why));
  };
  auto conn = std::make_shared<Conn>();
  conn->host = std::move(host);
  conn->port = port;
  conn->user = std::move(user);
  conn->password = std::move(password);
  conn->vhost = std::move(vhost);
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe failed");
  conn->wake_r = p[0];
  conn->wake_w = p[1];
  auto st = conn->Dial();
  if (!st) return fail(st.error());
  {
    std::lock_guard lk(conn->mu);
    conn->Install(*st);
  }
  conn->supervisor = std::thread([c = conn.get()] { c->Supervise(); });
  return std::unique_ptr<Amqp>(new Amqp(std::move(conn)));
}

Amqp::~Amqp() {
  Close();
  conn_->Shutdown();
}

driver::Status Amqp::Send(std::string_view exchange, std::string_view routing_key,
                          std::string_view body) {
  auto& c = *conn_;
  std::unique_lock lk(c.mu, std::defer_lock);
  if (auto e = c.EnterCall(lk)) return std::unexpected(*e);
  Conn::Io io(c, kIoTimeout);
  auto ch = c.OpenChannelLocked(io);
  if (!ch) return std::unexpected(ch.error());
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  int rc = amqp_basic_publish(c.state, static_cast<amqp_channel_t>(*ch), Bytes(exchange),
                              Bytes(routing_key), 0, 0, &props, Bytes(body));
  driver::Status result;
  if (rc != AMQP_STATUS_OK) {
    result = std::unexpected(std::string(amqp_error_string2(rc)));
    if (rc == AMQP_STATUS_SOCKET_ERROR || rc == AMQP_STATUS_CONNECTION_CLOSED ||
        rc == AMQP_STATUS_SSL_ERROR || rc == AMQP_STATUS_HEARTBEAT_TIMEOUT ||
        rc == AMQP_STATUS_SOCKET_CLOSED || rc == AMQP_STATUS_TIMEOUT)
      c.TearDown(result.error());
  }
  // A broker that refused the message (missing exchange) has closed the channel; closing it
  // here acknowledges that, and the message is simply lost.
  (void)c.CloseChannelLocked(*ch, io);
  c.AfterCall();
  return result;
}

driver::Status Amqp::Message(std::string_view exchange, std::string_view routing_key,
                             std::string_view queue, DeliveryHandler handler) {
  auto& c = *conn_;
  std::unique_lock lk(c.mu, std::defer_lock);
  if (auto e = c.EnterCall(lk)) return std::unexpected(*e);
  Conn::Io io(c, kIoTimeout);
  auto ch = c.OpenChannelLocked(io);
  if (!ch) return std::unexpected(ch.error());
  const auto chan = static_cast<amqp_channel_t>(*ch);
  auto step = [&]() -> driver::Status {
    if (!c.state) return std::unexpected(std::string(kClosedReason));
    auto r = amqp_get_rpc_reply(c.state);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
    return std::unexpected(c.Failed(r, *ch));
  };
  io.Arm();
  auto* q = amqp_queue_declare(c.state, chan, Bytes(queue), 0, 1, 0, 1, amqp_empty_table);
  if (auto r = step(); !r) return r;
  const std::string qname = Str(q->queue);
  io.Arm();
  amqp_exchange_declare(c.state, chan, Bytes(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                        amqp_empty_table);
  if (auto r = step(); !r) return r;
  io.Arm();
  amqp_queue_bind(c.state, chan, Bytes(qname), Bytes(exchange), Bytes(routing_key),
                  amqp_empty_table);
  if (auto r = step(); !r) return r;
  io.Arm();
  amqp_basic_qos(c.state, chan, 0, 1, 0);
  if (auto r = step(); !r) return r;
  io.Arm();
  amqp_basic_consume(c.state, chan, Bytes(qname), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
  if (auto r = step(); !r) return r;
  auto consumer = std::make_shared<Consumer>();
  consumer->handler = std::move(handler);
  consumer->thread = std::thread([cs = consumer.get()] { cs->Run(); });
  c.consumers[*ch] = consumer;
  {
    std::lock_guard clk(c.consumers_mu);
    // Consumers of earlier links have ended: their threads are joined here.
    std::erase_if(c.all_consumers, [](const std::shared_ptr<Consumer>& e) {
      if (!e->done) return false;
      e->thread.join();
      return true;
    });
    c.all_consumers.push_back(consumer);
  }
  c.AfterCall();
  return {};
}

void Amqp::Close() {
  auto& c = *conn_;
  if (c.closing.exchange(true)) return;
  {
    std::unique_lock lk(c.mu, std::defer_lock);
    if (!c.LockBounded(lk, Clock::now() + kCloseLockWait)) {
      c.AbortIo();  // a caller stuck on a broker that stopped reading
      lk.lock();
    }
    if (c.state) {
      Conn::Io io(c, kCloseTimeout);
      io.Arm();
      auto r = amqp_connection_close(c.state, AMQP_REPLY_SUCCESS);
      if (r.reply_type != AMQP_RESPONSE_NORMAL)
        logger::Default().Error(logger::Join("关闭Amqp连接错误", Describe(r)));
      c.TearDown({});  // a close of our own: no reason for NotifyClose
    }
    c.link = Link::kClosed;
  }
  c.Shutdown();
}

std::expected<std::unique_ptr<Channel>, std::string> Amqp::OpenChannel() {
  auto& c = *conn_;
  std::unique_lock lk(c.mu, std::defer_lock);
  if (auto e = c.EnterCall(lk)) return std::unexpected(*e);
  Conn::Io io(c, kIoTimeout);
  auto ch = c.OpenChannelLocked(io);
  c.AfterCall();
  if (!ch) return std::unexpected(ch.error());
  return std::unique_ptr<Channel>(new Channel(conn_, *ch, c.generation));
}

bool Amqp::IsClosed() const {
  return conn_->link != Link::kUp || conn_->closing;
}

bool Amqp::IsBlocked() const {
  return conn_->blocked;
}

std::string Amqp::LocalAddr() const {
  int fd;
  {
    std::lock_guard lk(conn_->fd_mu);
    fd = conn_->live_fd;
  }
  if (fd < 0) return {};
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
}

void Amqp::NotifyClose(std::function<void(std::string)> cb) {
  std::lock_guard lk(conn_->mu);
  conn_->on_close = std::move(cb);
}

void Amqp::NotifyBlocked(std::function<void(bool, std::string)> cb) {
  std::lock_guard lk(conn_->mu);
  conn_->on_blocked = std::move(cb);
}

}  // namespace rabbit
