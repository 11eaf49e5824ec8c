// modbus-sim's own behaviour, seen from a raw socket client.
//
// It must end cleanly (status 0) on SIGTERM while it still has open connections, requests
// waiting on a delay fault and a control session: its coroutines point at the simulated hosts,
// so tearing it down in the wrong order corrupts the heap.
//
// It answers requests sent ahead of their predecessors' replies (pipelined) unless told, with
// the serial fault, to take one at a time as a serial gateway does: then every request that
// arrives while an earlier one is unanswered gets exception 6 (server device busy).
#include <utility>

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "services/client/frame.h"
#include "support/modbus_sim.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::endpoint Endpoint(const std::string& hostport) {
  const auto colon = hostport.rfind(':');
  return {asio::ip::make_address(hostport.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(hostport.substr(colon + 1)))};
}

// Read holding registers 0..9 of unit 1.
constexpr std::array<std::uint8_t, 12> kRead{0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 10};

TEST(ModbusSimShutdown, SigtermUnderTrafficExitsWithStatusZero) {
  testsupport::ModbusSim sim(MODBUS_SIM_PATH, {"--hosts", "127.0.4.1-127.0.4.6", "--port", "0"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  ASSERT_EQ(sim.hosts().size(), 6u);
  ASSERT_EQ(sim.Control("fault " + sim.hosts()[0] + " delay 60000"), "ok");
  ASSERT_EQ(sim.Control("fault " + sim.hosts()[1] + " drop"), "ok");

  asio::io_context io;
  std::vector<tcp::socket> conns;
  for (const auto& h : sim.hosts()) {
    for (int i = 0; i < 3; ++i) {
      conns.emplace_back(io).connect(Endpoint(h));
    }
  }
  // Answered traffic on the healthy hosts; the delayed and dropped ones keep a request pending.
  std::array<std::uint8_t, 64> reply{};
  for (int round = 0; round < 5; ++round) {
    for (std::size_t i = 6; i < conns.size(); ++i) asio::write(conns[i], asio::buffer(kRead));
    for (std::size_t i = 6; i < conns.size(); ++i) {
      ASSERT_EQ(asio::read(conns[i], asio::buffer(reply.data(), 9 + 20)), 29u);
    }
  }
  for (std::size_t i = 0; i < 6; ++i) asio::write(conns[i], asio::buffer(kRead));
  // The control round trip orders the pending requests before the signal.
  ASSERT_EQ(sim.Control("stats all").rfind("ok requests=", 0), 0u);
  ASSERT_EQ(sim.Control("ping"), "ok");

  const int st = sim.Stop();
  ASSERT_TRUE(WIFEXITED(st)) << "ended by signal " << (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Read holding registers 0..9 of unit 1 with transaction id `tid`.
std::array<std::uint8_t, 12> ReadRequest(std::uint16_t tid) {
  auto r = kRead;
  r[0] = static_cast<std::uint8_t>(tid >> 8);
  r[1] = static_cast<std::uint8_t>(tid & 0xFF);
  return r;
}

struct Reply {
  std::uint16_t tid = 0;
  std::uint8_t function = 0;
  std::uint8_t exception = 0;  // 0: a normal reply
  bool ok = false;             // a whole frame arrived in time
};

// Reads one reply frame, waiting at most 20 s (the simulator's fault must not hang the test).
Reply ReadReply(asio::io_context& io, tcp::socket& s) {
  std::array<std::uint8_t, 260> buf{};
  Reply r;
  bool done = false;
  asio::async_read(s, asio::buffer(buf.data(), 7), [&](boost::system::error_code ec, std::size_t) {
    if (ec) {
      done = true;
      return;
    }
    const std::size_t len = (buf[4] << 8) | buf[5];
    if (len < 2 || len > 250) {
      done = true;
      return;
    }
    asio::async_read(s, asio::buffer(buf.data() + 7, len - 1),
                     [&](boost::system::error_code ec2, std::size_t) {
                       done = true;
                       if (ec2) return;
                       r.tid = static_cast<std::uint16_t>((buf[0] << 8) | buf[1]);
                       r.function = buf[7];
                       if (r.function & 0x80) r.exception = buf[8];
                       r.ok = true;
                     });
  });
  io.restart();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < end) io.run_one_until(end);
  if (!done) {
    s.cancel();
    io.restart();
    io.run();
  }
  return r;
}

struct SerialCase {
  const char* name;
  std::vector<std::string> faults;  // control commands for the host, in order
  std::vector<int> writes;          // requests per write; each write's replies are read in full
  std::vector<bool> busy;           // per request, in order: answered with exception 6
};

void PrintTo(const SerialCase& c, std::ostream* os) {
  *os << c.name;
}

class SimSerial : public ::testing::TestWithParam<SerialCase> {};

TEST_P(SimSerial, RefusesOnlyRequestsSentAheadOfAReply) {
  const auto& c = GetParam();
  testsupport::ModbusSim sim(MODBUS_SIM_PATH, {"--hosts", "127.0.4.9", "--port", "0"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  for (const auto& f : c.faults) ASSERT_EQ(sim.Control("fault " + sim.hosts()[0] + " " + f), "ok");

  asio::io_context io;
  tcp::socket s(io);
  s.connect(Endpoint(sim.hosts()[0]));
  std::uint16_t tid = 100;
  std::size_t at = 0;
  for (const int n : c.writes) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < n; ++i) {
      const auto r = ReadRequest(static_cast<std::uint16_t>(tid + i));
      out.insert(out.end(), r.begin(), r.end());
    }
    asio::write(s, asio::buffer(out));  // one write: the requests travel together
    for (int i = 0; i < n; ++i, ++at) {
      SCOPED_TRACE("request " + std::to_string(at));
      const Reply r = ReadReply(io, s);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.tid, tid + i);  // replies keep the order of the requests
      if (c.busy.at(at)) {
        EXPECT_EQ(r.function, 0x83);
        EXPECT_EQ(r.exception, services::kServerDeviceBusy);
      } else {
        EXPECT_EQ(r.function, 0x03);
        EXPECT_EQ(r.exception, 0);
      }
    }
    tid = static_cast<std::uint16_t>(tid + n);
  }
  EXPECT_EQ(at, c.busy.size());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SimSerial,
    ::testing::Values(
        SerialCase{"PipelinedByDefault", {}, {3, 2}, {false, false, false, false, false}},
        SerialCase{"SerialSecondOfAWriteIsBusy", {"serial"}, {2}, {false, true}},
        SerialCase{"SerialEveryFollowerIsBusyAndTheNextWriteIsServed",
                   {"serial"},
                   {3, 1, 2},
                   {false, true, true, false, false, true}},
        SerialCase{"SerialOneAtATimeIsServed", {"serial"}, {1, 1, 1}, {false, false, false}},
        SerialCase{"NoneClearsSerial", {"serial", "none"}, {3}, {false, false, false}}),
    [](const ::testing::TestParamInfo<SerialCase>& p) { return std::string(p.param.name); });

}  // namespace
