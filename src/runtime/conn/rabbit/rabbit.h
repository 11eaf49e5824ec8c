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
// shared connection.
//
// Publishing channels and confirms
// --------------------------------
// Publications go out on long-lived channels, one per exchange (in practice one or two: the
// driver publishes to "data"), opened when the first publication for that exchange comes and
// kept for the life of the link. With `PublishOptions::confirm` (the setting `rabbit.confirm`,
// on by default) the channel is put in publisher-confirm mode (confirm.select, sent right
// behind channel.open, the publishes right behind it without waiting for either answer) and a
// publication succeeds only when the broker's basic.ack covers its delivery tag (the broker
// numbers a channel's publications 1, 2, 3 ... in the order it receives them; one ack may cover
// many, and acks may come out of order). Its status is an error when:
//   - the broker sends basic.nack for it: "打开Channel错误,the broker refused the publication
//     (basic.nack)";
//   - the broker closes the channel (404 for a missing exchange, 403 for a refused one, ...):
//     every publication of that channel not yet acked fails with "打开Channel错误,server channel
//     error <code>, message: <broker's text>" (the broker drops whatever else arrives on the
//     channel until our close-ok); the next publication for the exchange opens a new channel.
//     Publications to other exchanges are on other channels and are not touched;
//   - the link is lost (or closed) before the ack: "打开Channel错误,<the link's reason>". The
//     broker may have taken it all the same: a caller that sends it again makes a duplicate,
//     never a loss.
// Without confirms a publication succeeds once its frames are written to the socket (the broker
// may still drop it: a missing exchange closes the channel, which is opened again for the next
// publications, but a publication written behind the refused one before the broker's close
// arrives is dropped too, unreported).
// Flow: at most `PublishOptions::max_unconfirmed` publications per channel are unacked (without
// confirms: not yet written) at once; later ones wait, in submission order, while the acks
// free room. A publication is written only once it has its place, so the owner's buffer holds
// at most that many per channel.
// Channel numbers: the publishing channels and the channels of `Message` and `OpenChannel`
// take numbers from one pool, at most 256 in use at once (fewer when the broker allows fewer):
// rabbitmq-c keeps a decoding buffer of the frame size (128 KB) for every number it has seen
// until the link ends. A number freed by the broker's close is taken again at once; one whose
// close of ours crossed the broker's rests (until the broker's close-ok, or 10 s).
//
// Order: publications for one exchange are written in the order they were handed over, a batch
// in its own order, on one channel, so the broker routes them in that order; a thread's `Send`
// returns only once its publication is acked, so what one thread sends one after the other
// arrives in that order whatever the exchange. Publications for different exchanges may be
// routed in either order.
//
// Bounds: no call waits for a broker that cannot answer. While the link is down (reconnecting)
// or blocked by the broker, `Send` and `SendBatch` return "打开Channel错误,<reason>" at once.
// Otherwise a call waits while the broker works through the publications ahead of it; a broker that
// sends nothing at all for two heartbeat intervals (20 s), or keeps sending heartbeats but answers
// nothing on any channel for 60 s while publications wait for it, is treated as lost: the link is
// dropped (every publication in flight ends) and re-established. A slow broker is not a lost one:
// while it answers, callers wait for it. When the broker blocks the connection
// (connection.blocked), publications not yet handed to the socket are withdrawn and fail at once
// with "打开Channel错误,connection blocked by the broker: <reason>", as do those waiting for room;
// those already written (the broker may have read them before it stopped) wait for their acks for
// what is left of 3 s after their hand-over, then fail the same way (an ack coming later finds
// nobody). Over TLS, bytes OpenSSL has taken into a record it could not write yet count as written:
// OpenSSL must be given the same bytes again, so they are never withdrawn. `Close` returns within
// about 2 s even while the broker blocks.
//
// Consumers and pass-through channels
// -----------------------------------
// `Message` and `OpenChannel` open channels of their own (see consumers.h). While the link is
// down (reconnecting) or blocked by the broker they return "打开Channel错误,<reason>" at once;
// the declarations of `Message` wait for the broker's answers (while it blocks, for 3 s at
// most). Each `Message` call starts one consumer thread that runs its handler for each
// delivery, one after the other, in delivery order; the owner assembles the deliveries. The
// thread ends (and drops its handler) when its channel or link closes; `Close` and the
// destructor join it.
//
// Lifecycle and failures
// ----------------------
// NewAmqp: "创建Amqp连接错误,<reason>" when the broker is unreachable, the handshake is refused
// or times out, or the login fails; the first connection is tried once only. Publication
// failures are described above; a publication whose exchange or routing key is longer than the
// protocol allows (255 bytes) is refused at once with rabbitmq-c's "bad amqp data" (no prefix:
// it can never succeed). `Close` does the close handshake (a failure writes "关闭Amqp连接错误
// <reason>" to the default logger), ends reconnection for good and does nothing when already
// closed; publications not acked by then fail with "打开Channel错误,<reason>", and after it every
// `Send` returns "打开Channel错误,<reason>". The destructor closes and joins the owner thread and
// the consumer threads.
//
// Inside (internal headers of this folder): wire.h encodes and describes frames, channels.h
// keeps the publishing channels and their confirms, dial.h makes a link (TCP or TLS, login),
// connection.h is the owner thread's state; amqp.cpp runs the owner loop, link_io.cpp its
// socket I/O; consumers.h keeps the consumers and pass-through channels.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/conn/tls.h"
#include "runtime/conn/token.h"
#include "runtime/driver/status.h"

namespace rabbit {

// The connection's state and owner thread (internal: connection.h).
struct Connection;
// What a `Channel` reaches its connection through (internal: consumers.h).
struct ChannelLine;

// Called on the consumer's own thread with each delivery's routing key and body.
using DeliveryHandler = std::function<void(std::string_view routing_key, std::string_view body)>;

// A channel opened by `Amqp::OpenChannel`, for the caller's own use; closed when destroyed. It
// may outlive its Amqp (it is then closed already).
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  int Id() const { return id_; }
  // Closes the channel and waits for the broker's close-ok (idempotent; nothing to do once its
  // link is gone).
  driver::Status Close();

 private:
  friend class Amqp;
  Channel(std::shared_ptr<ChannelLine> line, int id, std::uint64_t epoch)
      : line_(std::move(line)), id_(id), epoch_(epoch) {}
  std::shared_ptr<ChannelLine> line_;
  int id_;
  std::uint64_t epoch_;  // which opening of the number this is: it goes with that opening
  bool closed_ = false;
};

// One message for `SendBatch`; the views must stay valid until the call returns.
struct Publication {
  std::string_view exchange, routing_key, body;
};

// TLS for the link: conn::TlsOptions (runtime/conn/tls.h).
using TlsOptions = conn::TlsOptions;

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

  // Publishes `body` to `exchange` with `routing_key` on the exchange's publishing channel:
  // content type "text/plain", delivery mode 1, not mandatory, not immediate. Blocks the caller
  // until the broker acks it (without confirms: until it is written), or it failed.
  driver::Status Send(std::string_view exchange, std::string_view routing_key,
                      std::string_view body);

  // The same as calling `Send` for each publication at once: their frames are written together,
  // and the call returns one status per publication, in order, once all are settled.
  std::vector<driver::Status> SendBatch(std::span<const Publication> batch);

  // As SendBatch, without waiting: the publications (names and body copied, so the views may go
  // at once) are handed over in order, and tokens[i] completes, on the connection's own thread,
  // with what SendBatch would have returned for batch[i]. Refused at once (link down or blocked,
  // closed): every token is complete already with "打开Channel错误,<reason>". For a caller that
  // keeps its own record of what is unsettled (store-and-forward) and must not wait on the broker.
  std::vector<conn::Token> Publish(std::span<const Publication> batch);

  // Called on the connection's own thread with false when the link stops taking publications
  // (lost, closed, or blocked by the broker), before the publications it ends fail, and with
  // true when it takes them again (a new link, or unblocked). It must not call back into Amqp.
  // One observer; a new one replaces the last.
  void ObserveLink(std::function<void(bool usable)> cb);

  // Declares the queue (durable, auto-delete; empty name: the broker names it), declares the
  // exchange (topic, durable), binds the queue the broker named with `routing_key`, sets
  // prefetch 1 (per consumer), consumes with automatic acknowledgement, in that order, on a new
  // channel of its own, then starts the consumer thread. Opening the channel fails with
  // "打开Channel错误,<reason>"; the first step after it that fails ends the call with its error
  // unchanged (the broker's "server channel error <code>, message: <text>").
  driver::Status Message(std::string_view exchange, std::string_view routing_key,
                         std::string_view queue, DeliveryHandler handler);

  void Close();

  // ---- Pass-through operations -------------------------------------------------------------
  // A new channel ("打开Channel错误,<reason>" when none can be opened). While every channel
  // number is taken it waits, in turn, for one to come free.
  std::expected<std::unique_ptr<Channel>, std::string> OpenChannel();
  // The link's TLS state: the negotiated protocol version and cipher, as OpenSSL names them
  // ("TLSv1.3 TLS_AES_256_GCM_SHA384"); empty over plain TCP and while no link is up.
  std::string ConnectionState() const;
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
  explicit Amqp(std::unique_ptr<Connection> conn);
  std::unique_ptr<Connection> conn_;
};

}  // namespace rabbit
