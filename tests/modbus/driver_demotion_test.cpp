// A dead unit behind a shared gateway: its poll stops at the first read it does not answer, it is
// demoted after a run of such polls, probed once per period and restored when it answers again,
// while its neighbours on the same connection go on.
#include <utility>

#include <algorithm>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "services/client/frame.h"
#include "tests/support/gateway_peer.h"

namespace drvtest {
namespace {

using testsupport::GatewayPeer;
using Unit = GatewayPeer::Unit;

constexpr int kUnits = 10;
constexpr std::uint8_t kDead = 10;  // the unit that stops answering

// Three reads per device: a coil, a holding register and an input register.
json ThreeReads() {
  return json::array(
      {Tag("c", 1, 0, "Boolean"), Tag("h", 3, 0, "UInt16BE"), Tag("i", 4, 0, "UInt16BE")});
}

// Devices d1..d10 (uids u1..u10), units 1..10, all on the gateway's one host, polled every
// scheduling second.
json GatewayDoc(std::uint16_t port) {
  json devices = json::array();
  for (int u = 1; u <= kUnits; ++u)
    devices.push_back(Dev("d" + std::to_string(u), "u" + std::to_string(u),
                          {{"settings", Settings(port, 1, u)}}));
  return json::array({Model(ThreeReads(), Settings(port), devices)});
}

std::string Uid(int unit) {
  return "u" + std::to_string(unit);
}

class DemotionTest : public DriverTest {
 protected:
  // A scheduling second of 100 ms: a poll every 100 ms, a demotion period of `demote_seconds`
  // tenths of a real second.
  static constexpr auto kTick = 100ms;

  void MakeDemotingDriver(int demote_after, int demote_seconds,
                          std::chrono::milliseconds timeout = 300ms) {
    metrics_ = std::make_unique<metrics::Metrics>();
    services::ModbusDriverOptions o;
    o.second = kTick;
    o.supervision_period = 150ms;
    o.frame_trace = false;
    o.metrics = metrics_.get();
    o.settings = [=] {
      services::ConnectionSettings cs;
      cs.timeout = timeout;
      cs.demote_after = demote_after;
      cs.demote_seconds = demote_seconds;
      return cs;
    };
    drv_ = services::ModbusDriver::NewModbusDriver(std::move(o));
  }

  // Platform log records of `uid` at `level` whose text begins with `prefix`.
  std::size_t CountRecords(std::string_view level, std::string_view uid,
                           std::string_view prefix) const {
    auto records = app_.Records();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](auto& r) {
      return r.level == level && r.uid == uid && r.text().starts_with(prefix);
    }));
  }
  std::size_t PointsOf(int unit) const { return app_.PointsOf(Uid(unit)).size(); }

  // The value of a series of the scrape, or -1 when it is not there.
  double Series(const std::string& name, int unit) const {
    const std::string key = name + "{uid=\"" + Uid(unit) + "\"} ";
    const std::string text = metrics_->Text();
    const auto at = text.find(key);
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + key.size()));
  }

  // Every request the dead unit received since `from` was its poll's first read: the poll
  // stopped there.
  void ExpectOnlyFirstReads(std::size_t from = 0) const {
    const auto reads = gw_.RequestsOf(kDead);
    ASSERT_GT(reads.size(), from);
    for (std::size_t i = from; i < reads.size(); ++i) EXPECT_EQ(reads[i], reads[from]) << i;
  }

  GatewayPeer gw_;
};

const std::string kDemoted = "资产 [u10] 连续 3 次轮询失败,暂停轮询 10 秒后探测:unit=10,host=";
const std::string kProbeFailed = "资产 [u10] 探测读取失败,再暂停轮询 10 秒:unit=10,host=";
const std::string kRestored = "资产 [u10] 探测读取成功,恢复轮询:unit=10,host=";

TEST_F(DemotionTest, ADeadUnitIsLeftOutProbedOncePerPeriodAndRestoredWhenItAnswers) {
  struct Case {
    const char* name;
    Unit mode;
    std::chrono::milliseconds delay;
    const char* cause;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"silent", Unit::Silent, 0ms, "timeout"},
      // The gateway's own serial time-out, shorter than ours, then 0x0B.
      {"gateway target failed", Unit::GatewayFailed, 150ms, "exception '11'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.Clear();
    const std::size_t earlier = gw_.RequestsOf(kDead).size();
    gw_.Set(kDead, c.mode, c.delay);
    MakeDemotingDriver(3, 10);
    ASSERT_TRUE(Start(GatewayDoc(gw_.port())));

    // Demoted after three polls, each of which stopped at its first read.
    ASSERT_TRUE(WaitFor([&] { return app_.CountLocalPrefix(kDemoted) >= 1; }, 30s));
    EXPECT_EQ(app_.CountLocalPrefix(kDemoted), 1u);
    // The platform record leaves with the poll's batch, a little after the local line.
    ASSERT_TRUE(WaitFor([&] { return CountRecords("error", "u10", kDemoted) >= 1; }, 30s));
    EXPECT_EQ(CountRecords("error", "u10", kDemoted), 1u);
    auto lines = app_.LocalLines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(kDemoted) != std::string::npos && l.find(c.cause) != std::string::npos;
    }));
    ExpectOnlyFirstReads(earlier);
    EXPECT_EQ(Series("modbus_driver_device_demoted", kDead), 1);
    EXPECT_EQ(Series("modbus_driver_device_demotions_total", kDead), 1);

    // While demoted: one read per period (the probe), each failure reported; the neighbours'
    // polls go on.
    const long at_demotion = gw_.Requests(kDead);
    std::vector<std::size_t> before(kUnits + 1);
    for (int u = 1; u < kDead; ++u) before[u] = PointsOf(u);
    ASSERT_TRUE(WaitFor([&] { return app_.CountLocalPrefix(kProbeFailed) >= 2; }, 30s));
    ASSERT_TRUE(WaitFor(
        [&] {
          for (int u = 1; u < kDead; ++u)
            if (PointsOf(u) < before[u] + 10) return false;
          return true;
        },
        30s));
    const auto probes = app_.CountLocalPrefix(kProbeFailed);
    EXPECT_LE(gw_.Requests(kDead) - at_demotion, static_cast<long>(probes) + 1);
    EXPECT_TRUE(WaitFor([&] { return CountRecords("error", "u10", kProbeFailed) >= 2; }, 30s));
    EXPECT_GT(Series("modbus_driver_device_polls_skipped_total", kDead), 0);
    EXPECT_EQ(Series("modbus_driver_device_demotions_total", kDead), 1);
    ExpectOnlyFirstReads(earlier);
    EXPECT_EQ(PointsOf(kDead), 0u);

    // It answers again: the next probe restores it and its records flow.
    gw_.Set(kDead, Unit::Answer);
    ASSERT_TRUE(WaitFor([&] { return app_.CountLocalPrefix(kRestored) >= 1; }, 30s));
    ASSERT_TRUE(WaitFor([&] { return CountRecords("info", "u10", kRestored) >= 1; }, 30s));
    EXPECT_EQ(CountRecords("info", "u10", kRestored), 1u);
    ASSERT_TRUE(WaitFor([&] { return PointsOf(kDead) >= 3; }, 30s));
    EXPECT_EQ(Series("modbus_driver_device_demoted", kDead), 0);
    EXPECT_EQ(app_.CountLocalPrefix(kDemoted), 1u);

    (void)drv_->Stop(app_);
    drv_.reset();
  }
}

// Several reads in flight: the dead unit's reads share batches with its neighbours'. Only the
// unit whose read the time-out is laid to counts; neighbours queued behind it fail that poll, at
// worst, and are never demoted.
TEST_F(DemotionTest, OnAPipelinedHostOnlyTheDeadUnitIsDemoted) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stall;  // how long the gateway waits on the dead unit
  };
  for (const Case c :
       {Case{"the gateway moves on", 0ms}, Case{"the gateway waits past our time-out", 1000ms}}) {
    SCOPED_TRACE(c.name);
    app_.Clear();
    // A round's reads go out in one batch: unit 1's ahead of the dead unit's, units 3..10's
    // queued behind them.
    constexpr int kDeadAhead = 2;
    gw_.Set(kDeadAhead, Unit::Silent, c.stall);
    MakeDemotingDriver(3, 600);
    auto doc = GatewayDoc(gw_.port());
    doc[0]["device"]["settings"]["pipeline"] = 3 * kUnits;  // a round's reads in one batch
    ASSERT_TRUE(Start(doc));
    ASSERT_TRUE(
        WaitFor([&] { return app_.CountLocalPrefix("资产 [u2] 连续 3 次轮询失败") >= 1; }, 30s));
    std::vector<std::size_t> before(kUnits + 1);
    for (int u = 1; u <= kUnits; ++u) before[u] = PointsOf(u);
    ASSERT_TRUE(WaitFor(
        [&] {
          for (int u = 1; u <= kUnits; ++u)
            if (u != kDeadAhead && PointsOf(u) < before[u] + 5) return false;
          return true;
        },
        30s));
    for (int u = 1; u <= kUnits; ++u) {
      if (u == kDeadAhead) continue;
      EXPECT_EQ(app_.CountLocalPrefix("资产 [" + Uid(u) + "] 连续"), 0u) << u;
    }
    EXPECT_EQ(app_.CountLocalPrefix("资产 [u2] 连续"), 1u);
    (void)drv_->Stop(app_);
    drv_.reset();
    gw_.Set(kDeadAhead, Unit::Answer);
  }
}

TEST_F(DemotionTest, WithDemotionOffTheDeadUnitIsPolledEveryTimeButStillStopsAtItsFirstRead) {
  gw_.Set(kDead, Unit::Silent);
  MakeDemotingDriver(0, 10);
  ASSERT_TRUE(Start(GatewayDoc(gw_.port())));
  ASSERT_TRUE(WaitFor([&] { return gw_.Requests(kDead) >= 8; }, 30s));
  EXPECT_EQ(app_.CountLocalPrefix("资产 [u10] 连续"), 0u);
  EXPECT_EQ(Series("modbus_driver_device_polls_skipped_total", kDead), 0);
  EXPECT_EQ(Series("modbus_driver_device_demoted", kDead), 0);
  ExpectOnlyFirstReads();
}

TEST_F(DemotionTest, AReloadClearsEveryDemotion) {
  gw_.Set(kDead, Unit::Silent);
  MakeDemotingDriver(3, 600);  // a minute of real time: no probe within the test
  ASSERT_TRUE(Start(GatewayDoc(gw_.port())));
  const std::string demoted = "资产 [u10] 连续 3 次轮询失败";
  ASSERT_TRUE(WaitFor([&] { return app_.CountLocalPrefix(demoted) >= 1; }, 30s));
  ASSERT_TRUE(Reload(GatewayDoc(gw_.port())));
  // The reload's start polls the unit again at once, and demotes it afresh.
  ASSERT_TRUE(WaitFor([&] { return app_.CountLocalPrefix(demoted) >= 2; }, 30s));
  EXPECT_EQ(Series("modbus_driver_device_demotions_total", kDead), 2);
}

TEST_F(DemotionTest, ACommandToADemotedDeviceIsStillSentAndLeavesItsDemotionAsItWas) {
  gw_.Set(kDead, Unit::Silent);
  MakeDemotingDriver(3, 600);
  ASSERT_TRUE(Start(GatewayDoc(gw_.port())));
  ASSERT_TRUE(
      WaitFor([&] { return app_.CountLocalPrefix("资产 [u10] 连续 3 次轮询失败") >= 1; }, 30s));

  const json cmd = {
      {"id", "c1"},
      {"name", "set"},
      {"ops", json::array(
                  {{{"offset", 5}, {"area", "register"}, {"dataType", "UInt16BE"}, {"Value", 7}}})},
      {"params", json::object()}};
  auto r = drv_->Run(app_, "d10", cmd.dump());
  EXPECT_FALSE(r.has_value());  // the unit is silent: the write times out
  auto reads = gw_.RequestsOf(kDead);
  EXPECT_TRUE(std::any_of(reads.begin(), reads.end(), [](auto& p) { return p.first == 0x10; }));

  // Once answering, a write succeeds, and still nothing restores the device but a probe (which
  // is a minute away).
  gw_.Set(kDead, Unit::Answer);
  r = drv_->Run(app_, "d10", cmd.dump());
  EXPECT_TRUE(r.has_value()) << r.error();
  const double skipped = Series("modbus_driver_device_polls_skipped_total", kDead);
  ASSERT_TRUE(WaitFor(
      [&] { return Series("modbus_driver_device_polls_skipped_total", kDead) >= skipped + 3; },
      30s));
  EXPECT_EQ(app_.CountLocalPrefix("资产 [u10] 探测读取成功"), 0u);
  EXPECT_EQ(Series("modbus_driver_device_demoted", kDead), 1);
  EXPECT_EQ(PointsOf(kDead), 0u);
}

}  // namespace
}  // namespace drvtest
