// ScriptedPeer: a tiny Modbus TCP device for tests, in process (or, made with rtu = true, a
// serial gateway passing RTU frames over TCP: answer with AnswerRtu).
//
// It listens on 127.0.0.1 on a free port (a LoopbackServer) and serves every accepted connection
// on a thread of its own. For each request frame it receives (MBAP header + PDU, length bounded)
// it asks the script what to do: answer with any bytes (well-formed or not), after a delay, then
// possibly close; or stay silent. The script runs on the connection's thread, so scripts of two
// connections may run at once; anything a script shares with other connections or with the test
// must be synchronised (or only read after the exchange completed).
//
// Typical use:
//   ScriptedPeer peer([](const ScriptedPeer::Frame& req) { return ScriptedPeer::Answer(req); });
//   ... connect to peer.host_key() ...
//   peer.Wait([&] { return peer.requests().size() == 2; });
//
// Answer() gives a correct reply from a fixed pattern: coil/input i is on when i % 3 == 0,
// holding register i holds i, input register i holds 0x1000 + i; writes are acknowledged.
//
// For a client that sends several requests before the first reply (pipelining), a peer made
// with a gather count K and a batch script reads K request frames, then asks the script once
// with all K; the Step's reply may hold any bytes (several frames in any order, frames with
// transaction ids nobody sent, only some of them, nothing), written in one write. Then it
// gathers the next K. A connection that ends before K frames arrived never reaches the script.
//   ScriptedPeer peer(3, [](const std::vector<ScriptedPeer::Frame>& reqs) {
//     ScriptedPeer::Step s;
//     for (auto i : {2, 0}) ScriptedPeer::Append(s.reply, ScriptedPeer::Answer(reqs[i]));
//     return s;  // the third request stays unanswered
//   });
#pragma once

#include <utility>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "services/client/frame.h"
#include "services/client/rtu_frame.h"
#include "tests/support/loopback_server.h"

namespace testsupport {

// Reads one Modbus TCP request frame (MBAP header + PDU) with blocking calls; nothing when the
// connection ends or the header announces a length outside 1..300.
inline std::optional<std::vector<std::uint8_t>> ReadRequestFrame(LoopbackServer::Socket& sock) {
  namespace asio = boost::asio;
  std::uint8_t head[services::kMbapSize];
  boost::system::error_code ec;
  asio::read(sock, asio::buffer(head), ec);
  if (ec) return std::nullopt;
  const std::size_t len = (head[4] << 8) | head[5];
  if (len < 1 || len > 300) return std::nullopt;
  std::vector<std::uint8_t> frame(services::kMbapSize - 1 + len);
  std::copy(std::begin(head), std::end(head), frame.begin());
  asio::read(sock, asio::buffer(frame.data() + services::kMbapSize, len - 1), ec);
  if (ec) return std::nullopt;
  return frame;
}

// Reads one Modbus RTU request frame (unit, PDU, CRC; as a serial gateway passes it over TCP),
// framed by its function code: reads are 8 bytes, writes 9 plus their byte count. Nothing when
// the connection ends or the function is not one a client of ours sends.
inline std::optional<std::vector<std::uint8_t>> ReadRtuRequestFrame(LoopbackServer::Socket& sock) {
  namespace asio = boost::asio;
  std::vector<std::uint8_t> frame;
  boost::system::error_code ec;
  for (;;) {
    const auto size = services::CheckRtuRequestSize(frame);
    if (size.status == services::FrameSize::Invalid) return std::nullopt;
    if (size.status == services::FrameSize::Complete) return frame;
    const std::size_t have = frame.size();
    frame.resize(have + size.size);
    asio::read(sock, asio::buffer(frame.data() + have, size.size), ec);
    if (ec) return std::nullopt;
  }
}

class ScriptedPeer {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Frame = Bytes;  // a whole request frame as received

  struct Step {
    Bytes reply;                         // written as is (may be empty)
    std::chrono::milliseconds delay{0};  // before writing
    bool close = false;                  // close the connection after writing
    bool reset = false;                  // with close: abort with a reset instead of a FIN
    bool silent = false;                 // write nothing, keep the connection
    bool trickle = false;  // write the reply a byte at a time, so it arrives cut anywhere
  };
  using Script = std::function<Step(const Frame&)>;
  using BatchScript = std::function<Step(const std::vector<Frame>&)>;

  // `rtu`: requests are read as RTU frames (ReadRtuRequestFrame) instead of MBAP frames.
  explicit ScriptedPeer(Script script, bool rtu = false)
      : script_(std::move(script)),
        rtu_(rtu),
        server_([this](LoopbackServer::Socket& sock, int) { Session(sock); }) {}
  // Gathers `gather` (at least 1) request frames before each call of `script`.
  ScriptedPeer(std::size_t gather, BatchScript script, bool rtu = false)
      : batch_(std::move(script)),
        gather_(std::max<std::size_t>(gather, 1)),
        rtu_(rtu),
        server_([this](LoopbackServer::Socket& sock, int) { Session(sock); }) {}
  ~ScriptedPeer() { server_.Stop(); }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return server_.port(); }
  std::string host_key() const { return "127.0.0.1:" + std::to_string(port()); }
  int connections() const { return server_.accepted(); }
  // Connections currently open (accepted and not yet closed by either side).
  int open_connections() const { return server_.open(); }
  // Requests whose successor had already arrived on the same connection before their reply
  // was written (a client that does not wait for replies), and the highest number of requests
  // being handled at once over all connections.
  int overlaps() const { return overlaps_.load(); }
  int max_in_flight() const { return max_in_flight_.load(); }
  std::vector<Frame> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  // When each request was received, and when the reply before it was written (or nothing was
  // written); one entry per request, in order, over all connections.
  struct Timing {
    std::chrono::steady_clock::time_point received;
    std::chrono::steady_clock::time_point previous_reply;  // epoch for a connection's first
  };
  std::vector<Timing> timings() const {
    std::lock_guard lk(mu_);
    return timings_;
  }
  // Closes every open connection from the device side (a "reset" of the device).
  void DropAll() { server_.ShutdownAll(); }

  // Stops accepting: later connection attempts are refused. Safe from a script.
  void StopAccepting() { server_.StopAccepting(); }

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
      case 0x01:
      case 0x02: {
        data.assign((r->quantity + 7) / 8, 0);
        for (unsigned i = 0; i < r->quantity; ++i) {
          if ((r->address + i) % 3 == 0) data[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        }
        data.insert(data.begin(), static_cast<std::uint8_t>(data.size()));
        break;
      }
      case 0x03:
      case 0x04: {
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

  // Appends a step's reply to `out` (to build a batch's reply from single answers).
  static void Append(Bytes& out, const Step& s) {
    out.insert(out.end(), s.reply.begin(), s.reply.end());
  }

  // Answer() for an RTU request frame, the reply as an RTU frame; a frame whose CRC does not
  // check closes the connection.
  static Step AnswerRtu(const Frame& req) {
    auto mbap = services::RtuToMbap(req);
    if (!mbap) return Step{{}, {}, true, false};
    Step s = Answer(*mbap);
    if (!s.reply.empty()) s.reply = services::MbapToRtu(s.reply);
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
  void Session(LoopbackServer::Socket& sock) {
    namespace asio = boost::asio;
    std::chrono::steady_clock::time_point replied{};
    std::vector<Frame> batch;
    for (;;) {
      batch.clear();
      while (batch.size() < gather_) {
        auto frame = rtu_ ? ReadRtuRequestFrame(sock) : ReadRequestFrame(sock);
        if (!frame) return;
        {
          std::lock_guard lk(mu_);
          requests_.push_back(*frame);
          timings_.push_back({std::chrono::steady_clock::now(), replied});
        }
        batch.push_back(std::move(*frame));
      }
      const int n = static_cast<int>(batch.size());
      const int now = in_flight_ += n;
      int prev = max_in_flight_.load();
      while (now > prev && !max_in_flight_.compare_exchange_weak(prev, now)) {
      }
      Step step = batch_ ? batch_(batch) : script_(batch.front());
      const bool stopped = step.delay.count() > 0 && !server_.Pause(step.delay);
      in_flight_ -= n;
      if (stopped) return;
      boost::system::error_code ec;
      if (sock.available(ec) > 0) ++overlaps_;
      if (step.silent) continue;
      if (!step.reply.empty()) {
        // Taken before the write: the client cannot see the reply earlier, so a gap it keeps
        // after the reply is never measured short here.
        replied = std::chrono::steady_clock::now();
        if (step.trickle) {
          for (std::size_t i = 0; i < step.reply.size() && !ec; ++i) {
            asio::write(sock, asio::buffer(&step.reply[i], 1), ec);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        } else {
          asio::write(sock, asio::buffer(step.reply), ec);
        }
        if (ec) return;
      }
      if (step.close) {
        // The server closes the socket once the session returns; no linger turns that into a
        // reset.
        if (step.reset) sock.set_option(asio::socket_base::linger(true, 0), ec);
        return;
      }
    }
  }

  Script script_;
  BatchScript batch_;  // set: gather_ frames per call instead of script_
  std::size_t gather_ = 1;
  bool rtu_ = false;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> overlaps_{0};
  mutable std::mutex mu_;
  std::vector<Frame> requests_;
  std::vector<Timing> timings_;
  LoopbackServer server_;  // last: its threads use the members above
};

}  // namespace testsupport
