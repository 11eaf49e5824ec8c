// The impairment proxy between a plain TCP client and loopback servers: relay, latency, stall,
// black hole, cut and refusal, bandwidth cap. Times are asserted as lower bounds only.
#include "tests/support/impairment_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/loopback_server.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ImpairmentProxy;
using testsupport::LoopbackServer;
using testsupport::WaitFor;
using Clock = std::chrono::steady_clock;

// Every wait and poll in these tests is bounded by this deadline. It is generous because times are
// only checked as lower bounds, so the deadline only matters when something hangs.
constexpr auto kDeadline = 60s;

// Owns one descriptor and closes it on destruction, unless the descriptor is negative (a failed
// Dial). Copying is deleted so each descriptor is closed once.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

int Dial(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops because send may take only part of the data. A send interrupted by a signal (EINTR) is
// retried. MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
// Returns false on any other error or on a zero-byte send.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sends from `data` without blocking until the socket has no room; returns the bytes sent.
std::size_t SendUntilFull(int fd, std::string_view data) {
  // Sends in slices of at most 64 KiB. EAGAIN (or EWOULDBLOCK) means the send buffer is full and
  // ends the loop normally; any other failure also returns the count sent so far.
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n =
        ::send(fd, data.data() + sent, std::min<std::size_t>(64 * 1024, data.size() - sent),
               MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return sent;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// Reads until `n` bytes came (or end of stream, an error or the deadline).
std::string Recv(int fd, std::size_t n, std::chrono::milliseconds deadline = kDeadline) {
  std::string got;
  std::vector<char> buf(64 * 1024);
  const auto end = Clock::now() + deadline;
  while (got.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(r));
  }
  return got;
}

// Passes npos so the byte count never ends the read; only end of stream, an error or the deadline
// do.
std::string RecvToEof(int fd) {
  return Recv(fd, std::string::npos);
}

// How the stream ends: 0 for an orderly end, the errno of a failed read, -1 when bytes came
// or the deadline passed first.
int EndOf(int fd) {
  // Polls first so a silent socket gives -1 after the deadline instead of blocking. A one-byte
  // recv then tells an orderly end (0) from a reset (ECONNRESET).
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) <= 0) return -1;
  char c;
  const ssize_t r = ::recv(fd, &c, 1, 0);
  if (r == 0) return 0;
  return r < 0 ? errno : -1;
}

// What a read finds on a socket with nothing to deliver: -1 with EAGAIN while it is open.
int PeekErrno(int fd) {
  char c;
  // MSG_PEEK leaves any pending byte unread. MSG_DONTWAIT turns "open but nothing to read" into
  // EAGAIN instead of blocking.
  const ssize_t r = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  if (r == 0) return 0;
  return r < 0 ? errno : -1;
}

// The same seed always yields the same bytes, so a sender and a checker can each build the data on
// their own. Each 32-bit draw fills four bytes, and the last draw is cut short: for n = 6, the
// second draw supplies only 2 bytes.
std::string Random(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 4) {
    const std::uint32_t v = gen();
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(4, n - i));
  }
  return s;
}

// Echoes every byte back; counts what it received.
struct EchoServer {
  std::atomic<std::size_t> received{0};
  LoopbackServer server{[this](LoopbackServer::Socket& s, int) {
    const int fd = s.native_handle();
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      received += static_cast<std::size_t>(n);
      if (!SendAll(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  }};
};

ImpairmentProxy::Options To(std::uint16_t port) {
  ImpairmentProxy::Options o;
  o.target_port = port;
  return o;
}

// Three clients relay 1 MiB each at the same time, each with data seeded by its own index, so any
// mixing between connections breaks the comparison.
TEST(ImpairmentProxy, RelaysSeveralConnectionsAtOnceAndCountsTheirBytes) {
  EchoServer echo;
  ImpairmentProxy proxy(To(echo.server.port()));
  constexpr std::size_t kBytes = 1 << 20;
  constexpr int kClients = 3;
  std::vector<std::string> back(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Fd c(Dial(proxy.port()));
      const std::string data = Random(kBytes, i);
      // Written from a second thread: an echo of 1 MiB does not fit in the socket buffers.
      std::thread writer([&] { SendAll(c.fd, data); });
      back[i] = Recv(c.fd, kBytes);
      writer.join();
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(back[i] == Random(kBytes, i)) << i;
  // The proxy counts bytes only after writing them, so the echo can reach the client before
  // bytes_down catches up. The test waits for the count instead of reading it once.
  EXPECT_TRUE(WaitFor([&] { return proxy.stats().bytes_down == kClients * kBytes; }, kDeadline));
  const auto s = proxy.stats();
  EXPECT_EQ(s.accepted, kClients);
  EXPECT_EQ(s.bytes_up, kClients * kBytes);
  EXPECT_EQ(s.refused, 0u);
  EXPECT_EQ(s.swallowed, 0u);
  // Each client's Fd closes when its thread ends, so the proxy's open count drains to zero.
  EXPECT_TRUE(WaitFor([&] { return proxy.stats().open == 0; }, kDeadline));
}

TEST(ImpairmentProxy, ARoundTripTakesAtLeastTheDelaysOfBothWays) {
  struct Case {
    std::chrono::milliseconds up, down;
  };
  // Covers a delay on the up way only, the down way only, and both: 80 ms + 120 ms gives at least
  // 200 ms per round trip.
  for (const Case k : {Case{150ms, 0ms}, Case{0ms, 150ms}, Case{80ms, 120ms}}) {
    SCOPED_TRACE(testing::Message() << "up " << k.up.count() << " down " << k.down.count());
    EchoServer echo;
    ImpairmentProxy proxy(To(echo.server.port()));
    proxy.SetDelay(ImpairmentProxy::kUp, k.up);
    proxy.SetDelay(ImpairmentProxy::kDown, k.down);
    Fd c(Dial(proxy.port()));
    for (int i = 0; i < 3; ++i) {
      // Several writes per round: their order through the delay queue is kept.
      const std::string a = "ping-" + std::to_string(i), b = "-and-more", d = "-end";
      const auto t0 = Clock::now();
      ASSERT_TRUE(SendAll(c.fd, a) && SendAll(c.fd, b) && SendAll(c.fd, d));
      EXPECT_EQ(Recv(c.fd, a.size() + b.size() + d.size()), a + b + d);
      // Only a lower bound is asserted; a loaded machine may add any amount of time.
      EXPECT_GE(Clock::now() - t0, k.up + k.down);
    }
  }
}

TEST(ImpairmentProxy, AStalledWayBlocksItsSenderAndLosesNothingWhenResumed) {
  // Larger than what the socket buffers of sender and proxy absorb on loopback (a few MiB: the
  // proxy's receive buffer does not grow while it reads nothing).
  const std::string data = Random(16 << 20);
  // For kDown the server is the sender; for kUp the client is.
  for (const auto way : {ImpairmentProxy::kUp, ImpairmentProxy::kDown}) {
    SCOPED_TRACE(way == ImpairmentProxy::kUp ? "up" : "down");
    // The sender sends until its socket is full, waits for `go`, then sends the rest and
    // closes its side; the receiver reads to the end.
    std::atomic<std::size_t> filled{0};
    std::atomic<bool> go{false};
    std::mutex mu;
    std::string at_server;
    auto send_side = [&](int fd) {
      const std::size_t n = SendUntilFull(fd, data);
      // Stores at least 1, so the waiting thread sees filling has finished even if nothing at all
      // could be sent.
      filled = n > 0 ? n : 1;
      if (!WaitFor([&] { return go.load(); }, kDeadline)) return;
      SendAll(fd, std::string_view(data).substr(n));
      ::shutdown(fd, SHUT_WR);
    };
    LoopbackServer server([&](LoopbackServer::Socket& s, int) {
      if (way == ImpairmentProxy::kDown) {
        send_side(s.native_handle());
        RecvToEof(s.native_handle());
      } else {
        std::string got = RecvToEof(s.native_handle());
        std::lock_guard lk(mu);
        at_server = std::move(got);
      }
    });
    ImpairmentProxy proxy(To(server.port()));
    proxy.SetStall(way, true);
    Fd c(Dial(proxy.port()));
    std::thread client_sender;
    if (way == ImpairmentProxy::kUp) client_sender = std::thread([&] { send_side(c.fd); });

    ASSERT_TRUE(WaitFor([&] { return filled > 0; }, kDeadline));
    EXPECT_LT(filled.load(), data.size()) << "the sender never found its socket full";
    const auto s = proxy.stats();
    // While the way is stalled, nothing has been written toward its receiver.
    EXPECT_EQ(way == ImpairmentProxy::kUp ? s.bytes_up : s.bytes_down, 0u);

    proxy.SetStall(way, false);
    go = true;
    if (way == ImpairmentProxy::kUp) {
      client_sender.join();
      EXPECT_TRUE(WaitFor(
          [&] {
            std::lock_guard lk(mu);
            return !at_server.empty();
          },
          kDeadline));
      std::lock_guard lk(mu);
      EXPECT_TRUE(at_server == data) << at_server.size() << " bytes of " << data.size();
    } else {
      // After reading to the end, shutting down the client's write side ends the server's
      // RecvToEof, so its handler can return.
      const std::string got = RecvToEof(c.fd);
      EXPECT_TRUE(got == data) << got.size() << " bytes of " << data.size();
      ::shutdown(c.fd, SHUT_WR);
    }
  }
}

TEST(ImpairmentProxy, ACutClosesBothSidesAndARefusalClosesNewConnectionsAtOnce) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    EchoServer echo;
    ImpairmentProxy proxy(To(echo.server.port()));
    Fd c(Dial(proxy.port()));
    ASSERT_TRUE(SendAll(c.fd, "hi"));
    ASSERT_EQ(Recv(c.fd, 2), "hi");

    proxy.Cut(reset);
    // A plain cut gives the client an orderly end (0); a reset cut gives ECONNRESET.
    EXPECT_EQ(EndOf(c.fd), reset ? ECONNRESET : 0);
    EXPECT_TRUE(WaitFor([&] { return echo.server.open() == 0; }, kDeadline));
    EXPECT_EQ(proxy.stats().open, 0u);

    proxy.SetRefuse(true);
    Fd refused(Dial(proxy.port()));
    // The kernel completes the handshake from the listen backlog, so the dial succeeds even though
    // the proxy then resets it.
    ASSERT_GE(refused.fd, 0);  // the system accepts the dial; the proxy resets it
    EXPECT_EQ(EndOf(refused.fd), ECONNRESET);
    EXPECT_EQ(proxy.stats().refused, 1u);
    // Still 1: the refused connection never reached the target.
    EXPECT_EQ(echo.server.accepted(), 1);

    proxy.SetRefuse(false);
    Fd again(Dial(proxy.port()));
    ASSERT_TRUE(SendAll(again.fd, "back"));
    EXPECT_EQ(Recv(again.fd, 4), "back");
    EXPECT_EQ(echo.server.accepted(), 2);
  }
}

TEST(ImpairmentProxy, ABlackHoleAcceptsButNeverAnswersAndSilencesRelayedConnectionsOnRequest) {
  EchoServer echo;
  ImpairmentProxy proxy(To(echo.server.port()));

  proxy.SetBlackHole(true);
  Fd hole(Dial(proxy.port()));
  ASSERT_TRUE(SendAll(hole.fd, "hello"));
  // 5 is the length of "hello".
  ASSERT_TRUE(WaitFor([&] { return proxy.stats().swallowed == 5; }, kDeadline));
  EXPECT_EQ(echo.server.accepted(), 0) << "a black-holed connection reached the target";
  EXPECT_EQ(PeekErrno(hole.fd), EAGAIN) << "not open and silent";

  proxy.SetBlackHole(false);
  Fd relayed(Dial(proxy.port()));
  ASSERT_TRUE(SendAll(relayed.fd, "ping"));
  ASSERT_EQ(Recv(relayed.fd, 4), "ping");

  proxy.SetBlackHole(true, /*existing=*/true);
  ASSERT_TRUE(SendAll(relayed.fd, "lost"));
  // 9 is "hello" (5) plus "lost" (4).
  ASSERT_TRUE(WaitFor([&] { return proxy.stats().swallowed == 9; }, kDeadline));
  // The echo server has received only "ping" (4 bytes); "lost" was swallowed.
  EXPECT_EQ(echo.received.load(), 4u);
  EXPECT_EQ(PeekErrno(relayed.fd), EAGAIN);

  // Off again: the relayed connection carries bytes again; the black-holed one stays silent.
  proxy.SetBlackHole(false);
  ASSERT_TRUE(SendAll(relayed.fd, "back"));
  EXPECT_EQ(Recv(relayed.fd, 4), "back");
  ASSERT_TRUE(SendAll(hole.fd, "x"));
  // 10 adds the single byte "x"; the connection accepted during the black hole stays silent after
  // it ends.
  EXPECT_TRUE(WaitFor([&] { return proxy.stats().swallowed == 10; }, kDeadline));
  // Still 1: only `relayed` ever dialled the target.
  EXPECT_EQ(echo.server.accepted(), 1);
  EXPECT_EQ(PeekErrno(hole.fd), EAGAIN);
}

TEST(ImpairmentProxy, ARateCapMakesATransferTakeAtLeastItsSizeOverTheRate) {
  constexpr std::uint64_t kRate = 256 * 1024;
  constexpr std::size_t kBytes = 128 * 1024;
  // The proxy paces slices of a fiftieth of the rate: the first goes out at once.
  constexpr auto kAtLeast = std::chrono::microseconds((kBytes - kRate / 50) * 1'000'000 / kRate);
  const std::string data = Random(kBytes);
  for (const auto way : {ImpairmentProxy::kUp, ImpairmentProxy::kDown}) {
    SCOPED_TRACE(way == ImpairmentProxy::kUp ? "up" : "down");
    std::atomic<bool> done{false};
    std::string at_server;
    LoopbackServer server([&](LoopbackServer::Socket& s, int) {
      if (way == ImpairmentProxy::kDown) {
        SendAll(s.native_handle(), data);
        RecvToEof(s.native_handle());
      } else {
        at_server = Recv(s.native_handle(), kBytes);
        done = true;
      }
    });
    ImpairmentProxy proxy(To(server.port()));
    proxy.SetRate(way, kRate);
    // The clock starts before Dial, so the bound also covers connection setup.
    const auto t0 = Clock::now();
    Fd c(Dial(proxy.port()));
    if (way == ImpairmentProxy::kUp) {
      ASSERT_TRUE(SendAll(c.fd, data));
      ASSERT_TRUE(WaitFor([&] { return done.load(); }, kDeadline));
      EXPECT_TRUE(at_server == data);
    } else {
      EXPECT_TRUE(Recv(c.fd, kBytes) == data);
    }
    EXPECT_GE(Clock::now() - t0, kAtLeast);
    ::shutdown(c.fd, SHUT_WR);
  }
}

// The command-line form: it prints its port, answers every command line, relays, and ends with
// its input.
TEST(ImpairProxyProgram, PrintsItsPortObeysItsCommandsAndEndsWithItsInput) {
  EchoServer echo;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string target = "127.0.0.1:" + std::to_string(echo.server.port());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(IMPAIR_PROXY_BIN, "impair-proxy", "--target", target.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // These own the parent's ends of the pipes; the child's ends were closed just before.
  Fd to(in[1]), from(out[0]);
  std::string pending;
  // Returns the next newline-ended line of output, buffering any partial data. It returns "(end)"
  // on timeout, end of file or a read error.
  auto line = [&] {
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return l;
      }
      pollfd p{from.fd, POLLIN, 0};
      char buf[256];
      const ssize_t n =
          ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) > 0
              ? ::read(from.fd, buf, sizeof buf)
              : 0;
      if (n <= 0) return std::string("(end)");
      pending.append(buf, static_cast<std::size_t>(n));
    }
  };
  // Writes one command line and returns the first line of the reply.
  auto command = [&](const std::string& c) {
    EXPECT_EQ(::write(to.fd, (c + "\n").data(), c.size() + 1), static_cast<ssize_t>(c.size() + 1));
    return line();
  };

  const std::string first = line();
  ASSERT_TRUE(first.starts_with("port ")) << first;
  // Parses the port number that follows "port ".
  const auto port = static_cast<std::uint16_t>(std::stoi(first.substr(5)));
  EXPECT_EQ(command("delay both 100"), "ok");
  EXPECT_EQ(command("rate sideways 5"), "error: expected up, down or both");
  EXPECT_EQ(command("blackhole maybe"), "error: expected on or off, then optionally all");

  Fd c(Dial(port));
  const auto t0 = Clock::now();
  ASSERT_TRUE(SendAll(c.fd, "abc"));
  EXPECT_EQ(Recv(c.fd, 3), "abc");
  // A delay of 100 ms on both ways makes a round trip of at least 200 ms.
  EXPECT_GE(Clock::now() - t0, 200ms);
  // The bytes are counted once written: the count may trail the echo by a moment.
  std::string stats;
  EXPECT_TRUE(WaitFor(
      [&] {
        stats = command("stats");
        // "stats" answers with its counters line and then "ok", so a second line() reads that
        // "ok".
        return line() == "ok" && stats == "accepted 1 refused 0 open 1 up 3 down 3 swallowed 0";
      },
      kDeadline))
      << stats;
  EXPECT_EQ(command("cut reset"), "ok");
  EXPECT_EQ(EndOf(c.fd), ECONNRESET);

  ::close(to.fd);
  // Set to -1 so the Fd destructor does not close the descriptor again. Closing stdin is the end
  // of input, which should make the program exit with status 0.
  to.fd = -1;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
