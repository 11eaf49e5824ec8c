// DTU links: the TCP connections that cellular DTUs dial in on, and the listener that accepts
// them and keeps them by registration id.
//
// Lifecycle. A DtuListener is started once per process (driver setting dtu.listen) and lives as
// long as the driver: its links do not belong to a start, so a reload keeps them. A dialled
// connection first has dtu.registerTimeout to send a registration packet naming a known id
// (SetKnown: the ids the current start's devices name); nothing is ever sent to it before.
// An unknown id, a registration longer than 256 bytes or none in time closes it; so does any
// connection beyond dtu.maxConnections, at once. Each rejection is counted by reason (unknown,
// timeout, limit, oversized) and logged locally at warn level, the id escaped, at most one line
// per reason and second (the lines left out are counted in the next one). A registered
// connection becomes the id's link; a link already registered under that id (the DTU redialled)
// is closed, and an exchange in flight on it fails as a lost connection.
//
// A link ends when the peer closes it or fails, when no byte (reply or heartbeat) arrived for
// dtu.idleTimeout, when its stream is garbage that cannot be resynchronised (dtu_stream.h), on a
// redial, or when the listener stops. A time-out of an exchange never ends it: the DTU would
// take seconds to minutes to redial, and every unit behind it would pay for one dead unit.
// Instead the next exchange first waits for a short quiet interval (late bytes are dropped),
// then matches the reply strictly (unit, function, byte count, CRC).
//
// Threads. The listener's acceptor runs on the first executor handed in; links are dealt round
// all of them. Each executor must run one handler at a time (an io_context run by one thread).
// A link's socket, timers and stream are touched on its own executor only; Exchange hops onto
// it when called from elsewhere. The id -> link table is guarded by a mutex: Find, SetKnown and
// the counters are callable from any thread. Exchanges on one link are serialised by its own
// asynchronous lock (the driver also serialises a DTU's devices through one handler).
//
// Frame trace: given a TraceLog, an exchange dumps the frame sent and the reply taken.
#pragma once

#include <utility>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "services/client/async_mutex.h"
#include "services/client/dtu_stream.h"
#include "services/client/trace.h"

namespace metrics {
class ModbusMetrics;
}

namespace services {

struct DtuListenerOptions {
  std::string listen;  // "host:port" or "[v6]:port"; port 0 picks a free one (tests)
  DtuRegisterMode mode = DtuRegisterMode::Connect;
  std::string heartbeat;  // bytes (ParseDtuPacket's result); empty: none
  std::chrono::milliseconds register_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(300);  // 0: never
  std::size_t max_connections = 10000;
  // How long a link must have been silent before the request after a time-out goes out.
  std::chrono::milliseconds quiet = std::chrono::milliseconds(300);
  metrics::ModbusMetrics* metrics = nullptr;  // counts links, rejections, redials; may be null
};

class DtuListener;

// One registered DTU connection.
class DtuLink : public std::enable_shared_from_this<DtuLink> {
 public:
  using Executor = boost::asio::any_io_executor;
  using Reply = std::expected<std::vector<std::uint8_t>, client::Error>;

  DtuLink(Executor ex, boost::asio::ip::tcp::socket socket, std::shared_ptr<DtuListener> owner);
  ~DtuLink();

  // One request and its reply, bounded by `timeout` (0: none). `delay`: least time after the
  // previous exchange's end. Once `stop` (may be null) is set and Wake called, the exchange
  // ends ("use of closed network connection") and the link stays open. Any thread/executor.
  boost::asio::awaitable<Reply> Exchange(std::uint8_t unit, Request req, Framing framing,
                                         std::chrono::milliseconds timeout,
                                         std::chrono::milliseconds delay,
                                         std::shared_ptr<const TraceLog> trace,
                                         std::shared_ptr<const std::atomic<bool>> stop = nullptr);
  // Makes an exchange under way look at its `stop` flag again (posted).
  void Wake();
  // Closes the link (posted to its executor); an exchange in flight fails with `why`.
  void Close(std::string why);

  const std::string& id() const noexcept { return id_; }  // set once registered
  const Executor& executor() const noexcept { return ex_; }

 private:
  friend class DtuListener;
  // Coroutines hold `self` so that the link outlives them.
  boost::asio::awaitable<void> Run(std::shared_ptr<DtuLink> self);  // registration, then reads
  boost::asio::awaitable<void> Watch(std::shared_ptr<DtuLink> self);
  boost::asio::awaitable<Reply> exchangeHere(std::shared_ptr<DtuLink> self, std::uint8_t unit,
                                             Request req, Framing framing,
                                             std::chrono::milliseconds timeout,
                                             std::chrono::milliseconds delay,
                                             std::shared_ptr<const TraceLog> trace,
                                             std::shared_ptr<const std::atomic<bool>> stop);
  void closeHere(std::string why);
  client::Error lost() const;
  client::Error cancelledError() const;
  std::string name() const;

  using Clock = std::chrono::steady_clock;
  Executor ex_;
  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<DtuListener> owner_;
  std::string id_;
  bool registered_ = false;
  bool closed_ = false;
  std::string close_why_;
  std::optional<DtuStream> stream_;
  Clock::time_point accepted_;
  Clock::time_point last_rx_;
  Clock::time_point last_end_{};
  boost::asio::steady_timer watch_;  // registration / idle deadline
  boost::asio::steady_timer wait_;   // an exchange's wait for its reply
  AsyncMutex mu_;
  bool expecting_ = false;
  bool quiet_needed_ = false;
  DtuExpect expect_;
  std::optional<DtuStream::Found> found_;
  std::uint16_t transaction_ = 0;
};

class DtuListener : public std::enable_shared_from_this<DtuListener> {
 public:
  // Binds and listens; error text when `listen` does not parse or cannot be bound.
  static std::expected<std::shared_ptr<DtuListener>, std::string> Start(
      std::vector<boost::asio::any_io_executor> executors, DtuListenerOptions opts);
  ~DtuListener();

  // Closes the acceptor and every connection (posted; returns at once).
  void Stop();
  // The ids registrations are matched against (replaces the previous set).
  void SetKnown(std::set<std::string, std::less<>> ids);
  // The id's link, or null when it is not connected.
  std::shared_ptr<DtuLink> Find(std::string_view id) const;
  std::uint16_t port() const noexcept { return port_; }
  const DtuListenerOptions& options() const noexcept { return opts_; }

  // Counters, for tests (also in the metrics).
  std::uint64_t rejected(std::string_view reason) const;
  std::uint64_t redials() const noexcept { return redials_.load(); }
  std::size_t connections() const noexcept { return open_.load(); }

  struct Private {};
  DtuListener(Private, std::vector<boost::asio::any_io_executor> executors,
              DtuListenerOptions opts);

 private:
  friend class DtuLink;
  boost::asio::awaitable<void> Accept(std::shared_ptr<DtuListener> self);
  void Reject(std::string_view reason, std::string_view id_bytes, std::string_view peer);
  // Makes `link` its id's link; the one it replaces is closed.
  void Adopt(const std::shared_ptr<DtuLink>& link);
  void Forget(const DtuLink* link);
  bool Known(std::span<const std::uint8_t> buf, DtuRegistration& out) const;

  std::vector<boost::asio::any_io_executor> exs_;
  DtuListenerOptions opts_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::uint64_t> redials_{0};
  std::size_t next_ex_ = 0;

  mutable std::mutex mu_;
  std::set<std::string, std::less<>> known_;
  std::map<std::string, std::shared_ptr<DtuLink>, std::less<>> links_;
  std::vector<std::weak_ptr<DtuLink>> pending_;  // connections not yet registered
  std::map<std::string, std::uint64_t, std::less<>> rejected_;
  struct RateLimit {
    std::chrono::steady_clock::time_point last{};
    std::uint64_t suppressed = 0;
  };
  std::map<std::string, RateLimit, std::less<>> log_limit_;
  bool stopped_ = false;
};

}  // namespace services
