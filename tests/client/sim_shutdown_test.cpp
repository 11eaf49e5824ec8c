// modbus-sim must end cleanly (status 0) on SIGTERM while it still has open connections,
// requests waiting on a delay fault and a control session: its coroutines point at the
// simulated hosts, so tearing it down in the wrong order corrupts the heap.
#include <utility>

#include <sys/wait.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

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

}  // namespace
