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

// Wakes a thread blocked on this socket (accept, read or write) without racing its close.
template <class S>
void shutdownFd(S& s) {
  ::shutdown(s.native_handle(), SHUT_RDWR);
}

tcp::acceptor listenLoopback(asio::io_context& ioc) {
  return tcp::acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
}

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

HttpServer::HttpServer(Handler handler)
    : handler_(std::move(handler)), acceptor_(listenLoopback(ioc_)) {
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] {
    while (!stopping_) {
      auto sock = std::make_shared<tcp::socket>(ioc_);
      error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) break;
      std::lock_guard lk(mu_);
      conns_.push_back(sock);
      threads_.emplace_back([this, sock] { serve(sock); });
    }
  });
}

HttpServer::~HttpServer() {
  stopping_ = true;
  shutdownFd(acceptor_);
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    for (auto& s : conns_) shutdownFd(*s);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void HttpServer::serve(std::shared_ptr<tcp::socket> sock) {
  beast::flat_buffer buf;
  while (!stopping_) {
    http::request<http::string_body> req;
    error_code ec;
    http::read(*sock, buf, req, ec);
    if (ec) break;
    HttpRequest r = toRequest(req);
    {
      std::lock_guard lk(mu_);
      requests_.push_back(r);
    }
    HttpResponse out = handler_(r);
    http::response<http::string_body> res{static_cast<http::status>(out.status), 11};
    if (!out.contentType.empty()) res.set(http::field::content_type, out.contentType);
    for (const auto& [k, v] : out.headers) res.set(k, v);
    res.body() = out.body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(*sock, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  error_code ignored;
  sock->shutdown(tcp::socket::shutdown_send, ignored);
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
  beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).close(ec);
}

void WsPeer::close() {
  error_code ec;
  ws_.close(bws::close_code::normal, ec);
}

WsServer::WsServer(Session session)
    : session_(std::move(session)), acceptor_(listenLoopback(ioc_)) {
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] {
    while (!stopping_) {
      auto sock = std::make_shared<tcp::socket>(ioc_);
      error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) break;
      std::lock_guard lk(mu_);
      raw_.push_back(sock);
      threads_.emplace_back([this, sock] {
        // The peer owns a duplicate descriptor so that the destructor can still wake it.
        tcp::socket own(ioc_);
        error_code dec;
        own.assign(tcp::v4(), ::dup(sock->native_handle()), dec);
        if (dec) return;
        WsPeer peer(std::move(own));
        http::request<http::string_body> req;
        beast::flat_buffer buf;
        http::read(peer.stream().next_layer(), buf, req, dec);
        if (dec) return;
        {
          std::lock_guard lk2(mu_);
          handshakes_.push_back(toRequest(req));
        }
        peer.stream().accept(req, dec);
        if (dec) return;
        int index = next_index_++;
        {
          std::lock_guard lk2(mu_);
          ++accepted_;
        }
        cv_.notify_all();
        session_(peer, index);
      });
    }
  });
}

WsServer::~WsServer() {
  stop_listening();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    for (auto& s : raw_) shutdownFd(*s);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (accept_thread_.joinable()) accept_thread_.join();
}

void WsServer::stop_listening() {
  if (stopping_.exchange(true)) return;
  shutdownFd(acceptor_);
}

bool WsServer::wait_accepted(int n, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, deadline, [&] { return accepted_.load() >= n; });
}

std::vector<HttpRequest> WsServer::handshakes() const {
  std::lock_guard lk(mu_);
  return handshakes_;
}

SilentServer::SilentServer() : acceptor_(listenLoopback(ioc_)) {
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] {
    while (!stopping_) {
      tcp::socket s(ioc_);
      error_code ec;
      acceptor_.accept(s, ec);
      if (ec) break;
      held_.push_back(std::move(s));
    }
  });
}

SilentServer::~SilentServer() {
  stopping_ = true;
  shutdownFd(acceptor_);
  thread_.join();
}

ConnectProxy::ConnectProxy() : acceptor_(listenLoopback(ioc_)) {
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] {
    while (!stopping_) {
      auto sock = std::make_shared<tcp::socket>(ioc_);
      error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) break;
      std::lock_guard lk(mu_);
      socks_.push_back(sock);
      threads_.emplace_back([this, sock] { tunnel(sock); });
    }
  });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  shutdownFd(acceptor_);
  accept_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    for (auto& s : socks_) shutdownFd(*s);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void ConnectProxy::tunnel(std::shared_ptr<tcp::socket> client) {
  asio::streambuf head;
  error_code ec;
  asio::read_until(*client, head, "\r\n\r\n", ec);
  if (ec) return;
  std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
  std::string line = text.substr(0, text.find("\r\n"));
  std::string auth;
  if (auto p = text.find("Proxy-Authorization: "); p != std::string::npos) {
    auto e = text.find("\r\n", p);
    auth = text.substr(p + 21, e - p - 21);
  }
  {
    std::lock_guard lk(mu_);
    lines_.push_back(line);
    auths_.push_back(auth);
  }
  // "CONNECT host:port HTTP/1.1"
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  std::string hostport = line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto target = std::make_shared<tcp::socket>(ioc_);
  tcp::resolver resolver(ioc_);
  auto eps = resolver.resolve(host, port, ec);
  if (!ec) asio::connect(*target, eps, ec);
  if (ec) {
    asio::write(*client, asio::buffer(std::string("HTTP/1.1 502 Bad Gateway\r\n\r\n")), ec);
    return;
  }
  {
    std::lock_guard lk(mu_);
    socks_.push_back(target);
  }
  asio::write(*client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), ec);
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
  std::thread back([&] { pump(*target, *client); });
  pump(*client, *target);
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
