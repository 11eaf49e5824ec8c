// The runtime's connection to the platform's MQTT broker.
//
// One `Mqtt` per process: the application object opens it at start-up with NewMqtt, every
// publisher (point publishing, the platform log channel) sends through it, and the lifecycle
// closes it once at stop. MQTT 3.1.1 over plain TCP (or TLS, see TlsOptions), built on
// libmosquitto.
//
// Fixed client settings (nothing else is configured):
//   broker "tcp://<host>:<port>" (host inserted unchanged), protocol level 4 only, empty client
//   identifier (the broker assigns one), clean session, user name only when not empty and the
//   password only together with a user name and only when not empty, keep-alive 60 s, no
//   PINGRESP within 10 s of a PINGREQ counts as a lost connection, TCP connect time-out 20 s,
//   automatic reconnection (first attempt right after the loss, then waits of 1, 2, 4 ... 512,
//   600, 600 ... seconds), SOCKS5 through `all_proxy` unless the host matches `no_proxy`, no
//   will, no write time-out, session state in memory only, subscriptions not renewed after a
//   reconnection, handlers of received messages run concurrently (no ordering), at most
//   ClientOptions::MaxInflight QoS 1/2 messages in flight (the application's `mqtt.maxInflight`).
//   OptionsReader shows them all.
//
// Why libmosquitto: it is the only one of the two Debian MQTT C libraries that speaks SOCKS5
// (Paho C has HTTP CONNECT proxies only), and it lets us run its network loop ourselves, which
// is how the rows it lacks are provided here: our loop thread bounds the TCP connect, does the
// doubling back-off (libmosquitto's own "exponential" delay is quadratic and starts with a
// wait), and watches for the PINGRESP (libmosquitto waits a whole keep-alive period). The
// connect time-out bounds the whole attempt (TCP connect, SOCKS5 handshake and CONNACK), so a
// broker that accepts TCP but never answers also fails NewMqtt after 20 s. Received messages
// carry no duplicate flag (libmosquitto does not report it; it is always 0 at QoS 0).
//
// Files: this header is the product's interface; client.h holds the connection's state and says
// which of mqtt.cpp (lifecycle, loop thread), send.cpp (publishing) and subscribe.cpp
// (subscriptions and received messages) does what; writer.h is our batched socket writer,
// packet.h the PUBLISH codec, tls.h the TLS set-up and its errors, proxy.h the SOCKS5 proxy choice.
//
// QoS 0 PUBLISH packets are encoded here (AppendPublish), once, and written by the calling thread
// straight to the library's socket, or over TLS through the library's TLS session on it
// (writer.h says why and how they never interleave with the library's own); libmosquitto handles
// everything else (CONNECT, SOCKS5, pings, subscriptions, QoS 1/2 flows, DISCONNECT). SendEncoded
// takes any number of whole packets, so a caller that gathers the messages of many polls (one
// event-loop turn) sends them in one system call. The loop thread reads, answers and watches the
// broker whatever the senders do; while our packets wait for room it helps to write them. A socket
// that takes none of our bytes for keep-alive + ping time-out counts as a broker that stopped
// reading ("broker stopped reading, disconnecting"); otherwise a PINGREQ unanswered within the ping
// time-out of being queued counts as lost ("pingresp not received, disconnecting"), however busy
// the socket: a broker more than that behind is taken for gone.
// Over TLS (TlsOptions) the same packets go through the TLS session libmosquitto made (SSL_write,
// many packets to a record), so the back-pressure and the drop-while-reconnecting rules are the
// same; only the watch differs: there a PINGREQ unanswered within the ping time-out counts as
// lost whatever holds it back. SendEncoded over TLS takes only whole QoS 0 PUBLISH packets ("mqtt:
// not a QoS 0 PUBLISH packet, not sent"). The TLS handshake runs inside the connection attempt, so
// the connect time-out bounds it too; a certificate that cannot be verified fails the attempt
// with "消息队列连接错误,TLS: ..." naming OpenSSL's reason. TLS through a SOCKS5 proxy works
// (libmosquitto starts TLS once the proxy has connected).
//
// Threads
// -------
// Every operation may be called from any thread, concurrently; one lock serialises the calls
// into the library and the writes of our packets (a Send costs about one socket write; a
// SendEncoded of many packets about one too). `Send` returns once its PUBLISH has been written
// to the socket: at once, unless the socket buffer is full because the broker reads slower than
// we publish, in which case it waits for room (that is the back-pressure that bounds memory).
// It never waits for a reconnection: while the connection is being re-established, or as soon
// as it is lost during such a wait, the message is dropped and `Send` reports success (QoS 0
// makes no delivery promise). A broker that stops reading without closing is detected by the
// missing PINGRESP (at most keep-alive + ping time-out). The connection-lost line
// "消息队列连接错误,<reason>" is written by the loop thread to the process-wide default logger.
// Received messages (the runtime subscribes to nothing itself; drivers may) are acknowledged by
// the loop thread as the protocol asks and handed to a small pool of handler threads, made at the
// first message: handlers of different messages run at the same time and finish in any order,
// never on the loop thread, so a handler may publish or subscribe; it must not call
// `Close`/`Disconnect` or destroy the client. A message matching no handler is dropped.
//
// Lifecycle: NewMqtt connects once (no retry) and returns "消息队列连接错误,<reason>" on failure.
// Connected -> (loss) reconnecting -> (success) connected; `Close` ends both for good: at most
// 250 ms to flush what is queued and a DISCONNECT when the link is up, then the socket is closed
// and the loop thread joined; QoS 1/2 messages not acknowledged by then fail their tokens and are
// counted, with QoS 0 messages not written in full, in LeftAtClose; waiting subscriptions fail
// theirs. After `Close`, `Send`, `Message` and the other operations return the not-connected
// error, until `Connect` connects again (once, as NewMqtt, then with automatic reconnection). The
// destructor closes, then lets the handlers running finish.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/conn/tls.h"
#include "runtime/conn/token.h"
#include "runtime/driver/status.h"

namespace mqtt {

class Mqtt;

// One received message, as the handler sees it. Duplicate is always false (see above).
struct Message {
  std::string Topic;
  std::string Payload;
  int Qos = 0;
  bool Retained = false;
  bool Duplicate = false;
  int MessageID = 0;  // 0 at QoS 0
};

// Called on a handler thread (never on the loop thread) for every message that matches.
using MessageHandler = std::function<void(Mqtt& client, const Message& msg)>;

// Completion of an operation that starts protocol work (runtime/conn/token.h).
using Token = conn::Token;

// TLS for the broker connection: conn::TlsOptions (runtime/conn/tls.h).
using TlsOptions = conn::TlsOptions;

// The client settings NewMqttWith takes; everything else is fixed (see above).
struct ClientOptions {
  std::string Username;
  std::string Password;
  std::chrono::seconds KeepAlive{60};
  std::chrono::seconds PingTimeout{10};
  std::chrono::seconds ConnectTimeout{20};
  std::chrono::seconds MaxReconnectInterval{600};
  // A broker unreachable at the first attempt: false fails NewMqtt; true logs the failure as a
  // lost connection, returns the client reconnecting and keeps trying (waits of 1, 2, 4 ... s).
  // For store-and-forward, whose records wait in the buffer meanwhile.
  bool StartUnreachable = false;
  // QoS 1/2 messages in flight (published, not yet acknowledged) at most; 1 to 65535 (other
  // values are brought into that range). The default lets 10,000 messages a second flow over a
  // link with 100 ms round trips (1,000 in flight) with room for as much again of broker delay.
  int MaxInflight = 2000;
  TlsOptions Tls;  // the broker is "ssl://host:port" when Tls.enabled
};

// What OptionsReader shows: the settings given (ClientOptions) and the fixed ones, with their
// values. Nothing here can be changed.
struct ClientOptionsReader : ClientOptions {
  std::string Server;       // "tcp://<host>:<port>", "ssl://<host>:<port>" over TLS
  std::string ClientID;     // empty: the broker assigns one
  int ProtocolVersion = 4;  // MQTT 3.1.1
  bool CleanSession = true;
  bool AutoReconnect = true;
  bool WillEnabled = false;
  std::chrono::seconds WriteTimeout{0};  // none
  bool Order = false;                    // handlers of received messages run concurrently
  bool ResumeSubs = false;               // subscriptions are not renewed after a reconnection
};

class Mqtt {
 public:
  // Connects once; "消息队列连接错误,<client error>" when that fails.
  static std::expected<std::unique_ptr<Mqtt>, std::string> NewMqtt(std::string host, int port,
                                                                   std::string username,
                                                                   std::string password,
                                                                   TlsOptions tls = {});
  // As NewMqtt with other settings (the application's, and tests that cannot wait for the fixed
  // time-outs).
  static std::expected<std::unique_ptr<Mqtt>, std::string> NewMqttWith(std::string host, int port,
                                                                       ClientOptions opts);
  ~Mqtt();
  Mqtt(const Mqtt&) = delete;
  Mqtt& operator=(const Mqtt&) = delete;

  // QoS 0, not retained, payload bytes unchanged. Returns once the packet has been written.
  // While reconnecting: dropped, no error. After Close: the not-connected error. A failed
  // write: that error (and the connection counts as lost).
  driver::Status Send(std::string_view topic, std::string_view payload);

  // Writes whole PUBLISH packets made by AppendPublish, in order, in as few system calls as the
  // socket allows, and returns once all are written: Send for each of them, with one write for
  // all. While reconnecting they are dropped without error; after Close, the not-connected error.
  // `messages`: how many packets `packets` holds, for the observer's count of dropped ones.
  driver::Status SendEncoded(std::string_view packets, std::size_t messages = 1);

  // SendEncoded that never waits for room: the packets are written as far as the socket takes
  // them now and the rest by the connection's own thread; while packets of an earlier call (or
  // the library's) still wait for room, these are dropped instead, reported as sent and counted
  // as dropped (QoS 0 promises nothing). So at most one call's packets wait in memory. For
  // messages that must not hold up their sender while the broker reads slowly: the platform log
  // records of polls whose records go through store-and-forward.
  driver::Status SendEncodedOrDrop(std::string_view packets, std::size_t messages = 1);

  // What the client reports to an observer (metrics). `connection` is called with true when the
  // connection comes up and false when it is lost or closed (and once at once, with the current
  // state), in order, from the loop thread or the caller of Close; `dropped` with the number of
  // QoS 0 messages a Send or SendEncoded dropped while the connection was being re-established,
  // or SendEncodedOrDrop dropped for want of room (they were reported as sent), from the
  // sender's thread. Both must be cheap and thread-safe.
  struct Observer {
    std::function<void(bool open)> connection;
    std::function<void(std::size_t messages)> dropped;
  };
  // Installs the observer; call once, before the first Send.
  void Observe(Observer o);

  // Subscribes to the filter `filter` at QoS 0 and waits, without limit, for the SUBACK;
  // `handler` gets every message matching it from then on (see Threads above). The
  // subscription is not renewed after a reconnection. The error: the not-connected one, the
  // library's for a filter it refuses, or "subscription refused by the broker".
  driver::Status Message(std::string_view filter, const MessageHandler& handler);

  // Disconnect(250): ends the connection (see Lifecycle above): at most 250 ms for what is
  // queued and the DISCONNECT.
  void Close();

  // What the last Close/Disconnect left unfinished, for the caller's log: QoS 1/2 messages
  // without their acknowledgement (their tokens failed: they may or may not have arrived) and
  // QoS 0 messages not written in full (dropped; their Send reported success, see above).
  struct Unfinished {
    std::size_t unacknowledged = 0;
    std::size_t unwritten = 0;
  };
  Unfinished LeftAtClose() const;

  // QoS 1/2 messages published and not yet acknowledged: those whose tokens wait, and those a
  // lost connection failed that the library sends again after the reconnection. At
  // ClientOptions::MaxInflight a Publish at QoS 1/2 waits for room, PublishNow refuses.
  std::size_t InFlight() const;

  // ---- Pass-through operations (the protocol client's, as drivers know them) -----------------
  // Registers `handler` for received messages matching `filter` without subscribing (it
  // replaces an earlier handler of the same filter).
  void AddRoute(std::string_view filter, MessageHandler handler);
  // After Close/Disconnect: connects again (once, as NewMqtt, then automatic reconnection);
  // completed with "消息队列连接错误,<reason>" when that fails. When already connected or
  // reconnecting: completed at once without error.
  Token Connect();
  // As Close, waiting at most `quiesce_ms` for what is queued and the DISCONNECT.
  void Disconnect(unsigned quiesce_ms);
  // The settings of this client (see ClientOptionsReader).
  const ClientOptionsReader& OptionsReader() const { return options_; }
  // Subscribes to `filter` at `qos` (0 to 2); `handler`, unless empty, gets every message
  // matching it (it replaces an earlier handler of the same filter). Completed on the SUBACK;
  // a filter the broker refuses (0x80) completes it with "subscription refused by the broker".
  Token Subscribe(std::string_view filter, int qos, const MessageHandler& handler);
  // Subscribes to every filter of `filters` at its QoS with one handler; completed once every
  // filter has its SUBACK (an empty map is the library's invalid-arguments error).
  Token SubscribeMultiple(const std::map<std::string, int>& filters, const MessageHandler& handler);
  // Unsubscribes from `filters` and drops their handlers; completed on the UNSUBACK.
  Token Unsubscribe(const std::vector<std::string>& filters);

  // True while connected and while an automatic reconnection is under way.
  bool IsConnected() const;
  // True only while the connection is up.
  bool IsConnectionOpen() const;
  // QoS 0: completed once written (as Send). QoS 1/2: completed on PUBACK/PUBCOMP, or with
  // an error when the connection is lost or closed first. With MaxInflight messages in flight
  // it waits for room (an acknowledgement), at most keep-alive + ping time-out, and then
  // completes with the error "mqtt: in-flight window full (<n> messages await their
  // acknowledgement), not published": nothing ever queues behind the window.
  Token Publish(std::string_view topic, int qos, bool retained, std::string_view payload);
  // As Publish, but with the window full it completes at once with that error: for a caller
  // that keeps the message elsewhere meanwhile (store-and-forward).
  Token PublishNow(std::string_view topic, int qos, bool retained, std::string_view payload);
  // A message of the batch PublishNow.
  struct Outgoing {
    std::string_view topic;
    std::string_view payload;
  };
  // PublishNow of each message of `msgs` in order, at `qos` (1 or 2), not retained, under one
  // lock of the client for the batch, flushed once at its end (the library still writes each
  // packet with a system call of its own): appends a token to `tokens` for each message taken,
  // up to and including the first one refused (the window full, not connected, a failed write,
  // a topic the library refuses), and returns how many it appended. The messages after a refused
  // one are not published, so that none overtakes it; what to do with them is the caller's.
  std::size_t PublishNow(std::span<const Outgoing> msgs, int qos, std::vector<Token>& tokens);

  struct Impl;

 private:
  Mqtt(ClientOptions opts, std::string host, int port);
  Token PublishWith(std::string_view topic, int qos, bool retained, std::string_view payload,
                    bool wait);
  ClientOptionsReader options_;
  std::unique_ptr<Impl> impl_;
};

// Appends to `out` the PUBLISH packet that Send(topic, payload) writes (QoS 0, not retained), for
// SendEncoded. Fails, appending nothing, for a topic Send refuses or a payload beyond MQTT's limit.
driver::Status AppendPublish(std::string& out, std::string_view topic, std::string_view payload);

// Whether a PUBLISH to `topic` with a payload of `payload_size` bytes can be made at all (the
// checks AppendPublish makes, without encoding): the error is the one AppendPublish would give.
driver::Status CheckPublish(std::string_view topic, std::size_t payload_size);

}  // namespace mqtt
