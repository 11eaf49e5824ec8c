// Client-side WebSocket connection (RFC 6455) to the platform's control endpoint.
//
// `Conn` remembers the URL it was opened with, can open itself again on that URL after a failure
// (`Read`, `ReadJson`, `Write`, `WriteJson` redial once and retry once), and can be closed for
// good (`Close`). The control channel opens one per connection attempt with DialWS and talks over
// the non-reconnecting operations (`ReadMessage`, `ReadJSON`, `WriteMessage`, `WriteJSON`), doing
// its own redialling; the reconnecting ones are there for drivers.
//
// Dialling: schemes ws (default port 80); wss is refused (no TLS here). Connect plus opening
// handshake must finish within 45 seconds. An HTTP proxy is taken from HTTP_PROXY / http_proxy
// (HTTPS_PROXY / https_proxy for wss), bypassed for hosts matched by NO_PROXY / no_proxy, and
// reached with an HTTP CONNECT tunnel. No subprotocol, no compression, no extra headers.
//
// Input limits: a message larger than the read limit (16 MiB unless SetReadLimit says otherwise)
// fails the read and the connection (the peer gets close code 1009); the message is never
// buffered beyond the limit, and a message is held in memory once. ReadJson/ReadJSON refuse a
// document nested deeper than 1000 levels as a decoding error. With SetKeepAlive the connection
// sends a ping every `ping` period and turns on TCP keep-alive probes at that period; a read
// that sees no frame at all for `idle` fails with "read: i/o timeout" (the connection is closed
// then), which catches a peer gone without closing. Both settings survive a redial. No deadline
// applies to writes.
//
// Threads: each live connection runs its own I/O thread; every public call hands its work to that
// thread and blocks the caller until it is done. At most one thread may read and at most one may
// write at a time (a reader and a writer may run concurrently). Incoming pings are answered with
// pongs while a read is in progress; an incoming close frame ends the read with an error. The
// reconnecting operations replace the underlying connection, so they must not run concurrently
// with any other operation on one Conn (except Close). The control handler runs on the I/O
// thread and must not call back into the Conn. `Close` may be called from any thread, also while
// another thread is blocked in a read or a write: that call then fails promptly.
//
// Errors are texts: the client's own errors from dialling ("dial tcp ...", "websocket: bad
// handshake", "... i/o timeout") and I/O, "连接已主动关闭！" after Close, the JSON decoder's
// errors from ReadJson/ReadJSON. Nothing here throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/driver/status.h"

namespace websocket {

// RFC 6455 opcodes used as message types.
inline constexpr int TextMessage = 1;
inline constexpr int BinaryMessage = 2;
inline constexpr int CloseMessage = 8;
inline constexpr int PingMessage = 9;
inline constexpr int PongMessage = 10;

// Returned by the reconnecting operations once Close has been called.
inline constexpr std::string_view kClosedError = "连接已主动关闭！";

// Default largest message accepted by reads, in bytes.
inline constexpr std::uint64_t kDefaultReadLimit = 16ull << 20;

// Keep-alive periods; a zero period turns that part off (the default).
struct KeepAlive {
  std::chrono::milliseconds ping{0};  // between two pings, also the TCP keep-alive period
  std::chrono::milliseconds idle{0};  // longest silence a read waits through
};

struct Message {
  int type = -1;  // TextMessage or BinaryMessage
  std::string data;
};

using Status = driver::Status;

class Socket;  // one live network connection with its I/O thread (internal)

// The parts of a ws URL that dialling needs. Exposed for tests and for callers that validate a
// URL before dialling.
struct WsUrl {
  std::string scheme;     // "ws" or "wss", lower case
  std::string host;       // without brackets
  std::string port;       // decimal, defaulted from the scheme
  std::string target;     // path and query, at least "/"
  std::string authority;  // host[:port] as written in the URL, for the Host header
};
std::expected<WsUrl, std::string> ParseWsUrl(std::string_view url);

// An HTTP proxy to tunnel through with CONNECT.
struct Proxy {
  std::string host;  // without brackets
  std::string port;
  std::string authorization;  // "Basic ..." from user:password in the proxy URL, or empty
};
// The proxy for a URL from the environment (HTTP_PROXY/HTTPS_PROXY/NO_PROXY, upper case first,
// then lower case); nothing for a direct connection. Errors for a proxy URL that cannot be used
// (only http proxies are supported).
std::expected<std::optional<Proxy>, std::string> ProxyFromEnvironment(const WsUrl& url);

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reconnecting operations: on any error, one redial of the URL and one more attempt. When the
  // redial fails the first error is returned; after Close they fail at once with kClosedError.
  std::expected<Message, std::string> Read();
  // Reads one message and decodes the first JSON value in it into v.
  Status ReadJson(nlohmann::json& v);
  // messageType: TextMessage or BinaryMessage (control opcodes send a control frame).
  Status Write(int messageType, std::string_view data);
  // v as JSON followed by a line feed, as one text message.
  Status WriteJson(const nlohmann::json& v);

  // Closes the network connection at once, without a close frame, and marks the Conn closed for
  // good. A failing close (e.g. the second Close) is logged as "关闭websocket错误 <err>" on the
  // process-wide default logger. Safe from any thread.
  void Close();
  bool IsClosed() const noexcept { return isClose_.load(std::memory_order_acquire); }
  const std::string& Url() const noexcept { return url_; }

  // Operations of the current underlying connection, without reconnection.
  std::expected<Message, std::string> ReadMessage();
  Status ReadJSON(nlohmann::json& v);
  Status WriteMessage(int messageType, std::string_view data);
  Status WriteJSON(const nlohmann::json& v);
  // Ping, pong or close frame with a payload of at most 125 bytes.
  Status WriteControl(int messageType, std::string_view payload);
  // Called on the I/O thread for every ping, pong and close frame received during a read, with
  // the opcode and payload; pings are answered whatever the handler does. Empty to remove.
  void SetControlHandler(std::function<void(int messageType, std::string_view payload)> handler);
  // Largest message accepted by reads, in bytes; 0 means no limit.
  void SetReadLimit(std::uint64_t limit);
  // Pings, TCP keep-alive and the idle limit of reads (see the top of this file).
  void SetKeepAlive(KeepAlive ka);
  // "ip:port" of either end; empty when unknown.
  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  // The negotiated subprotocol: always empty, none is offered.
  std::string Subprotocol() const { return {}; }

 private:
  friend std::expected<std::unique_ptr<Conn>, std::string> DialWSTimeout(
      std::string_view url, std::chrono::milliseconds handshakeTimeout);
  Conn(std::unique_ptr<Socket> s, std::string url, std::chrono::milliseconds timeout);
  Status reConnect();

  std::unique_ptr<Socket> conn_;
  std::string url_;
  std::atomic<bool> isClose_{false};
  std::chrono::milliseconds timeout_;
  // Carried over to the connection that a redial makes.
  std::atomic<std::uint64_t> readLimit_{kDefaultReadLimit};
  std::atomic<std::int64_t> pingMs_{0};
  std::atomic<std::int64_t> idleMs_{0};
  // Serialises Close against reConnect swapping the connection; never held during I/O.
  mutable std::mutex swapMu_;
};

// Opens a connection: connect (through the proxy, if any) and handshake within 45 seconds.
std::expected<std::unique_ptr<Conn>, std::string> DialWS(std::string_view url);
// The same with another limit for connect plus handshake, also used by the Conn's redials
// (tests and tools that cannot wait 45 seconds).
std::expected<std::unique_ptr<Conn>, std::string> DialWSTimeout(
    std::string_view url, std::chrono::milliseconds handshakeTimeout);

// Go-style JSON text: invalid UTF-8 replaced by U+FFFD; an error for NaN or infinite numbers,
// which have no JSON form.
std::expected<std::string, std::string> EncodeJson(const nlohmann::json& v);

}  // namespace websocket
