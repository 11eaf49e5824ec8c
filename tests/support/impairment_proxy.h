// ImpairmentProxy: a TCP relay that can be made into a bad network while a test runs (these
// machines have no netem).
//
// It listens on 127.0.0.1 (a free port unless one is given; port() tells which) and relays each
// accepted connection to one target host:port. Put it between a client and its peer (driver and
// broker, driver and Modbus device) and point the client at the proxy's port:
//
//   testsupport::ImpairmentProxy proxy({.target_port = broker->port()});
//   settings.port = proxy.port();
//   proxy.SetDelay(ImpairmentProxy::kBoth, 50ms);   // 100 ms round trip from now on
//   proxy.SetStall(ImpairmentProxy::kUp, true);     // the broker "stops reading"
//   proxy.Cut();                                    // the link drops
//
// "Up" is the way from the client that dialled the proxy to the target, "down" the way back.
// Every switch may be thrown at any time from any thread and applies at once to the connections
// already relayed and to later ones:
//   - SetDelay: each chunk the proxy reads is written no earlier than its arrival + the delay of
//     its way at arrival; chunks keep their order (a chunk never overtakes an earlier one, so a
//     shorter delay takes effect once the longer-delayed chunks are out).
//   - SetRate: at most that many bytes per second each way, per connection (0: no cap); the
//     bytes are paced in slices of a fiftieth of a second's worth.
//   - SetStall: the proxy stops reading that side, so the sender's socket buffers fill and its
//     writes block (back-pressure); bytes already read are still delivered. Switched off, the
//     relay resumes and nothing is lost.
//   - SetBlackHole: new connections are accepted but never relayed nor answered: the proxy reads
//     and discards what they send and holds them open until the client closes. With `existing`
//     the relayed connections go silent too: both ways are read and discarded (the bytes queued
//     in the proxy are dropped) and the connections are kept open; switched off, they relay
//     again (what was swallowed stays lost). Connections accepted during the black hole stay
//     silent.
//   - Cut: closes every current connection, both sides, before it returns (with `reset`, a
//     linger of zero turns each close into a reset). SetRefuse(true) makes the proxy accept and
//     at once reset every new connection until SetRefuse(false).
// The proxy itself applies back-pressure too: a way stops reading while more than
// Options::max_queued bytes wait in it (a delay or rate cap cannot grow it without bound). A
// half-close is relayed once the queue of its way is empty; a reset or a failed write on either
// side resets the other. A target that cannot be reached resets the client.
//
// Threads: one thread of its own runs every socket (non-blocking, poll), started by the
// constructor and joined by Stop() or the destructor; the setters only record the switch and
// wake it. Counters (stats()) are read from any thread.
//
// Limits: for tests and benchmarks on one machine, tens of connections (poll over every socket
// each turn); delays are met to the proxy thread's wake-up (a loaded machine adds to them, never
// takes away), so tests may assert lower bounds on time only. The target's address is resolved
// when given (construction or SetTarget), not at each dial. Throws std::system_error when the
// listening address cannot be bound or the target not resolved.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/socket.h>

namespace testsupport {

class ImpairmentProxy {
 public:
  enum Direction { kUp, kDown, kBoth };

  struct Options {
    std::string listen_host = "127.0.0.1";
    int listen_port = 0;  // 0: a free one
    std::string target_host = "127.0.0.1";
    int target_port = 0;  // an int, as the brokers of tests/support give theirs
    // Bytes a way holds before the proxy stops reading its sender.
    std::size_t max_queued = 4 << 20;
    // SO_RCVBUF and SO_SNDBUF of the proxy's sockets, in bytes (0: the system's own, which on
    // loopback absorb megabytes before a stalled sender blocks).
    int socket_buffer = 0;
  };

  struct Stats {
    std::uint64_t accepted = 0;    // every connection accepted, refused ones included
    std::uint64_t refused = 0;     // reset at accept while SetRefuse(true)
    std::uint64_t open = 0;        // connections the proxy holds now
    std::uint64_t bytes_up = 0;    // written to the target
    std::uint64_t bytes_down = 0;  // written to the clients
    std::uint64_t swallowed = 0;   // read and discarded (black hole)
  };

  explicit ImpairmentProxy(Options options);
  ~ImpairmentProxy();
  ImpairmentProxy(const ImpairmentProxy&) = delete;
  ImpairmentProxy& operator=(const ImpairmentProxy&) = delete;

  std::uint16_t port() const { return port_; }

  void SetDelay(Direction d, std::chrono::milliseconds delay);
  void SetRate(Direction d, std::uint64_t bytes_per_second);
  void SetStall(Direction d, bool on);
  void SetBlackHole(bool on, bool existing = false);
  void SetRefuse(bool on);
  void Cut(bool reset = false);
  // Later connections go to this target (current ones keep theirs).
  void SetTarget(const std::string& host, int port);
  // Every switch back to a plain relay (refusal included).
  void Clear();

  Stats stats() const;

  // Closes the listener and every connection and joins the thread; idempotent.
  void Stop();

 private:
  struct Switches {
    std::chrono::nanoseconds delay[2]{};
    std::uint64_t rate[2]{};
    bool stall[2]{};
    bool hole = false;    // new connections are black-holed
    bool silent = false;  // relayed connections are black-holed too
    bool refuse = false;
  };
  struct Conn;
  struct Flow;

  void Run();
  void Wake();
  void Resolve(const std::string& host, int port);
  template <class F>
  void Update(Direction d, F f);

  Options options_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_fd_ = -1;

  mutable std::mutex mu_;
  std::condition_variable cut_cv_;
  Switches switches_;
  sockaddr_storage target_{};
  socklen_t target_len_ = 0;
  std::uint64_t cut_requested_ = 0;
  std::uint64_t cut_done_ = 0;
  bool cut_reset_ = false;
  bool stopping_ = false;

  std::atomic<std::uint64_t> accepted_{0}, refused_{0}, open_{0}, up_{0}, down_{0}, swallowed_{0};
  std::thread thread_;
};

}  // namespace testsupport
