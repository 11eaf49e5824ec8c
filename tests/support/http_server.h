// Loopback HTTP and WebSocket servers for tests (and the platform simulator).
//
// HttpServer: answers every request with the handler's response and records the request. Each
// accepted connection gets its own thread; the handler may run on several threads at once.
// WsServer: runs the session function on its own thread for every accepted WebSocket connection,
// with the connection's index (0, 1, ...). CONNECT proxy: tunnels bytes to the requested target
// and records the request lines.
//
// All are built on LoopbackServer (loopback_server.h): they bind 127.0.0.1 on a free port chosen
// by the system (port()), and their destructors stop listening, shut down open connections and
// join every thread; a session blocked in a read returns then. Nothing throws out of a server
// thread: I/O errors end the connection.
#pragma once

#include <utility>  // before asio

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/support/loopback_server.h"

namespace testsupport {

struct HttpRequest {
  std::string method;                          // "GET", "POST", ...
  std::string target;                          // path and query as sent
  std::string path;                            // before "?"
  std::string query;                           // after "?", empty when none
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool has_header(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return server_.port(); }
  std::vector<HttpRequest> requests() const;
  std::size_t request_count() const;

 private:
  void serve(boost::asio::ip::tcp::socket& sock);

  Handler handler_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  LoopbackServer server_;
};

// One server-side WebSocket connection, used synchronously by its session thread.
class WsPeer {
 public:
  explicit WsPeer(boost::asio::ip::tcp::socket sock);
  // Next data message; nothing when the connection failed or closed. `text` tells the opcode.
  std::optional<std::string> read(bool* text = nullptr);
  bool write(const std::string& data, bool text = true);
  bool ping(const std::string& payload);
  // Pong payloads received so far (during reads).
  std::vector<std::string> pongs() const;
  // Drops the TCP connection without a close frame.
  void drop();
  // Sends a close frame (and waits for the answer).
  void close();
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& stream() { return ws_; }

 private:
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  mutable std::mutex mu_;
  std::vector<std::string> pongs_;
};

class WsServer {
 public:
  using Session = std::function<void(WsPeer& peer, int index)>;
  explicit WsServer(Session session);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  int port() const { return server_.port(); }
  // Connections whose handshake completed.
  int accepted() const { return accepted_.load(); }
  // Waits until `n` handshakes completed or the deadline passes.
  bool wait_accepted(int n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;
  // Stops listening: later dials are refused. Safe from a session thread.
  void stop_listening();
  // Upgrade requests as received (target and headers), for assertions.
  std::vector<HttpRequest> handshakes() const;

 private:
  void serve(boost::asio::ip::tcp::socket& sock);

  Session session_;
  std::atomic<int> accepted_{0};
  std::atomic<int> next_index_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<HttpRequest> handshakes_;
  LoopbackServer server_;
};

// A plain-TCP server that accepts and never answers (handshake time-outs).
class SilentServer {
 public:
  SilentServer();
  int port() const { return server_.port(); }

 private:
  LoopbackServer server_;
};

// HTTP CONNECT proxy: answers 200 and relays bytes both ways.
class ConnectProxy {
 public:
  ConnectProxy();
  int port() const { return server_.port(); }
  // "CONNECT host:port HTTP/1.1" lines and the Proxy-Authorization values seen.
  std::vector<std::string> request_lines() const;
  std::vector<std::string> authorizations() const;

 private:
  void tunnel(boost::asio::ip::tcp::socket& client);

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> auths_;
  LoopbackServer server_;
};

}  // namespace testsupport
