/*
 * Adapts Boost.Beast and Asio blocking I/O into small loopback test servers that record what
 * clients send. Each server hands its LoopbackServer a per-connection callback that runs on the
 * socket it is given. HttpServer loops reading requests, logging them and writing the handler's
 * reply. WsServer completes the upgrade and then passes a WsPeer to the session. ConnectProxy
 * parses a CONNECT head and relays bytes both ways. Recorded requests, handshakes and proxy lines
 * sit behind each object's mutex, so tests can read them from another thread.
 */
#include "tests/support/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Splits the target at the first '?': "/a?b=1" gives path "/a" and query "b=1", while "/a" gives
// path "/a" and an empty query. Header names are lower-cased, and a repeated header keeps only its
// last value.
HttpRequest toRequest(const http::request<http::string_body>& req) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
  for (const auto& f : req) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  r.body = req.body();
  return r;
}

}  // namespace

// The connection index passed by LoopbackServer is ignored here.
HttpServer::HttpServer(Handler handler)
    : handler_(std::move(handler)), server_([this](tcp::socket& sock, int) { serve(sock); }) {}

HttpServer::~HttpServer() {
  server_.Stop();
}

void HttpServer::serve(tcp::socket& sock) {
  // The buffer lives across iterations, so bytes read past one request stay available for the next
  // pipelined request.
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    error_code ec;
    http::read(sock, buf, req, ec);
    if (ec) break;
    HttpRequest r = toRequest(req);
    {
      std::lock_guard lk(mu_);
      // The request is logged before the handler runs, so requests() can list a request whose
      // response has not been written yet.
      requests_.push_back(r);
    }
    HttpResponse out = handler_(r);
    // Version 11 means HTTP/1.1. The integer status is cast as is, with no range check.
    http::response<http::string_body> res{static_cast<http::status>(out.status), 11};
    if (!out.contentType.empty()) res.set(http::field::content_type, out.contentType);
    // set() replaces earlier values, so a "Content-Type" entry in out.headers overrides
    // contentType.
    for (const auto& [k, v] : out.headers) res.set(k, v);
    res.body() = out.body;
    res.keep_alive(req.keep_alive());
    // Fills in Content-Length from the body.
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  error_code ignored;
  // Shutting down the send side lets the client see end of stream once the loop ends.
  sock.shutdown(tcp::socket::shutdown_send, ignored);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

WsPeer::WsPeer(tcp::socket sock) : ws_(std::move(sock)) {
  // Beast calls this from inside read(), so pongs are collected only while the session is reading.
  // The mutex lets pongs() be called from another thread.
  ws_.control_callback([this](bws::frame_type kind, beast::string_view payload) {
    if (kind != bws::frame_type::pong) return;
    std::lock_guard lk(mu_);
    pongs_.emplace_back(payload.data(), payload.size());
  });
}

std::optional<std::string> WsPeer::read(bool* text) {
  beast::flat_buffer buf;
  error_code ec;
  ws_.read(buf, ec);
  if (ec) return std::nullopt;
  if (text) *text = ws_.got_text();
  return beast::buffers_to_string(buf.data());
}

bool WsPeer::write(const std::string& data, bool text) {
  error_code ec;
  // The opcode is set for each message, so text and binary writes can alternate.
  ws_.text(text);
  ws_.write(asio::buffer(data), ec);
  return !ec;
}

bool WsPeer::ping(const std::string& payload) {
  error_code ec;
  ws_.ping(bws::ping_data(payload.c_str()), ec);
  return !ec;
}

std::vector<std::string> WsPeer::pongs() const {
  std::lock_guard lk(mu_);
  return pongs_;
}

void WsPeer::drop() {
  error_code ec;
  // Shuts down and closes the socket under the WebSocket layer, so no close frame is sent.
  beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).close(ec);
}

void WsPeer::close() {
  error_code ec;
  ws_.close(bws::close_code::normal, ec);
}

WsServer::WsServer(Session session)
    : session_(std::move(session)), server_([this](tcp::socket& sock, int) { serve(sock); }) {}

WsServer::~WsServer() {
  server_.Stop();
}

void WsServer::serve(tcp::socket& sock) {
  // The peer owns a duplicate descriptor, so that the server can still shut the connection
  // down while the peer holds it.
  tcp::socket own(sock.get_executor());
  error_code ec;
  // A failure to dup or assign the descriptor ends the connection before any bytes are read.
  own.assign(tcp::v4(), ::dup(sock.native_handle()), ec);
  if (ec) return;
  WsPeer peer(std::move(own));
  http::request<http::string_body> req;
  beast::flat_buffer buf;
  // The upgrade request is read as plain HTTP so it can be recorded. accept(req) then answers that
  // already-parsed request.
  http::read(peer.stream().next_layer(), buf, req, ec);
  if (ec) return;
  {
    std::lock_guard lk(mu_);
    handshakes_.push_back(toRequest(req));
  }
  peer.stream().accept(req, ec);
  if (ec) return;
  int index = next_index_++;
  {
    // accepted_ is bumped under mu_ so that a wait_accepted caller checking its predicate cannot
    // miss this notify.
    std::lock_guard lk(mu_);
    ++accepted_;
  }
  cv_.notify_all();
  // The peer, which owns the duplicate descriptor, is destroyed when the session returns.
  session_(peer, index);
}

void WsServer::stop_listening() {
  server_.StopAccepting();
}

bool WsServer::wait_accepted(int n, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(mu_);
  // Returns false if fewer than n handshakes have completed when the deadline expires.
  return cv_.wait_for(lk, deadline, [&] { return accepted_.load() >= n; });
}

std::vector<HttpRequest> WsServer::handshakes() const {
  std::lock_guard lk(mu_);
  return handshakes_;
}

SilentServer::SilentServer()
    : server_([](tcp::socket& sock, int) {
        // Takes in whatever arrives and answers nothing, until the server stops.
        char buf[512];
        // Reading stops on any error, including end of stream.
        error_code ec;
        while (!ec) sock.read_some(asio::buffer(buf), ec);
      }) {}

ConnectProxy::ConnectProxy() : server_([this](tcp::socket& sock, int) { tunnel(sock); }) {}

void ConnectProxy::tunnel(tcp::socket& client) {
  asio::streambuf head;
  error_code ec;
  // Only the request head, up to the blank line, is collected.
  asio::read_until(client, head, "\r\n\r\n", ec);
  if (ec) return;
  std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
  std::string line = text.substr(0, text.find("\r\n"));
  std::string auth;
  if (auto p = text.find("Proxy-Authorization: "); p != std::string::npos) {
    auto e = text.find("\r\n", p);
    // 21 is the length of "Proxy-Authorization: ". The match is case-sensitive, and an empty
    // string is stored when the header is absent, which keeps lines_ and auths_ index-aligned.
    auth = text.substr(p + 21, e - p - 21);
  }
  {
    std::lock_guard lk(mu_);
    lines_.push_back(line);
    auths_.push_back(auth);
  }
  // "CONNECT host:port HTTP/1.1"
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  // "CONNECT example:443 HTTP/1.1" gives "example:443". rfind(':') splits "[::1]:443" into "[::1]"
  // and "443", and the next line strips the brackets.
  std::string hostport = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  // Stopping the server shuts the client side down; the pumps pass that on to the target.
  tcp::socket target(server_.context());
  tcp::resolver resolver(server_.context());
  auto eps = resolver.resolve(host, port, ec);
  if (!ec) asio::connect(target, eps, ec);
  // A resolve or connect failure is answered with 502 and the tunnel is dropped.
  if (ec) {
    asio::write(client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")), ec);
    return;
  }
  asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
  // Copies until a read or write fails, then fully shuts down both sockets. That makes the
  // opposite pump's blocking read fail too, so both directions end.
  auto pump = [](tcp::socket& from, tcp::socket& to) {
    char buf[4096];
    error_code e;
    for (;;) {
      auto n = from.read_some(asio::buffer(buf), e);
      if (e) break;
      asio::write(to, asio::buffer(buf, n), e);
      if (e) break;
    }
    ::shutdown(to.native_handle(), SHUT_RDWR);
    ::shutdown(from.native_handle(), SHUT_RDWR);
  };
  // The back thread captures local sockets by reference, so it must be joined before they go out
  // of scope.
  std::thread back([&] { pump(target, client); });
  pump(client, target);
  back.join();
}

std::vector<std::string> ConnectProxy::request_lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<std::string> ConnectProxy::authorizations() const {
  std::lock_guard lk(mu_);
  return auths_;
}

}  // namespace testsupport
