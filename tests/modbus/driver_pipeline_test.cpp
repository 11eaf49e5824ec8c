// Hosts configured with several requests in flight ("pipeline"): what the devices see, the
// fallback of a host that takes one request at a time, reloads and commands meanwhile.
#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/modbus/driver_fixture.h"
#include "tests/modbus/sim_device.h"

namespace drvtest {
namespace {

using testsupport::SimDevice;

constexpr std::string_view kFallback = "不支持同时处理多个请求";

const driver::Value* FieldValue(const driver::Point& p, std::string_view id) {
  for (const auto& f : p.Fields)
    if (f.Tag && f.Tag->decoded && f.Tag->decoded->ID == id) return &f.Value;
  return nullptr;
}

// Three reads per poll: holding 0, input 10, coil 5.
json ThreeReadTags() {
  return json::array(
      {Tag("h", 3, 0, "UInt16BE"), Tag("i", 4, 10, "UInt16BE"), Tag("c", 1, 5, "Boolean")});
}

// `n` devices d1..dn / u1..un, units 1..n, on `dev`, polled every `interval` seconds with
// `pipeline` requests in flight.
json Devices(const SimDevice& dev, int n, int pipeline, int interval = 1) {
  auto s = Settings(dev.port(), interval);
  s["pipeline"] = pipeline;
  json devs = json::array();
  for (int k = 1; k <= n; ++k)
    devs.push_back(
        Dev("d" + std::to_string(k), "u" + std::to_string(k), {{"settings", {{"unit", k}}}}));
  return json::array({Model(ThreeReadTags(), s, devs)});
}

double SeriesValue(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

std::size_t Queued(const SimDevice& dev) {
  std::size_t n = 0;
  for (const auto& r : dev.Requests()) n += r.queued;
  return n;
}

std::size_t FallbackLines(const testsupport::RecordingApp& app) {
  std::size_t n = 0;
  for (const auto& l : app.LocalLines()) n += l.find(kFallback) != std::string::npos;
  return n;
}

class PipelineDriverTest : public DriverTest {
 protected:
  void Fill(SimDevice& dev) {
    dev.SetHolding(0, 7);
    dev.SetInput(10, 9);
    dev.SetCoil(5, true);
  }
  // Every device's first point holds all three values.
  void ExpectFullPoints(int n) {
    for (int k = 1; k <= n; ++k) {
      auto pts = app_.PointsOf("u" + std::to_string(k));
      ASSERT_FALSE(pts.empty()) << k;
      const auto& p = pts.back();
      ASSERT_EQ(p.Fields.size(), 3u) << k;
      EXPECT_EQ(*FieldValue(p, "h"), driver::Value(std::uint16_t{7})) << k;
      EXPECT_EQ(*FieldValue(p, "i"), driver::Value(std::uint16_t{9})) << k;
      EXPECT_EQ(*FieldValue(p, "c"), driver::Value(std::int64_t{1})) << k;
    }
  }
};

TEST_F(PipelineDriverTest, APipelinedHostIsReadAsOneAtATimeButWithRequestsInFlight) {
  struct Case {
    int pipeline;
    bool queued;  // requests reach the device while an earlier one is unanswered
  };
  for (const Case c : {Case{1, false}, Case{3, true}, Case{8, true}}) {
    SCOPED_TRACE(c.pipeline);
    SimDevice dev;
    Fill(dev);
    app_.Clear();
    metrics_ = std::make_unique<metrics::Metrics>();
    MakeDriver();
    ASSERT_TRUE(Start(Devices(dev, 3, c.pipeline)));
    ASSERT_TRUE(WaitFor([&] {
      for (int k = 1; k <= 3; ++k)
        if (app_.PointsOf("u" + std::to_string(k)).size() < 2) return false;
      return true;
    }));
    ExpectFullPoints(3);
    // Each unit is asked for its own three reads, once per poll.
    auto reqs = dev.Requests();
    for (std::uint8_t unit = 1; unit <= 3; ++unit)
      EXPECT_GE(std::count_if(reqs.begin(), reqs.end(), [&](auto& r) { return r.unit == unit; }),
                6);
    EXPECT_EQ(Queued(dev) > 0, c.queued);
    EXPECT_EQ(FallbackLines(app_), 0u);
    // Every request is counted as if sent alone: between two polls the host's count is what
    // the device received.
    const std::string requests =
        "modbus_driver_host_requests_total{host=\"" + dev.host_key() + "\"}";
    EXPECT_TRUE(WaitFor([&] {
      return SeriesValue(metrics_->Text(), requests) == static_cast<double>(dev.Requests().size());
    }));
    ASSERT_TRUE(drv_->Stop(app_));
    drv_.reset();
  }
}

TEST_F(PipelineDriverTest, AHostThatAnswersBusyFallsBackToOneAtATimeAndSaysSoOnce) {
  SimDevice dev;
  Fill(dev);
  dev.SetBusyWhenQueued(true);
  MakeDriver();
  ASSERT_TRUE(Start(Devices(dev, 3, 3)));
  ASSERT_TRUE(WaitFor([&] { return FallbackLines(app_) >= 1; }));
  const auto queued = Queued(dev);
  // Later polls: complete points, nothing sent ahead any more, and no second line.
  app_.Clear();
  ASSERT_TRUE(WaitFor([&] {
    for (int k = 1; k <= 3; ++k)
      if (app_.PointsOf("u" + std::to_string(k)).size() < 2) return false;
    return true;
  }));
  ExpectFullPoints(3);
  EXPECT_EQ(Queued(dev), queued);
  EXPECT_EQ(FallbackLines(app_), 0u);
}

TEST_F(PipelineDriverTest, AReloadWhileRequestsAreInFlightPublishesNothingOfTheOldStart) {
  SimDevice slow, good;
  Fill(slow);
  Fill(good);
  slow.SetDelay(1500ms);  // long enough for the reload to come first
  MakeDriver(kSecond, 150ms, 0ms);
  ASSERT_TRUE(Start(Devices(slow, 2, 3)));
  // The first batch is on the wire: the device has read one request and more wait behind it.
  ASSERT_TRUE(WaitFor([&] { return !slow.Requests().empty(); }));
  auto fresh = Devices(good, 2, 3);
  for (auto& d : fresh[0]["devices"]) d["uid"] = "v" + d["uid"].get<std::string>().substr(1);
  ASSERT_TRUE(Reload(fresh));
  ASSERT_TRUE(WaitFor([&] { return slow.open_connections() == 0; }));
  ASSERT_TRUE(
      WaitFor([&] { return !app_.PointsOf("v1").empty() && !app_.PointsOf("v2").empty(); }));
  EXPECT_TRUE(app_.PointsOf("u1").empty());
  EXPECT_TRUE(app_.PointsOf("u2").empty());
}

TEST_F(PipelineDriverTest, ACommandWaitsForTheReadsSentAheadOfIt) {
  SimDevice dev;
  Fill(dev);
  dev.SetDelay(200ms);  // the batch stays on the wire a while
  MakeDriver();
  ASSERT_TRUE(Start(Devices(dev, 2, 3)));
  ASSERT_TRUE(WaitFor([&] { return !dev.Requests().empty(); }));
  auto cmd =
      json{{"id", "c1"},
           {"name", "set"},
           {"ops",
            json::array(
                {{{"offset", 20}, {"area", "register"}, {"dataType", "UInt16BE"}, {"Value", 5}}})},
           {"params", json::object()}};
  auto done = std::async(std::launch::async, [&] { return drv_->Run(app_, "d1", cmd.dump()); });
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  auto r = done.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(dev.Holding(20), 5);
  // Reads were sent ahead of one another; the write never went out while one was unanswered.
  auto reqs = dev.Requests();
  auto w = std::find_if(reqs.begin(), reqs.end(), [](auto& q) { return q.function == 0x10; });
  ASSERT_NE(w, reqs.end());
  EXPECT_FALSE(w->queued);
  EXPECT_GT(Queued(dev), 0u);
}

}  // namespace
}  // namespace drvtest
