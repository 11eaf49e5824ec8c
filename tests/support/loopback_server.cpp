#include "tests/support/loopback_server.h"

#include <sys/socket.h>

namespace testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

LoopbackServer::LoopbackServer(Handler handler, Options options)
    : handler_(std::move(handler)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address(options.address), options.port)) {
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
  Stop();
}

int LoopbackServer::accepted() const {
  std::lock_guard lk(mu_);
  return accepted_;
}

int LoopbackServer::open() const {
  std::lock_guard lk(mu_);
  return open_;
}

void LoopbackServer::StopAccepting() {
  std::lock_guard lk(mu_);
  if (!listening_) return;
  listening_ = false;
  // A shut-down listener leaves the listening state at once (new dials are refused) and wakes
  // the blocked accept; it is closed only after its thread is joined.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
}

void LoopbackServer::ShutdownAll() {
  std::lock_guard lk(mu_);
  for (auto& c : conns_)
    if (!c.done) ::shutdown(c.socket.native_handle(), SHUT_RDWR);
}

bool LoopbackServer::Pause(std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  return !stopped_cv_.wait_for(lk, d, [this] { return stopping_; });
}

void LoopbackServer::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  stopped_cv_.notify_all();
  StopAccepting();
  if (accept_thread_.joinable()) accept_thread_.join();
  // No connection is added from here on.
  ShutdownAll();
  for (auto& c : conns_)
    if (c.thread.joinable()) c.thread.join();
  conns_.clear();
  boost::system::error_code ec;
  acceptor_.close(ec);
}

void LoopbackServer::AcceptLoop() {
  for (;;) {
    auto sock = std::make_unique<Socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*sock, ec);
    if (ec) return;
    std::lock_guard lk(mu_);
    if (stopping_ || !listening_) return;  // the socket closes on the way out
    // Threads of connections already over are joined here, so that a long test does not
    // collect them.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done) {
        if (it->thread.joinable()) it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    Conn& c = conns_.emplace_back(io_);
    c.socket = std::move(*sock);
    const int index = accepted_++;
    ++open_;
    c.thread = std::thread([this, &c, index] { Serve(c, index); });
  }
}

void LoopbackServer::Serve(Conn& c, int index) {
  handler_(c.socket, index);
  std::lock_guard lk(mu_);
  boost::system::error_code ec;
  c.socket.close(ec);
  c.done = true;
  --open_;
}

}  // namespace testsupport
