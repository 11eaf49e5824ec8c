/*
 * Accepts the TCP connections that DTUs dial in on and carries Modbus exchanges over them.
 * DtuListener::Accept deals each socket to an executor in turn and starts the link's Run, which
 * collects bytes until the listener matches a registration against the known ids. Run then feeds
 * every later read into the link's DtuStream. Watch enforces the registration and idle deadlines.
 * exchangeHere writes one request under the link's AsyncMutex and sleeps on wait_; Run cancels
 * that timer when it takes the matching reply. closeHere is the single way a link ends, and it
 * calls Forget so that the listener's counter and id table stay consistent.
 */
#include "services/client/dtu_link.h"

#include <array>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/logger/logger.h"
#include "services/metrics/modbus_metrics.h"

namespace services {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Bytes a connection may send before its registration is decided (leading heartbeats included).
constexpr std::size_t kMaxPreRegistration = 4096;

std::expected<tcp::endpoint, std::string> ParseEndpoint(std::string_view listen) {
  std::string host;
  std::string_view port;
  if (listen.starts_with('[')) {
    const auto close = listen.find("]:");
    if (close == std::string_view::npos) return std::unexpected("'" + std::string(listen) + "'");
    host = std::string(listen.substr(1, close - 1));
    port = listen.substr(close + 2);
  } else {
    // Splitting at the last colon also accepts an unbracketed "::1:502": the host is "::1" and the
    // port is 502.
    const auto colon = listen.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("'" + std::string(listen) + "'");
    host = std::string(listen.substr(0, colon));
    port = listen.substr(colon + 1);
  }
  unsigned p = 0;
  // At most five digits keeps `p` at 99999 or below, so it cannot overflow before the range check;
  // "70000" passes here and fails the check below.
  if (port.empty() || port.size() > 5) return std::unexpected("'" + std::string(listen) + "'");
  for (char c : port) {
    if (c < '0' || c > '9') return std::unexpected("'" + std::string(listen) + "'");
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p > 65535) return std::unexpected("'" + std::string(listen) + "'");
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::unexpected("'" + std::string(listen) + "': " + ec.message());
  return tcp::endpoint(addr, static_cast<std::uint16_t>(p));
}

// Gives "?" when the peer's address can no longer be read, for example when the socket has already
// failed.
std::string PeerOf(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

// ---- DtuLink ------------------------------------------------------------------------------------

DtuLink::DtuLink(Executor ex, tcp::socket socket, std::shared_ptr<DtuListener> owner)
    : ex_(std::move(ex)),
      socket_(std::move(socket)),
      owner_(std::move(owner)),
      accepted_(Clock::now()),
      last_rx_(accepted_),
      watch_(ex_),
      wait_(ex_),
      mu_(ex_) {}

DtuLink::~DtuLink() = default;

std::string DtuLink::name() const {
  return "dtu " + EscapeDtuId(id_);
}

client::Error DtuLink::lost() const {
  return client::Error{client::ErrorKind::Eof, name() + ": connection lost (" + close_why_ + ")"};
}

client::Error DtuLink::cancelledError() const {
  return client::Error{client::ErrorKind::Closed, name() + ": use of closed network connection"};
}

// Posting lets any thread close the link, and the captured shared pointer keeps the link alive
// until the handler runs on ex_.
void DtuLink::Close(std::string why) {
  asio::post(ex_, [self = shared_from_this(), why = std::move(why)]() mutable {
    self->closeHere(std::move(why));
  });
}

// Runs only on ex_ and takes effect once. Cancelling wait_ wakes an exchange so that it returns
// lost(), and cancelling watch_ ends Watch. Closing the socket completes Run's pending read.
// Forget is therefore reached exactly once per link.
void DtuLink::closeHere(std::string why) {
  if (closed_) return;
  closed_ = true;
  close_why_ = std::move(why);
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  wait_.cancel();
  watch_.cancel();
  owner_->Forget(this);
}

asio::awaitable<void> DtuLink::Run(std::shared_ptr<DtuLink> self) {
  asio::co_spawn(ex_, Watch(self), asio::detached);
  std::array<std::uint8_t, 2048> buf{};
  std::vector<std::uint8_t> pre;  // received before the registration was decided
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await socket_.async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // A read that completes after closeHere has closed the socket is dropped here, so the error
    // caused by that close never takes the place of the recorded reason.
    if (closed_) co_return;
    if (ec) {
      closeHere(ec == asio::error::eof ? "closed by the peer" : ec.message());
      co_return;
    }
    last_rx_ = Clock::now();
    const std::span<const std::uint8_t> got(buf.data(), n);
    if (!registered_) {
      pre.insert(pre.end(), got.begin(), got.end());
      DtuRegistration r;
      owner_->Known(pre, r);
      // Without this cap, a peer that never matches would grow `pre` without limit. With 2048-byte
      // reads, `pre` holds 4096 bytes after two reads, which is still allowed, and 6144 after the
      // third, which becomes Oversized.
      if (r.status == DtuRegistration::NeedMore && pre.size() > kMaxPreRegistration)
        r.status = DtuRegistration::Oversized;
      if (r.status == DtuRegistration::NeedMore) continue;
      if (r.status != DtuRegistration::Matched) {
        // The logged registration is cut to kMaxDtuRegistration bytes of what arrived.
        const std::string_view bytes(reinterpret_cast<const char*>(pre.data()),
                                     std::min(pre.size(), kMaxDtuRegistration));
        owner_->Reject(r.status == DtuRegistration::Unknown ? "unknown" : "oversized", bytes,
                       PeerOf(socket_));
        closeHere("rejected");
        co_return;
      }
      id_ = std::move(r.id);
      registered_ = true;
      const auto& o = owner_->options();
      stream_.emplace(o.heartbeat, id_, o.mode);
      // Adopt closes this link at once if the listener has already stopped, hence the check that
      // follows.
      owner_->Adopt(self);
      if (closed_) co_return;
      // Cancelling wakes Watch, which now computes its deadline from last_rx_ and idle_timeout
      // because registered_ is set.
      watch_.cancel();  // the idle deadline replaces the registration's
      // Bytes that followed the registration packet in the same reads, from r.used on, are decoded
      // like any later data.
      stream_->Feed(std::span<const std::uint8_t>(pre).subspan(r.used));
      pre = {};
    } else {
      stream_->Feed(got);
    }
    // While an exchange waits, the first frame that matches expect_ is kept, and cancelling wait_
    // wakes exchangeHere. A later match does not replace it.
    if (expecting_) {
      if (!found_) {
        if (auto f = stream_->Take(expect_)) {
          found_ = std::move(f);
          wait_.cancel();
        }
      }
    } else {
      stream_->DiscardIdle();
    }
    // Ends the link when the stream reports that it has lost the frame boundaries.
    if (stream_->garbage()) {
      closeHere("garbage that cannot be resynchronised");
      co_return;
    }
  }
}

// Recomputes the deadline on every wake; a timeout of 0 gives time_point::max, so only a cancel
// wakes the loop. With idle_timeout at 300 s and last_rx_ at t=100, the loop wakes at 400. If a
// byte arrived at 350, the next deadline is 650 and the link stays open.
asio::awaitable<void> DtuLink::Watch(std::shared_ptr<DtuLink> /*self*/) {
  const auto& o = owner_->options();
  for (;;) {
    if (closed_) co_return;
    Clock::time_point next = Clock::time_point::max();
    if (!registered_) {
      if (o.register_timeout.count() > 0) next = accepted_ + o.register_timeout;
    } else if (o.idle_timeout.count() > 0) {
      next = last_rx_ + o.idle_timeout;
    }
    if (Clock::now() >= next) {
      if (!registered_) {
        owner_->Reject("timeout", {}, PeerOf(socket_));
        closeHere("no registration in time");
      } else {
        closeHere("idle time-out");
      }
      co_return;
    }
    boost::system::error_code ec;
    watch_.expires_at(next);
    co_await watch_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// All link state is touched only on ex_. A caller already on ex_ runs the exchange inline; any
// other caller spawns it there and awaits the result.
asio::awaitable<DtuLink::Reply> DtuLink::Exchange(std::uint8_t unit, Request req, Framing framing,
                                                  std::chrono::milliseconds timeout,
                                                  std::chrono::milliseconds delay,
                                                  std::shared_ptr<const TraceLog> trace,
                                                  std::shared_ptr<const std::atomic<bool>> stop) {
  auto self = shared_from_this();
  if ((co_await asio::this_coro::executor) == ex_) {
    co_return co_await exchangeHere(self, unit, std::move(req), framing, timeout, delay,
                                    std::move(trace), std::move(stop));
  }
  co_return co_await asio::co_spawn(ex_,
                                    exchangeHere(self, unit, std::move(req), framing, timeout,
                                                 delay, std::move(trace), std::move(stop)),
                                    asio::use_awaitable);
}

// The waiting loops re-check stopped() each time wait_ completes, so this cancel makes them notice
// a stop flag that was just set.
void DtuLink::Wake() {
  asio::post(ex_, [self = shared_from_this()] { self->wait_.cancel(); });
}

asio::awaitable<DtuLink::Reply> DtuLink::exchangeHere(
    std::shared_ptr<DtuLink> /*self*/, std::uint8_t unit, Request req, Framing framing,
    std::chrono::milliseconds timeout, std::chrono::milliseconds delay,
    std::shared_ptr<const TraceLog> trace, std::shared_ptr<const std::atomic<bool>> stop) {
  // One exchange at a time owns expect_, found_ and wait_, and `release` unlocks on every
  // co_return below.
  co_await mu_.lock();
  AsyncUnlock release(mu_);
  const auto stopped = [&stop] { return stop && stop->load(); };
  if (closed_) co_return std::unexpected(lost());
  boost::system::error_code ec;
  const bool limited = timeout.count() > 0;
  // After a time-out, a late reply may still be on its way: wait until the line has been
  // quiet for a moment, and drop what came.
  if (quiet_needed_) {
    const auto quiet = owner_->options().quiet;
    // The wait is bounded by the larger of ten quiet intervals or the timeout. With quiet at 300
    // ms and timeout at 1000 ms, a line that keeps chattering is given up on after 3 s.
    const auto give_up = Clock::now() + std::max<std::chrono::milliseconds>(quiet * 10, timeout);
    while (!closed_ && !stopped() && Clock::now() < give_up && Clock::now() - last_rx_ < quiet) {
      // Wakes when the line would have been quiet long enough; Run may have moved last_rx_
      // meanwhile, so the loop checks again.
      wait_.expires_at(std::min(last_rx_ + quiet, give_up));
      co_await wait_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    quiet_needed_ = false;
  }
  // The gap runs from the previous exchange's end. last_end_ starts at the clock's epoch, so the
  // first exchange does not wait.
  if (delay.count() > 0) {
    const auto at = last_end_ + delay;
    while (!closed_ && !stopped() && Clock::now() < at) {
      wait_.expires_at(at);
      co_await wait_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  if (closed_) co_return std::unexpected(lost());
  if (stopped()) co_return std::unexpected(cancelledError());

  // Stale bytes and any earlier match are dropped. The transaction number is 16-bit and wraps from
  // 65535 to 0.
  stream_->Clear();
  found_.reset();
  expect_ = DtuExpect{framing, unit, ++transaction_, std::move(req)};
  std::vector<std::uint8_t> wbuf;
  if (framing == Framing::RtuOverTcp)
    EncodeRtuRequest(expect_.request, unit, wbuf);
  else
    EncodeRequest(expect_.request, expect_.transaction, unit, wbuf);
  if (trace)
    trace->Frame(framing == Framing::RtuOverTcp ? "modbus rtu: sending " : "modbus: sending ",
                 wbuf);
  // Set before the write so that a reply arriving while the write is still completing is already
  // matched by Run. The deadline also counts the time spent writing.
  expecting_ = true;
  const auto deadline = limited ? Clock::now() + timeout : Clock::time_point::max();
  co_await asio::async_write(socket_, asio::buffer(wbuf),
                             asio::redirect_error(asio::use_awaitable, ec));
  // A failed write ends the link, and the check below then returns lost().
  if (ec && !closed_) closeHere(ec.message());
  if (!found_ && !closed_) {
    if (auto f = stream_->Take(expect_)) found_ = std::move(f);
  }
  // Wakes on a match, a close, a Wake or the deadline, and checks all four conditions again each
  // time.
  while (!found_ && !closed_ && !stopped() && Clock::now() < deadline) {
    wait_.expires_at(deadline);
    co_await wait_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Recorded on every outcome; it is the base for the next exchange's `delay`.
  expecting_ = false;
  last_end_ = Clock::now();
  if (found_) {
    if (trace) trace->Frame("modbus: received ", found_->frame);
    Reply r = std::move(found_->data);
    found_.reset();
    co_return r;
  }
  if (closed_) co_return std::unexpected(lost());
  // Set on both a time-out and a stop, so the next exchange first waits for the line to go quiet.
  quiet_needed_ = true;  // a reply may still come, cancelled or not
  if (stopped()) co_return std::unexpected(cancelledError());
  if (trace) trace->Line("modbus: no reply in time; the link is kept");
  co_return std::unexpected(client::Error{client::ErrorKind::Timeout, name() + ": i/o timeout"});
}

// ---- DtuListener --------------------------------------------------------------------------------

DtuListener::DtuListener(Private, std::vector<asio::any_io_executor> executors,
                         DtuListenerOptions opts)
    : exs_(std::move(executors)), opts_(std::move(opts)), acceptor_(exs_.front()) {}

DtuListener::~DtuListener() = default;

// Runs open, reuse_address, bind and listen in order and stops at the first error. Reading
// local_endpoint gives the real port when 0 was asked for. Accept runs on the first executor and
// holds the listener.
std::expected<std::shared_ptr<DtuListener>, std::string> DtuListener::Start(
    std::vector<asio::any_io_executor> executors, DtuListenerOptions opts) {
  if (executors.empty()) return std::unexpected("no executor");
  auto ep = ParseEndpoint(opts.listen);
  if (!ep) return std::unexpected("dtu.listen " + ep.error() + " is not host:port");
  auto l = std::make_shared<DtuListener>(Private{}, std::move(executors), std::move(opts));
  boost::system::error_code ec;
  l->acceptor_.open(ep->protocol(), ec);
  if (!ec) l->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) l->acceptor_.bind(*ep, ec);
  if (!ec) l->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("dtu.listen " + l->opts_.listen + ": " + ec.message());
  l->port_ = l->acceptor_.local_endpoint(ec).port();
  asio::co_spawn(l->exs_.front(), l->Accept(l), asio::detached);
  return l;
}

// The links are collected under mu_ but closed after it is released. Each Close is posted to the
// link's own executor, where closeHere calls Forget, which takes mu_. stopped_ makes a second Stop
// a no-op and makes a later Adopt refuse the link.
void DtuListener::Stop() {
  std::vector<std::shared_ptr<DtuLink>> all;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [id, l] : links_) all.push_back(l);
    for (auto& w : pending_)
      if (auto l = w.lock()) all.push_back(std::move(l));
    // The links hold the listener; it lets go of them now, so that nothing keeps both alive.
    links_.clear();
    pending_.clear();
  }
  asio::post(exs_.front(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
  });
  for (auto& l : all) l->Close("listener stopped");
}

void DtuListener::SetKnown(std::set<std::string, std::less<>> ids) {
  std::lock_guard lk(mu_);
  known_ = std::move(ids);
}

std::shared_ptr<DtuLink> DtuListener::Find(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = links_.find(id);
  return it == links_.end() ? nullptr : it->second;
}

std::uint64_t DtuListener::rejected(std::string_view reason) const {
  std::lock_guard lk(mu_);
  auto it = rejected_.find(reason);
  return it == rejected_.end() ? 0 : it->second;
}

// Holds mu_ because SetKnown may replace known_ from another thread. Run reads only `out`.
bool DtuListener::Known(std::span<const std::uint8_t> buf, DtuRegistration& out) const {
  std::lock_guard lk(mu_);
  out = MatchDtuRegistration(buf, known_, opts_.heartbeat);
  return out.status == DtuRegistration::Matched;
}

// next_ex_ is touched only by this coroutine, so it needs no lock.
asio::awaitable<void> DtuListener::Accept(std::shared_ptr<DtuListener> self) {
  asio::steady_timer pause(exs_.front());
  for (;;) {
    auto ex = exs_[next_ex_++ % exs_.size()];
    boost::system::error_code ec;
    tcp::socket sock =
        co_await acceptor_.async_accept(ex, asio::redirect_error(asio::use_awaitable, ec));
    // Checked before the error, because Stop closing the acceptor aborts the accept with an error;
    // without this check the loop would pause and retry forever.
    if (!acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: try again in a moment rather than spin.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // open_ counts unregistered connections too, from here until Forget.
    if (open_.load() >= opts_.max_connections) {
      Reject("limit", {}, PeerOf(sock));
      sock.close(ec);
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    open_.fetch_add(1);
    auto link = std::make_shared<DtuLink>(ex, std::move(sock), self);
    {
      std::lock_guard lk(mu_);
      // Expired entries are pruned only when the list is large. For example, with 20 links open,
      // pruning starts once 65 entries are pending.
      if (pending_.size() > 64 && pending_.size() > 2 * open_.load())
        std::erase_if(pending_, [](const std::weak_ptr<DtuLink>& w) { return w.expired(); });
      pending_.push_back(link);
    }
    asio::co_spawn(ex, link->Run(link), asio::detached);
  }
}

// The count and the metric are updated on every rejection; only the log line is limited. The zero
// time point marks a reason that was never logged, so its first rejection always logs. If five
// "unknown" rejections arrive within half a second, one line is written, and the next line after a
// second carries the count of four.
void DtuListener::Reject(std::string_view reason, std::string_view id_bytes,
                         std::string_view peer) {
  if (opts_.metrics) opts_.metrics->DtuRejected(reason);
  std::uint64_t suppressed = 0;
  {
    std::lock_guard lk(mu_);
    ++rejected_[std::string(reason)];
    auto& rl = log_limit_[std::string(reason)];
    const auto now = std::chrono::steady_clock::now();
    if (rl.last != std::chrono::steady_clock::time_point{} &&
        now - rl.last < std::chrono::seconds(1)) {
      ++rl.suppressed;
      return;
    }
    rl.last = now;
    suppressed = std::exchange(rl.suppressed, 0);
  }
  auto line =
      fmt::format("DTU连接被拒绝 [{}]: 来自 {},注册包 [{}]", reason, peer, EscapeDtuId(id_bytes));
  if (suppressed > 0) line += fmt::format(" (另有{}次拒绝未记录)", suppressed);
  logger::Default().Warn(line);
}

// Called from Run on the link's own executor, so closing this link uses closeHere directly. A
// replaced link may live on another executor and is closed through Close.
void DtuListener::Adopt(const std::shared_ptr<DtuLink>& link) {
  std::shared_ptr<DtuLink> old;
  bool stopped = false;
  {
    std::lock_guard lk(mu_);
    std::erase_if(pending_, [&link](const std::weak_ptr<DtuLink>& w) {
      auto l = w.lock();
      return !l || l == link;
    });
    if (!stopped_) {
      auto& slot = links_[link->id()];
      old = std::exchange(slot, link);
    }
    stopped = stopped_;
  }
  if (stopped) {
    link->closeHere("listener stopped");  // not under mu_: closing takes it again
    return;
  }
  if (old) {
    redials_.fetch_add(1);
    if (opts_.metrics) opts_.metrics->DtuRedial(EscapeDtuId(link->id(), kMaxDtuRegistration));
    old->Close("replaced by a new connection of the same DTU");
  }
  if (opts_.metrics)
    opts_.metrics->DtuConnected(EscapeDtuId(link->id(), kMaxDtuRegistration), true);
}

// Every closed link, registered or not, decrements open_ here. The table entry is removed only if
// it is still this link: after a redial the slot holds the newer link, which must not be dropped
// or reported as disconnected.
void DtuListener::Forget(const DtuLink* link) {
  open_.fetch_sub(1);
  if (!link->registered_) return;
  bool was_current = false;
  {
    std::lock_guard lk(mu_);
    auto it = links_.find(link->id());
    if (it != links_.end() && it->second.get() == link) {
      links_.erase(it);
      was_current = true;
    }
  }
  if (was_current && opts_.metrics)
    opts_.metrics->DtuConnected(EscapeDtuId(link->id(), kMaxDtuRegistration), false);
}

}  // namespace services
