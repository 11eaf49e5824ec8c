#include "services/client/transport.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace services {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Exchanges of the whole process waiting for their reply.
std::atomic<int> g_awaiting{0};

struct AwaitingReply {
  AwaitingReply() : others(g_awaiting.fetch_add(1, std::memory_order_relaxed)) {}
  ~AwaitingReply() { g_awaiting.fetch_sub(1, std::memory_order_relaxed); }
  AwaitingReply(const AwaitingReply&) = delete;
  AwaitingReply& operator=(const AwaitingReply&) = delete;
  const int others;
};

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Transport::Transport(Executor ex, std::string address, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds idle, std::shared_ptr<const TraceLog> trace,
                     std::shared_ptr<const metrics::HostMetrics> metrics, bool reopening)
    : ex_(std::move(ex)),
      address_(std::move(address)),
      timeout_(NormaliseLimit(timeout)),
      idle_(NormaliseLimit(idle)),
      trace_(std::move(trace)),
      metrics_(std::move(metrics)),
      opened_(reopening),
      mu_(ex_),
      socket_(ex_),
      resolver_(ex_),
      timer_(ex_),
      gap_timer_(ex_) {
  const auto colon = address_.rfind(':');
  host_ = address_.substr(0, colon == std::string::npos ? address_.size() : colon);
  port_ = colon == std::string::npos ? std::string("502") : address_.substr(colon + 1);
  if (host_.size() >= 2 && host_.front() == '[' && host_.back() == ']') {
    host_ = host_.substr(1, host_.size() - 2);
  }
}

Transport::~Transport() {
  error_code ec;
  socket_.close(ec);
}

Transport::Result<void> Transport::Connect() {
  auto self = shared_from_this();
  co_await mu_.lock();
  AsyncUnlock unlock(mu_);
  if (socket_.is_open()) co_return std::expected<void, client::Error>{};
  co_return co_await openLocked();
}

Transport::Result<void> Transport::Close() {
  auto self = shared_from_this();
  co_await mu_.lock();
  AsyncUnlock unlock(mu_);
  if (!socket_.is_open()) co_return std::expected<void, client::Error>{};
  error_code ec;
  socket_.close(ec);
  ++gen_;
  timer_.cancel();
  if (ec) {
    co_return std::unexpected(
        client::Error{client::ErrorKind::Other, "close tcp " + address_ + ": " + ec.message()});
  }
  co_return std::expected<void, client::Error>{};
}

void Transport::UseFraming(Framing framing, std::chrono::milliseconds delay,
                           Clock::time_point after) {
  framing_ = framing;
  delay_ = std::max(delay, std::chrono::milliseconds(0));
  last_end_ = after;
}

void Transport::Shutdown() {
  shut_ = true;
  resolver_.cancel();
  gap_timer_.cancel();
  closeSocket();
}

void Transport::closeSocket() {
  error_code ec;
  socket_.close(ec);
  ++gen_;
  timer_.cancel();
}

void Transport::beginDeadline() {
  busy_ = true;
  timed_out_ = false;
  if (timeout_.count() > 0) deadline_ = Clock::now() + timeout_;
}

void Transport::arm(std::uint64_t gen) {
  const auto now = Clock::now();
  auto wake = Clock::time_point::max();
  if (busy_) {
    if (timeout_.count() > 0) wake = deadline_;
  } else {
    if (idle_.count() > 0) wake = last_use_ + idle_;
    // A request may start at any moment; waking once per time-out period is enough to catch
    // its deadline, which lies at least that far ahead.
    if (timeout_.count() > 0) wake = std::min(wake, now + timeout_);
  }
  if (wake == Clock::time_point::max()) {
    if (idle_.count() == 0) return;
    wake = now + idle_;
  }
  timer_.expires_at(wake);
  const auto seq = ++arm_seq_;
  timer_.async_wait(asio::bind_executor(ex_, [weak = weak_from_this(), gen, seq](error_code) {
    if (auto self = weak.lock()) self->onWatch(gen, seq);
  }));
}

void Transport::armSooner() {
  if (idle_.count() > 0 && last_use_ + idle_ < timer_.expiry()) arm(gen_);
}

void Transport::onWatch(std::uint64_t gen, std::uint64_t seq) {
  // A stale wake-up: the connection changed, or the timer was re-armed meanwhile.
  if (gen != gen_ || seq != arm_seq_) return;
  const auto now = Clock::now();
  if (busy_) {
    if (timeout_.count() > 0 && now >= deadline_) {
      // Ends the pending connect, write or read with operation_aborted.
      timed_out_ = true;
      resolver_.cancel();
      closeSocket();
      return;
    }
  } else if (!socket_.is_open()) {
    return;
  } else if (idle_.count() > 0 && now >= last_use_ + idle_) {
    if (trace_)
      trace_->Line("modbus: closing connection due to idle timeout: " + DurationText(idle_));
    closeSocket();
    return;
  }
  arm(gen);
}

client::Error Transport::ioError(const error_code& ec, std::string_view op) {
  std::string prefix = std::string(op) + " tcp " + address_ + ": ";
  // Not a failure of the device: nothing to reconnect.
  if (shut_) return {client::ErrorKind::Closed, prefix + "use of closed network connection"};
  if (timed_out_) return {client::ErrorKind::Timeout, prefix + "i/o timeout"};
  client::ErrorKind kind = client::ErrorKind::Other;
  if (ec == asio::error::connection_aborted) {
    kind = client::ErrorKind::Aborted;
  } else if (ec == asio::error::connection_reset) {
    kind = client::ErrorKind::Reset;
  } else if (ec == asio::error::broken_pipe) {
    kind = client::ErrorKind::BrokenPipe;
  } else if (ec == asio::error::eof) {
    kind = client::ErrorKind::Eof;
  } else if (ec == asio::error::connection_refused) {
    kind = client::ErrorKind::Refused;
  } else if (ec == asio::error::timed_out) {
    kind = client::ErrorKind::Timeout;  // the kernel gave up (keep-alive, SYN retries)
  }
  return {kind, prefix + ec.message()};
}

namespace {

metrics::ErrorKind MetricKind(client::ErrorKind k) {
  switch (k) {
    case client::ErrorKind::Timeout:
      return metrics::ErrorKind::Timeout;
    case client::ErrorKind::Refused:
      return metrics::ErrorKind::Refused;
    case client::ErrorKind::Reset:
      return metrics::ErrorKind::Reset;
    case client::ErrorKind::Aborted:
      return metrics::ErrorKind::Aborted;
    case client::ErrorKind::BrokenPipe:
      return metrics::ErrorKind::BrokenPipe;
    case client::ErrorKind::Eof:
      return metrics::ErrorKind::Eof;
    case client::ErrorKind::Mismatch:
      return metrics::ErrorKind::Mismatch;
    case client::ErrorKind::Malformed:
      return metrics::ErrorKind::Malformed;
    case client::ErrorKind::Exception:
      return metrics::ErrorKind::Exception;
    case client::ErrorKind::Closed:  // not counted while shut; "other" otherwise
    case client::ErrorKind::Invalid:
    case client::ErrorKind::Other:
      break;
  }
  return metrics::ErrorKind::Other;
}

}  // namespace

void Transport::countFailure(const client::Error& e) {
  if (!metrics_ || shut_) return;
  metrics_->Error(MetricKind(e.kind), e.exception);
  // The device answered an exception: it is there.
  if (e.kind != client::ErrorKind::Exception) metrics_->up->Set(0);
}

Transport::Result<void> Transport::openLocked() {
  if (shut_) co_return std::unexpected(ioError({}, "dial"));
  closeSocket();
  const auto gen = gen_;
  beginDeadline();
  arm(gen);

  error_code ec;
  std::vector<tcp::endpoint> endpoints;
  const auto addr = asio::ip::make_address(host_, ec);
  char* end = nullptr;
  const unsigned long port = std::strtoul(port_.c_str(), &end, 10);
  if (!ec && end && *end == '\0' && !port_.empty() && port <= 65535) {
    endpoints.emplace_back(addr, static_cast<std::uint16_t>(port));
  } else {
    ec.clear();
    auto results = co_await resolver_.async_resolve(host_, port_,
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !timed_out_) {
      for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    if (!ec && endpoints.empty()) ec = asio::error::host_not_found;
  }
  for (const auto& ep : endpoints) {
    if (timed_out_ || shut_) break;
    socket_.open(ep.protocol(), ec);
    if (ec) continue;
    co_await socket_.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !timed_out_) break;
    error_code ignored;
    socket_.close(ignored);
  }
  if (ec || timed_out_ || shut_ || !socket_.is_open()) {
    auto err = ioError(ec, "dial");
    countFailure(err);
    closeSocket();
    busy_ = false;
    co_return std::unexpected(std::move(err));
  }
  if (metrics_) {
    metrics_->connects->Increment();
    if (opened_) metrics_->reconnects->Increment();
    metrics_->up->Set(1);
  }
  opened_ = true;
  socket_.set_option(tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);  // lets Exchange try a direct send
  busy_ = false;
  last_use_ = Clock::now();
  armSooner();
  co_return std::expected<void, client::Error>{};
}

asio::awaitable<error_code> Transport::writeRequests() {
  // Requests are small and the send buffer almost always has room: try to send them at once and
  // fall back to waiting only for what is left.
  error_code ec;
  std::size_t sent = 0;
  if (socket_.non_blocking()) {
    sent = socket_.write_some(asio::buffer(wbuf_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
  }
  if (!ec && sent < wbuf_.size()) {
    co_await asio::async_write(socket_, asio::buffer(wbuf_.data() + sent, wbuf_.size() - sent),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return ec;
}

asio::awaitable<bool> Transport::keepGap() {
  const auto at = last_end_ + delay_;
  if (Clock::now() < at) {
    gap_timer_.expires_at(at);
    error_code ec;
    co_await gap_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !shut_;
}

Transport::Result<std::vector<std::uint8_t>> Transport::Exchange(std::uint8_t unit,
                                                                 const Request& req) {
  auto self = shared_from_this();
  if (!mu_.try_lock()) co_await mu_.lock();
  AsyncUnlock unlock(mu_);
  const bool rtu = framing_ == Framing::RtuOverTcp;
  // No device answers a broadcast; a write to it could not be confirmed either (and unit 0 is
  // also what a device without a unit setting gets: it would reach every device on the bus).
  if (rtu && unit == kBroadcastUnit) {
    co_return std::unexpected(
        client::Error{client::ErrorKind::Invalid,
                      "modbus: unit id '0' is broadcast in RTU framing and gets no reply"});
  }
  if (delay_.count() > 0 && last_end_ != Clock::time_point{}) {
    if (!co_await keepGap()) co_return std::unexpected(ioError({}, "write"));
  }
  if (!socket_.is_open()) {
    if (auto r = co_await openLocked(); !r) co_return std::unexpected(std::move(r.error()));
  }
  const std::uint16_t transaction = rtu ? transaction_ : ++transaction_;
  wbuf_.clear();
  if (rtu)
    EncodeRtuRequest(req, unit, wbuf_);
  else
    EncodeRequest(req, transaction, unit, wbuf_);
  // Also when the exchange fails: the gap follows whatever the gateway last saw. Without a
  // delay there is nothing to keep (and no clock read).
  struct MarkEnd {
    Transport* t;
    ~MarkEnd() {
      if (t->delay_.count() > 0) t->last_end_ = Clock::now();
    }
  } mark_end{this};
  beginDeadline();
  if (metrics_) metrics_->requests->Increment();
  if (trace_) trace_->Frame(rtu ? "modbus rtu: sending " : "modbus: sending ", wbuf_);

  error_code ec = co_await writeRequests();
  if (ec || timed_out_) {
    auto err = ioError(ec, "write");
    countFailure(err);
    closeSocket();
    busy_ = false;
    co_return std::unexpected(std::move(err));
  }

  // The reply is a round trip away. While other exchanges are under way their replies keep the
  // threads busy: letting that work run first makes the first read usually find the reply
  // instead of costing a receive that finds nothing and a wait. A lone exchange gains nothing by
  // it.
  AwaitingReply awaiting;
  if (awaiting.others > 0) co_await asio::post(ex_, asio::use_awaitable);
  std::size_t have = 0;
  FrameSize size;
  for (;;) {
    const std::span<const std::uint8_t> got(rbuf_.data(), have);
    size = rtu ? CheckRtuFrameSize(req, got) : CheckFrameSize(got);
    if (size.status != FrameSize::NeedMore) break;
    // NeedMore means have < frame size <= rbuf_.size(): there is room left.
    const std::size_t n =
        co_await socket_.async_read_some(asio::buffer(rbuf_.data() + have, rbuf_.size() - have),
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec || timed_out_) {
      auto err = ioError(ec, "read");
      countFailure(err);
      closeSocket();
      busy_ = false;
      co_return std::unexpected(std::move(err));
    }
    have += n;
  }
  busy_ = false;
  last_use_ = Clock::now();
  armSooner();

  const char* received = rtu ? "modbus rtu: received " : "modbus: received ";
  if (size.status == FrameSize::Invalid) {
    if (trace_) trace_->Frame(received, {rbuf_.data(), have});
    closeSocket();
    client::Error err{client::ErrorKind::Malformed, std::move(size.error)};
    countFailure(err);
    co_return std::unexpected(std::move(err));
  }
  const std::span<const std::uint8_t> frame(rbuf_.data(), size.size);
  if (trace_) trace_->Frame(received, frame);
  auto reply = rtu ? ParseRtuReply(req, unit, frame) : ParseReply(req, transaction, unit, frame);
  if (metrics_) {
    if (reply)
      metrics_->up->Set(1);
    else
      countFailure(reply.error());
  }
  // Bytes after the reply are unsolicited and dropped with the buffer. A reply that does not
  // fit the request leaves the stream out of step: start over on a new connection.
  if (!reply && reply.error().kind != client::ErrorKind::Exception) closeSocket();
  co_return reply;
}

}  // namespace services

namespace services {

asio::awaitable<void> Transport::ExchangeMany(std::span<const UnitRequest> reqs,
                                              std::span<Outcome> out) {
  auto self = shared_from_this();
  // A serial line answers one request at a time, and a delay is a gap between requests.
  if (reqs.size() == 1 || framing_ == Framing::RtuOverTcp || delay_.count() > 0) {
    for (std::size_t i = 0; i < reqs.size(); ++i)
      out[i] = co_await Exchange(reqs[i].unit, *reqs[i].req);
    co_return;
  }
  if (!mu_.try_lock()) co_await mu_.lock();
  AsyncUnlock unlock(mu_);
  // Transaction ids of one batch must stay distinct.
  constexpr std::size_t kMaxBatch = 64;
  for (std::size_t at = 0; at < reqs.size(); at += kMaxBatch) {
    const std::size_t n = std::min(kMaxBatch, reqs.size() - at);
    if (!socket_.is_open()) {
      if (auto r = co_await openLocked(); !r) {
        for (std::size_t i = at; i < at + n; ++i) out[i] = std::unexpected(r.error());
        continue;
      }
    }
    co_await pipelineLocked(reqs.subspan(at, n), out.subspan(at, n));
  }
}

asio::awaitable<void> Transport::pipelineLocked(std::span<const UnitRequest> reqs,
                                                std::span<Outcome> out) {
  const std::size_t n = reqs.size();
  std::uint64_t waiting = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
  // The oldest request still waiting is the one the failure is laid to; those after it fail
  // because they queued behind it.
  const auto fail_waiting = [&](const client::Error& err) {
    bool first_waiting = true;
    for (std::size_t i = 0; i < n; ++i)
      if (waiting & (std::uint64_t{1} << i)) {
        countFailure(err);
        out[i] = std::unexpected(err);
        out[i].error().behind = !first_waiting;
        first_waiting = false;
      }
    waiting = 0;
    closeSocket();
    busy_ = false;
  };

  const std::uint16_t first = static_cast<std::uint16_t>(transaction_ + 1);
  wbuf_.clear();
  for (const auto& r : reqs) EncodeRequest(*r.req, ++transaction_, r.unit, wbuf_);
  beginDeadline();
  if (metrics_) metrics_->requests->Increment(static_cast<double>(n));
  if (trace_) {
    for (std::size_t at = 0; at + kMbapSize <= wbuf_.size();) {
      const std::size_t size = kMbapSize - 1 + ((wbuf_[at + 4] << 8) | wbuf_[at + 5]);
      trace_->Frame("modbus: sending ", {wbuf_.data() + at, size});
      at += size;
    }
  }

  error_code ec = co_await writeRequests();
  if (ec || timed_out_) {
    fail_waiting(ioError(ec, "write"));
    co_return;
  }

  AwaitingReply awaiting;
  if (awaiting.others > 0) co_await asio::post(ex_, asio::use_awaitable);
  // Room for every reply at once, so that replies that come together take one read.
  if (pbuf_.size() < n * kMaxAduSize) pbuf_.resize(n * kMaxAduSize);
  std::size_t have = 0;
  while (waiting != 0) {
    std::size_t at = 0;
    while (waiting != 0) {
      const std::span<const std::uint8_t> rest(pbuf_.data() + at, have - at);
      auto size = CheckFrameSize(rest);
      if (size.status == FrameSize::NeedMore) break;
      if (size.status == FrameSize::Invalid) {
        if (trace_) trace_->Frame("modbus: received ", rest);
        fail_waiting({client::ErrorKind::Malformed, std::move(size.error)});
        co_return;
      }
      const auto frame = rest.first(size.size);
      at += size.size;
      if (trace_) trace_->Frame("modbus: received ", frame);
      const auto transaction = static_cast<std::uint16_t>((frame[0] << 8) | frame[1]);
      const std::size_t i = static_cast<std::uint16_t>(transaction - first);
      if (i >= n || !(waiting & (std::uint64_t{1} << i))) {
        // Not an id any waiting request holds: the stream is out of step. The error names the
        // oldest request still waiting.
        const auto oldest = static_cast<std::size_t>(std::countr_zero(waiting));
        auto r = ParseReply(*reqs[oldest].req, static_cast<std::uint16_t>(first + oldest),
                            reqs[oldest].unit, frame);
        fail_waiting(r ? client::Error{client::ErrorKind::Mismatch, "modbus: unexpected reply"}
                       : std::move(r.error()));
        co_return;
      }
      waiting &= ~(std::uint64_t{1} << i);
      out[i] = ParseReply(*reqs[i].req, transaction, reqs[i].unit, frame);
      if (out[i]) {
        if (metrics_) metrics_->up->Set(1);
      } else if (out[i].error().kind == client::ErrorKind::Exception) {
        countFailure(out[i].error());
      } else {
        // A reply that does not fit its request: as for a single exchange, start over.
        countFailure(out[i].error());
        fail_waiting(out[i].error());
        co_return;
      }
    }
    if (waiting == 0) break;
    std::copy(pbuf_.begin() + static_cast<std::ptrdiff_t>(at),
              pbuf_.begin() + static_cast<std::ptrdiff_t>(have), pbuf_.begin());
    have -= at;
    const std::size_t got =
        co_await socket_.async_read_some(asio::buffer(pbuf_.data() + have, pbuf_.size() - have),
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec || timed_out_) {
      fail_waiting(ioError(ec, "read"));
      co_return;
    }
    have += got;
  }
  // Bytes after the last reply are unsolicited and dropped, as for a single exchange.
  busy_ = false;
  last_use_ = Clock::now();
  armSooner();
}

}  // namespace services
