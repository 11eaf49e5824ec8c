/*
 * Relays TCP connections to a target while tests impair traffic: adding latency, capping rate,
 * stalling reads, swallowing data, refusing or cutting connections. A single thread running Run
 * owns every socket and polls them, alongside an eventfd used to wake it. The public setters
 * change switches_ or target_ under mu_ and then wake the thread, which copies those values at the
 * top of each round and again before each accept and read. Bytes read from one side are queued per
 * direction with a due time and written when due, subject to the rate cap and back-pressure. Cut
 * waits on a ticket until the thread has closed every connection.
 */
#include "tests/support/impairment_proxy.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <system_error>
#include <vector>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// getaddrinfo failures do not set errno, so those callers pass EINVAL explicitly.
[[noreturn]] void Fail(const std::string& what, int err = errno) {
  throw std::system_error(err, std::generic_category(), "impairment proxy: " + what);
}

// A size of zero or less leaves the system's default buffer sizes.
void SetBuffers(int fd, int size) {
  if (size <= 0) return;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

void NoDelay(int fd) {
  // The proxy's own writes must not wait for acknowledgements: the delay is the one set.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void CloseFd(int& fd, bool reset) {
  if (fd < 0) return;
  if (reset) {
    // Lingering with a zero timeout makes close() send a reset instead of a normal FIN.
    const linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd);
  // Setting fd to -1 makes a second call a no-op, so close_conn can run more than once on a
  // connection.
  fd = -1;
}

}  // namespace

// One way of a connection: read from `from`, queued, written to `to`.
struct ImpairmentProxy::Flow {
  struct Chunk {
    Clock::time_point due;
    std::string bytes;
    // Count of bytes of this chunk already sent, after partial writes.
    std::size_t off = 0;
  };
  std::deque<Chunk> queue;
  // Unsent bytes across the queue. Reading from `from` pauses once this reaches
  // options_.max_queued.
  std::size_t queued = 0;
  bool eof = false;               // the sender closed its side
  bool shut = false;              // ... and that was passed on
  bool blocked = false;           // the last write found no room
  bool hangup = false;            // `from` hung up: kept out of poll while nothing is asked of it
  Clock::time_point next_send{};  // rate cap: no write before this
};

struct ImpairmentProxy::Conn {
  int client = -1;
  int upstream = -1;
  bool connecting = false;
  bool hole = false;  // accepted during a black hole: never relayed
  bool dead = false;
  bool reset = false;  // close with a reset
  Flow flow[2];        // [kUp]: client -> upstream, [kDown]: upstream -> client

  int From(int d) const { return d == kUp ? client : upstream; }
  int To(int d) const { return d == kUp ? upstream : client; }
};

ImpairmentProxy::ImpairmentProxy(Options options) : options_(std::move(options)) {
  // The target is resolved first, so a bad target throws before any descriptor exists.
  Resolve(options_.target_host, options_.target_port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(options_.listen_port);
  if (int rc = ::getaddrinfo(options_.listen_host.c_str(), service.c_str(), &hints, &res); rc != 0)
    Fail("cannot resolve " + options_.listen_host + ": " + ::gai_strerror(rc), EINVAL);
  listen_fd_ = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    ::freeaddrinfo(res);
    Fail("socket");
  }
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen() because accepted sockets inherit these buffer sizes.
  SetBuffers(listen_fd_, options_.socket_buffer);  // inherited by accepted sockets
  const int bound = ::bind(listen_fd_, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (bound != 0 || ::listen(listen_fd_, 128) != 0) {
    const int err = errno;
    ::close(listen_fd_);
    Fail("cannot listen on " + options_.listen_host + ":" + service, err);
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&local), &len);
  // With a listen port of 0, the port the system chose is read back here.
  port_ = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    ::close(listen_fd_);
    Fail("eventfd");
  }
  // The thread starts last, once both descriptors it polls are valid.
  thread_ = std::thread([this] { Run(); });
}

ImpairmentProxy::~ImpairmentProxy() {
  Stop();
}

void ImpairmentProxy::Resolve(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    Fail("cannot resolve " + host + ": " + ::gai_strerror(rc), EINVAL);
  std::lock_guard lk(mu_);
  // Only the first address returned is kept. Connections that already exist keep their upstream,
  // and only later connects use the new target.
  std::memcpy(&target_, res->ai_addr, res->ai_addrlen);
  target_len_ = res->ai_addrlen;
  ::freeaddrinfo(res);
}

void ImpairmentProxy::Wake() {
  const std::uint64_t one = 1;
  // Raises the eventfd counter, which makes the poll in Run return. Run drains the counter
  // afterwards.
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

template <class F>
void ImpairmentProxy::Update(Direction d, F f) {
  {
    std::lock_guard lk(mu_);
    // kBoth passes both tests, so it updates index kUp and index kDown. kUp and kDown each update
    // only their own index.
    if (d != kDown) f(switches_, kUp);
    if (d != kUp) f(switches_, kDown);
  }
  Wake();
}

void ImpairmentProxy::SetDelay(Direction d, std::chrono::milliseconds delay) {
  Update(d, [&](Switches& s, int w) { s.delay[w] = delay; });
}

void ImpairmentProxy::SetRate(Direction d, std::uint64_t bytes_per_second) {
  Update(d, [&](Switches& s, int w) { s.rate[w] = bytes_per_second; });
}

void ImpairmentProxy::SetStall(Direction d, bool on) {
  Update(d, [&](Switches& s, int w) { s.stall[w] = on; });
}

void ImpairmentProxy::SetBlackHole(bool on, bool existing) {
  {
    std::lock_guard lk(mu_);
    switches_.hole = on;
    // Existing connections go silent only when both arguments are true. Turning the black hole off
    // clears both flags.
    switches_.silent = on && existing;
  }
  Wake();
}

void ImpairmentProxy::SetRefuse(bool on) {
  {
    std::lock_guard lk(mu_);
    switches_.refuse = on;
  }
  Wake();
}

void ImpairmentProxy::SetTarget(const std::string& host, int port) {
  Resolve(host, port);
}

void ImpairmentProxy::Clear() {
  {
    std::lock_guard lk(mu_);
    switches_ = Switches{};
  }
  Wake();
}

void ImpairmentProxy::Cut(bool reset) {
  std::unique_lock lk(mu_);
  if (stopping_) return;
  // Tickets rise monotonically, so one pass of the thread can serve several pending cuts. The
  // reset choice of the last caller applies to all of them.
  const std::uint64_t ticket = ++cut_requested_;
  cut_reset_ = reset;
  Wake();
  // Also returns once stopping_ is set, since the thread may never reach the cut.
  cut_cv_.wait(lk, [&] { return cut_done_ >= ticket || stopping_; });
}

ImpairmentProxy::Stats ImpairmentProxy::stats() const {
  // Each counter is loaded separately, so the six values are not one atomic snapshot.
  return Stats{accepted_.load(), refused_.load(), open_.load(),
               up_.load(),       down_.load(),    swallowed_.load()};
}

void ImpairmentProxy::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  // Releases any Cut callers before the join.
  cut_cv_.notify_all();
  if (thread_.joinable()) {
    Wake();
    thread_.join();
  }
  // Descriptors are closed only after the join, because Run polls them until it exits.
  CloseFd(listen_fd_, false);
  CloseFd(wake_fd_, false);
}

void ImpairmentProxy::Run() {
  // A list keeps Conn addresses stable while accepts append to it, so the pointers in owners stay
  // valid for the rest of the round.
  std::list<Conn> conns;
  std::vector<pollfd> fds;
  std::vector<std::pair<Conn*, int>> owners;  // per pollfd from index 2: its connection, fd role
  std::vector<char> buf(64 * 1024);

  auto close_conn = [&](Conn& c, bool reset) {
    CloseFd(c.client, reset);
    CloseFd(c.upstream, reset);
    c.dead = true;
  };

  for (;;) {
    Switches s;
    sockaddr_storage target{};
    socklen_t target_len = 0;
    bool cut = false, cut_reset = false;
    {
      std::lock_guard lk(mu_);
      if (stopping_) break;
      s = switches_;
      target = target_;
      target_len = target_len_;
      if (cut_done_ < cut_requested_) {
        cut = true;
        cut_reset = cut_reset_;
      }
    }
    // Every connection is closed, with a reset if requested, before waiting Cut callers are
    // released.
    if (cut) {
      for (auto& c : conns) close_conn(c, cut_reset);
      conns.clear();
      open_ = 0;
      {
        std::lock_guard lk(mu_);
        cut_done_ = cut_requested_;
      }
      cut_cv_.notify_all();
    }

    // Write what is due; find when the next bytes fall due.
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& c : conns) {
      if (c.dead) continue;
      for (int d : {kUp, kDown}) {
        Flow& f = c.flow[d];
        // Swallowing drops whatever was queued.
        if (c.hole || s.silent) {
          f.queue.clear();
          f.queued = 0;
          continue;
        }
        const int to = c.To(d);
        // Nothing is written while the upstream is still connecting, or after the last send found
        // no room; POLLOUT clears the latter.
        if (to < 0 || c.connecting || f.blocked) continue;
        while (!f.queue.empty()) {
          auto& head = f.queue.front();
          if (head.due > now) {
            next = std::min(next, head.due);
            break;
          }
          std::size_t n = head.bytes.size() - head.off;
          const std::uint64_t rate = s.rate[d];
          if (rate > 0) {
            if (f.next_send > now) {
              next = std::min(next, f.next_send);
              break;
            }
            // Each send carries at most 1/50 second's worth of bytes, with a minimum of 1. At
            // 10000 B/s that is 200 bytes, and next_send then moves 200*1e9/10000 ns = 20 ms
            // ahead.
            n = std::min<std::size_t>(n, std::max<std::uint64_t>(1, rate / 50));
          }
          const ssize_t w = ::send(to, head.bytes.data() + head.off, n, MSG_NOSIGNAL);
          if (w < 0) {
            // EAGAIN marks the flow blocked until POLLOUT arrives. Any error other than EINTR ends
            // the connection with a reset, and EINTR simply retries next round.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
              f.blocked = true;
            } else if (errno != EINTR) {
              c.reset = true;
              c.dead = true;
            }
            break;
          }
          (d == kUp ? up_ : down_) += static_cast<std::uint64_t>(w);
          head.off += static_cast<std::size_t>(w);
          f.queued -= static_cast<std::size_t>(w);
          if (rate > 0) {
            // Taking the max with now means idle time builds up no sending credit.
            f.next_send = std::max(f.next_send, now) +
                          std::chrono::nanoseconds(static_cast<std::int64_t>(w) * 1'000'000'000 /
                                                   static_cast<std::int64_t>(rate));
          }
          if (head.off == head.bytes.size()) f.queue.pop_front();
          now = Clock::now();
        }
        // The sender's end of stream is passed on with a half-close only after every queued byte
        // has gone out.
        if (f.queue.empty() && f.eof && !f.shut && !c.dead) {
          ::shutdown(to, SHUT_WR);
          f.shut = true;
        }
      }
      // Once both ways are half-closed, the connection is closed normally.
      if (c.flow[kUp].shut && c.flow[kDown].shut) c.dead = true;
    }
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->dead) {
        close_conn(*it, it->reset);
        it = conns.erase(it);
        --open_;
      } else {
        ++it;
      }
    }

    fds.clear();
    owners.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (auto& c : conns) {
      short ev[2] = {0, 0};  // [0]: client, [1]: upstream
      if (c.connecting) {
        ev[1] |= POLLOUT;
      }
      for (int d : {kUp, kDown}) {
        Flow& f = c.flow[d];
        const int side_from = d == kUp ? 0 : 1;
        // A swallowing connection keeps reading regardless of queue size, since nothing is queued.
        // The down way reads only after the upstream has connected.
        const bool can_read = !f.eof && !s.stall[d] &&
                              (c.hole || s.silent || f.queued < options_.max_queued) &&
                              !(d == kDown && (c.upstream < 0 || c.connecting));
        if (can_read) ev[side_from] |= POLLIN;
        // A blocked flow waits for room on the socket it writes to, which is the opposite side.
        if (f.blocked) ev[1 - side_from] |= POLLOUT;
      }
      // A socket is left out while nothing is asked of it and it hung up, so that a stalled
      // way does not wake the thread for ever.
      const bool hung[2] = {c.flow[kUp].hangup, c.flow[kDown].hangup};
      for (int side : {0, 1}) {
        const int fd = side == 0 ? c.client : c.upstream;
        // poll reports POLLHUP even when no events are requested, so without this skip the socket
        // would wake the thread on every call.
        if (fd < 0 || (ev[side] == 0 && hung[side])) continue;
        fds.push_back({fd, ev[side], 0});
        owners.emplace_back(&c, side);
      }
    }

    int timeout = -1;
    if (next != Clock::time_point::max()) {
      // Rounding up keeps poll from returning just before the next byte falls due. A past due time
      // gives 0, and nothing due leaves -1, meaning wait indefinitely.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, wait.count()));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      // Any other poll error leaves the loop, and every connection is then closed.
      break;
    }
    // The switches are read again for each accept and each read: one thrown meanwhile (the
    // test's next step may already be under way) applies to what follows it.
    auto refresh = [&] {
      std::lock_guard lk(mu_);
      s = switches_;
      target = target_;
      target_len = target_len_;
    };

    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] auto n = ::read(wake_fd_, &v, sizeof v);
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        // The listener is non-blocking, so this loop accepts until the backlog is empty.
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        refresh();
        ++accepted_;
        // A refused connection is counted as both accepted and refused, and is closed with a
        // reset.
        if (s.refuse) {
          ++refused_;
          int tmp = fd;
          CloseFd(tmp, true);
          continue;
        }
        NoDelay(fd);
        Conn& c = conns.emplace_back();
        ++open_;
        c.client = fd;
        if (s.hole) {
          c.hole = true;
          // Black-hole connections get no upstream at all.
          continue;
        }
        c.upstream = ::socket(target.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.upstream < 0) {
          c.dead = c.reset = true;
          continue;
        }
        SetBuffers(c.upstream, options_.socket_buffer);
        NoDelay(c.upstream);
        // A connect that completes at once leaves connecting false.
        if (::connect(c.upstream, reinterpret_cast<sockaddr*>(&target), target_len) == 0) continue;
        if (errno == EINPROGRESS) {
          c.connecting = true;
        } else {
          c.dead = c.reset = true;
        }
      }
    }

    for (std::size_t i = 2; i < fds.size(); ++i) {
      const short re = fds[i].revents;
      if (re == 0) continue;
      auto [cp, side] = owners[i - 2];
      Conn& c = *cp;
      if (c.dead) continue;
      // A pending connect reports failure through SO_ERROR, which ends the connection with a
      // reset. Success needs POLLOUT.
      if (side == 1 && c.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.upstream, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          c.dead = c.reset = true;
          continue;
        }
        if (!(re & POLLOUT)) continue;
        c.connecting = false;
        continue;
      }
      const int d_from = side == 0 ? kUp : kDown;  // the way this socket sends into
      Flow& in = c.flow[d_from];
      // out is the flow that writes into this socket, so POLLOUT here clears its blocked flag.
      Flow& out = c.flow[1 - d_from];
      const int fd = side == 0 ? c.client : c.upstream;
      if (re & POLLOUT) out.blocked = false;
      if (re & POLLERR) {
        c.dead = c.reset = true;
        continue;
      }
      // hangup keeps the socket out of later poll sets while nothing is asked of it.
      if (re & POLLHUP) in.hangup = true;
      // A read happens only if reading was requested. POLLHUP alone may still carry pending data
      // or end of stream, which recv reports.
      if (!(fds[i].events & POLLIN) || !(re & (POLLIN | POLLHUP))) continue;
      refresh();
      // The stall is checked again in case it was switched on after this round's poll set was
      // built.
      if (s.stall[d_from]) continue;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      now = Clock::now();
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.dead = c.reset = true;
        continue;
      }
      if (n == 0) {
        in.eof = true;
        // A black-hole connection has no upstream to half-close, so the client's end of stream
        // closes it directly.
        if (c.hole) c.dead = true;
        continue;
      }
      if (c.hole || s.silent) {
        swallowed_ += static_cast<std::uint64_t>(n);
        continue;
      }
      // The chunk falls due after the delay that is current when it is read. A later delay change
      // does not move chunks already queued.
      in.queue.push_back({now + s.delay[d_from], std::string(buf.data(), n)});
      in.queued += static_cast<std::size_t>(n);
    }
  }

  // On exit, connections close without a reset, and cut_done_ catches up so that no Cut caller
  // stays blocked.
  for (auto& c : conns) close_conn(c, false);
  open_ = 0;
  std::lock_guard lk(mu_);
  cut_done_ = cut_requested_;
  cut_cv_.notify_all();
}

}  // namespace testsupport
