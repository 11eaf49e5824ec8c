// The runtime's connection to the platform's AMQP 0-9-1 broker (used when driver.sendMethod is
// "rabbit"). Built on rabbitmq-c.
//
// Connection: plain TCP to host:port, virtual host `vhost` (the runtime passes "/"), PLAIN login,
// heartbeat 10 s requested, locale "en_US", channel maximum and frame size as the broker says,
// TCP connect plus handshake bounded by 30 s, no automatic reconnection. User name, password and
// virtual host are handed to the client one by one, never through a URI, so values holding
// characters reserved in URIs (/ ? # % @ :) reach the broker exactly as configured. No error
// text and no log line ever contains the password.
//
// Threads
// -------
// rabbitmq-c connections are not thread-safe, so one mutex guards the connection: `Send` may be
// called from any number of threads at once, each call working on a channel of its own that it
// opens and always closes again, while the frames go out one call at a time. A `Send` costs two
// round trips to the broker (channel open, channel close) under that mutex; it never waits for a
// reconnection (there is none).
// One background thread of ours reads what the broker sends between calls: heartbeats (so an
// idle connection stays up), deliveries for `Message` consumers, and the broker closing a channel
// or the connection. Each `Message` call starts one consumer thread that runs its handler for
// each delivery, one after the other, in delivery order.
//
// Lifecycle and failures
// ----------------------
// NewAmqp: "创建Amqp连接错误,<reason>" when the broker is unreachable, the handshake is refused
// or times out, or the login fails. Open until `Close`, a close by the broker, a network failure
// or missed heartbeats; then every `Send`/`Message` returns "打开Channel错误,<reason>" and
// every consumer thread ends. `Close` does the close handshake (a failure writes
// "关闭Amqp连接错误 <reason>" to the default logger) and does nothing when already closed.
// The destructor closes and joins the threads.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/driver/driver.h"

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
  // Closes the channel (idempotent; nothing to do once the connection is closed).
  driver::Status Close();

 private:
  friend class Amqp;
  Channel(std::shared_ptr<Conn> conn, int id) : conn_(std::move(conn)), id_(id) {}
  std::shared_ptr<Conn> conn_;
  int id_;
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
  bool IsClosed() const;
  // "ip:port" of our end of the connection.
  std::string LocalAddr() const;
  // Called once when the connection closes, with the reason (empty after our own `Close`), on
  // the thread that noticed it while the connection is locked: it must not call back into Amqp.
  void NotifyClose(std::function<void(std::string reason)> cb);
  // Called on the reader thread with true on connection.blocked, false on unblocked; the same
  // restriction applies.
  void NotifyBlocked(std::function<void(bool blocked, std::string reason)> cb);

 private:
  explicit Amqp(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<Conn> conn_;
};

}  // namespace rabbit
