// The runtime's connection to the platform's AMQP 0-9-1 broker (used when driver.sendMethod is
// "rabbit"). Built on rabbitmq-c.
//
// Connection: plain TCP to host:port, virtual host `vhost` (the runtime passes "/"), PLAIN login,
// heartbeat 10 s requested, locale "en_US", channel maximum and frame size as the broker says,
// TCP connect plus handshake bounded by 30 s. User name, password and virtual host are handed to
// the client one by one, never through a URI, so values holding characters reserved in URIs
// (/ ? # % @ :) reach the broker exactly as configured. No error text and no log line ever
// contains the password. The client advertises the `connection.blocked` capability, so the
// broker says when it stops reading (memory or disk alarm) and when it reads again.
//
// Reconnection: a link lost after NewAmqp (broker restart, close by the broker, network failure,
// missed heartbeats, a missed I/O deadline) is re-established by a background thread with the
// MQTT connection's doubling back-off: at once, then after 1, 2, 4 ... 512, 600, 600 ... seconds.
// Each failed attempt writes "创建Amqp连接错误,<reason>" to the process-wide default logger.
// Nothing is declared at connect time, so nothing needs declaring again; consumers started by
// `Message` end with the link that carried them and are not restarted.
//
// Threads
// -------
// rabbitmq-c connections are not thread-safe, so one mutex guards the connection: `Send` may be
// called from any number of threads at once, each call working on a channel of its own that it
// opens and always closes again (two round trips), while the frames go out one call at a time.
// No call waits long: while the link is down (reconnecting) or blocked by the broker, `Send`,
// `Message` and `OpenChannel` return "打开Channel错误,<reason>" at once, without touching the
// connection. Otherwise a call, including its wait for the mutex, is bounded by an I/O deadline
// of 3 s (rabbitmq-c's RPC time-out for reads, a watchdog that shuts the socket down for writes,
// which rabbitmq-c leaves unbounded); a broker that misses it is treated as lost: the call fails
// and the link is re-established. `Close` returns within about 2 s even while the broker
// blocks.
// The background thread reads what the broker sends between calls: heartbeats (so an idle
// connection stays up), deliveries for `Message` consumers, blocked/unblocked notices, and the
// broker closing a channel or the connection; it also reconnects. Each `Message` call starts one
// consumer thread that runs its handler for each delivery, one after the other, in delivery
// order; the thread ends (and drops its handler) when its channel or link closes.
//
// Lifecycle and failures
// ----------------------
// NewAmqp: "创建Amqp连接错误,<reason>" when the broker is unreachable, the handshake is refused
// or times out, or the login fails; the first connection is tried once only. `Close` does the
// close handshake (a failure writes "关闭Amqp连接错误 <reason>" to the default logger), ends
// reconnection for good and does nothing when already closed; after it every `Send` returns
// "打开Channel错误,<reason>". The destructor closes and joins the threads.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/driver/status.h"

namespace rabbit {

// The shared connection state (internal).
struct Conn;

// Called on the consumer's own thread with each delivery's routing key and body.
using DeliveryHandler = std::function<void(std::string_view routing_key, std::string_view body)>;

// A channel opened by the `Channel` pass-through; closed when destroyed.
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  int Id() const { return id_; }
  // Closes the channel (idempotent; nothing to do once its link is gone).
  driver::Status Close();

 private:
  friend class Amqp;
  Channel(std::shared_ptr<Conn> conn, int id, std::uint64_t generation)
      : conn_(std::move(conn)), id_(id), generation_(generation) {}
  std::shared_ptr<Conn> conn_;
  int id_;
  std::uint64_t generation_;  // the link it was opened on: it goes with that link
  bool closed_ = false;
};

class Amqp {
 public:
  static std::expected<std::unique_ptr<Amqp>, std::string> NewAmqp(std::string host, int port,
                                                                   std::string user,
                                                                   std::string password,
                                                                   std::string vhost);
  ~Amqp();
  Amqp(const Amqp&) = delete;
  Amqp& operator=(const Amqp&) = delete;

  // Publishes `body` to `exchange` with `routing_key` on a fresh channel: content type
  // "text/plain", delivery mode 1, not mandatory, not immediate, no confirmation. A missing
  // exchange is no error (the broker drops the message and closes that channel).
  driver::Status Send(std::string_view exchange, std::string_view routing_key,
                      std::string_view body);

  // Declares the queue (durable, auto-delete; empty name: the broker names it), declares the
  // exchange (topic, durable), binds them with `routing_key`, sets prefetch 1, consumes with
  // automatic acknowledgement, in that order, then starts the consumer thread. The first step
  // that fails ends the call with its error.
  driver::Status Message(std::string_view exchange, std::string_view routing_key,
                         std::string_view queue, DeliveryHandler handler);

  void Close();

  // ---- Pass-through operations -------------------------------------------------------------
  // A new channel ("打开Channel错误,<reason>" when none can be opened).
  std::expected<std::unique_ptr<Channel>, std::string> OpenChannel();
  // TLS state: always empty, the connection is plain TCP.
  std::string ConnectionState() const { return {}; }
  // True while no link is up: reconnecting, or after `Close`.
  bool IsClosed() const;
  // True between the broker's connection.blocked and connection.unblocked on the current link.
  bool IsBlocked() const;
  // "ip:port" of our end of the connection.
  std::string LocalAddr() const;
  // Called each time a link closes, with the reason (empty after our own `Close`), on the thread
  // that noticed it while the connection is locked: it must not call back into Amqp.
  void NotifyClose(std::function<void(std::string reason)> cb);
  // Called on the reader thread with true on connection.blocked, false on unblocked; the same
  // restriction applies.
  void NotifyBlocked(std::function<void(bool blocked, std::string reason)> cb);

 private:
  explicit Amqp(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<Conn> conn_;
};

}  // namespace rabbit
