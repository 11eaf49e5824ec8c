#include "runtime/conn/rabbit/rabbit.h"
#include "runtime/conn/backoff.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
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
// While the broker blocks the connection, a request that has waited this long gives up alone
// (the link stays).
constexpr auto kIoTimeout = 3s;
// A broker that keeps its link alive (heartbeats) but answers nothing on any channel for this
// long while requests wait for it is treated like a dead one. A busy broker working through
// thousands of channel opens on a loaded host can go quiet on its channels for many seconds
// while still sending heartbeats; dropping the link then would only lose what is in flight and
// add a reconnection to its load. A broker that sends nothing at all is caught sooner, by the
// heartbeat rule (two intervals).
constexpr auto kNoAnswerTimeout = 60s;
// When the broker closes a channel whose close of ours is already on its way, RabbitMQ mostly
// still answers ours with a close-ok, but not always. The channel is done at once; its number
// rests this long (or until that close-ok comes) so a late close-ok cannot land on its next user.
constexpr auto kCrossedCloseRest = 10s;
// How often the owner checks that while requests are out.
constexpr auto kDeadlineScan = 100ms;
// How long Close waits for the broker's close-ok.
constexpr auto kCloseTimeout = 1s;
// Reconnection back-off, as for the MQTT connection: at once, then 1, 2, 4 ... 512, 600, 600 s.
constexpr auto kFirstRetryDelay = 1s;
constexpr auto kMaxRetryDelay = 600s;
constexpr std::string_view kClosedReason = "channel/connection is not open";
// Channel numbers in use at once are capped here even when the broker allows more: every number
// ever used keeps a decoding pool of rabbitmq-c's (a page of the frame size, 128 KB) for the
// life of the link, resident under tcmalloc; 256 bounds that to 32 MB and keeps far more
// publications in flight than the broker needs to stay busy.
constexpr int kMaxChannels = 256;
// Read chunk, and how many chunks one turn of the owner takes before writing again.
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
constexpr int kReadsPerTurn = 16;
// What one SSL_write is given: one TLS record's worth. OpenSSL writes a record per call anyway
// (partial writes on), and what a call it could not finish was given must stay in place until it
// is repeated, so less given means less that cannot be withdrawn at connection.blocked.
constexpr std::size_t kTlsChunk = 16384;

constexpr std::size_t kFrameHeader = 7;  // type, channel, payload size
constexpr std::size_t kFrameOverhead = kFrameHeader + 1;
constexpr char kFrameEnd = '\xCE';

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

int Millis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 1000));
}

// The broker's reason for closing a channel or the connection.
std::string DescribeClose(const amqp_method_t& m) {
  if (m.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
    return fmt::format("server connection error {}, message: {}", c->reply_code,
                       Str(c->reply_text));
  }
  auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
  return fmt::format("server channel error {}, message: {}", c->reply_code, Str(c->reply_text));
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
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD || r.reply.id == AMQP_CHANNEL_CLOSE_METHOD)
        return DescribeClose(r.reply);
      return fmt::format("unknown server error, method id 0x{:08X}", r.reply.id);
  }
  return "unknown reply";
}

void Put16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void Put32(char* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v >> 16));
  Put16(p + 2, static_cast<std::uint16_t>(v));
}
void Put64(char* p, std::uint64_t v) {
  Put32(p, static_cast<std::uint32_t>(v >> 32));
  Put32(p + 4, static_cast<std::uint32_t>(v));
}

// Frames waiting to be written: one run of bytes, appended at the end and written from the
// front. Positions count bytes in the outgoing stream since the link opened, so that a request
// can tell whether its frames have reached the socket.
class OutBuf {
 public:
  bool Empty() const { return begin_ == end_; }
  const char* Data() const { return buf_.get() + begin_; }
  std::size_t Size() const { return end_ - begin_; }
  std::uint64_t Written() const { return written_; }
  std::uint64_t End() const { return written_ + Size(); }

  // Room for `n` more bytes at the end; Commit says how many were used.
  char* Reserve(std::size_t n) {
    if (cap_ - end_ < n) {
      const std::size_t size = Size();
      if (cap_ - size >= n && begin_ > 0) {
        std::memmove(buf_.get(), buf_.get() + begin_, size);
      } else {
        const std::size_t cap = std::max({cap_ * 2, size + n, std::size_t{64} * 1024});
        auto fresh = std::make_unique_for_overwrite<char[]>(cap);
        if (size) std::memcpy(fresh.get(), buf_.get() + begin_, size);
        buf_ = std::move(fresh);
        cap_ = cap;
      }
      begin_ = 0;
      end_ = size;
    }
    return buf_.get() + end_;
  }
  void Commit(std::size_t n) { end_ += n; }
  void Append(const void* p, std::size_t n) {
    std::memcpy(Reserve(n), p, n);
    Commit(n);
  }
  void Consume(std::size_t n) {
    begin_ += n;
    written_ += n;
    if (begin_ == end_) {
      begin_ = end_ = 0;
      if (cap_ > kKeep) {  // a burst is over: give its memory back
        buf_.reset();
        cap_ = 0;
      }
    }
  }
  // Withdraws the bytes [from, to) of the stream, which must not have been written yet. Later
  // positions move down by to - from.
  void Erase(std::uint64_t from, std::uint64_t to) {
    const std::size_t a = begin_ + static_cast<std::size_t>(from - written_);
    const std::size_t b = begin_ + static_cast<std::size_t>(to - written_);
    std::memmove(buf_.get() + a, buf_.get() + b, end_ - b);
    end_ -= b - a;
  }
  void Reset() {
    buf_.reset();
    cap_ = begin_ = end_ = 0;
    written_ = 0;
  }

 private:
  static constexpr std::size_t kKeep = 4 << 20;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
  std::uint64_t written_ = 0;
};

// Frames that never change but for their channel number, and the encoded publish properties,
// all made by rabbitmq-c's encoder once.
struct Templates {
  std::string open, close, close_ok, properties;
};

std::string MethodFrame(amqp_method_number_t id, void* args) {
  char buf[256];
  const int n = amqp_encode_method(id, args, amqp_bytes_t{sizeof buf, buf});
  if (n < 0) return {};
  std::string f(kFrameHeader + 4 + static_cast<std::size_t>(n) + 1, '\0');
  f[0] = AMQP_FRAME_METHOD;
  Put32(f.data() + 3, static_cast<std::uint32_t>(4 + n));
  Put32(f.data() + kFrameHeader, id);
  std::memcpy(f.data() + kFrameHeader + 4, buf, static_cast<std::size_t>(n));
  f.back() = kFrameEnd;
  return f;
}

const Templates& Wire() {
  static const Templates t = [] {
    Templates w;
    amqp_channel_open_t open{amqp_empty_bytes};
    w.open = MethodFrame(AMQP_CHANNEL_OPEN_METHOD, &open);
    amqp_channel_close_t close{};
    close.reply_code = AMQP_REPLY_SUCCESS;
    close.reply_text = amqp_cstring_bytes("200");
    w.close = MethodFrame(AMQP_CHANNEL_CLOSE_METHOD, &close);
    amqp_channel_close_ok_t ok{};
    w.close_ok = MethodFrame(AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;  // non-persistent
    char buf[64];
    const int n = amqp_encode_properties(AMQP_BASIC_CLASS, &props, amqp_bytes_t{sizeof buf, buf});
    w.properties.assign(buf, static_cast<std::size_t>(std::max(n, 0)));
    return w;
  }();
  return t;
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

// What a caller waits on: the owner counts its requests down and wakes it at zero.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t left = 0;

  void Done() {
    // Notified under the lock: once the caller sees zero it may destroy the waiter.
    std::lock_guard lk(mu);
    if (--left == 0) cv.notify_one();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return left == 0; });
  }
};

// One caller's request. It lives in the caller's frame; the owner holds a pointer to it from
// the hand-over until it finishes it, and never touches it afterwards.
struct Request {
  enum class Kind : std::uint8_t {
    kSend,    // publish on the exchange's publishing channel
    kOpen,    // open a channel and leave it open
    kMethod,  // send `method` on an open channel and wait for `reply`
    kClose,   // close an open channel
  };
  Kind kind = Kind::kSend;
  std::string_view exchange, routing_key, body;        // kSend
  amqp_method_number_t method = 0, reply = 0;          // kMethod
  void* args = nullptr;                                // kMethod: the method's decoded arguments
  std::function<void(const amqp_method_t&)> on_reply;  // kMethod: runs on the owner
  std::shared_ptr<Consumer> consumer;  // kMethod: gets the channel's deliveries once written
  int channel = 0;                     // kMethod, kClose: given; kSend, kOpen: assigned
  std::uint64_t epoch = 0;             // which opening of the channel number
  Clock::time_point deadline;          // while the broker blocks, it gives up after this
  // Where its publish frames lie in the outgoing stream, and its delivery tag (kSend).
  std::uint64_t pub_begin = 0, pub_end = 0, tag = 0;
  driver::Status status;
  Waiter* waiter = nullptr;
};

// A channel number as the owner sees it.
struct PubChan;

struct Chan {
  PubChan* pub = nullptr;  // set while the number carries a publishing channel
  bool busy = false;
  bool opened = false;      // open-ok seen
  bool close_sent = false;  // our channel.close is written or queued: close-ok will come
  std::uint64_t epoch = 0;
  Request* req = nullptr;  // the request waiting for a reply here, if any
  std::string refused;     // the broker's reason when it closed the channel before open-ok
  std::shared_ptr<Consumer> consumer;
  // Set when the broker's close crossed ours: the number rests until then (see OnMethod).
  Clock::time_point rest_until{};
};

// The long-lived channel that carries one exchange's publications. Its publications are written
// in hand-over order; the broker numbers them 1, 2, 3 ... from the channel's opening (delivery
// tags), so `unacked` holds them by tag: the front one has tag `base`; entries already settled
// out of order are null until everything before them is settled too.
struct PubChan {
  std::string exchange;
  int ch = 0;  // 0: no channel open; one is opened when a publication comes
  std::uint64_t next_tag = 1, base = 1;
  std::deque<Request*> unacked;  // written or queued for writing, not yet settled
  std::deque<Request*> waiting;  // beyond the cap, or before the channel could be opened
  std::size_t live = 0;          // non-null entries of `unacked`
};

// A delivery being assembled from its method, header and body frames.
struct Incoming {
  std::string key;
  std::uint64_t size = 0;
  bool header = false;
  std::string body;
};

// A TCP connection to host:port within `deadline`, given up early once `stop` is set (the
// wake descriptor interrupts the wait). Non-blocking, as rabbitmq-c and the owner expect.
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
          std::uint64_t v;
          [[maybe_unused]] auto r = ::read(wake_fd, &v, sizeof v);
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

// Everything of one connection. Callers hand requests over through `queue` (under `q_mu`) and
// wait on their own Waiter; the owner thread does all the I/O. The members under "the owner's"
// are touched only by the owner (and by NewAmqp before the owner starts).
struct Conn {
  // What a reconnection needs.
  std::string host, user, password, vhost;
  int port = 0;
  TlsOptions tls;
  PublishOptions publish;

  // ---- shared with callers ----
  std::mutex q_mu;
  std::vector<Request*> queue;  // handed over, not yet taken by the owner
  // Written under q_mu (so that no request is handed over to a link that is gone), readable
  // without it for the quick checks.
  std::atomic<Link> link{Link::kDown};
  std::atomic<bool> blocked{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> wake_pending{false};
  mutable std::mutex why_mu;
  std::string down_why, blocked_why;

  std::mutex fd_mu;
  int live_fd = -1;  // the link's socket, for LocalAddr
  int dial_fd = -1;  // the socket of a dial under way, for Close to cut it short

  std::mutex cb_mu;
  std::function<void(std::string)> on_close;
  std::function<void(bool, std::string)> on_blocked;

  int wake_fd = -1;  // eventfd: hand-overs and Close wake the owner through it
  std::thread owner;
  std::mutex consumers_mu;
  std::vector<std::shared_ptr<Consumer>> all_consumers;  // joined at the end

  // ---- the owner's ----
  amqp_connection_state_t state = nullptr;  // the current link; null while down or closed
  SSL* ssl = nullptr;       // over TLS, the current link's TLS connection (rabbitmq-c owns it)
  bool tls_unread = false;  // the last ReadTls stopped before OpenSSL had to wait for the socket
  // Bytes at the front of `out` that OpenSSL took into a record it could not write yet: they
  // are handed to it again, unchanged and with the same length, and are never withdrawn.
  std::size_t tls_held = 0;
  int channel_max = 0;
  std::size_t frame_max = 0;
  int heartbeat = 0;            // seconds; 0: none
  std::vector<Chan> chans;      // by channel number; grows up to channel_max
  std::vector<int> free_chans;  // numbers given back, the last one first out
  std::uint64_t epochs = 0;
  int in_use = 0;
  std::deque<Request*> backlog;  // kOpen requests waiting for a channel number, in order
  std::map<std::string, PubChan, std::less<>> pubs;  // publishing channels, by exchange
  std::vector<PubChan*> pub_turn;                    // publishing channels with something to write
  std::size_t pub_pending = 0;  // publications handed to the owner and not yet finished
  std::vector<Request*> taken, fresh;
  std::map<int, Incoming> incoming;
  OutBuf out;
  std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(kReadChunk);
  Clock::time_point last_read, last_write, next_scan;
  // When the broker last answered on a channel, and whether anything waits for it to.
  Clock::time_point last_progress;
  bool awaiting = false;
  bool close_started = false, close_ok = false;
  Clock::time_point close_deadline;

  ~Conn() {
    Shutdown();
    if (state) amqp_destroy_connection(state);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void Shutdown() {
    closing = true;
    Wake();
    AbortDial();
    if (owner.joinable() && owner.get_id() != std::this_thread::get_id()) owner.join();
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
    if (wake_fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  void DrainWake() {
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(wake_fd, &v, sizeof v);
  }

  void AbortDial() {
    std::lock_guard lk(fd_mu);
    if (dial_fd >= 0) ::shutdown(dial_fd, SHUT_RDWR);
  }

  // Why no request can go out now, or nothing.
  std::optional<std::string> Unavailable(bool allow_blocked) const {
    const Link l = link.load();
    if (l == Link::kUp && !closing && (allow_blocked || !blocked)) return std::nullopt;
    std::lock_guard lk(why_mu);
    if (closing || l == Link::kClosed) return std::string(kClosedReason);
    if (l == Link::kDown) return down_why;
    return blocked_why;
  }

  // Hands `reqs` to the owner, to be finished through `w`; the reason when none can go out
  // (then nothing was handed over). One lock and at most one wake-up for all of them.
  std::optional<std::string> Submit(std::span<Request> reqs, Waiter& w, bool allow_blocked) {
    if (auto e = Unavailable(allow_blocked)) return e;
    const auto deadline = Clock::now() + kIoTimeout;
    w.left = reqs.size();
    for (auto& r : reqs) {
      r.waiter = &w;
      r.deadline = deadline;
    }
    {
      std::lock_guard lk(q_mu);
      if (auto e = Unavailable(allow_blocked)) return e;
      for (auto& r : reqs) queue.push_back(&r);
    }
    if (!wake_pending.exchange(true)) Wake();
    return std::nullopt;
  }

  // ---- everything below runs on the owner ----

  static void Finish(Request* r, driver::Status s) {
    r->status = std::move(s);
    r->waiter->Done();
  }

  // A request that never reached the socket.
  static void FailUnsent(Request* r, const std::string& why) {
    switch (r->kind) {
      case Request::Kind::kSend:
      case Request::Kind::kOpen:
        Finish(r, std::unexpected(std::string(kChannelError) + why));
        return;
      case Request::Kind::kMethod:
        Finish(r, std::unexpected(why));
        return;
      case Request::Kind::kClose:  // the channel goes with its link
        Finish(r, {});
        return;
    }
  }

  Chan* Find(int ch, std::uint64_t epoch) {
    if (ch <= 0 || static_cast<std::size_t>(ch) >= chans.size()) return nullptr;
    Chan& c = chans[static_cast<std::size_t>(ch)];
    return c.busy && c.epoch == epoch ? &c : nullptr;
  }

  // A free channel number, now in use; 0 when none is free.
  int TakeNumber() {
    int ch;
    if (!free_chans.empty()) {
      ch = free_chans.back();
      free_chans.pop_back();
    } else if (static_cast<int>(chans.size()) <= channel_max) {
      ch = static_cast<int>(chans.size());
      chans.emplace_back();
    } else {
      return 0;
    }
    Chan& c = chans[static_cast<std::size_t>(ch)];
    c = Chan{};
    c.busy = true;
    c.epoch = ++epochs;
    ++in_use;
    return ch;
  }

  bool AssignChannel(Request* r) {
    const int ch = TakeNumber();
    if (ch == 0) return false;
    Chan& c = chans[static_cast<std::size_t>(ch)];
    c.req = r;
    r->channel = ch;
    r->epoch = c.epoch;
    fresh.push_back(r);
    return true;
  }

  // ---- publishing channels ----

  std::string ChannelFailure(std::string_view why) const {
    return std::string(kChannelError) + std::string(why);
  }

  void FinishPub(Request* r, driver::Status s) {
    --pub_pending;
    Finish(r, std::move(s));
  }

  // Settles the unacked publications of `pc` with tags up to `tag` (`multiple`) or that one.
  void Settle(PubChan& pc, std::uint64_t tag, bool multiple, const driver::Status& s) {
    if (tag < pc.base && !(multiple && tag == 0)) return;
    const std::size_t size = pc.unacked.size();
    std::size_t from = multiple ? 0 : static_cast<std::size_t>(tag - pc.base);
    std::size_t to =
        multiple ? (tag == 0 ? size : static_cast<std::size_t>(tag - pc.base) + 1) : from + 1;
    to = std::min(to, size);
    for (std::size_t i = from; i < to; ++i)
      if (Request* r = pc.unacked[i]) {
        pc.unacked[i] = nullptr;
        --pc.live;
        FinishPub(r, s);
      }
    while (!pc.unacked.empty() && !pc.unacked.front()) {
      pc.unacked.pop_front();
      ++pc.base;
    }
  }

  // Without confirms a publication is done once its frames are written.
  void SettleWritten() {
    if (publish.confirm) return;
    for (auto& [name, pc] : pubs)
      while (!pc.unacked.empty() &&
             (!pc.unacked.front() || pc.unacked.front()->pub_end <= out.Written())) {
        if (Request* r = pc.unacked.front()) {
          --pc.live;
          FinishPub(r, {});
          last_progress = Clock::now();  // what the broker reads is its answer here
        }
        pc.unacked.pop_front();
        ++pc.base;
      }
  }

  // Fails everything `pc` has in flight and waiting (the channel or the link is gone).
  void FailPub(PubChan& pc, const std::string& why, bool waiting_too) {
    for (Request* r : pc.unacked)
      if (r) FinishPub(r, std::unexpected(ChannelFailure(why)));
    pc.unacked.clear();
    pc.live = 0;
    pc.base = pc.next_tag = 1;
    if (!waiting_too) return;
    for (Request* r : pc.waiting) FinishPub(r, std::unexpected(ChannelFailure(why)));
    pc.waiting.clear();
  }

  void Schedule(PubChan& pc) {
    if (std::find(pub_turn.begin(), pub_turn.end(), &pc) == pub_turn.end()) pub_turn.push_back(&pc);
  }

  // Opens the channel of `pc` when it has none (open and confirm.select go out at once, the
  // publishes right behind them: the broker takes them in order) and writes what is waiting, up
  // to the cap. False when no channel number is free now.
  bool ServePub(PubChan& pc) {
    if (pc.waiting.empty()) return true;
    if (pc.ch == 0) {
      const int ch = TakeNumber();
      if (ch == 0) return false;
      pc.ch = ch;
      pc.base = pc.next_tag = 1;
      chans[static_cast<std::size_t>(ch)].pub = &pc;
      AppendFixed(Wire().open, ch);
      if (publish.confirm) {
        amqp_confirm_select_t sel{};
        AppendMethod(ch, AMQP_CONFIRM_SELECT_METHOD, &sel);
      }
    }
    const std::size_t cap = std::max<std::size_t>(publish.max_unconfirmed, 1);
    while (!pc.waiting.empty() && pc.unacked.size() < cap) {
      Request* r = pc.waiting.front();
      pc.waiting.pop_front();
      r->channel = pc.ch;
      AppendPublish(r);
      r->tag = pc.next_tag++;
      pc.unacked.push_back(r);
      ++pc.live;
    }
    return true;
  }

  void ServePubs() {
    std::size_t kept = 0;
    for (PubChan* pc : pub_turn)
      if (!ServePub(*pc) || !pc->waiting.empty()) pub_turn[kept++] = pc;
    pub_turn.resize(kept);
  }

  // The broker closed the publishing channel on `ch` (404 for a missing exchange, 403, ...):
  // its unsettled publications fail with the reason; the broker drops whatever else reaches it
  // on that channel until our close-ok, which goes behind every frame already queued for it, so
  // the number can carry a new channel right after.
  void OnPubClosed(Chan& c, int ch, const std::string& why) {
    PubChan& pc = *c.pub;
    AppendFixed(Wire().close_ok, ch);
    FailPub(pc, why, /*waiting_too=*/false);
    pc.ch = 0;
    FreeChannel(ch);
    if (!pc.waiting.empty()) Schedule(pc);
  }

  // Ends the request of a channel whose close is complete: a publication succeeds unless the
  // broker refused the channel itself.
  void FinishClosed(Chan& c) {
    Request* r = c.req;
    if (!r) return;
    c.req = nullptr;
    if (r->kind == Request::Kind::kSend && !c.opened && !c.refused.empty())
      Finish(r, std::unexpected(std::string(kChannelError) + c.refused));
    else
      Finish(r, {});
  }

  void FreeChannel(int ch) {
    Chan& c = chans[static_cast<std::size_t>(ch)];
    if (c.pub) c.pub->ch = 0;
    if (c.consumer) c.consumer->End();
    c = Chan{};
    incoming.erase(ch);
    free_chans.push_back(ch);
    --in_use;
  }

  void AppendFixed(const std::string& frame, int ch) {
    char* p = out.Reserve(frame.size());
    std::copy_n(frame.data(), frame.size(), p);
    Put16(p + 1, static_cast<std::uint16_t>(ch));
    out.Commit(frame.size());
  }

  bool AppendMethod(int ch, amqp_method_number_t id, void* args) {
    constexpr std::size_t kRoom = 4096;  // our methods carry short strings and empty tables
    char* p = out.Reserve(kFrameOverhead + 4 + kRoom);
    const int n = amqp_encode_method(id, args, amqp_bytes_t{kRoom, p + kFrameHeader + 4});
    if (n < 0) return false;
    p[0] = AMQP_FRAME_METHOD;
    Put16(p + 1, static_cast<std::uint16_t>(ch));
    Put32(p + 3, static_cast<std::uint32_t>(4 + n));
    Put32(p + kFrameHeader, id);
    p[kFrameHeader + 4 + static_cast<std::size_t>(n)] = kFrameEnd;
    out.Commit(kFrameOverhead + 4 + static_cast<std::size_t>(n));
    return true;
  }

  // basic.publish, its content header and as many body frames as the frame size asks for.
  void AppendPublish(Request* r) {
    const int ch = r->channel;
    r->pub_begin = out.End();
    amqp_basic_publish_t pub{};
    pub.exchange = Bytes(r->exchange);
    pub.routing_key = Bytes(r->routing_key);
    AppendMethod(ch, AMQP_BASIC_PUBLISH_METHOD, &pub);  // names were checked on hand-over
    const std::string& props = Wire().properties;
    const std::size_t header = 12 + props.size();
    char* p = out.Reserve(kFrameOverhead + header);
    p[0] = AMQP_FRAME_HEADER;
    Put16(p + 1, static_cast<std::uint16_t>(ch));
    Put32(p + 3, static_cast<std::uint32_t>(header));
    Put16(p + 7, AMQP_BASIC_CLASS);
    Put16(p + 9, 0);  // weight
    Put64(p + 11, r->body.size());
    std::copy_n(props.data(), props.size(), p + 19);
    p[kFrameHeader + header] = kFrameEnd;
    out.Commit(kFrameOverhead + header);
    const std::size_t most = frame_max - kFrameOverhead;
    for (std::size_t at = 0; at < r->body.size(); at += most) {
      const std::size_t n = std::min(most, r->body.size() - at);
      p = out.Reserve(kFrameOverhead + n);
      p[0] = AMQP_FRAME_BODY;
      Put16(p + 1, static_cast<std::uint16_t>(ch));
      Put32(p + 3, static_cast<std::uint32_t>(n));
      std::memcpy(p + kFrameHeader, r->body.data() + at, n);
      p[kFrameHeader + n] = kFrameEnd;
      out.Commit(kFrameOverhead + n);
    }
    r->pub_end = out.End();
  }

  // Writes the opens of the channels just taken for OpenChannel and Message.
  void WriteFresh() {
    for (Request* r : fresh) AppendFixed(Wire().open, r->channel);
    fresh.clear();
  }

  void Accept(Request* r) {
    using K = Request::Kind;
    if (closing) return FailUnsent(r, std::string(kClosedReason));
    switch (r->kind) {
      case K::kSend: {
        if (r->exchange.size() > 255 || r->routing_key.size() > 255)
          return Finish(
              r, std::unexpected(std::string(amqp_error_string2(AMQP_STATUS_BAD_AMQP_DATA))));
        if (blocked) {
          std::lock_guard lk(why_mu);
          return FailUnsent(r, blocked_why);
        }
        auto it = pubs.find(r->exchange);
        if (it == pubs.end()) {
          it = pubs.emplace(std::string(r->exchange), PubChan{}).first;
          it->second.exchange = it->first;
        }
        ++pub_pending;
        it->second.waiting.push_back(r);
        Schedule(it->second);
        return;
      }
      case K::kOpen:
        if (blocked) {
          std::lock_guard lk(why_mu);
          return FailUnsent(r, blocked_why);
        }
        // Later requests queue up behind earlier ones: publishes go out in hand-over order.
        if (!backlog.empty() || !AssignChannel(r)) backlog.push_back(r);
        return;
      case K::kMethod: {
        Chan* c = Find(r->channel, r->epoch);
        if (!c) return FailUnsent(r, std::string(kClosedReason));
        if (!AppendMethod(r->channel, r->method, r->args))
          return Finish(
              r, std::unexpected(std::string(amqp_error_string2(AMQP_STATUS_BAD_AMQP_DATA))));
        c->req = r;
        if (r->consumer) c->consumer = r->consumer;
        return;
      }
      case K::kClose: {
        Chan* c = Find(r->channel, r->epoch);
        if (!c || c->close_sent) return Finish(r, {});
        AppendFixed(Wire().close, r->channel);
        c->close_sent = true;
        c->req = r;
        return;
      }
    }
  }

  void ServeBacklog() {
    while (!backlog.empty() && AssignChannel(backlog.front())) backlog.pop_front();
    WriteFresh();
    ServePubs();
  }

  // Takes what callers handed over and turns it into frames.
  void Take() {
    wake_pending = false;  // before taking: a hand-over after this wakes us again
    {
      std::lock_guard lk(q_mu);
      taken.swap(queue);
    }
    for (Request* r : taken) Accept(r);
    taken.clear();
    WriteFresh();
    ServePubs();
  }

  // Writes what the socket takes without waiting; false once the link is gone.
  bool Flush() {
    if (ssl) return FlushTls();
    const int fd = amqp_get_sockfd(state);
    while (!out.Empty()) {
      const ssize_t n = ::send(fd, out.Data(), out.Size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        out.Consume(static_cast<std::size_t>(n));
        last_write = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      TearDown(n < 0 ? std::string(std::strerror(errno))
                     : std::string(amqp_error_string2(AMQP_STATUS_SOCKET_ERROR)));
      return false;
    }
    SettleWritten();
    return true;
  }

  // The end of the bytes that can no longer be withdrawn: written, or taken by OpenSSL.
  std::uint64_t Committed() const { return out.Written() + tls_held; }

  // Reads what has arrived and acts on every frame; false once the link is gone.
  bool Read() {
    if (ssl) return ReadTls();
    const int fd = amqp_get_sockfd(state);
    for (int i = 0; i < kReadsPerTurn; ++i) {
      const ssize_t n = ::recv(fd, in.get(), kReadChunk, MSG_DONTWAIT);
      if (n > 0) {
        last_read = Clock::now();
        if (!Feed(in.get(), static_cast<std::size_t>(n))) return false;
        if (static_cast<std::size_t>(n) < kReadChunk) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      TearDown(n == 0 ? std::string(amqp_error_string2(AMQP_STATUS_CONNECTION_CLOSED))
                      : std::string(std::strerror(errno)));
      return false;
    }
    ServeBacklog();
    return true;
  }

  // Over TLS the same, through OpenSSL: a write may wait for the socket to take data or for a
  // read the protocol needs first; both come back through the owner's poll.
  // OpenSSL requires a write it could not finish to be repeated with the same bytes and length:
  // `tls_held` keeps that length, and those bytes stay in place until OpenSSL reports them done.
  bool FlushTls() {
    while (!out.Empty()) {
      const std::size_t len = tls_held ? tls_held : std::min(out.Size(), kTlsChunk);
      ERR_clear_error();
      const int n = SSL_write(ssl, out.Data(), static_cast<int>(len));
      if (n > 0) {
        tls_held = 0;
        out.Consume(static_cast<std::size_t>(n));
        last_write = Clock::now();
        continue;
      }
      const int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        tls_held = len;
        break;
      }
      TearDown(TlsIoError(e));
      return false;
    }
    SettleWritten();
    return true;
  }

  // Reads until OpenSSL needs more from the socket (or the turn's share is used); what it has
  // already decrypted is read in the next turn without waiting (see RunLink).
  bool ReadTls() {
    tls_unread = true;
    for (int i = 0; i < kReadsPerTurn; ++i) {
      ERR_clear_error();
      const int n = SSL_read(ssl, in.get(), static_cast<int>(kReadChunk));
      if (n > 0) {
        last_read = Clock::now();
        if (!Feed(in.get(), static_cast<std::size_t>(n))) return false;
        continue;
      }
      const int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        tls_unread = false;
        break;
      }
      TearDown(TlsIoError(e));
      return false;
    }
    ServeBacklog();
    return true;
  }

  std::string TlsIoError(int e) const {
    if (e == SSL_ERROR_ZERO_RETURN) return amqp_error_string2(AMQP_STATUS_CONNECTION_CLOSED);
    if (e == SSL_ERROR_SYSCALL) {
      const int err = errno;
      if (ERR_peek_error() == 0)
        return err != 0 ? std::string(std::strerror(err))
                        : std::string(amqp_error_string2(AMQP_STATUS_CONNECTION_CLOSED));
    }
    return "TLS: " + OpenSslErrors();
  }

  bool Feed(char* data, std::size_t len) {
    amqp_bytes_t rest{len, data};
    while (rest.len > 0) {
      amqp_frame_t f{};
      const int used = amqp_handle_input(state, rest, &f);
      if (used < 0) {
        TearDown(amqp_error_string2(used));
        return false;
      }
      rest.bytes = static_cast<char*>(rest.bytes) + used;
      rest.len -= static_cast<std::size_t>(used);
      if (f.frame_type == 0) continue;  // the rest of the frame is still to come
      if (!OnFrame(f)) return false;
      // The frame is dealt with: its channel's decoding memory can be reused.
      amqp_maybe_release_buffers_on_channel(state, f.channel);
    }
    return true;
  }

  void SetBlocked(bool on, std::string reason) {
    {
      std::lock_guard lk(why_mu);
      blocked_why = "connection blocked by the broker: " + reason;
    }
    {
      std::lock_guard lk(q_mu);
      blocked = on;
    }
    std::lock_guard lk(cb_mu);
    if (on_blocked) on_blocked(on, std::move(reason));
  }

  // The broker stopped reading: requests end now instead of waiting for it. Publications whose
  // bytes are not committed yet (written, or taken by OpenSSL) are withdrawn and fail; the
  // others wait for their acknowledgement until their deadline (see Timers).
  void OnBlocked(std::string reason) {
    SetBlocked(true, std::move(reason));
    std::string why;
    {
      std::lock_guard lk(why_mu);
      why = blocked_why;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> withdraw;
    for (std::size_t ch = 1; ch < chans.size(); ++ch) {
      Chan& c = chans[ch];
      if (!c.busy || !c.req) continue;
      Request* r = c.req;
      switch (r->kind) {
        case Request::Kind::kSend:  // publications live on their PubChan, never here
          break;
        case Request::Kind::kOpen:  // opened for nobody: closed as soon as the broker reads
          AppendFixed(Wire().close, static_cast<int>(ch));
          c.close_sent = true;
          Finish(r, std::unexpected(std::string(kChannelError) + why));
          c.req = nullptr;
          break;
        case Request::Kind::kClose:
          Finish(r, {});
          c.req = nullptr;
          break;
        case Request::Kind::kMethod:  // left to its reply, or to give up after a while
          break;
      }
    }
    for (Request* r : backlog) FailUnsent(r, why);
    backlog.clear();
    // A channel's publications lie in the stream in tag order: the uncommitted ones are the last
    // of them, and the broker never numbers what it never receives.
    const std::uint64_t committed = Committed();
    for (auto& [name, pc] : pubs) {
      while (!pc.unacked.empty() && pc.unacked.back() &&
             pc.unacked.back()->pub_begin >= committed) {
        Request* r = pc.unacked.back();
        pc.unacked.pop_back();
        --pc.live;
        --pc.next_tag;
        withdraw.emplace_back(r->pub_begin, r->pub_end);
        FinishPub(r, std::unexpected(ChannelFailure(why)));
      }
      for (Request* r : pc.waiting) FinishPub(r, std::unexpected(ChannelFailure(why)));
      pc.waiting.clear();
    }
    pub_turn.clear();
    std::sort(withdraw.begin(), withdraw.end());
    for (auto it = withdraw.rbegin(); it != withdraw.rend(); ++it) out.Erase(it->first, it->second);
  }

  // Acts on one frame from the broker; false once the link is gone.
  bool OnFrame(const amqp_frame_t& f) {
    const int ch = f.channel;
    switch (f.frame_type) {
      case AMQP_FRAME_METHOD:
        return ch == 0 ? OnConnectionMethod(f.payload.method) : OnMethod(ch, f.payload.method);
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
      default:  // heartbeats: their arrival is what counts
        return true;
    }
  }

  void MaybeDeliver(int ch) {
    auto it = incoming.find(ch);
    if (it == incoming.end() || !it->second.header || it->second.body.size() < it->second.size)
      return;
    if (Chan* c = &chans[static_cast<std::size_t>(ch)]; c->consumer)
      c->consumer->Push(std::move(it->second.key), std::move(it->second.body));
    incoming.erase(it);
  }

  bool OnConnectionMethod(const amqp_method_t& m) {
    switch (m.id) {
      case AMQP_CONNECTION_CLOSE_METHOD: {
        amqp_connection_close_ok_t ok{};
        AppendMethod(0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        Flush();
        if (state) TearDown(DescribeClose(m));
        return false;
      }
      case AMQP_CONNECTION_CLOSE_OK_METHOD:
        if (!close_started) return true;
        close_ok = true;
        TearDown({});
        return false;
      case AMQP_CONNECTION_BLOCKED_METHOD:
        OnBlocked(Str(static_cast<amqp_connection_blocked_t*>(m.decoded)->reason));
        return true;
      case AMQP_CONNECTION_UNBLOCKED_METHOD:
        SetBlocked(false, {});
        return true;
      default:
        return true;
    }
  }

  bool OnMethod(int ch, const amqp_method_t& m) {
    if (static_cast<std::size_t>(ch) >= chans.size() || !chans[static_cast<std::size_t>(ch)].busy)
      return true;  // nothing of ours
    Chan& c = chans[static_cast<std::size_t>(ch)];
    Request* r = c.req;
    last_progress = last_read;
    if (c.pub) return OnPubMethod(c, ch, m);
    using K = Request::Kind;
    switch (m.id) {
      case AMQP_CHANNEL_OPEN_OK_METHOD:
        c.opened = true;
        if (r && r->kind == K::kOpen) {
          c.req = nullptr;
          Finish(r, {});
        }
        return true;
      case AMQP_CHANNEL_CLOSE_METHOD: {
        const std::string why = DescribeClose(m);
        AppendFixed(Wire().close_ok, ch);
        if (!c.opened && c.refused.empty()) c.refused = why;
        if (c.consumer) {
          c.consumer->End();
          c.consumer.reset();
        }
        if (r && r->kind == K::kOpen) {
          c.req = nullptr;
          Finish(r, std::unexpected(std::string(kChannelError) + why));
        } else if (r && r->kind == K::kMethod) {
          c.req = nullptr;
          Finish(r, std::unexpected(why));
        }
        // Without a close of ours the number is free once our close-ok is on its way. With one,
        // the closes crossed: the channel is closed for both sides now, and the close-ok the
        // broker may still send for ours is awaited only as long as the number rests.
        if (!c.close_sent) {
          FreeChannel(ch);
        } else {
          FinishClosed(c);
          c.rest_until = last_read + kCrossedCloseRest;
        }
        return true;
      }
      case AMQP_CHANNEL_CLOSE_OK_METHOD:
        if (!c.close_sent) return true;
        FinishClosed(c);
        FreeChannel(ch);
        return true;
      case AMQP_BASIC_DELIVER_METHOD:
        if (c.consumer)
          incoming[ch] = Incoming{Str(static_cast<amqp_basic_deliver_t*>(m.decoded)->routing_key)};
        return true;
      default:
        if (r && r->kind == K::kMethod && m.id == r->reply) {
          c.req = nullptr;
          if (r->on_reply) r->on_reply(m);
          Finish(r, {});
        }
        return true;
    }
  }

  bool OnPubMethod(Chan& c, int ch, const amqp_method_t& m) {
    PubChan& pc = *c.pub;
    switch (m.id) {
      case AMQP_CHANNEL_OPEN_OK_METHOD:
        c.opened = true;
        return true;
      case AMQP_BASIC_ACK_METHOD: {
        const auto* a = static_cast<amqp_basic_ack_t*>(m.decoded);
        Settle(pc, a->delivery_tag, a->multiple != 0, {});
        return true;
      }
      case AMQP_BASIC_NACK_METHOD: {
        const auto* n = static_cast<amqp_basic_nack_t*>(m.decoded);
        Settle(pc, n->delivery_tag, n->multiple != 0,
               std::unexpected(ChannelFailure("the broker refused the publication (basic.nack)")));
        return true;
      }
      case AMQP_CHANNEL_CLOSE_METHOD:
        OnPubClosed(c, ch, DescribeClose(m));
        return true;
      default:  // confirm.select-ok
        return true;
    }
  }

  // The link is gone (close by the broker, network, heartbeats, a missed deadline, or our
  // Close): every request ends, consumers end, the library state goes.
  void TearDown(std::string reason) {
    if (!state) return;
    std::string callback_reason = reason;
    if (close_started) {
      if (!close_ok) logger::Default().Error(logger::Join("关闭Amqp连接错误", reason));
      callback_reason.clear();  // a close of our own: no reason for NotifyClose
      reason = std::string(kClosedReason);
    }
    {
      std::lock_guard lk(why_mu);
      down_why = reason;
    }
    {
      std::lock_guard lk(q_mu);
      link = closing ? Link::kClosed : Link::kDown;
      blocked = false;
      taken.swap(queue);
    }
    for (Request* r : taken) FailUnsent(r, reason);
    taken.clear();
    for (Request* r : backlog) FailUnsent(r, reason);
    backlog.clear();
    for (Chan& c : chans) {
      if (c.consumer) c.consumer->End();
      if (c.busy && c.req) FailUnsent(c.req, reason);
    }
    // Unacknowledged is not sent: every publication in flight fails (without confirms, those
    // already written have succeeded).
    for (auto& [name, pc] : pubs) FailPub(pc, reason, /*waiting_too=*/true);
    pubs.clear();
    pub_turn.clear();
    tls_held = 0;
    chans.clear();
    free_chans.clear();
    in_use = 0;
    incoming.clear();
    out.Reset();
    {
      std::lock_guard lk(fd_mu);
      live_fd = -1;
    }
    ssl = nullptr;
    amqp_destroy_connection(state);
    state = nullptr;
    std::lock_guard lk(cb_mu);
    if (on_close) on_close(callback_reason);
  }

  // Takes a new link into use (on the owner, or on NewAmqp's thread before the owner starts).
  void Install(amqp_connection_state_t st) {
    state = st;
    const int max = amqp_get_channel_max(st);
    channel_max = max > 0 ? std::min(max, kMaxChannels) : kMaxChannels;
    frame_max = static_cast<std::size_t>(amqp_get_frame_max(st));
    if (frame_max < 4096) frame_max = 4096;  // the protocol's minimum
    heartbeat = amqp_get_heartbeat(st);
    if (tls.enabled) {
      // From here on the owner does the link's I/O through the TLS connection the handshake
      // made; rabbitmq-c only encodes and decodes, and frees it with the link.
      ssl = probe.ssl;
      tls_unread = true;  // what the login left in OpenSSL is read before any wait
      SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
      const int fd = amqp_get_sockfd(st);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    chans.assign(1, Chan{});  // number 0 is the connection's
    free_chans.clear();
    pubs.clear();
    pub_turn.clear();
    tls_held = 0;
    in_use = 0;
    out.Reset();
    close_started = close_ok = false;
    last_read = last_write = next_scan = last_progress = Clock::now();
    awaiting = false;
    {
      std::lock_guard lk(fd_mu);
      live_fd = amqp_get_sockfd(st);
      dial_fd = -1;
    }
    {
      std::lock_guard lk(q_mu);
      link = Link::kUp;
      blocked = false;
    }
    // Frames rabbitmq-c read past the login (a blocked notice, say) are ours to act on.
    while (state && (amqp_frames_enqueued(state) || amqp_data_in_buffer(state))) {
      timeval zero{0, 0};
      amqp_frame_t f;
      if (amqp_simple_wait_frame_noblock(state, &f, &zero) != AMQP_STATUS_OK) break;
      if (!OnFrame(f)) break;
    }
  }

  // Starts the close handshake: connection.close behind whatever is still to be written.
  void StartClose() {
    close_started = true;
    close_deadline = Clock::now() + kCloseTimeout;
    for (Request* r : backlog) FailUnsent(r, std::string(kClosedReason));
    backlog.clear();
    for (auto& [name, pc] : pubs) {
      for (Request* r : pc.waiting) FinishPub(r, std::unexpected(ChannelFailure(kClosedReason)));
      pc.waiting.clear();
    }
    pub_turn.clear();
    amqp_connection_close_t req{};
    req.reply_code = AMQP_REPLY_SUCCESS;
    req.reply_text = amqp_cstring_bytes("200");
    AppendMethod(0, AMQP_CONNECTION_CLOSE_METHOD, &req);
  }

  // Heartbeats, deadlines and the close time-out; false once the link is gone.
  bool Timers() {
    const auto now = Clock::now();
    if (close_started && now >= close_deadline) {
      TearDown(amqp_error_string2(AMQP_STATUS_TIMEOUT));
      return false;
    }
    if (heartbeat > 0) {
      const auto hb = std::chrono::seconds(heartbeat);
      if (now - last_read >= 2 * hb) {
        TearDown(amqp_error_string2(AMQP_STATUS_HEARTBEAT_TIMEOUT));
        return false;
      }
      if (out.Empty() && now - last_write >= hb / 2) {
        const char beat[kFrameOverhead] = {AMQP_FRAME_HEARTBEAT, 0, 0, 0, 0, 0, 0, kFrameEnd};
        out.Append(beat, sizeof beat);
      }
    }
    if (now < next_scan) return true;
    next_scan = now + kDeadlineScan;
    bool waiting = !backlog.empty();
    for (std::size_t ch = 1; ch < chans.size(); ++ch) {
      Chan& c = chans[ch];
      if (c.busy && c.rest_until != Clock::time_point{}) {
        if (now >= c.rest_until) FreeChannel(static_cast<int>(ch));
        continue;
      }
      if (!c.busy || (!c.req && !c.close_sent)) continue;
      waiting = true;
      if (!blocked || !c.req || c.req->deadline > now) continue;
      // While blocked the broker reads nothing: a request that has waited its time gives up
      // alone, and the link stays.
      Request* r = c.req;
      c.req = nullptr;
      if (c.consumer) {
        c.consumer->End();
        c.consumer.reset();
      }
      Finish(r, std::unexpected(std::string(amqp_error_string2(AMQP_STATUS_TIMEOUT))));
    }
    for (auto& [name, pc] : pubs) {
      if (pc.live == 0 && pc.waiting.empty()) continue;
      waiting = true;
      if (!blocked) continue;
      // While blocked, a publication that has waited its time gives up alone; its ack, should
      // it come after all, finds nobody.
      std::string why;
      for (auto& r : pc.unacked) {
        if (!r || r->deadline > now) continue;
        if (why.empty()) {
          std::lock_guard lk(why_mu);
          why = blocked_why;
        }
        Request* gone = r;
        r = nullptr;
        --pc.live;
        FinishPub(gone, std::unexpected(ChannelFailure(why)));
      }
    }
    if (!waiting || blocked) {
      awaiting = false;
      return true;
    }
    if (!awaiting) {  // the broker's time starts when something waits on it
      awaiting = true;
      last_progress = now;
    }
    if (now - last_progress >= kNoAnswerTimeout) {
      TearDown(amqp_error_string2(AMQP_STATUS_TIMEOUT));
      return false;
    }
    return true;
  }

  int PollTimeout() const {
    const auto now = Clock::now();
    auto until = now + 1s;
    if (in_use > static_cast<int>(pubs.size()) || !backlog.empty() || pub_pending > 0)
      until = std::min(until, next_scan);
    if (heartbeat > 0) {
      const auto hb = std::chrono::seconds(heartbeat);
      until = std::min(until, last_read + 2 * hb);
      if (out.Empty()) until = std::min(until, last_write + hb / 2);
    }
    if (close_started) until = std::min(until, close_deadline);
    return Millis(until - now);
  }

  // Serves the link until it goes.
  void RunLink() {
    while (state) {
      Take();
      if (closing && !close_started) StartClose();
      if (!Flush()) return;
      const int fd = amqp_get_sockfd(state);
      // What OpenSSL has already taken off the socket makes no poll event: read on without
      // waiting while the last read stopped early or left decrypted bytes. (A partial record
      // it holds waits for the rest, which the poll sees.)
      const bool decrypted = ssl && (tls_unread || SSL_pending(ssl) > 0);
      pollfd fds[2] = {{fd, static_cast<short>(POLLIN | (out.Empty() ? 0 : POLLOUT)), 0},
                       {wake_fd, POLLIN, 0}};
      const int n = ::poll(fds, 2, decrypted ? 0 : PollTimeout());
      if (n < 0 && errno != EINTR) {
        TearDown(std::strerror(errno));
        return;
      }
      if (n > 0 && (fds[1].revents & POLLIN)) DrainWake();
      if ((decrypted || (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)))) && !Read())
        return;
      if (!Timers()) return;
    }
  }

  // ---- dialing ----

  // Opens a link: TCP within the connect time-out (given up once Close is called), then the
  // protocol handshake within what is left of it (cut short by AbortDial). Advertises the
  // connection.blocked capability, so the broker says when it stops reading.
  std::expected<amqp_connection_state_t, std::string> Dial() {
    const auto deadline = Clock::now() + kConnectTimeout;
    amqp_connection_state_t st = amqp_new_connection();
    if (!st) return std::unexpected(std::string("out of memory"));
    auto drop = [&](std::string why) {
      {
        std::lock_guard lk(fd_mu);
        dial_fd = -1;
      }
      amqp_destroy_connection(st);
      return std::unexpected(std::move(why));
    };
    if (tls.enabled) {
      auto opened = OpenTls(st, deadline);
      if (!opened) return drop(opened.error());
    } else {
      amqp_socket_t* sock = amqp_tcp_socket_new(st);
      if (!sock) return drop(std::string("out of memory"));
      auto fd = ConnectTcp(host, port, deadline, wake_fd, closing);
      if (!fd) return drop(fd.error());
      amqp_tcp_socket_set_sockfd(sock, *fd);
      std::lock_guard lk(fd_mu);
      dial_fd = *fd;
    }
    if (closing) return drop(std::string(kClosedReason));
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
    ERR_clear_error();
    auto r = amqp_login_with_properties(st, vhost.c_str(), 0, kFrameMaxOffer, kHeartbeatSeconds,
                                        &props_table, AMQP_SASL_METHOD_PLAIN, user.c_str(),
                                        password.c_str());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      // Over TLS 1.3 a broker refuses a client certificate (or its absence) only after the
      // handshake: the alert arrives during the login.
      // When its close overtakes the alert, only the lost link is seen.
      if (tls.enabled && r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
        // (The TLS connection itself may already be freed by rabbitmq-c here: only OpenSSL's
        // error queue is read.)
        std::string lib = OpenSslErrors();
        return drop("TLS: " + (lib.empty() ? "the broker ended the connection during the login (" +
                                                 Describe(r) + ")"
                                           : lib));
      }
      return drop(Describe(r));
    }
    if (closing) return drop(std::string(kClosedReason));
    return st;
  }

  // ---- TLS ----

  // What the handshake of the dial under way showed, written by OpenSSL's info callback on the
  // dialing thread: the TLS connection rabbitmq-c made for it (it exposes only the context, of
  // which it makes one per socket) and OpenSSL's verdict on the broker's certificate.
  struct TlsProbe {
    Conn* conn = nullptr;
    amqp_connection_state_t st = nullptr;
    SSL* ssl = nullptr;
    long verify = X509_V_OK;
  } probe;

  static void OnTlsInfo(const SSL* s, int where, int /*ret*/) {
    auto* p = static_cast<TlsProbe*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(s)));
    if (!p) return;
    if ((where & SSL_CB_HANDSHAKE_START) && !p->ssl) {
      p->ssl = const_cast<SSL*>(s);
      // The TCP connection is up: Close may cut the handshake short from now on.
      std::lock_guard lk(p->conn->fd_mu);
      p->conn->dial_fd = amqp_get_sockfd(p->st);
    }
    if (where & SSL_CB_CONNECT_EXIT) p->verify = SSL_get_verify_result(s);
  }

  // Called by OpenSSL while the client key is loaded, when it is encrypted.
  static int OnKeyPassword(char* buf, int size, int, void* ud) {
    const std::string& pw = static_cast<Conn*>(ud)->tls.keyPassword;
    if (size <= 0 || pw.size() >= static_cast<std::size_t>(size)) return -1;
    std::memcpy(buf, pw.data(), pw.size());
    buf[pw.size()] = '\0';
    return static_cast<int>(pw.size());
  }

  // OpenSSL's error lines for this thread (they name files and reasons, never a passphrase).
  static std::string OpenSslErrors() {
    std::string text;
    while (const unsigned long e = ERR_get_error()) {
      char line[256];
      ERR_error_string_n(e, line, sizeof line);
      if (text.find(line) != std::string::npos) continue;  // OpenSSL repeats itself
      if (!text.empty()) text += "; ";
      text += line;
    }
    return text;
  }

  std::string TlsSetupError(std::string_view what, int rc) {
    std::string lib = OpenSslErrors();
    return fmt::format("TLS: {}: {}", what, lib.empty() ? amqp_error_string2(rc) : lib);
  }

  // rabbitmq-c's TLS socket for `st`, opened within the connect time-out. rabbitmq-c checks the
  // chain only once the handshake is over and matches DNS names alone, so OpenSSL checks both
  // during the handshake instead: the broker is told why (an alert), and a certificate issued
  // for an IP address is matched against it.
  std::expected<void, std::string> OpenTls(amqp_connection_state_t st, Clock::time_point deadline) {
    amqp_socket_t* sock = amqp_ssl_socket_new(st);
    if (!sock) return std::unexpected(std::string("out of memory"));
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
    ERR_clear_error();
    if (!tls.caFile.empty()) {
      if (int rc = amqp_ssl_socket_set_cacert(sock, tls.caFile.c_str()); rc != AMQP_STATUS_OK)
        return std::unexpected(TlsSetupError("CA file " + tls.caFile, rc));
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return std::unexpected(TlsSetupError("the system's CA certificates", AMQP_STATUS_SSL_ERROR));
    }
    if (!tls.certFile.empty() || !tls.keyFile.empty()) {
      // Never OpenSSL's default: it would ask on the terminal.
      SSL_CTX_set_default_passwd_cb(ctx, &OnKeyPassword);
      SSL_CTX_set_default_passwd_cb_userdata(ctx, this);
      if (int rc = amqp_ssl_socket_set_key(sock, tls.certFile.c_str(), tls.keyFile.c_str());
          rc != AMQP_STATUS_OK)
        return std::unexpected(
            TlsSetupError("client certificate " + tls.certFile + " / key " + tls.keyFile, rc));
    }
    amqp_ssl_socket_set_verify_peer(sock, 1);
    amqp_ssl_socket_set_verify_hostname(sock, 0);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (tls.verifyHost) {
      X509_VERIFY_PARAM* vp = SSL_CTX_get0_param(ctx);
      if (X509_VERIFY_PARAM_set1_ip_asc(vp, host.c_str()) != 1)
        X509_VERIFY_PARAM_set1_host(vp, host.c_str(), 0);
    }
    probe = TlsProbe{this, st};
    SSL_CTX_set_app_data(ctx, &probe);
    SSL_CTX_set_info_callback(ctx, &OnTlsInfo);
    timeval tv = ToTimeval(deadline - Clock::now());
    ERR_clear_error();
    const int rc = amqp_socket_open_noblock(sock, host.c_str(), port, &tv);
    if (rc == AMQP_STATUS_OK && probe.ssl) return {};
    if (closing) return std::unexpected(std::string(kClosedReason));
    std::string verdict;
    if (probe.verify == X509_V_ERR_HOSTNAME_MISMATCH ||
        probe.verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
      verdict = "hostname mismatch: not issued for " + host;
    else if (probe.verify != X509_V_OK)
      verdict = X509_verify_cert_error_string(probe.verify);
    else if (rc == AMQP_STATUS_SSL_PEER_VERIFY_FAILED ||
             rc == AMQP_STATUS_SSL_HOSTNAME_VERIFY_FAILED)
      verdict = amqp_error_string2(rc);
    if (!verdict.empty())
      return std::unexpected("TLS: the broker's certificate could not be verified (" + verdict +
                             ")");
    std::string lib = OpenSslErrors();
    if (!lib.empty()) return std::unexpected("TLS: " + lib);
    if (rc == AMQP_STATUS_OK) return std::unexpected(std::string("TLS: no handshake was seen"));
    return std::unexpected(std::string(amqp_error_string2(rc)));
  }

  // Sleeps `d` unless woken by Close.
  void Pause(Clock::duration d) {
    const auto until = Clock::now() + d;
    while (!closing) {
      const auto left = until - Clock::now();
      if (left <= Clock::duration::zero()) return;
      pollfd fd{wake_fd, POLLIN, 0};
      if (::poll(&fd, 1, Millis(left) + 1) > 0) DrainWake();
    }
  }

  // Down: reconnect at once, then after 1, 2, 4 ... seconds, up to the maximum.
  void Reconnect() {
    conn::Backoff backoff(kFirstRetryDelay, kMaxRetryDelay);
    while (!closing) {
      if (const auto delay = backoff.Next(); delay > Clock::duration::zero()) Pause(delay);
      if (closing) break;
      auto st = Dial();
      if (st) {
        Install(*st);
        return;
      }
      if (closing) break;
      logger::Default().Error(std::string(kCreateError) + st.error());
    }
  }

  // The owner thread.
  void Run() {
    for (;;) {
      switch (link.load()) {
        case Link::kUp:
          RunLink();
          break;
        case Link::kDown:
          if (!closing) {
            Reconnect();
            break;
          }
          [[fallthrough]];
        case Link::kClosed: {
          std::lock_guard lk(q_mu);
          link = Link::kClosed;
          return;
        }
      }
    }
  }
};

namespace {

// Runs `reqs` through the owner and waits for all of them; the reason when none could go.
std::optional<std::string> Perform(Conn& c, std::span<Request> reqs, bool allow_blocked = false) {
  Waiter w;
  if (auto e = c.Submit(reqs, w, allow_blocked)) return e;
  w.Wait();
  return std::nullopt;
}

}  // namespace

// ---- Channel ----------------------------------------------------------------------------------

Channel::~Channel() {
  Close();
}

driver::Status Channel::Close() {
  if (closed_) return {};
  closed_ = true;
  Request r;
  r.kind = Request::Kind::kClose;
  r.channel = id_;
  r.epoch = epoch_;
  if (Perform(*conn_, {&r, 1}, /*allow_blocked=*/true)) return {};  // went with its link
  return std::move(r.status);
}

// ---- Amqp -------------------------------------------------------------------------------------

std::expected<std::unique_ptr<Amqp>, std::string> Amqp::NewAmqp(std::string host, int port,
                                                                std::string user,
                                                                std::string password,
                                                                std::string vhost, TlsOptions tls,
                                                                PublishOptions publish) {
  auto fail = [](std::string_view why) {
    return std::unexpected(std::string(kCreateError) + std::string(why));
  };
  Wire();  // built once, before any thread needs it
  auto conn = std::make_shared<Conn>();
  conn->host = std::move(host);
  conn->port = port;
  conn->user = std::move(user);
  conn->password = std::move(password);
  conn->vhost = std::move(vhost);
  conn->tls = std::move(tls);
  conn->publish = publish;
  conn->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (conn->wake_fd < 0) return fail("eventfd failed");
  auto st = conn->Dial();
  if (!st) return fail(st.error());
  conn->Install(*st);
  conn->owner = std::thread([c = conn.get()] { c->Run(); });
  return std::unique_ptr<Amqp>(new Amqp(std::move(conn)));
}

Amqp::~Amqp() {
  Close();
  conn_->Shutdown();
}

driver::Status Amqp::Send(std::string_view exchange, std::string_view routing_key,
                          std::string_view body) {
  Request r;
  r.exchange = exchange;
  r.routing_key = routing_key;
  r.body = body;
  if (auto e = Perform(*conn_, {&r, 1})) return std::unexpected(std::string(kChannelError) + *e);
  return std::move(r.status);
}

std::vector<driver::Status> Amqp::SendBatch(std::span<const Publication> batch) {
  std::vector<driver::Status> result;
  if (batch.empty()) return result;
  std::vector<Request> reqs(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    reqs[i].exchange = batch[i].exchange;
    reqs[i].routing_key = batch[i].routing_key;
    reqs[i].body = batch[i].body;
  }
  result.reserve(batch.size());
  if (auto e = Perform(*conn_, reqs)) {
    result.assign(batch.size(), std::unexpected(std::string(kChannelError) + *e));
    return result;
  }
  for (auto& r : reqs) result.push_back(std::move(r.status));
  return result;
}

driver::Status Amqp::Message(std::string_view exchange, std::string_view routing_key,
                             std::string_view queue, DeliveryHandler handler) {
  auto& c = *conn_;
  Request open;
  open.kind = Request::Kind::kOpen;
  if (auto e = Perform(c, {&open, 1})) return std::unexpected(std::string(kChannelError) + *e);
  if (!open.status) return open.status;
  // One step: a method on the channel and its reply; the channel is left as it is on failure.
  auto step = [&](amqp_method_number_t method, void* args, amqp_method_number_t reply,
                  std::function<void(const amqp_method_t&)> on_reply = nullptr,
                  std::shared_ptr<Consumer> consumer = nullptr) -> driver::Status {
    Request r;
    r.kind = Request::Kind::kMethod;
    r.channel = open.channel;
    r.epoch = open.epoch;
    r.method = method;
    r.args = args;
    r.reply = reply;
    r.on_reply = std::move(on_reply);
    r.consumer = std::move(consumer);
    if (auto e = Perform(c, {&r, 1}, /*allow_blocked=*/true)) return std::unexpected(*e);
    return std::move(r.status);
  };
  std::string qname;
  amqp_queue_declare_t qd{};
  qd.queue = Bytes(queue);
  qd.durable = 1;
  qd.auto_delete = 1;
  qd.arguments = amqp_empty_table;
  if (auto r = step(AMQP_QUEUE_DECLARE_METHOD, &qd, AMQP_QUEUE_DECLARE_OK_METHOD,
                    [&qname](const amqp_method_t& m) {
                      qname = Str(static_cast<amqp_queue_declare_ok_t*>(m.decoded)->queue);
                    });
      !r)
    return r;
  amqp_exchange_declare_t xd{};
  xd.exchange = Bytes(exchange);
  xd.type = amqp_cstring_bytes("topic");
  xd.durable = 1;
  xd.arguments = amqp_empty_table;
  if (auto r = step(AMQP_EXCHANGE_DECLARE_METHOD, &xd, AMQP_EXCHANGE_DECLARE_OK_METHOD); !r)
    return r;
  amqp_queue_bind_t qb{};
  qb.queue = Bytes(qname);
  qb.exchange = Bytes(exchange);
  qb.routing_key = Bytes(routing_key);
  qb.arguments = amqp_empty_table;
  if (auto r = step(AMQP_QUEUE_BIND_METHOD, &qb, AMQP_QUEUE_BIND_OK_METHOD); !r) return r;
  amqp_basic_qos_t qos{};
  qos.prefetch_count = 1;
  if (auto r = step(AMQP_BASIC_QOS_METHOD, &qos, AMQP_BASIC_QOS_OK_METHOD); !r) return r;
  auto consumer = std::make_shared<Consumer>();
  consumer->handler = std::move(handler);
  amqp_basic_consume_t bc{};
  bc.queue = Bytes(qname);
  bc.no_ack = 1;
  bc.arguments = amqp_empty_table;
  if (auto r =
          step(AMQP_BASIC_CONSUME_METHOD, &bc, AMQP_BASIC_CONSUME_OK_METHOD, nullptr, consumer);
      !r) {
    consumer->handler = nullptr;
    return r;
  }
  // Deliveries that came before the thread starts wait in its queue.
  consumer->thread = std::thread([cs = consumer.get()] { cs->Run(); });
  std::lock_guard lk(c.consumers_mu);
  // Consumers of earlier links have ended: their threads are joined here.
  std::erase_if(c.all_consumers, [](const std::shared_ptr<Consumer>& e) {
    if (!e->done) return false;
    e->thread.join();
    return true;
  });
  c.all_consumers.push_back(std::move(consumer));
  return {};
}

void Amqp::Close() {
  auto& c = *conn_;
  {
    std::lock_guard lk(c.q_mu);
    if (c.closing) return;
    c.closing = true;  // under q_mu: nothing is handed over after this
  }
  c.Wake();
  c.AbortDial();
  if (c.owner.joinable() && c.owner.get_id() != std::this_thread::get_id()) c.owner.join();
  c.link = Link::kClosed;
  c.Shutdown();
}

std::expected<std::unique_ptr<Channel>, std::string> Amqp::OpenChannel() {
  Request r;
  r.kind = Request::Kind::kOpen;
  if (auto e = Perform(*conn_, {&r, 1})) return std::unexpected(std::string(kChannelError) + *e);
  if (!r.status) return std::unexpected(r.status.error());
  return std::unique_ptr<Channel>(new Channel(conn_, r.channel, r.epoch));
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
  std::lock_guard lk(conn_->cb_mu);
  conn_->on_close = std::move(cb);
}

void Amqp::NotifyBlocked(std::function<void(bool, std::string)> cb) {
  std::lock_guard lk(conn_->cb_mu);
  conn_->on_blocked = std::move(cb);
}

}  // namespace rabbit
