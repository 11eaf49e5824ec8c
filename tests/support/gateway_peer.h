// GatewayPeer: a Modbus TCP gateway with several units behind it, for tests and benchmarks of
// what a dead unit does to its neighbours. In process, on a ScriptedPeer (modbus_peer.h).
//
// Every unit answers from ScriptedPeer::Answer's fixed pattern unless told otherwise with Set:
//   Unit::Answer                answers at once;
//   Unit::Silent                never answers (a unit unplugged behind a gateway that stays
//                               silent); with a `delay` the gateway takes that long before it
//                               reads the next request (it waits on the unit, holding up any
//                               request queued behind);
//   Unit::GatewayFailed         answers exception 0x0B (gateway target failed to respond) after
//                               `delay` (the gateway's own serial time-out).
// Modes may be changed at any time from the test's thread. Requests are counted per unit and
// per (unit, function, address), so that a test can see which reads reached a unit.
#pragma once

#include <utility>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <tuple>
#include <vector>

#include "services/client/frame.h"
#include "tests/support/modbus_peer.h"

namespace testsupport {

class GatewayPeer {
 public:
  enum class Unit { Answer, Silent, GatewayFailed };

  GatewayPeer() : peer_([this](const ScriptedPeer::Frame& f) { return Reply(f); }) {
    for (auto& m : modes_) m.store(Unit::Answer);
    for (auto& c : counts_) c.store(0);
  }
  GatewayPeer(const GatewayPeer&) = delete;
  GatewayPeer& operator=(const GatewayPeer&) = delete;

  std::uint16_t port() const { return peer_.port(); }
  const ScriptedPeer& peer() const { return peer_; }

  void Set(std::uint8_t unit, Unit mode,
           std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    delays_[unit].store(delay.count());
    modes_[unit].store(mode);
  }
  // Requests received for `unit` so far.
  long Requests(std::uint8_t unit) const { return counts_[unit].load(); }
  // (function, address) of every request received for `unit`, in order.
  std::vector<std::pair<int, int>> RequestsOf(std::uint8_t unit) const {
    std::vector<std::pair<int, int>> out;
    for (const auto& f : peer_.requests())
      if (auto r = services::ParseRequest(f); r && r->unit == unit)
        out.emplace_back(r->function, r->address);
    return out;
  }

 private:
  ScriptedPeer::Step Reply(const ScriptedPeer::Frame& f) {
    auto r = services::ParseRequest(f);
    if (!r) return ScriptedPeer::Answer(f);
    counts_[r->unit].fetch_add(1);
    switch (modes_[r->unit].load()) {
      case Unit::Answer:
        return ScriptedPeer::Answer(f);
      case Unit::Silent: {
        ScriptedPeer::Step s;
        s.delay = std::chrono::milliseconds(delays_[r->unit].load());
        s.silent = true;
        return s;
      }
      case Unit::GatewayFailed: {
        ScriptedPeer::Step s;
        s.delay = std::chrono::milliseconds(delays_[r->unit].load());
        services::EncodeException(r->transaction, r->unit, r->function,
                                  services::kGatewayTargetFailed, s.reply);
        return s;
      }
    }
    return ScriptedPeer::Answer(f);
  }

  std::array<std::atomic<Unit>, 256> modes_;
  std::array<std::atomic<long>, 256> delays_{};
  std::array<std::atomic<long>, 256> counts_;
  ScriptedPeer peer_;  // last: its threads call Reply
};

}  // namespace testsupport
