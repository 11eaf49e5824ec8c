// ModbusHandler: one Modbus TCP connection to one device host, shared by every device configured
// with the same host and port.
//
// Lifecycle. NewModbusHandler connects at once and yields no handler when that fails (the caller
// retries later). The handler then owns a transport (see transport.h): a TCP address, request and
// idle time-outs and the open connection. A transport whose connection was closed (idle
// time-out, Close, a broken stream) is reopened by the next request. A successful connect or
// reConnect puts a new transport in place; the old one is dropped (its socket closes with it).
//
// Threads. A handler lives on an Asio executor (an io_context run by a small fixed number of
// threads). Every operation is a coroutine that any coroutine on any of those threads may
// co_await. Internally all socket and timer work of one handler runs on one serial executor (its
// own strand, or an io_context run by a single thread that the caller hands in), and the
// handler's lock is asynchronous: a request waiting for its turn holds no thread.
//
// Abort, unlike Close, does not wait for an exchange in progress: it is how an owner lets go of
// a connection whose device may never answer.
//
// Ordering. Read and Write take the handler's lock for the whole request, reconnection included,
// so requests to one host never overlap. Lock() holds that lock across several requests (bit
// read-modify-write). Close does not take the lock; it waits for an exchange in progress on the
// transport and then closes the connection.
//
// Pipelining. Guard::ReadMany hands several reads to the connection at once: they go out in one
// write and their replies are matched by transaction id (transport.h), so a host that queues
// requests answers them all within about one round trip. Each read fails or succeeds on its own,
// as it would alone; a failure that reconnects (a time-out fails every read still waiting)
// reconnects once for the batch. Over a DTU, with RTU framing or with a delay the reads are made
// one after the other instead.
//
// Failure handling of Read and Write. A failed request is classified by the kind of the client's
// error (error.h): a time-out closes the transport and reconnects; a connection aborted locally,
// reset by the peer or a broken pipe reconnects without closing; anything else (exception reply,
// reply mismatch, refused, end of stream, quantity out of range) does not reconnect. The caller
// gets a client::Error: the kind and exception code of the request's failure, and the text
// "设备数据读取失败,%s" / "设备数据写入失败,%s" with the client's text, or "设备重连失败,%s" when
// the reconnection itself failed (the kind is still the request's: a time-out stays a time-out).
// Failures before anything reaches the connection: an unknown area or a quantity out of range
// (Invalid), no connection to use (Closed, "连接为空"). A request is never retried.
//
// Trace. With HandlerOptions::frame_trace every frame sent and received is dumped in hex to
// standard output, one line per frame, prefixed "链接 host=<key>: <previous transport>  " and the
// local date and time. The lines are buffered per thread and written once per event-loop turn
// (trace.h); off, no line is made at all.
#pragma once

#include <utility>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "services/client/async_mutex.h"
#include "services/client/error.h"
#include "services/client/frame.h"
#include "services/client/host_key.h"
#include "services/client/limits.h"
#include "services/client/rtu_frame.h"
#include "services/metrics/modbus_metrics.h"

namespace services {

using Bytes = std::vector<std::uint8_t>;
class DtuListener;

struct HandlerOptions {
  // Bounds the connection attempt and each whole request/reply exchange; 0 = no limit (so are
  // negative values and values of kNoLimitBeyond or more).
  // Configured in seconds; finer values are accepted (tests).
  std::chrono::milliseconds timeout{0};
  // A connection unused this long is closed by the transport; 0 = never.
  std::chrono::milliseconds idle{0};
  // Frame trace on `trace_out` (standard output unless redirected).
  bool frame_trace = true;
  std::FILE* trace_out = stdout;
  // The executor given to NewModbusHandler runs one handler at a time (an io_context run by a
  // single thread): the handler uses it as it is instead of a strand of its own.
  bool serial_executor = false;
  // Where the host's connections, requests and failures are counted; null: not counted.
  std::shared_ptr<const metrics::HostMetrics> metrics;
  // How requests are framed on the connection (device setting "framing"), and the least time
  // between the end of one exchange and the next request (device setting "delayMs"; for slow
  // gateways, either framing). With RTU framing requests to unit 0 fail before anything is sent.
  Framing framing = Framing::Tcp;
  std::chrono::milliseconds delay{0};
  // A device behind a dial-in DTU (dtu_link.h): the handler dials nothing; each request goes
  // over the link `dtu_listener` holds for `dtu_id` (the registration bytes) at that moment,
  // and fails at once ("dtu <id>: not connected") when there is none, or no listener. No
  // failure reconnects or closes anything: the link belongs to the listener. Abort ends an
  // exchange under way without closing the link.
  bool dtu = false;
  std::string dtu_id;
  std::shared_ptr<DtuListener> dtu_listener;
};

class Transport;
class DtuLink;
class TraceLog;

// What a failed request leads to, decided by the kind of the client's error.
enum class FailureAction { None, Reconnect, CloseAndReconnect };
FailureAction ClassifyFailure(client::ErrorKind kind) noexcept;

class ModbusHandler : public std::enable_shared_from_this<ModbusHandler> {
  struct Private {};

 public:
  // Connecting and closing fail with the system's text only.
  template <class T>
  using Result = boost::asio::awaitable<std::expected<T, std::string>>;
  // A request's outcome: the reply's data, or how it failed.
  using Outcome = std::expected<Bytes, client::Error>;
  using Reply = boost::asio::awaitable<Outcome>;
  // One read of a batch: unit, area (1..4), first address, quantity.
  struct ReadSpec {
    std::uint8_t slave_id = 0;
    std::int64_t area = 0;
    std::uint16_t begin = 0;
    std::uint16_t quantity = 0;
  };

  ModbusHandler(Private, boost::asio::any_io_executor ex, std::string host_key,
                HandlerOptions opts);
  ~ModbusHandler();
  ModbusHandler(const ModbusHandler&) = delete;
  ModbusHandler& operator=(const ModbusHandler&) = delete;

  // Connects now; on failure "创建modbus连接失败,%s" and no handler. The handler's I/O runs on
  // `ex` when it is a strand<any_io_executor> or options.serial_executor is set, else on a new
  // strand of `ex`.
  // `created`, when set, is handed the handler before it connects (on the caller's thread), so
  // that its owner can Abort the attempt.
  static Result<std::shared_ptr<ModbusHandler>> NewModbusHandler(
      boost::asio::any_io_executor ex, std::string host_key, HandlerOptions opts,
      std::function<void(const std::shared_ptr<ModbusHandler>&)> created = {});

  // Area 1..4 (coils, discrete inputs, holding registers, input registers). Returns the reply's
  // data bytes: packed bits for 1 and 2 (least significant bit of the first byte is the first
  // one), big-endian registers for 3 and 4. Any other area: "未找到相关函数" (Invalid), nothing
  // sent.
  Reply Read(std::uint8_t slave_id, std::int64_t area, std::uint16_t begin, std::uint16_t quantity);
  // Area exactly "coil" (value: one byte per coil, non-zero = on; packed eight to a byte by the
  // client) or "register" (value: register bytes sent unchanged, two per register). Returns the
  // reply's data (the echoed quantity, two bytes big-endian).
  Reply Write(std::uint8_t slave_id, std::string_view area, std::uint16_t begin,
              std::uint16_t quantity, std::span<const std::uint8_t> value);
  // Closes the current transport's connection; an exchange in progress finishes first. Does not
  // take the handler's lock.
  Result<void> Close();
  // Closes the connection now and for good, without waiting and without the lock; callable from
  // any thread. A request or connection attempt in progress ends with an error (a request to a
  // silent device with no time limit included), and every later request or reconnection fails
  // at once ("... use of closed network connection") instead of opening a new connection. For
  // owners that drop the connection (reload, stop).
  void Abort();

  // Holds the handler's lock while it lives. Read/Write on a guard run without re-taking it;
  // nothing else reaches the host meanwhile. Movable; releases on destruction.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : h_(std::move(o.h_)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard();
    explicit operator bool() const noexcept { return h_ != nullptr; }

    // An empty guard's requests fail at once ("连接为空", Closed).
    Reply Read(std::uint8_t slave_id, std::int64_t area, std::uint16_t begin,
               std::uint16_t quantity);
    Reply Write(std::uint8_t slave_id, std::string_view area, std::uint16_t begin,
                std::uint16_t quantity, std::span<const std::uint8_t> value);
    // The reads of `reads` with all of them in flight at once (see Pipelining); `out[i]` gets
    // the outcome of `reads[i]` (`out` must be as long; both stay the caller's and must live
    // until the call completes).
    boost::asio::awaitable<void> ReadMany(std::span<const ReadSpec> reads, std::span<Outcome> out);

   private:
    friend class ModbusHandler;
    explicit Guard(std::shared_ptr<ModbusHandler> h) : h_(std::move(h)) {}
    static Reply NoLock();
    std::shared_ptr<ModbusHandler> h_;
  };
  boost::asio::awaitable<Guard> Lock();
  // The lock if it is free now, else an empty guard; never waits.
  Guard TryLock();

  // Opens a new transport and puts it in place (the previous one, if any, is dropped only on
  // success). Error "创建modbus连接失败,%s". Call with the lock held, or before the handler is
  // shared.
  Result<void> connect();
  // connect, its error wrapped as "modbus重新连接失败,%s".
  Result<void> reConnect();

  const std::string& host() const noexcept { return host_; }
  // The serial executor all of this handler's I/O runs on. A coroutine spawned on it calls Read and
  // Write without a hop to another thread or queue (the cheapest path); from any other executor
  // they hop onto it and back.
  const boost::asio::any_io_executor& executor() const noexcept { return serial_; }
  // True when `ex`, a coroutine's own executor (this_coro::executor), is this handler's.
  bool OnExecutor(const boost::asio::any_io_executor& ex) const;
  const HandlerOptions& options() const noexcept { return opts_; }

 private:
  using Prepared = std::expected<Request, client::Error>;
  static Prepared prepareRead(std::int64_t area, std::uint16_t begin, std::uint16_t quantity);
  static Prepared prepareWrite(std::string_view area, std::uint16_t begin, std::uint16_t quantity,
                               std::span<const std::uint8_t> value);
  // Runs one prepared request on the handler's executor; takes the lock unless `locked`.
  Reply run(std::uint8_t slave_id, Prepared req, bool is_write, bool locked);
  // The body of run; a caller on another executor is first taken onto the handler's.
  static Reply runOnExecutor(std::shared_ptr<ModbusHandler> self, std::uint8_t slave_id,
                             Prepared req, bool is_write, bool locked);
  static boost::asio::awaitable<void> readManyOnExecutor(std::shared_ptr<ModbusHandler> self,
                                                         std::span<const ReadSpec> reads,
                                                         std::span<Outcome> out);
  static Result<void> connectOnExecutor(std::shared_ptr<ModbusHandler> self);
  static Result<void> closeOnExecutor(std::shared_ptr<ModbusHandler> self);

  boost::asio::any_io_executor serial_;  // runs one handler at a time
  std::string host_;
  HandlerOptions opts_;
  AsyncMutex mu_;
  std::shared_ptr<Transport> transport_;  // touched on serial_ only
  std::shared_ptr<Transport> dialling_;   // being connected by connect (serial_ only)
  bool aborted_ = false;                  // serial_ only
  // DTU mode: set by Abort (any thread) and read by the link's exchange; the trace of the
  // link's frames (made once).
  std::shared_ptr<std::atomic<bool>> dtu_stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<DtuLink> dtu_link_;  // of the exchange under way (serial_ only)
  std::shared_ptr<const TraceLog> dtu_trace_;
  // Scratch of ReadMany, used by the holder of the lock only (kept for its capacity).
  struct BatchScratch {
    std::vector<Request> reqs;
    std::vector<UnitRequest> batch;
    std::vector<std::size_t> index;  // of each batched read in the call's reads
    std::vector<Outcome> got;
  } batch_;
  static Reply runDtu(std::shared_ptr<ModbusHandler> self, std::uint8_t slave_id,
                      const Request& req, bool is_write);
};

}  // namespace services
