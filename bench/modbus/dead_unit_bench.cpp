// Dead units behind one gateway: the share of their due records that the live units get.
//
// One in-process gateway (tests/support/gateway_peer.h) with 20 units, each a device with three
// reads (a coil, a holding register, an input register), polled every second, driver.timeout 1 s.
// For 1, 2 and 5 silent units, with demotion off (driver.demoteAfter 0) and on (3 polls, 30 s),
// the driver polls for a warm-up and then a measuring window; the table gives, per case, the
// records the live units published in the window against the records due to them (one per live
// unit and period), the least share of any live unit, and the requests the dead units cost.
//
//   bench_dead_unit [--window SECONDS] [--warmup SECONDS]   (defaults 30 and 10)
//
// Not a test: figures for the notes. Real time, so a case takes warm-up + window seconds.
#include <utility>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/modbus/modbus_driver.h"
#include "tests/support/gateway_peer.h"
#include "tests/support/recording_app.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kUnits = 20;

json Doc(std::uint16_t port) {
  auto tag = [](std::string id, int area) {
    return json{{"id", id},
                {"area", area},
                {"offset", 0},
                {"dataType", area == 1 ? "Boolean" : "UInt16BE"}};
  };
  json devices = json::array();
  for (int u = 1; u <= kUnits; ++u)
    devices.push_back(
        {{"id", "d" + std::to_string(u)},
         {"uid", "u" + std::to_string(u)},
         {"device",
          {{"settings", {{"ip", "127.0.0.1"}, {"port", port}, {"unit", u}, {"interval", 1}}}}}});
  return json::array({{{"id", "m1"},
                       {"device",
                        {{"tags", json::array({tag("c", 1), tag("h", 3), tag("i", 4)})},
                         {"settings", {{"ip", "127.0.0.1"}, {"port", port}, {"interval", 1}}}}},
                       {"devices", devices}}});
}

struct Result {
  double share = 0;        // records of live units in the window / due
  double least = 0;        // the least share of one live unit
  long dead_requests = 0;  // requests sent to the dead units in the window
};

Result RunCase(int dead, bool demotion, std::chrono::seconds warmup, std::chrono::seconds window) {
  testsupport::GatewayPeer gw;
  for (int u = kUnits - dead + 1; u <= kUnits; ++u)
    gw.Set(static_cast<std::uint8_t>(u), testsupport::GatewayPeer::Unit::Silent);
  testsupport::RecordingApp app(logger::Level::Error);
  app.SetPlatformLevel(driver::LogLevel::Error);
  services::ModbusDriverOptions o;
  o.frame_trace = false;
  o.settings = [demotion] {
    services::ConnectionSettings cs;
    cs.timeout = 1s;
    cs.demote_after = demotion ? 3 : 0;
    cs.demote_seconds = 30;
    return cs;
  };
  auto drv = services::ModbusDriver::NewModbusDriver(std::move(o));
  if (auto s = drv->Start(app, Doc(gw.port()).dump()); !s) {
    std::fprintf(stderr, "start: %s\n", s.error().c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(warmup);
  std::vector<std::size_t> before(kUnits + 1);
  long dead_before = 0;
  for (int u = 1; u <= kUnits; ++u) {
    before[u] = app.PointsOf("u" + std::to_string(u)).size();
    if (u > kUnits - dead) dead_before += gw.Requests(static_cast<std::uint8_t>(u));
  }
  std::this_thread::sleep_for(window);
  Result r;
  r.least = 1;
  std::size_t got = 0;
  const double due_each = static_cast<double>(window.count());
  for (int u = 1; u <= kUnits - dead; ++u) {
    const auto n = app.PointsOf("u" + std::to_string(u)).size() - before[u];
    got += n;
    r.least = std::min(r.least, static_cast<double>(n) / due_each);
  }
  for (int u = kUnits - dead + 1; u <= kUnits; ++u)
    r.dead_requests += gw.Requests(static_cast<std::uint8_t>(u));
  r.dead_requests -= dead_before;
  r.share = static_cast<double>(got) / (due_each * (kUnits - dead));
  (void)drv->Stop(app);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds window = 30s, warmup = 10s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "--window") window = std::chrono::seconds(std::atoi(argv[i + 1]));
    if (a == "--warmup") warmup = std::chrono::seconds(std::atoi(argv[i + 1]));
  }
  std::printf(
      "%d units on one gateway, 3 reads each, 1 s period, driver.timeout 1 s; "
      "warm-up %llds, window %llds\n",
      kUnits, static_cast<long long>(warmup.count()), static_cast<long long>(window.count()));
  std::printf("%-6s %-9s %-22s %-18s %s\n", "dead", "demotion", "live records / due",
              "least live unit", "requests to dead units");
  for (int dead : {1, 2, 5}) {
    for (bool demotion : {false, true}) {
      const auto r = RunCase(dead, demotion, warmup, window);
      std::printf(
          "%-6d %-9s %-22s %-18s %ld\n", dead, demotion ? "on" : "off",
          (std::to_string(static_cast<int>(r.share * 1000 + 0.5) / 10.0).substr(0, 5) + " %")
              .c_str(),
          (std::to_string(static_cast<int>(r.least * 1000 + 0.5) / 10.0).substr(0, 5) + " %")
              .c_str(),
          r.dead_requests);
      std::fflush(stdout);
    }
  }
  return 0;
}
