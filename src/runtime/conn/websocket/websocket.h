// Client-side WebSocket connection (RFC 6455) to the platform's control endpoint.
//
// `Conn` remembers the URL it was opened with, can open itself again on that URL after a failure,
// and can be closed for good (`Close`). Its operations come in two kinds:
//   - reconnecting: `Read`, `ReadJson`, `Write`, `WriteJson` redial once and retry once after any
//     failure. They are there for drivers.
//   - on the current connection only: `ReadWithoutRedial` and `WriteWithoutRedial` read or write
//     one message and return the failure as it is. The control channel opens one Conn per
//     connection attempt with DialWS, talks over these two, and does its own redialling.
//
// Dialling: schemes ws (default port 80); wss is refused (no TLS here). Connect plus opening
// handshake must finish within 45 seconds. An HTTP proxy is taken from HTTP_PROXY / http_proxy
// (HTTPS_PROXY / https_proxy for wss), bypassed for hosts matched by NO_PROXY / no_proxy, and
// reached with an HTTP CONNECT tunnel. No subprotocol, no compression, no extra headers.
//
// Input limits: a message larger than the read limit (16 MiB unless SetReadLimit says otherwise)
// fails the read and the connection (the peer gets close code 1009); the message is never
// buffered beyond the limit, and a message is held in memory once. ReadJson refuses a document
// nested deeper than 1000 levels as a decoding error. With SetKeepAlive the connection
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
// errors from ReadJson. Nothing here throws.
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

  // ---- Reconnecting operations ------------------------------------------------------------------
  // On any error, one redial of the URL and one more attempt on the new connection, whose
  // result is returned. When the redial fails the first error is returned; after Close they
  // fail at once with kClosedError.
  std::expected<Message, std::string> Read();
  // Reads one message and decodes the first JSON value in it into v; a message that does not
  // decode counts as a failure like a failed read.
  Status ReadJson(nlohmann::json& v);
  // messageType: TextMessage or BinaryMessage (PingMessage, PongMessage and CloseMessage send
  // that control frame, with a payload of at most 125 bytes).
  Status Write(int messageType, std::string_view data);
  // v as JSON followed by a line feed, as one text message; NaN and infinite numbers, which
  // have no JSON form, are an error (invalid UTF-8 is replaced by U+FFFD).
  Status WriteJson(const nlohmann::json& v);

  // Closes the network connection at once, without a close frame, and marks the Conn closed for
  // good. A failing close (e.g. the second Close) is logged as "关闭websocket错误 <err>" on the
  // process-wide default logger. Safe from any thread.
  void Close();
  bool IsClosed() const noexcept { return isClose_.load(std::memory_order_acquire); }
  const std::string& Url() const noexcept { return url_; }

  // ---- The current connection only --------------------------------------------------------------
  // What the control channel reads and writes with: one message, on the connection as it is,
  // never redialled; the failure is the client's own ("use of closed network connection" after
  // Close). messageType as for Write.
  std::expected<Message, std::string> ReadWithoutRedial();
  Status WriteWithoutRedial(int messageType, std::string_view data);

  // ---- Settings and queries of the current connection (kept across a redial where noted) --------
  // Called on the I/O thread for every ping, pong and close frame received during a read, with
  // the opcode and payload; pings are answered whatever the handler does. Empty to remove.
  void SetControlHandler(std::function<void(int messageType, std::string_view payload)> handler);
  // Largest message accepted by reads, in bytes; 0 means no limit. Kept across a redial.
  void SetReadLimit(std::uint64_t limit);
  // Pings, TCP keep-alive and the idle limit of reads (see the top of this file). Kept across a
  // redial.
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
  // One read and one decode, or one encode and one write, on the current connection.
  Status readJsonOnce(nlohmann::json& v);
  Status writeJsonOnce(const nlohmann::json& v);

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

}  // namespace websocket
