// ScriptedPeer: a tiny Modbus TCP device for tests, in process.
//
// It listens on 127.0.0.1 on a free port and serves every accepted connection on its own thread
// (one io_context). For each request frame it receives (MBAP header + PDU, length bounded) it
// asks the script what to do: answer with any bytes (well-formed or not), after a delay, then
// possibly close; or stay silent. The script runs on the peer's thread; anything it shares with
// the test must be synchronised (or only read after the exchange completed).
//
// Typical use:
//   ScriptedPeer peer([](const ScriptedPeer::Frame& req) { return ScriptedPeer::Answer(req); });
//   ... connect to peer.host_key() ...
//   peer.Wait([&] { return peer.requests().size() == 2; });
//
// Answer() gives a correct reply from a fixed pattern: coil/input i is on when i % 3 == 0,
// holding register i holds i, input register i holds 0x1000 + i; writes are acknowledged.
#pragma once

#include <utility>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "services/client/frame.h"

namespace testsupport {

class ScriptedPeer {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Frame = Bytes;  // a whole request frame as received

  struct Step {
    Bytes reply;                           // written as is (may be empty)
    std::chrono::milliseconds delay{0};    // before writing
    bool close = false;                    // close the connection after writing
    bool reset = false;                    // with close: abort with a reset instead of a FIN
    bool silent = false;                   // write nothing, keep the connection
  };
  using Script = std::function<Step(const Frame&)>;

  explicit ScriptedPeer(Script script) : script_(std::move(script)), acceptor_(io_) {
    namespace asio = boost::asio;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedPeer() {
    io_.stop();
    thread_.join();
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host_key() const { return "127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_.load(); }
  // Connections currently open (accepted and not yet closed by either side).
  int open_connections() const { return open_.load(); }
  // Requests whose successor had already arrived on the same connection before their reply
  // was written (a client that does not wait for replies), and the highest number of requests
  // being handled at once over all connections.
  int overlaps() const { return overlaps_.load(); }
  int max_in_flight() const { return max_in_flight_.load(); }
  std::vector<Frame> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // Closes every open connection from the device side (a "reset" of the device).
  void DropAll() {
    boost::asio::post(io_, [this] {
      for (auto& s : sockets_) {
        if (auto sp = s.lock()) {
          boost::system::error_code ec;
          sp->close(ec);
        }
      }
    });
  }

  // Stops accepting: later connection attempts are refused.
  void StopAccepting() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
  }

  // Waits until pred() holds or the deadline passes; returns pred().
  template <class Pred>
  bool Wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // A correct reply from the fixed pattern described above.
  static Step Answer(const Frame& req) {
    Step s;
    auto r = services::ParseRequest(req);
    if (!r) {
      if (r.error().exception == 0) return Step{{}, {}, true, false};
      services::EncodeException(r.error().transaction, r.error().unit, r.error().function,
                                r.error().exception, s.reply);
      return s;
    }
    Bytes data;
    switch (r->function) {
      case 0x01: case 0x02: {
        data.assign((r->quantity + 7) / 8, 0);
        for (unsigned i = 0; i < r->quantity; ++i) {
          if ((r->address + i) % 3 == 0) data[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        }
        data.insert(data.begin(), static_cast<std::uint8_t>(data.size()));
        break;
      }
      case 0x03: case 0x04: {
        data.push_back(static_cast<std::uint8_t>(2 * r->quantity));
        for (unsigned i = 0; i < r->quantity; ++i) {
          const unsigned v = (r->function == 0x04 ? 0x1000u : 0u) + r->address + i;
          data.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
          data.push_back(static_cast<std::uint8_t>(v & 0xFF));
        }
        break;
      }
      default:
        data = {static_cast<std::uint8_t>(r->address >> 8),
                static_cast<std::uint8_t>(r->address & 0xFF),
                static_cast<std::uint8_t>(r->quantity >> 8),
                static_cast<std::uint8_t>(r->quantity & 0xFF)};
    }
    services::EncodeReply(r->transaction, r->unit, r->function, data, s.reply);
    return s;
  }

  // A port on 127.0.0.1 where nothing listens (connections are refused).
  static std::uint16_t ClosedPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  boost::asio::awaitable<void> AcceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      auto sock = std::make_shared<Socket>(co_await acceptor_.async_accept(
          boost::asio::redirect_error(boost::asio::use_awaitable, ec)));
      if (ec) co_return;
      ++connections_;
      ++open_;
      sockets_.push_back(sock);
      boost::asio::co_spawn(io_, Session(sock), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> Session(std::shared_ptr<Socket> sock) {
    namespace asio = boost::asio;
    struct Gone {
      std::atomic<int>& n;
      ~Gone() { --n; }
    } gone{open_};
    for (;;) {
      boost::system::error_code ec;
      Frame frame(services::kMbapSize);
      co_await asio::async_read(*sock, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const std::size_t len = (frame[4] << 8) | frame[5];
      if (len < 1 || len > 300) co_return;
      frame.resize(services::kMbapSize - 1 + len);
      co_await asio::async_read(*sock, asio::buffer(frame.data() + services::kMbapSize, len - 1),
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(frame);
      }
      const int now = ++in_flight_;
      int prev = max_in_flight_.load();
      while (now > prev && !max_in_flight_.compare_exchange_weak(prev, now)) {
      }
      Step step = script_(frame);
      if (step.delay.count() > 0) {
        asio::steady_timer t(io_, step.delay);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      --in_flight_;
      if (sock->available(ec) > 0) ++overlaps_;
      if (step.silent) continue;
      if (!step.reply.empty()) {
        co_await asio::async_write(*sock, asio::buffer(step.reply),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      if (step.close) {
        if (step.reset) sock->set_option(asio::socket_base::linger(true, 0), ec);
        sock->close(ec);
        co_return;
      }
    }
  }

  Script script_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::atomic<int> open_{0};
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> overlaps_{0};
  std::vector<std::weak_ptr<Socket>> sockets_;  // peer thread only
  mutable std::mutex mu_;
  std::vector<Frame> requests_;
};

}  // namespace testsupport
