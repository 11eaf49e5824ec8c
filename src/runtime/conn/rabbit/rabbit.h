// The runtime's connection to the platform's AMQP 0-9-1 broker (used when driver.sendMethod is
// "rabbit"). Built on rabbitmq-c.
//
// Connection: plain TCP to host:port (or TLS, see TlsOptions), virtual host `vhost` (the runtime
// passes "/"), PLAIN login, heartbeat 10 s requested, locale "en_US", channel maximum and frame
// size as the broker says, TCP connect plus handshake bounded by 30 s. User name, password and
// virtual host are handed to the client one by one, never through a URI, so values holding
// characters reserved in URIs
// (/ ? # % @ :) reach the broker exactly as configured. No error text and no log line ever
// contains the password. The client advertises the `connection.blocked` capability, so the
// broker says when it stops reading (memory or disk alarm) and when it reads again.
//
// TLS: rabbitmq-c's SSL socket makes the TCP connection and the handshake (bounded by the same
// 30 s; Close cuts a dial short only once the TCP connection is up), OpenSSL verifies the
// broker's certificate during the handshake, then the login runs as over TCP. From then on the
// owner does the I/O described below through that TLS connection (SSL_read/SSL_write on a
// non-blocking socket) instead of the socket itself; rabbitmq-c still only encodes, decodes and,
// at the end of the link, frees it. A refusal reads "创建Amqp连接错误,TLS: <reason>", with
// OpenSSL's verdict on the certificate when that was the cause; the key's passphrase is never
// part of one.
//
// Reconnection: a link lost after NewAmqp (broker restart, close by the broker, network failure,
// missed heartbeats, a missed I/O deadline) is re-established by the connection's own thread
// with the MQTT connection's doubling back-off: at once, then after 1, 2, 4 ... 512, 600, 600 ...
// seconds. Each failed attempt writes "创建Amqp连接错误,<reason>" to the process-wide default
// logger. Nothing is declared at connect time, so nothing needs declaring again; consumers
// started by `Message` end with the link that carried them and are not restarted.
//
// Threads and who owns the socket
// -------------------------------
// One thread of the connection's own, the owner, is the only one that touches the socket and
// rabbitmq-c's connection state once the login is done (rabbitmq-c is not thread-safe). It
// writes every frame and reads every frame; callers never do I/O. rabbitmq-c's own send calls
// write each frame with a system call of its own and wait without bound while the broker does
// not read, so the owner uses rabbitmq-c's codec instead: methods and properties are encoded by
// rabbitmq-c into one output buffer, which the owner writes with non-blocking sends (a whole
// batch of frames in one system call), and what it reads is fed to rabbitmq-c's frame decoder
// (amqp_handle_input). The owner sends the heartbeats too (after 5 s without writing) and
// takes the link as lost after 20 s without reading anything.
//
// `Send` and `SendBatch` may be called from any number of threads at once. A call hands its
// publications to the owner (one lock, one wake-up of the owner per call, not per publication)
// and waits for them alone: it is never held up by another call's round trips, only by the
// shared connection. For every publication the owner takes a channel number of its own, free
// at that moment, and writes channel.open, basic.publish (method, content header, body frames)
// and channel.close for it without waiting in between; of all the calls it picked up at once
// it writes all the opens, then all the publishes, then all the closes, in one write where the
// socket takes them. A publication is done when its channel's close-ok arrives: its frames have
// been written and its channel is closed (no publisher confirms). The channel number is free
// again from that moment, never earlier, so no channel outlives its publication and none is
// kept for another one; the number freed last is taken first, so few numbers are ever used.
// When the broker closes the channel itself (a missing exchange) while our close is on its way,
// the closes cross: the publication is done when the broker's close arrives, and the number
// rests until the broker's close-ok for ours (RabbitMQ does not always send one) or for 10 s.
// At most 256 numbers are in use at once (fewer when the broker allows fewer): rabbitmq-c keeps
// a decoding buffer of the frame size (128 KB) for every number it has seen until the link
// ends. Publications beyond that wait in submission order for numbers to come back.
//
// Order: publications are written in the order they were handed over, a batch in its own
// order. A thread's `Send` returns only once its channel is closed, so its next `Send` is
// written after the broker has taken the earlier message: messages one thread sends one after
// the other reach the exchange in that order. Within one batch (or between calls of different
// threads in flight together) the publishes go out in submission order, each on its own
// channel; the broker handles channels independently, so two of them bound for one queue may
// still be routed the other way round.
//
// Bounds: no call waits for a broker that cannot answer. While the link is down (reconnecting)
// or blocked by the broker, `Send`, `SendBatch`, `Message` and `OpenChannel` return
// "打开Channel错误,<reason>" at once. Otherwise a call waits while the broker works through the
// requests ahead of it (a batch larger than the channel numbers in use at once takes as long as
// the broker needs); a broker that sends nothing at all for two heartbeat intervals (20 s), or
// keeps sending heartbeats but answers nothing on any channel for 60 s while requests wait for
// it, is treated as lost: the link is dropped (every request in flight ends) and re-established.
// A slow broker is not a lost one: while it answers, callers wait for it.
// When the broker blocks the connection, the publications in flight end at once: those whose
// publish has reached the socket succeed (the broker takes them when it reads again), the others
// are withdrawn and fail with the channel error. `Close` returns within about 2 s even while
// the broker blocks.
//
// Consumers: each `Message` call starts one consumer thread that runs its handler for each
// delivery, one after the other, in delivery order; the owner assembles the deliveries. The
// thread ends (and drops its handler) when its channel or link closes.
//
// Lifecycle and failures
// ----------------------
// NewAmqp: "创建Amqp连接错误,<reason>" when the broker is unreachable, the handshake is refused
// or times out, or the login fails; the first connection is tried once only. A publication
// whose publish frames could not be written fails with the link's reason, and with
// "打开Channel错误,<reason>" when nothing of it was written or the broker refused its channel.
// A missing exchange is no error (the broker drops the message and closes that channel).
// `Close` does the close handshake (a failure writes "关闭Amqp连接错误 <reason>" to the default
// logger), ends reconnection for good and does nothing when already closed; requests in flight
// end (those not yet written with "打开Channel错误,<reason>"), and after it every `Send` returns
// "打开Channel错误,<reason>". The destructor closes and joins the threads.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/driver/status.h"

namespace rabbit {

// The shared connection state (internal).
struct Conn;

// Called on the consumer's own thread with each delivery's routing key and body.
using DeliveryHandler = std::function<void(std::string_view routing_key, std::string_view body)>;

// One message for `SendBatch`; the views must stay valid until the call returns.
struct Publication {
  std::string_view exchange, routing_key, body;
};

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
  Channel(std::shared_ptr<Conn> conn, int id, std::uint64_t epoch)
      : conn_(std::move(conn)), id_(id), epoch_(epoch) {}
  std::shared_ptr<Conn> conn_;
  int id_;
  std::uint64_t epoch_;  // which opening of the number this is: it goes with that opening
  bool closed_ = false;
};

// TLS for the link (off: plain TCP). The broker's certificate must chain to `caFile` (empty: the
// system's CA certificates) and, with `verifyHost`, name the host connected to (a DNS name or an
// IP address); `certFile`/`keyFile` give a client certificate, `keyPassword` the key's
// passphrase when it is encrypted (never part of an error or a log line).
struct TlsOptions {
  bool enabled = false;
  std::string caFile, certFile, keyFile, keyPassword;
  bool verifyHost = true;
};

// How publications are sent (the setting `rabbit.confirm` gives `confirm`).
struct PublishOptions {
  // Publisher confirms: a publication succeeds once the broker's basic.ack covers it. Off: once
  // its frames are written to the socket (the broker may still drop it).
  bool confirm = true;
  // Unconfirmed publications at most on one publishing channel; more wait, in order.
  std::size_t max_unconfirmed = 4096;
};

class Amqp {
 public:
  static std::expected<std::unique_ptr<Amqp>, std::string> NewAmqp(
      std::string host, int port, std::string user, std::string password, std::string vhost,
      TlsOptions tls = {}, PublishOptions publish = {});
  ~Amqp();
  Amqp(const Amqp&) = delete;
  Amqp& operator=(const Amqp&) = delete;

  // Publishes `body` to `exchange` with `routing_key` on a fresh channel: content type
  // "text/plain", delivery mode 1, not mandatory, not immediate, no confirmation. Blocks the
  // caller until the publish is written and its channel closed (or the request failed).
  driver::Status Send(std::string_view exchange, std::string_view routing_key,
                      std::string_view body);

  // The same as calling `Send` for each publication at once: each gets a channel of its own,
  // their frames are written together (opens, then publishes, then closes), and the call
  // returns one status per publication, in order, once all are done.
  std::vector<driver::Status> SendBatch(std::span<const Publication> batch);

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
  // TLS state: always empty (over TLS too: nothing reads it).
  std::string ConnectionState() const { return {}; }
  // True while no link is up: reconnecting, or after `Close`.
  bool IsClosed() const;
  // True between the broker's connection.blocked and connection.unblocked on the current link.
  bool IsBlocked() const;
  // "ip:port" of our end of the connection.
  std::string LocalAddr() const;
  // Called each time a link closes, with the reason (empty after our own `Close`), on the
  // connection's own thread: it must not call back into Amqp.
  void NotifyClose(std::function<void(std::string reason)> cb);
  // Called on the connection's own thread with true on connection.blocked, false on unblocked;
  // the same restriction applies.
  void NotifyBlocked(std::function<void(bool blocked, std::string reason)> cb);

 private:
  explicit Amqp(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<Conn> conn_;
};

}  // namespace rabbit
