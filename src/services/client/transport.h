// Transport: the Modbus TCP client's connection to one address.
//
// It holds the address (a host key, "host:port" or "[v6]:port"), the request time-out, the idle
// time-out, the transaction counter, an optional frame trace and the socket. Exchange sends one
// request and waits for its reply; a transport whose connection is closed opens it first.
//
// Threads: the executor given at construction must run one handler at a time (a strand, or an
// io_context run by a single thread). Every member function must be called from a coroutine
// running on it (ModbusHandler does this); all socket and timer work then stays on it.
// An internal asynchronous lock orders Exchange, Connect and Close, so Close waits for an
// exchange in progress.
//
// Time-outs: when `timeout` is positive it bounds the connection attempt and each whole
// exchange (write + reply); when `idle` is non-zero a connection left unused that long is
// closed. A limit beyond kNoLimitBeyond counts as none (see NormaliseLimit). Both are watched by
// one small coroutine per open connection that sleeps until the next deadline, so an exchange
// itself starts no timer.
//
// Failures: any I/O failure, time-out or malformed/mismatched reply closes the connection (its
// byte stream can no longer be trusted); an exception reply keeps it.
//
// RTU framing (UseFraming): frames are unit + PDU + CRC (rtu_frame.h) and a reply is framed by
// the request's function code and the reply's byte count. Exchanges are one at a time as for
// TCP (the lock above). A request to unit 0 (broadcast: no device answers) fails before anything
// is sent. A bad CRC closes the connection like any malformed reply.
// Delay (either framing): a request waits (on a timer, holding no thread) until that long after
// the end of the previous exchange on this transport; the wait is not counted in the time-out.
//
// Pipelining (ExchangeMany, TCP framing only): several requests go out in one write with
// consecutive transaction ids, and their replies are matched by id in whatever order they come.
// The batch holds the lock like one exchange, so nothing else reaches the connection until the
// last reply is in; the time-out bounds the whole batch. A time-out or broken stream fails every
// request still waiting; so does a reply whose transaction id none of them holds (a mismatch),
// which also closes the connection, as a mismatch does for a single exchange. Every request is
// traced, counted and classified as if it had been sent alone.
#pragma once

#include <utility>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "services/client/async_mutex.h"
#include "services/client/frame.h"
#include "services/client/limits.h"
#include "services/client/rtu_frame.h"
#include "services/client/trace.h"
#include "services/metrics/modbus_metrics.h"

namespace services {

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  using Executor = boost::asio::any_io_executor;  // serial, see above
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, client::Error>>;

  // `metrics` (may be null) counts connections opened, requests and failures; `reopening`: the
  // host has had a connection before this transport, so its first one counts as a reconnection.
  Transport(Executor ex, std::string address, std::chrono::milliseconds timeout,
            std::chrono::milliseconds idle, std::shared_ptr<const TraceLog> trace,
            std::shared_ptr<const metrics::HostMetrics> metrics = nullptr, bool reopening = false);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The framing and the gap between exchanges; call before the first request. Default: TCP
  // framing (MBAP), no gap.
  // `after`: the end of the host's previous exchange on an earlier transport, so that a new
  // connection keeps the gap too.
  void UseFraming(Framing framing, std::chrono::milliseconds delay,
                  std::chrono::steady_clock::time_point after = {});
  // When the last exchange ended (the epoch before any).
  std::chrono::steady_clock::time_point last_end() const noexcept { return last_end_; }

  // Opens the connection (no-op when open).
  Result<void> Connect();
  // One request/reply exchange with unit identifier `unit`. Returns the reply's data.
  Result<std::vector<std::uint8_t>> Exchange(std::uint8_t unit, const Request& req);
  // A request's outcome: the reply's data, or how it failed.
  using Outcome = std::expected<std::vector<std::uint8_t>, client::Error>;
  // Sends `reqs` together and waits for all their replies (see Pipelining above); `out[i]` is
  // the outcome of `reqs[i]` (`out` must be as long). With RTU framing or a delay the requests
  // are exchanged one after the other instead.
  boost::asio::awaitable<void> ExchangeMany(std::span<const UnitRequest> reqs,
                                            std::span<Outcome> out);
  // Closes the connection after any exchange in progress. Closing a closed transport succeeds.
  Result<void> Close();
  // Closes the connection now, ending an exchange or connection attempt in progress, and for
  // good: every later request fails ("use of closed network connection") instead of reopening.
  // Not a coroutine and takes no lock, so a request that never ends cannot hold it up; call it
  // on the transport's executor.
  void Shutdown();

  bool is_open() const noexcept { return socket_.is_open(); }
  const std::string& address() const noexcept { return address_; }

 private:
  using Clock = std::chrono::steady_clock;

  Result<void> openLocked();
  client::Error ioError(const boost::system::error_code& ec, std::string_view op);
  // Counts a failed connection attempt or request (not one ended by Shutdown).
  void countFailure(const client::Error& e);
  void closeSocket();
  void beginDeadline();
  // Watches the deadline and idle time of connection generation `gen` with timer_.
  void arm(std::uint64_t gen);
  // Re-arms when the idle deadline now lies before the armed wake-up.
  void armSooner();
  void onWatch(std::uint64_t gen, std::uint64_t seq);
  // The body of ExchangeMany, with the lock held and the connection open.
  boost::asio::awaitable<void> pipelineLocked(std::span<const UnitRequest> reqs,
                                              std::span<Outcome> out);
  // Writes wbuf_ whole; the error of the write, if any.
  boost::asio::awaitable<boost::system::error_code> writeRequests();
  // Waits until delay_ after the previous exchange ended; false when shut meanwhile.
  boost::asio::awaitable<bool> keepGap();

  Executor ex_;
  std::string address_;
  std::string host_;  // address_ without brackets and port
  std::string port_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds idle_;
  std::shared_ptr<const TraceLog> trace_;
  std::shared_ptr<const metrics::HostMetrics> metrics_;
  bool opened_ = false;  // a connection was open before (the next one is a reconnection)
  Framing framing_ = Framing::Tcp;
  std::chrono::milliseconds delay_{0};

  AsyncMutex mu_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer gap_timer_;  // delay between exchanges
  std::uint16_t transaction_ = 0;
  std::uint64_t gen_ = 0;       // bumped whenever the connection is opened or closed
  std::uint64_t arm_seq_ = 0;   // bumped whenever timer_ is armed
  bool busy_ = false;           // connecting or exchanging
  bool timed_out_ = false;      // the watcher ended the current operation
  bool shut_ = false;           // Shutdown was called
  Clock::time_point deadline_;  // of the current operation, when busy_ and timeout_ > 0
  Clock::time_point last_use_;
  Clock::time_point last_end_{};  // end of the previous exchange (for the delay)
  std::vector<std::uint8_t> wbuf_;
  std::array<std::uint8_t, kMaxAduSize> rbuf_{};
  std::vector<std::uint8_t> pbuf_;  // replies of a pipelined batch
};

}  // namespace services
