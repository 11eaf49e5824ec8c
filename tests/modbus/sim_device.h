// SimDevice: an in-process Modbus TCP device with memory, for the driver's tests.
//
// It listens on 127.0.0.1 (a free port, or a given one so that a host can "appear" later) through
// a LoopbackServer, and serves every connection on its own thread. Coils, discrete inputs,
// holding and input registers are plain arrays of 65536 entries shared by every unit id; writes
// (0x0F, 0x10) change them. Fault injection: an exception reply for a function code, a delay before
// every reply, exception 06 (busy) for a request that arrived while an earlier one on its
// connection was unanswered. Every request is recorded (function, unit, address, quantity,
// payload, and whether it so arrived: "queued", a client that pipelines).
//
// Threads: setters and getters may be called from the test thread at any time (one mutex). A
// delay ends early when the device is destroyed.
#pragma once

#include <utility>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "services/client/frame.h"
#include "tests/support/loopback_server.h"
#include "tests/support/modbus_peer.h"

namespace testsupport {

class SimDevice {
 public:
  struct Req {
    std::uint8_t function = 0;
    std::uint8_t unit = 0;
    std::uint16_t address = 0;
    std::uint16_t quantity = 0;
    std::vector<std::uint8_t> data;
    // It was on the connection before the reply to the request ahead of it was written.
    bool queued = false;
  };

  explicit SimDevice(std::uint16_t port = 0)
      : server_([this](LoopbackServer::Socket& sock, int) { Serve(sock); },
                LoopbackServer::Options{.port = port}) {}
  ~SimDevice() { server_.Stop(); }
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  std::uint16_t port() const { return server_.port(); }
  std::string host_key() const { return "127.0.0.1:" + std::to_string(port()); }

  // A port on 127.0.0.1 where nothing listens right now.
  static std::uint16_t FreePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }

  void SetHolding(std::uint16_t a, std::uint16_t v) {
    std::lock_guard lk(mu_);
    holding_[a] = v;
  }
  std::uint16_t Holding(std::uint16_t a) const {
    std::lock_guard lk(mu_);
    return holding_[a];
  }
  void SetInput(std::uint16_t a, std::uint16_t v) {
    std::lock_guard lk(mu_);
    input_[a] = v;
  }
  void SetCoil(std::uint16_t a, bool v) {
    std::lock_guard lk(mu_);
    coils_[a] = v;
  }
  bool Coil(std::uint16_t a) const {
    std::lock_guard lk(mu_);
    return coils_[a];
  }
  void SetDiscrete(std::uint16_t a, bool v) {
    std::lock_guard lk(mu_);
    discrete_[a] = v;
  }

  // Answers every request of this function with the exception `code` (0: answer normally).
  void FailFunction(std::uint8_t function, std::uint8_t code) {
    std::lock_guard lk(mu_);
    fail_[function] = code;
  }
  // Answers a queued request (see Req::queued) with exception 06, server device busy: a device
  // that takes one request at a time.
  void SetBusyWhenQueued(bool on) {
    std::lock_guard lk(mu_);
    busy_when_queued_ = on;
  }
  // Waits this long before every reply.
  void SetDelay(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    delay_ = d;
  }

  std::vector<Req> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::size_t CountRequests(std::uint8_t function) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.function == function;
    return n;
  }
  void ClearRequests() {
    std::lock_guard lk(mu_);
    requests_.clear();
  }
  int connections() const { return server_.accepted(); }
  // Connections currently open (the driver's side not yet closed).
  int open_connections() const { return server_.open(); }
  int max_in_flight() const { return max_in_flight_.load(); }

 private:
  std::vector<std::uint8_t> Handle(std::span<const std::uint8_t> frame, bool queued,
                                   std::chrono::milliseconds& delay) {
    std::vector<std::uint8_t> out;
    auto r = services::ParseRequest(frame);
    if (!r) {
      if (r.error().exception != 0)
        services::EncodeException(r.error().transaction, r.error().unit, r.error().function,
                                  r.error().exception, out);
      return out;
    }
    std::lock_guard lk(mu_);
    delay = delay_;
    requests_.push_back(Req{r->function, r->unit, r->address, r->quantity,
                            std::vector<std::uint8_t>(r->data.begin(), r->data.end()), queued});
    if (queued && busy_when_queued_) {
      services::EncodeException(r->transaction, r->unit, r->function, services::kServerDeviceBusy,
                                out);
      return out;
    }
    if (auto f = fail_.find(r->function); f != fail_.end() && f->second != 0) {
      services::EncodeException(r->transaction, r->unit, r->function, f->second, out);
      return out;
    }
    std::vector<std::uint8_t> data;
    const unsigned a = r->address, q = r->quantity;
    if (a + q > 65536) {
      services::EncodeException(r->transaction, r->unit, r->function, services::kIllegalDataAddress,
                                out);
      return out;
    }
    switch (r->function) {
      case 0x01:
      case 0x02: {
        const auto& bits = r->function == 0x01 ? coils_ : discrete_;
        data.assign(1 + (q + 7) / 8, 0);
        data[0] = static_cast<std::uint8_t>((q + 7) / 8);
        for (unsigned i = 0; i < q; ++i)
          if (bits[a + i]) data[1 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        break;
      }
      case 0x03:
      case 0x04: {
        const auto& regs = r->function == 0x03 ? holding_ : input_;
        data.push_back(static_cast<std::uint8_t>(2 * q));
        for (unsigned i = 0; i < q; ++i) {
          data.push_back(static_cast<std::uint8_t>(regs[a + i] >> 8));
          data.push_back(static_cast<std::uint8_t>(regs[a + i] & 0xff));
        }
        break;
      }
      case 0x0F:
        for (unsigned i = 0; i < q; ++i) coils_[a + i] = (r->data[i / 8] >> (i % 8)) & 1;
        data = {static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a & 0xff),
                static_cast<std::uint8_t>(q >> 8), static_cast<std::uint8_t>(q & 0xff)};
        break;
      case 0x10:
        for (unsigned i = 0; i < q; ++i)
          holding_[a + i] = static_cast<std::uint16_t>((r->data[2 * i] << 8) | r->data[2 * i + 1]);
        data = {static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a & 0xff),
                static_cast<std::uint8_t>(q >> 8), static_cast<std::uint8_t>(q & 0xff)};
        break;
      default:
        services::EncodeException(r->transaction, r->unit, r->function, services::kIllegalFunction,
                                  out);
        return out;
    }
    services::EncodeReply(r->transaction, r->unit, r->function, data, out);
    return out;
  }

  void Serve(LoopbackServer::Socket& sock) {
    namespace asio = boost::asio;
    bool queued = false;  // the next request was there before the last reply went out
    for (;;) {
      auto frame = ReadRequestFrame(sock);
      if (!frame) return;
      const int now = ++in_flight_;
      int prev = max_in_flight_.load();
      while (now > prev && !max_in_flight_.compare_exchange_weak(prev, now)) {
      }
      std::chrono::milliseconds delay{0};
      auto reply = Handle(*frame, queued, delay);
      const bool stopped = delay.count() > 0 && !server_.Pause(delay);
      --in_flight_;
      if (stopped || reply.empty()) return;
      boost::system::error_code ec;
      queued = sock.available(ec) > 0;
      asio::write(sock, asio::buffer(reply), ec);
      if (ec) return;
    }
  }

  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  mutable std::mutex mu_;
  std::array<std::uint16_t, 65536> holding_{};
  std::array<std::uint16_t, 65536> input_{};
  std::array<bool, 65536> coils_{};
  std::array<bool, 65536> discrete_{};
  std::map<std::uint8_t, std::uint8_t> fail_;
  std::chrono::milliseconds delay_{0};
  bool busy_when_queued_ = false;
  std::vector<Req> requests_;
  LoopbackServer server_;  // last: its threads use the members above
};

}  // namespace testsupport
