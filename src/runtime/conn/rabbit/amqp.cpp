// The owner loop of the broker connection (taking publications, frames from the broker,
// connection.blocked, heartbeats and deadlines, losing and re-establishing the link, Close), and
// `rabbit::Amqp` on top of it.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/conn/backoff.h"
#include "runtime/conn/rabbit/connection.h"
#include "runtime/conn/rabbit/rabbit.h"
#include "runtime/logger/logger.h"

namespace rabbit {

namespace {

using namespace std::chrono_literals;

// While the broker blocks the connection, a publication that has waited this long gives up
// alone (the link stays).
constexpr auto kIoTimeout = 3s;
// A broker that keeps its link alive (heartbeats) but answers nothing on any channel for this
// long while publications wait for it is treated like a dead one. A busy broker working through
// thousands of publications on a loaded host can go quiet on its channels for many seconds
// while still sending heartbeats; dropping the link then would only lose what is in flight and
// add a reconnection to its load. A broker that sends nothing at all is caught sooner, by the
// heartbeat rule (two intervals).
constexpr auto kNoAnswerTimeout = 60s;
// How often the owner checks that while publications are out.
constexpr auto kDeadlineScan = 100ms;
// How long Close waits for the broker's close-ok.
constexpr auto kCloseTimeout = 1s;
// Reconnection back-off, as for the MQTT connection: at once, then 1, 2, 4 ... 512, 600, 600 s.
constexpr auto kFirstRetryDelay = 1s;
constexpr auto kMaxRetryDelay = 600s;

int Millis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 1000));
}

// A publication that never reached the socket.
void FailUnsent(PublishRequest* r, const std::string& why) {
  Finish(r, std::unexpected(std::string(kChannelError) + why));
}

}  // namespace

// ---- any thread -------------------------------------------------------------------------------

Connection::~Connection() {
  Close();
  if (state) amqp_destroy_connection(state);
  if (wake_fd >= 0) ::close(wake_fd);
}

std::expected<void, std::string> Connection::Open() {
  Fixed();  // built once, before any thread needs it
  wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return std::unexpected(std::string("eventfd failed"));
  auto dialed = dialer.Dial(wake_fd, closing);
  if (!dialed) return std::unexpected(dialed.error());
  Install(*dialed);
  owner = std::thread([this] { Run(); });
  return {};
}

void Connection::Close() {
  {
    std::lock_guard lk(q_mu);
    if (closing) return;
    closing = true;  // under q_mu: nothing is handed over after this
  }
  Wake();
  dialer.Abort();
  if (owner.joinable() && owner.get_id() != std::this_thread::get_id()) owner.join();
  link = LinkState::kClosed;
}

void Connection::Wake() {
  if (wake_fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
}

void Connection::DrainWake() {
  std::uint64_t v;
  [[maybe_unused]] auto n = ::read(wake_fd, &v, sizeof v);
}

// Why nothing can go out now, or nothing.
std::optional<std::string> Connection::Unavailable() const {
  const LinkState l = link.load();
  if (l == LinkState::kUp && !closing && !blocked) return std::nullopt;
  std::lock_guard lk(why_mu);
  if (closing || l == LinkState::kClosed) return std::string(kClosedReason);
  if (l == LinkState::kDown) return down_why;
  return blocked_why;
}

std::optional<std::string> Connection::Submit(std::span<PublishRequest> reqs, Waiter& w) {
  if (auto e = Unavailable()) return e;
  const auto deadline = Clock::now() + kIoTimeout;
  w.left = reqs.size();
  for (auto& r : reqs) {
    r.waiter = &w;
    r.deadline = deadline;
  }
  {
    std::lock_guard lk(q_mu);
    if (auto e = Unavailable()) return e;
    for (auto& r : reqs) queue.push_back(&r);
  }
  if (!wake_pending.exchange(true)) Wake();
  return std::nullopt;
}

// ---- everything below runs on the owner -------------------------------------------------------

void Connection::Accept(PublishRequest* r) {
  if (closing) return FailUnsent(r, std::string(kClosedReason));
  if (r->exchange.size() > 255 || r->routing_key.size() > 255)
    return Finish(r, std::unexpected(std::string(amqp_error_string2(AMQP_STATUS_BAD_AMQP_DATA))));
  if (blocked) {
    std::lock_guard lk(why_mu);
    return FailUnsent(r, blocked_why);
  }
  channels.Add(r);
}

// Takes what callers handed over and turns it into frames.
void Connection::Take() {
  wake_pending = false;  // before taking: a hand-over after this wakes us again
  {
    std::lock_guard lk(q_mu);
    taken.swap(queue);
  }
  for (PublishRequest* r : taken) Accept(r);
  taken.clear();
  channels.Serve();
  consumers.Take();
}

void Connection::SetBlocked(bool on, std::string reason) {
  {
    std::lock_guard lk(why_mu);
    blocked_why = "connection blocked by the broker: " + reason;
  }
  {
    std::lock_guard lk(q_mu);
    blocked = on;
  }
  ReportLink();
  std::lock_guard lk(cb_mu);
  if (on_blocked) on_blocked(on, std::move(reason));
}

void Connection::ReportLink() {
  const bool usable = link.load() == LinkState::kUp && !blocked && !closing;
  std::lock_guard lk(cb_mu);
  if (usable == reported_usable) return;
  reported_usable = usable;
  if (on_link) on_link(usable);
}

// The broker stopped reading: publications end now instead of waiting for it. Those whose bytes
// are not committed yet (written, or taken by OpenSSL) are withdrawn and fail; the others wait
// for their acknowledgement until their deadline (see Timers).
void Connection::OnBlocked(std::string reason) {
  SetBlocked(true, std::move(reason));
  std::string why;
  {
    std::lock_guard lk(why_mu);
    why = blocked_why;
  }
  channels.Withdraw(Committed(), why);
  consumers.OnBlocked(why);
}

// Acts on one frame from the broker; false once the link is gone. Content frames come only on
// consumers' channels; heartbeats count by their arrival.
bool Connection::OnFrame(const amqp_frame_t& f) {
  if (f.channel != 0 && consumers.OnFrame(f)) {
    last_progress = last_read;
    return true;
  }
  if (f.frame_type != AMQP_FRAME_METHOD) return true;
  if (f.channel == 0) return OnConnectionMethod(f.payload.method);
  if (channels.OnMethod(f.channel, f.payload.method)) last_progress = last_read;
  return true;
}

bool Connection::OnConnectionMethod(const amqp_method_t& m) {
  switch (m.id) {
    case AMQP_CONNECTION_CLOSE_METHOD: {
      amqp_connection_close_ok_t ok{};
      AppendMethod(out, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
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

// The link is gone (close by the broker, network, heartbeats, a missed deadline, or our
// Close): every publication ends, the library state goes.
void Connection::TearDown(std::string reason) {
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
    link = closing ? LinkState::kClosed : LinkState::kDown;
    blocked = false;
    taken.swap(queue);
  }
  ReportLink();  // before what the link carried fails
  for (PublishRequest* r : taken) FailUnsent(r, reason);
  taken.clear();
  channels.FailAll(reason);
  consumers.LinkDown(reason);
  tls_held = 0;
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

// Takes a new link into use (on the owner, or in Open before the owner starts).
void Connection::Install(const Dialed& link_up) {
  amqp_connection_state_t st = link_up.state;
  state = st;
  channels.Start(amqp_get_channel_max(st), amqp_get_frame_max(st));
  consumers.Start(link_up.ssl);
  heartbeat = amqp_get_heartbeat(st);
  if (link_up.ssl) {
    // From here on the owner does the link's I/O through the TLS connection the handshake
    // made; rabbitmq-c only encodes and decodes, and frees it with the link.
    ssl = link_up.ssl;
    tls_unread = true;  // what the login left in OpenSSL is read before any wait
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const int fd = amqp_get_sockfd(st);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  tls_held = 0;
  out.Reset();
  close_started = close_ok = false;
  last_read = last_write = next_scan = last_progress = Clock::now();
  awaiting = false;
  {
    std::lock_guard lk(fd_mu);
    live_fd = amqp_get_sockfd(st);
  }
  dialer.Release();
  {
    std::lock_guard lk(q_mu);
    link = LinkState::kUp;
    blocked = false;
  }
  ReportLink();
  // Frames rabbitmq-c read past the login (a blocked notice, say) are ours to act on.
  while (state && (amqp_frames_enqueued(state) || amqp_data_in_buffer(state))) {
    timeval zero{0, 0};
    amqp_frame_t f;
    if (amqp_simple_wait_frame_noblock(state, &f, &zero) != AMQP_STATUS_OK) break;
    if (!OnFrame(f)) break;
  }
}

// Starts the close handshake: connection.close behind whatever is still to be written.
void Connection::StartClose() {
  close_started = true;
  close_deadline = Clock::now() + kCloseTimeout;
  channels.FailWaiting(std::string(kClosedReason));
  consumers.FailWaiting(std::string(kClosedReason));
  amqp_connection_close_t req{};
  req.reply_code = AMQP_REPLY_SUCCESS;
  req.reply_text = amqp_cstring_bytes("200");
  AppendMethod(out, 0, AMQP_CONNECTION_CLOSE_METHOD, &req);
}

// Heartbeats, deadlines and the close time-out; false once the link is gone.
bool Connection::Timers() {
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
    if (out.Empty() && now - last_write >= hb / 2) AppendHeartbeat(out);
  }
  if (now < next_scan) return true;
  next_scan = now + kDeadlineScan;
  // While blocked, a publication that has waited its time gives up alone; its ack, should it
  // come after all, finds nobody.
  const bool waiting = channels.Expire(now, blocked, [&] {
    std::lock_guard lk(why_mu);
    return blocked_why;
  });
  const bool others = consumers.Expire(now, blocked);
  if (!(waiting || others) || blocked) {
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

int Connection::PollTimeout() const {
  const auto now = Clock::now();
  auto until = now + 1s;
  if (channels.Pending() || consumers.Pending()) until = std::min(until, next_scan);
  if (heartbeat > 0) {
    const auto hb = std::chrono::seconds(heartbeat);
    until = std::min(until, last_read + 2 * hb);
    if (out.Empty()) until = std::min(until, last_write + hb / 2);
  }
  if (close_started) until = std::min(until, close_deadline);
  return Millis(until - now);
}

// Serves the link until it goes.
void Connection::RunLink() {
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

// Sleeps `d` unless woken by Close.
void Connection::Pause(Clock::duration d) {
  const auto until = Clock::now() + d;
  while (!closing) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return;
    pollfd fd{wake_fd, POLLIN, 0};
    if (::poll(&fd, 1, Millis(left) + 1) > 0) DrainWake();
  }
}

// Down: reconnect at once, then after 1, 2, 4 ... seconds, up to the maximum.
void Connection::Reconnect() {
  conn::Backoff backoff(kFirstRetryDelay, kMaxRetryDelay);
  while (!closing) {
    if (const auto delay = backoff.Next(); delay > Clock::duration::zero()) Pause(delay);
    if (closing) break;
    auto dialed = dialer.Dial(wake_fd, closing);
    if (dialed) {
      Install(*dialed);
      return;
    }
    if (closing) break;
    logger::Default().Error(std::string(kCreateError) + dialed.error());
  }
}

// The owner thread.
void Connection::Run() {
  for (;;) {
    switch (link.load()) {
      case LinkState::kUp:
        RunLink();
        break;
      case LinkState::kDown:
        if (!closing) {
          Reconnect();
          break;
        }
        [[fallthrough]];
      case LinkState::kClosed: {
        std::lock_guard lk(q_mu);
        link = LinkState::kClosed;
        return;
      }
    }
  }
}

// ---- Amqp -------------------------------------------------------------------------------------

namespace {

// Runs `reqs` through the owner and waits for all of them; the reason when none could go.
std::optional<std::string> Perform(Connection& c, std::span<PublishRequest> reqs) {
  Waiter w;
  if (auto e = c.Submit(reqs, w)) return e;
  w.Wait();
  return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<Amqp>, std::string> Amqp::NewAmqp(std::string host, int port,
                                                                std::string user,
                                                                std::string password,
                                                                std::string vhost, TlsOptions tls,
                                                                PublishOptions publish) {
  auto conn = std::make_unique<Connection>(
      DialTarget{std::move(host), port, std::move(user), std::move(password), std::move(vhost),
                 std::move(tls)},
      publish);
  if (auto opened = conn->Open(); !opened)
    return std::unexpected(std::string(kCreateError) + opened.error());
  return std::unique_ptr<Amqp>(new Amqp(std::move(conn)));
}

Amqp::Amqp(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}

Amqp::~Amqp() = default;  // the connection closes and joins its thread

driver::Status Amqp::Send(std::string_view exchange, std::string_view routing_key,
                          std::string_view body) {
  PublishRequest r;
  r.exchange = exchange;
  r.routing_key = routing_key;
  r.body = body;
  if (auto e = Perform(*conn_, {&r, 1})) return std::unexpected(std::string(kChannelError) + *e);
  return std::move(r.status);
}

std::vector<driver::Status> Amqp::SendBatch(std::span<const Publication> batch) {
  std::vector<driver::Status> result;
  if (batch.empty()) return result;
  std::vector<PublishRequest> reqs(batch.size());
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

namespace {

// Publications handed over by Publish, which nobody waits for: they own their bytes, and the
// owner frees the block with the last of them.
struct Unattended {
  Waiter waiter;
  std::string bytes;
  std::vector<PublishRequest> reqs;
  std::vector<conn::Token> tokens;
};

}  // namespace

std::vector<conn::Token> Amqp::Publish(std::span<const Publication> batch) {
  if (batch.empty()) return {};
  auto block = std::make_unique<Unattended>();
  std::size_t size = 0;
  for (const auto& p : batch) size += p.exchange.size() + p.routing_key.size() + p.body.size();
  block->bytes.reserve(size);  // no reallocation below: the views stay valid
  auto keep = [&](std::string_view v) {
    const std::size_t at = block->bytes.size();
    block->bytes.append(v);
    return std::string_view(block->bytes).substr(at, v.size());
  };
  block->reqs.resize(batch.size());
  block->tokens.resize(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto& r = block->reqs[i];
    r.exchange = keep(batch[i].exchange);
    r.routing_key = keep(batch[i].routing_key);
    r.body = keep(batch[i].body);
    r.token = &block->tokens[i];
  }
  std::vector<conn::Token> tokens = block->tokens;
  Unattended* raw = block.get();
  raw->waiter.release = [raw] { delete raw; };
  if (auto e = conn_->Submit(raw->reqs, raw->waiter)) {
    const std::string why = std::string(kChannelError) + *e;
    for (auto& t : tokens) t.Complete(std::unexpected(why));
    return tokens;  // nothing was handed over: `block` frees it
  }
  static_cast<void>(block.release());  // the owner frees it with the last publication
  return tokens;
}

void Amqp::ObserveLink(std::function<void(bool)> cb) {
  std::lock_guard lk(conn_->cb_mu);
  conn_->on_link = std::move(cb);
}

void Amqp::Close() {
  conn_->Close();
  conn_->consumers.JoinAll();
}

bool Amqp::IsClosed() const {
  return conn_->link != LinkState::kUp || conn_->closing;
}

bool Amqp::IsBlocked() const {
  return conn_->blocked;
}

std::string Amqp::LocalAddr() const {
  std::lock_guard lk(conn_->fd_mu);
  return LocalAddrOf(conn_->live_fd);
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
