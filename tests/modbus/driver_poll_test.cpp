// Lifecycle and polling of the Modbus driver against an in-process simulated device.
#include <utility>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>

#include "driver_fixture.h"
#include "services/modbus/internal.h"

namespace drvtest {
namespace {

using testsupport::SimDevice;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const driver::Value* FieldValue(const driver::Point& p, std::string_view id) {
  for (const auto& f : p.Fields)
    if (f.Tag && f.Tag->decoded && f.Tag->decoded->ID == id) return &f.Value;
  return nullptr;
}

bool HasRecordPrefix(const testsupport::RecordingApp& app, std::string_view level,
                     std::string_view uid, std::string_view prefix) {
  for (const auto& r : app.Records())
    if (r.level == level && r.uid == uid && r.text().starts_with(prefix)) return true;
  return false;
}

json ThreeGroupTags() {
  return json::array({Tag("t1", 3, 0, "UInt16BE"), Tag("t2", 3, 1, "UInt16BE"),
                      Tag("t3", 4, 10, "FloatBE"), Tag("t4", 1, 5, "Boolean"),
                      Tag("t5", 1, 6, "Boolean")});
}

void FillThreeGroups(SimDevice& dev) {
  dev.SetHolding(0, 7);
  dev.SetHolding(1, 9);
  dev.SetInput(10, 0x42C8);  // 100.25f
  dev.SetInput(11, 0x8000);
  dev.SetCoil(5, true);
}

TEST_F(DriverTest, PollPublishesOnePointWithEveryGroupAndLogsEachStep) {
  SimDevice dev;
  FillThreeGroups(dev);
  MakeDriver();
  auto before = NowMs();
  ASSERT_TRUE(Start(json::array(
      {Model(ThreeGroupTags(), Settings(dev.port(), 1, 300), json::array({Dev("d1", "u1")}))})));
  ASSERT_TRUE(WaitFor([&] { return app_.PointCount() >= 1; }));
  auto p = app_.Points().front();
  auto after = NowMs();
  EXPECT_EQ(p.Uid, "u1");
  EXPECT_EQ(p.NodeId, "d1");
  EXPECT_EQ(p.ModelId, "m1");
  EXPECT_GE(p.UnixTime, before);
  EXPECT_LE(p.UnixTime, after);
  ASSERT_EQ(p.Fields.size(), 5u);
  EXPECT_EQ(*FieldValue(p, "t1"), driver::Value(std::uint16_t{7}));
  EXPECT_EQ(*FieldValue(p, "t2"), driver::Value(std::uint16_t{9}));
  EXPECT_EQ(*FieldValue(p, "t3"), driver::Value(100.25f));
  EXPECT_EQ(*FieldValue(p, "t4"), driver::Value(std::int64_t{1}));
  EXPECT_EQ(*FieldValue(p, "t5"), driver::Value(std::int64_t{0}));

  // One request per group, spanning the group, with the low 8 bits of unit 300.
  auto reqs = dev.Requests();
  ASSERT_GE(reqs.size(), 3u);
  std::vector<std::tuple<int, int, int>> spans;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].unit, 44);
    spans.emplace_back(reqs[i].function, reqs[i].address, reqs[i].quantity);
  }
  std::sort(spans.begin(), spans.end());
  EXPECT_EQ(spans, (std::vector<std::tuple<int, int, int>>{{1, 5, 2}, {3, 0, 2}, {4, 10, 2}}));

  const std::string key = dev.host_key();
  EXPECT_TRUE(app_.HasLocal(Level::Info, "服务启动"));
  EXPECT_TRUE(app_.HasLocal(Level::Debug, "资产 [u1] 读取数据," + key + ",@every 1s,1"));
  EXPECT_TRUE(app_.HasLocal(Level::Debug, "读取资产 [u1] 返回值: [0 7 0 9]"));
  EXPECT_TRUE(
      app_.HasRecord("debug", "u1", "读取资产返回值: area=3,offset=0,quantity=2: [0 7 0 9]"));
  EXPECT_TRUE(app_.HasRecord("debug", "u1", "读取资产返回值: area=1,offset=5,quantity=2: [1]"));
  EXPECT_TRUE(
      HasRecordPrefix(app_, "debug", "u1", "读取数据,返回值: {Id:d1 Uid:u1 Model:m1 Tags:["));
  // Each tag as {ID Name Area Offset DataType Value}, blank-separated, the list closed by "]}".
  bool whole = false;
  for (const auto& r : app_.Records()) {
    const auto text = r.text();
    if (r.level != "debug" || !text.starts_with("读取数据,返回值: ")) continue;
    whole = text.ends_with("}]}") &&
            text.find(
                "{ID:t1 Name:t1-name Area:3 Offset:0 DataType:UInt16BE Value:7} "
                "{ID:t2 Name:t2-name Area:3 Offset:1 DataType:UInt16BE Value:9}") !=
                std::string::npos &&
            text.find("{ID:t3 Name:t3-name Area:4 Offset:10 DataType:FloatBE Value:100.25}") !=
                std::string::npos &&
            text.find("{ID:t4 Name:t4-name Area:1 Offset:5 DataType:Boolean Value:1}") !=
                std::string::npos;
    if (whole) break;
  }
  EXPECT_TRUE(whole);
  EXPECT_EQ(app_.CountLocalPrefix("资产 [u1] 读取数据,返回值: {Id:d1 Uid:u1 Model:m1 Tags:["),
            app_.CountLocalPrefix("资产 [u1] 读取数据,返回值: "));
}

// Batched publishing: every poll's messages still come in the poll's order (its reads' records,
// the result record, the point), polls of several hosts share flushes, and a platform level of
// info leaves out the per-read records without touching the points.
TEST_F(DriverTest, BatchedPollsKeepEachDevicesOrderAndShareFlushes) {
  for (auto level : {driver::LogLevel::Debug, driver::LogLevel::Info}) {
    SCOPED_TRACE(static_cast<int>(level));
    app_.Clear();
    app_.SetBatching(true);
    app_.SetPlatformLevel(level);
    std::vector<std::unique_ptr<SimDevice>> hosts;
    json doc = json::array();
    for (int h = 0; h < 4; ++h) {
      hosts.push_back(std::make_unique<SimDevice>());
      FillThreeGroups(*hosts.back());
      auto m = Model(ThreeGroupTags(), Settings(hosts.back()->port()),
                     json::array({Dev("d" + std::to_string(h) + "a", "u" + std::to_string(h) + "a"),
                                  Dev("d" + std::to_string(h) + "b", "u" + std::to_string(h) + "b",
                                      {{"settings", {{"unit", 2}}}})}));
      m["id"] = "m" + std::to_string(h);
      doc.push_back(m);
    }
    MakeDriver();
    ASSERT_TRUE(Start(doc));
    ASSERT_TRUE(WaitFor([&] {
      for (int h = 0; h < 4; ++h)
        for (auto s : {"a", "b"})
          if (app_.PointsOf("u" + std::to_string(h) + s).size() < 3) return false;
      return true;
    }));
    (void)drv_->Stop(app_);
    drv_.reset();
    const auto seq = app_.Sequence();
    for (int h = 0; h < 4; ++h) {
      for (auto s : {"a", "b"}) {
        const std::string uid = "u" + std::to_string(h) + s;
        std::vector<std::string> mine;
        for (const auto& e : seq)
          if (e.ends_with(" " + uid)) mine.push_back(e.substr(0, e.find(' ')));
        // Whole polls only; the last may have been cut short by the stop.
        std::vector<std::string> poll = {"point"};
        if (level == driver::LogLevel::Debug) poll = {"debug", "debug", "debug", "debug", "point"};
        ASSERT_GE(mine.size(), 3 * poll.size()) << uid;
        for (std::size_t i = 0; i + poll.size() <= mine.size(); ++i)
          EXPECT_EQ(mine[i], poll[i % poll.size()]) << uid << " message " << i;
      }
    }
    if (level == driver::LogLevel::Debug) {
      // A poll's result record and point go out together, at least.
      EXPECT_GE(app_.LargestFlush(), 2u);
      EXPECT_LT(app_.Flushes(), seq.size());
    } else {
      EXPECT_TRUE(app_.Records().empty());
    }
  }
}

// A broker slow to confirm a batch (AMQP confirms) holds up only the polls whose records are in
// it: the I/O thread goes on meanwhile, so a command to another device on that thread is written
// and answered, and once the batch lands every device's records go on in order.
TEST_F(DriverTest, ABatchWaitingForTheBrokerDoesNotHoldUpTheLoop) {
  SimDevice a, b;
  FillThreeGroups(a);
  FillThreeGroups(b);
  app_.SetBatching(true);
  app_.SetFlushWaits(true);
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, release = false, gave_up = false;
  app_.SetWriteResult([&](const driver::Point& p) -> driver::Status {
    std::unique_lock lk(mu);
    if (p.Uid != "u1" || blocked) return {};
    blocked = true;
    cv.notify_all();
    // The "broker" confirms only once the test has seen the command through.
    gave_up = !cv.wait_for(lk, 20s, [&] { return release; });
    return {};
  });
  services::ModbusDriverOptions o;
  o.second = kSecond;
  o.threads = 1;  // both hosts on one loop
  o.frame_trace = false;
  o.settings = [] { return services::ConnectionSettings{2s, 0ms}; };
  drv_ = services::ModbusDriver::NewModbusDriver(std::move(o));
  json cmd = {
      {"id", "c1"},
      {"name", "set"},
      {"ops",
       json::array(
           {{{"offset", 100}, {"area", "register"}, {"dataType", "UInt16BE"}, {"Value", 42}}})},
      {"params", json::object()}};
  auto m1 = Model(ThreeGroupTags(), Settings(a.port()), json::array({Dev("d1", "u1")}));
  auto m2 = Model(ThreeGroupTags(), Settings(b.port()), json::array({Dev("d2", "u2")}),
                  json::array({cmd}));
  m2["id"] = "m2";
  ASSERT_TRUE(Start(json::array({m1, m2})));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return blocked; }));
  }
  auto r = drv_->Run(app_, "d2", cmd.dump());
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(gave_up) << "the command waited for the batch";
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(b.Holding(100), 42);
  ASSERT_TRUE(
      WaitFor([&] { return app_.PointsOf("u1").size() >= 3 && app_.PointsOf("u2").size() >= 3; }));
  for (const auto* uid : {"u1", "u2"}) {
    const auto points = app_.PointsOf(uid);
    for (std::size_t i = 1; i < points.size(); ++i)
      EXPECT_LE(points[i - 1].UnixTime, points[i].UnixTime) << uid << " point " << i;
  }
}

// A record waiting for the broker holds up its own device only: the host's other devices go on
// being read. d1 (one read) finishes first and its record waits; d2 on the same connection has
// six reads, all of which go out meanwhile.
TEST_F(DriverTest, ARecordWaitingForTheBrokerDoesNotHoldUpItsHost) {
  SimDevice dev;
  app_.SetBatching(true);
  app_.SetFlushWaits(true);
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false, release = false;
  app_.SetWriteResult([&](const driver::Point& p) -> driver::Status {
    std::unique_lock lk(mu);
    if (p.Uid != "u1" || blocked) return {};
    blocked = true;
    cv.notify_all();
    cv.wait_for(lk, 20s, [&] { return release; });
    return {};
  });
  MakeDriver();
  json six = json::array();
  for (int k = 0; k < 6; ++k)
    six.push_back(Tag("s" + std::to_string(k), 3, 1000 * (k + 1), "UInt16BE"));
  ASSERT_TRUE(Start(json::array(
      {Model(json::array({Tag("t1", 3, 0, "UInt16BE")}), Settings(dev.port()),
             json::array({Dev("d1", "u1"),
                          Dev("d2", "u2", {{"tags", six}, {"settings", {{"unit", 2}}}})}))})));
  auto unit2_reads = [&] {
    std::size_t n = 0;
    for (const auto& r : dev.Requests()) n += r.unit == 2 && r.function == 0x03;
    return n;
  };
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return blocked; }));
  }
  EXPECT_TRUE(WaitFor([&] { return unit2_reads() >= 6; }))
      << "d2's reads waited for d1's record: " << unit2_reads();
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(
      WaitFor([&] { return app_.PointsOf("u1").size() >= 2 && app_.PointsOf("u2").size() >= 2; }));
}

// log.frameTrace: on, every frame of a poll is traced (and written by Stop at the latest); off,
// not one line.
TEST_F(DriverTest, FrameTraceFollowsTheOption) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    SimDevice dev;
    FillThreeGroups(dev);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    services::ModbusDriverOptions o;
    o.second = kSecond;
    o.frame_trace = on;
    o.trace_out = out;
    o.settings = [] { return services::ConnectionSettings{2s, 0ms}; };
    drv_ = services::ModbusDriver::NewModbusDriver(std::move(o));
    const auto points = app_.PointCount();
    ASSERT_TRUE(Start(json::array(
        {Model(ThreeGroupTags(), Settings(dev.port()), json::array({Dev("d1", "u1")}))})));
    ASSERT_TRUE(WaitFor([&] { return app_.PointCount() > points; }));
    ASSERT_TRUE(drv_->Stop(app_));
    drv_.reset();
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
    std::fclose(out);
    if (!on) {
      EXPECT_EQ(text, "");
      continue;
    }
    const std::string prefix = "链接 host=127.0.0.1:" + std::to_string(dev.port()) + ": 0x0  ";
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_THAT(text, ::testing::HasSubstr(" modbus: sending "));
    EXPECT_THAT(text, ::testing::HasSubstr(" modbus: received "));
    EXPECT_EQ(text.back(), '\n');
  }
}

TEST_F(DriverTest, OneFailingGroupIsLeftOutOfThePoint) {
  SimDevice dev;
  FillThreeGroups(dev);
  dev.FailFunction(0x04, services::kIllegalDataAddress);
  MakeDriver();
  ASSERT_TRUE(Start(json::array(
      {Model(ThreeGroupTags(), Settings(dev.port()), json::array({Dev("d1", "u1")}))})));
  ASSERT_TRUE(WaitFor([&] { return app_.PointCount() >= 1; }));
  auto p = app_.Points().front();
  EXPECT_EQ(p.Uid, "u1");
  EXPECT_EQ(p.Fields.size(), 4u);
  EXPECT_EQ(FieldValue(p, "t3"), nullptr);
  EXPECT_NE(FieldValue(p, "t1"), nullptr);
  EXPECT_NE(FieldValue(p, "t4"), nullptr);
  EXPECT_GE(
      app_.CountLocalPrefix("读取资产 [u1] 失败:area=4,offset=10,quantity=2:设备数据读取失败,"),
      1u);
  EXPECT_TRUE(HasRecordPrefix(app_, "error", "u1",
                              "读取失败:area=4,offset=10,quantity=2:设备数据读取失败,"));
}

TEST_F(DriverTest, EveryGroupFailingHandsAnEmptyPointThatTheRuntimeRejects) {
  SimDevice dev;
  for (std::uint8_t f : {1, 3, 4}) dev.FailFunction(f, services::kServerDeviceFailure);
  app_.SetWriteResult(testsupport::RecordingApp::RejectEmptyUid);
  MakeDriver();
  ASSERT_TRUE(Start(json::array(
      {Model(ThreeGroupTags(), Settings(dev.port()), json::array({Dev("d1", "u1")}))})));
  ASSERT_TRUE(WaitFor([&] { return app_.PointCount() >= 1; }));
  auto p = app_.Points().front();
  EXPECT_EQ(p.Uid, "");
  EXPECT_EQ(p.NodeId, "");
  EXPECT_EQ(p.ModelId, "");
  EXPECT_TRUE(p.Fields.empty());
  ASSERT_TRUE(
      WaitFor([&] { return app_.HasRecord("error", "u1", "发送资产 [u1] 数据错误,uid为空"); }));
  EXPECT_TRUE(app_.HasLocal(Level::Error, "发送资产 [u1] 数据错误,uid为空"));
  EXPECT_TRUE(app_.HasRecord("debug", "u1", "读取数据,返回值: {Id: Uid: Model: Tags:[]}"));
}

TEST_F(DriverTest, AGroupThatDoesNotDecodeIsLeftOut) {
  SimDevice dev;
  dev.SetHolding(0, 7);
  MakeDriver();
  auto tags = json::array({Tag("t1", 3, 0, "UInt16BE"), Tag("bad", 3, 20, "uint16be")});
  ASSERT_TRUE(
      Start(json::array({Model(tags, Settings(dev.port()), json::array({Dev("d1", "u1")}))})));
  ASSERT_TRUE(WaitFor([&] { return app_.PointCount() >= 1; }));
  auto p = app_.Points().front();
  ASSERT_EQ(p.Fields.size(), 1u);
  EXPECT_EQ(*FieldValue(p, "t1"), driver::Value(std::uint16_t{7}));
  ASSERT_TRUE(
      WaitFor([&] { return app_.HasRecord("error", "u1", "读取结果转换失败: 无相应返回类型"); }));
  EXPECT_TRUE(app_.HasLocal(Level::Error, "读取资产 [u1] 结果转换失败: 无相应返回类型"));
}

TEST_F(DriverTest, HostUnreachableAtStartIsConnectedBySupervisionAndPollsResume) {
  const auto port = SimDevice::FreePort();
  const std::string key = "127.0.0.1:" + std::to_string(port);
  MakeDriver();
  ASSERT_TRUE(Start(json::array({Model(json::array({Tag("t1", 3, 0, "UInt16BE")}), Settings(port),
                                       json::array({Dev("d1", "u1")}))})));
  EXPECT_EQ(app_.CountLocalPrefix("初始化连接 [" + key + "] 错误,创建modbus连接失败,"), 1u);
  ASSERT_TRUE(WaitFor([&] { return app_.HasLocal(Level::Error, "资产 [u1] 未找到连接: " + key); }));
  ASSERT_TRUE(WaitFor([&] { return app_.CountLocalPrefix("重新连接 [" + key + "] 错误,") >= 1; }));
  // Nothing about a missing connection goes to the platform.
  for (const auto& r : app_.Records()) EXPECT_EQ(r.text().find("未找到连接"), std::string::npos);
  EXPECT_EQ(app_.PointCount(), 0u);

  SimDevice dev(port);
  dev.SetHolding(0, 42);
  ASSERT_TRUE(WaitFor([&] { return app_.PointCount() >= 1; }));
  EXPECT_EQ(*FieldValue(app_.Points().front(), "t1"), driver::Value(std::uint16_t{42}));
}

TEST_F(DriverTest, ARunFallingDueWhileThePreviousRunsIsSkipped) {
  SimDevice dev;
  dev.SetDelay(std::chrono::duration_cast<std::chrono::milliseconds>(kSecond * 3.5));
  MakeDriver();
  ASSERT_TRUE(Start(json::array({Model(json::array({Tag("t1", 3, 0, "UInt16BE")}),
                                       Settings(dev.port()), json::array({Dev("d1", "u1")}))})));
  ASSERT_TRUE(WaitFor([&] { return app_.PointCount() >= 4; }));
  (void)drv_->Stop(app_);
  const auto starts = app_.CountLocalPrefix("资产 [u1] 读取数据," + dev.host_key());
  const auto reads = dev.CountRequests(0x03);
  // Every run that started sent its read; none started while another was going.
  EXPECT_LE(starts, reads + 1);
  EXPECT_EQ(dev.max_in_flight(), 1);
}

TEST_F(DriverTest, ASlowHostDelaysOnlyItsOwnDevices) {
  SimDevice slow, fast;
  slow.SetDelay(std::chrono::duration_cast<std::chrono::milliseconds>(kSecond * 10));
  MakeDriver();
  auto tags = json::array({Tag("t1", 3, 0, "UInt16BE")});
  ASSERT_TRUE(Start(
      json::array({Model(tags, Settings(fast.port()),
                         json::array({Dev("d1", "slow", {{"settings", Settings(slow.port())}}),
                                      Dev("d2", "fast")}))})));
  ASSERT_TRUE(WaitFor([&] { return app_.PointsOf("fast").size() >= 8; }));
  EXPECT_LE(app_.PointsOf("slow").size(), 2u);
}

TEST_F(DriverTest, IntervalBelowOneSecondPollsEverySecondAndZeroEveryFive) {
  SimDevice dev;
  MakeDriver();
  auto tags = json::array({Tag("t1", 3, 0, "UInt16BE")});
  auto fast = json{{"settings", Settings(dev.port(), -5)}};
  ASSERT_TRUE(Start(json::array({Model(
      tags, Settings(dev.port(), 0), json::array({Dev("d1", "fast", fast), Dev("d2", "slow")}))})));
  ASSERT_TRUE(WaitFor([&] { return app_.PointsOf("slow").size() >= 2; }));
  const auto slow = app_.PointsOf("slow");
  const auto n_fast = app_.PointsOf("fast").size();
  EXPECT_GE(n_fast, 2 * slow.size());
  EXPECT_GE(slow[1].UnixTime - slow[0].UnixTime,
            std::chrono::duration_cast<std::chrono::milliseconds>(kSecond * 4).count());
  EXPECT_TRUE(
      app_.HasLocal(Level::Debug, "资产 [fast] 读取数据," + dev.host_key() + ",@every -5s,2"));
  EXPECT_TRUE(
      app_.HasLocal(Level::Debug, "资产 [slow] 读取数据," + dev.host_key() + ",@every 5s,2"));
}

TEST_F(DriverTest, FirstPollComesOnePeriodAfterStart) {
  SimDevice dev;
  MakeDriver();
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      Start(json::array({Model(json::array({Tag("t1", 3, 0, "UInt16BE")}), Settings(dev.port(), 10),
                               json::array({Dev("d1", "u1")}))})));
  ASSERT_TRUE(WaitFor([&] { return app_.PointCount() >= 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kSecond * 9);
}

TEST_F(DriverTest, TwoDevicesWithOneIdGiveOneJobForTheLaterDevice) {
  SimDevice dev;
  MakeDriver();
  ASSERT_TRUE(
      Start(json::array({Model(json::array({Tag("t1", 3, 0, "UInt16BE")}), Settings(dev.port()),
                               json::array({Dev("d1", "first"), Dev("d1", "second")}))})));
  ASSERT_TRUE(WaitFor([&] { return app_.PointCount() >= 3; }));
  EXPECT_TRUE(app_.PointsOf("first").empty());
  EXPECT_TRUE(
      app_.HasLocal(Level::Debug, "资产 [second] 读取数据," + dev.host_key() + ",@every 1s,1"));
}

TEST_F(DriverTest, DevicesWithoutTagsOrWithAnUnschedulableIntervalAreNotPolled) {
  SimDevice dev;
  MakeDriver();
  auto own = json{{"tags", json::array({Tag("t1", 3, 0, "UInt16BE")})}};
  auto huge = own;
  huge["settings"] = Settings(dev.port(), 0);
  huge["settings"]["interval"] = 9223372036854775807LL;
  ASSERT_TRUE(Start(json::array(
      {Model(json::array(), Settings(dev.port()),
             json::array({Dev("d0", "empty"), Dev("d9", "huge", huge), Dev("d1", "u1", own)}))})));
  EXPECT_TRUE(app_.HasLocal(Level::Error, "资产 [empty] 无数据点"));
  EXPECT_TRUE(app_.HasRecord("error", "empty", "资产 [empty] 无数据点"));
  std::string msg;
  for (const auto& r : app_.Records())
    if (r.level == "error" && r.uid == "huge") msg = r.text();
  EXPECT_TRUE(msg.starts_with("启动资产 [huge] 定时错误,")) << msg;
  EXPECT_TRUE(app_.HasLocal(Level::Error, msg));
  ASSERT_TRUE(WaitFor([&] { return app_.PointsOf("u1").size() >= 2; }));
  EXPECT_TRUE(app_.PointsOf("huge").empty());
  EXPECT_TRUE(app_.PointsOf("empty").empty());
  // Two devices were accepted, one job registered.
  EXPECT_TRUE(app_.HasLocal(Level::Debug, "资产 [u1] 读取数据," + dev.host_key() + ",@every 1s,1"));
}

TEST_F(DriverTest, ReloadWithAnUndecodableDocumentStopsPollingUntilTheNextGoodReload) {
  SimDevice dev;
  MakeDriver();
  auto doc = json::array({Model(json::array({Tag("t1", 3, 0, "UInt16BE")}), Settings(dev.port()),
                                json::array({Dev("d1", "u1")}))});
  ASSERT_TRUE(Start(doc));
  ASSERT_TRUE(WaitFor([&] { return app_.PointCount() >= 1 && dev.open_connections() == 1; }));

  auto r = drv_->Reload(app_, "[{\"id\": 5}]");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(app_.HasLocal(Level::Info, "服务重启开始"));
  EXPECT_TRUE(app_.HasLocal(Level::Error, "解析配置错误," + r.error()));
  ASSERT_TRUE(WaitFor([&] { return app_.HasLocal(Level::Info, "重启关闭连接检查"); }));
  ASSERT_TRUE(WaitFor([&] { return dev.open_connections() == 0; }));
  std::this_thread::sleep_for(kSecond * 3);  // a run in progress may still finish
  const auto frozen = app_.PointCount();
  std::this_thread::sleep_for(kSecond * 6);
  EXPECT_EQ(app_.PointCount(), frozen);
  // The old device table stays; its connection is gone.
  auto run = drv_->Run(
      app_, "d1", R"({"ops":[{"offset":1,"area":"register","dataType":"UInt16BE","Value":1}]})");
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error(), "未找到 [" + dev.host_key() + "] 连接");

  ASSERT_TRUE(Reload(doc));
  ASSERT_TRUE(WaitFor([&] { return app_.PointCount() > frozen; }));
  EXPECT_EQ(dev.open_connections(), 1);
}

// The value of one series in the exposition; -1 when it is not there.
double SeriesValue(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

TEST_F(DriverTest, MetricsCountPollsAndTheHostAndAReloadRemovesTheDroppedDevicesSeries) {
  SimDevice dev;
  metrics_ = std::make_unique<metrics::Metrics>();
  MakeDriver();
  auto tags = json::array({Tag("t1", 3, 0, "UInt16BE")});
  auto both = json::array(
      {Model(tags, Settings(dev.port()), json::array({Dev("d1", "u1"), Dev("d2", "u2")}))});
  ASSERT_TRUE(Start(both));
  const std::string host = "{host=\"" + dev.host_key() + "\"}";
  std::string t;
  ASSERT_TRUE(WaitFor([&] {
    t = metrics_->Text();
    return SeriesValue(t, R"(modbus_driver_records_published_total{uid="u1"})") >= 2 &&
           SeriesValue(t, R"(modbus_driver_records_published_total{uid="u2"})") >= 2;
  })) << t;
  EXPECT_GE(SeriesValue(t, R"(modbus_driver_polls_total{uid="u1"})"),
            SeriesValue(t, R"(modbus_driver_records_published_total{uid="u1"})"));
  EXPECT_EQ(SeriesValue(t, R"(modbus_driver_polls_failed_total{uid="u1"})"), 0) << t;
  EXPECT_EQ(SeriesValue(t, R"(modbus_driver_read_failures_total{uid="u1"})"), 0) << t;
  EXPECT_GE(SeriesValue(t, R"(modbus_driver_poll_duration_seconds_count{uid="u1"})"), 2) << t;
  EXPECT_EQ(SeriesValue(t, "modbus_driver_host_up" + host), 1) << t;
  EXPECT_EQ(SeriesValue(t, "modbus_driver_host_connects_total" + host), 1) << t;
  EXPECT_EQ(SeriesValue(t, "modbus_driver_host_reconnects_total" + host), 0) << t;
  EXPECT_GE(SeriesValue(t, "modbus_driver_host_requests_total" + host), 4) << t;

  // The reload keeps u1 (and its count) and drops u2; the replaced start's series go once its
  // last poll has unwound.
  const double before = SeriesValue(t, R"(modbus_driver_polls_total{uid="u1"})");
  auto one = json::array({Model(tags, Settings(dev.port()), json::array({Dev("d1", "u1")}))});
  ASSERT_TRUE(Reload(one));
  ASSERT_TRUE(WaitFor([&] {
    t = metrics_->Text();
    return t.find(R"(uid="u2")") == std::string::npos &&
           SeriesValue(t, R"(modbus_driver_polls_total{uid="u1"})") > before;
  })) << t;
  EXPECT_EQ(SeriesValue(t, "modbus_driver_host_connects_total" + host), 2) << t;

  // A document without the host: its series go too.
  ASSERT_TRUE(Reload(json::array()));
  ASSERT_TRUE(WaitFor([&] {
    t = metrics_->Text();
    return t.find("uid=") == std::string::npos && t.find("host=") == std::string::npos;
  })) << t;
}

TEST_F(DriverTest, StartAgainReplacesTheEarlierStartAndABadStartChangesNothing) {
  SimDevice dev;
  MakeDriver();
  auto doc = json::array({Model(json::array({Tag("t1", 3, 0, "UInt16BE")}), Settings(dev.port()),
                                json::array({Dev("d1", "u1")}))});
  ASSERT_TRUE(Start(doc));
  ASSERT_TRUE(WaitFor([&] { return app_.PointCount() >= 1; }));
  ASSERT_TRUE(Start(doc));
  // The first start's supervision ended and its connection was closed.
  ASSERT_TRUE(WaitFor([&] { return app_.CountLocal(Level::Info, "重启关闭连接检查") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return dev.open_connections() == 1 && dev.connections() == 2; }));

  // One job: over a window of twenty seconds at most about twenty polls, not forty.
  dev.ClearRequests();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kSecond * 20);
  const auto reads = dev.CountRequests(0x03);
  const auto window = std::chrono::steady_clock::now() - t0;
  EXPECT_LE(reads, static_cast<std::size_t>(window / kSecond) + 2);

  // A "start" whose document does not decode leaves the running start alone.
  auto bad = drv_->Start(app_, "");
  ASSERT_FALSE(bad.has_value());
  const auto n = app_.PointCount();
  ASSERT_TRUE(WaitFor([&] { return app_.PointCount() >= n + 2; }));
  EXPECT_EQ(dev.open_connections(), 1);
  EXPECT_EQ(app_.CountLocal(Level::Info, "重启关闭连接检查"), 1u);
}

// With no request time limit, a device that accepts and never answers holds its request
// forever. Replacing the start (by a reload or by a second start) must still return, and the new
// start must poll normally.
TEST_F(DriverTest, ReplacingAStartDoesNotWaitForARequestThatNeverEnds) {
  for (const bool reload : {true, false}) {
    SCOPED_TRACE(reload ? "reload" : "start again");
    app_.Clear();
    auto silent = std::make_unique<SimDevice>();
    silent->SetDelay(std::chrono::hours(1));
    SimDevice good;
    good.SetHolding(0, 7);
    MakeDriver(kSecond, 150ms, 0ms);
    auto tags = json::array({Tag("t1", 3, 0, "UInt16BE")});
    ASSERT_TRUE(Start(
        json::array({Model(tags, Settings(silent->port()), json::array({Dev("d1", "u1")}))})));
    ASSERT_TRUE(WaitFor([&] { return silent->CountRequests(0x03) >= 1; }));

    auto next = json::array({Model(tags, Settings(good.port()), json::array({Dev("d2", "u2")}))});
    auto replaced =
        std::async(std::launch::async, [&] { return reload ? Reload(next) : Start(next); });
    const bool prompt = replaced.wait_for(5s) == std::future_status::ready;
    // On failure, dropping the device closes its sockets, which ends the stuck request.
    if (!prompt) silent.reset();
    EXPECT_TRUE(prompt);
    ASSERT_TRUE(replaced.get());

    ASSERT_TRUE(WaitFor([&] { return app_.PointsOf("u2").size() >= 2; }));
    const auto points = app_.PointsOf("u2");
    const auto* v = FieldValue(points.front(), "t1");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, driver::Value(std::uint16_t{7}));
    EXPECT_TRUE(app_.PointsOf("u1").empty());
    EXPECT_TRUE(app_.HasLocal(Level::Info, "重启关闭连接检查"));
    // The replaced start aborted its connection; the silent device, busy with its delay, has
    // not noticed yet and still counts it, and the driver goes away without waiting for it.
    EXPECT_EQ(silent ? silent->open_connections() : 0, prompt ? 1 : 0);
    drv_.reset();
  }
}

// A request of the replaced start that ends after the reload yields no point: its data would
// be published as fresh while the new start is already polling.
TEST_F(DriverTest, ARequestOfTheReplacedStartEndingLateIsNotPublished) {
  SimDevice slow, good;
  slow.SetDelay(1500ms);  // long enough for the reload to come first
  MakeDriver(kSecond, 150ms, 0ms);
  auto tags = json::array({Tag("t1", 3, 0, "UInt16BE")});
  ASSERT_TRUE(
      Start(json::array({Model(tags, Settings(slow.port()), json::array({Dev("d1", "u1")}))})));
  ASSERT_TRUE(WaitFor([&] { return slow.CountRequests(0x03) >= 1; }));
  ASSERT_TRUE(app_.PointsOf("u1").empty());

  ASSERT_TRUE(
      Reload(json::array({Model(tags, Settings(good.port()), json::array({Dev("d2", "u2")}))})));
  // The late reply ends the request; then the old connection closes.
  ASSERT_TRUE(WaitFor([&] { return slow.open_connections() == 0; }));
  ASSERT_TRUE(WaitFor([&] { return app_.PointsOf("u2").size() >= 1; }));
  EXPECT_TRUE(app_.PointsOf("u1").empty());
  EXPECT_EQ(slow.CountRequests(0x03), 1u);
}

// With no time limit a silent device's request never ends by itself; every reload must still
// free the start it replaces (device table, connections), not leave it behind the read.
TEST_F(DriverTest, ReloadsWhileADeviceHangsFreeTheReplacedStarts) {
  const long before = services::Session::live.load();
  SimDevice silent, good;
  silent.SetDelay(std::chrono::hours(1));
  good.SetHolding(0, 7);
  MakeDriver(kSecond, 150ms, 0ms);
  auto tags = json::array({Tag("t1", 3, 0, "UInt16BE")});
  auto hung = json::array({Model(tags, Settings(silent.port()), json::array({Dev("d1", "u1")}))});
  ASSERT_TRUE(Start(hung));
  constexpr std::size_t kReloads = 4;
  for (std::size_t i = 1; i <= kReloads; ++i) {
    ASSERT_TRUE(WaitFor([&] { return silent.CountRequests(0x03) >= i; }));
    ASSERT_TRUE(Reload(hung));
  }
  ASSERT_TRUE(WaitFor([&] { return silent.CountRequests(0x03) >= kReloads + 1; }));
  ASSERT_TRUE(
      Reload(json::array({Model(tags, Settings(good.port()), json::array({Dev("d2", "u2")}))})));
  ASSERT_TRUE(WaitFor([&] { return app_.PointsOf("u2").size() >= 1; }));
  // Only the current start is left.
  EXPECT_TRUE(WaitFor([&] { return services::Session::live.load() - before == 1; }))
      << services::Session::live.load() - before << " starts alive";
  EXPECT_TRUE(app_.PointsOf("u1").empty());
  drv_.reset();
  EXPECT_EQ(services::Session::live.load(), before);
}

// Stop runs while a command waits behind a poll on a device that never answers (no time
// limit): both end, so the runtime can exit.
TEST_F(DriverTest, StopEndsAPollAndACommandHungOnASilentDevice) {
  SimDevice silent;
  silent.SetDelay(std::chrono::hours(1));
  MakeDriver(kSecond, 150ms, 0ms);
  auto tags = json::array({Tag("t1", 3, 0, "UInt16BE")});
  ASSERT_TRUE(
      Start(json::array({Model(tags, Settings(silent.port()), json::array({Dev("d1", "u1")}))})));
  ASSERT_TRUE(WaitFor([&] { return silent.CountRequests(0x03) >= 1; }));
  const json cmd = {
      {"id", "c1"},
      {"name", "set"},
      {"ops", json::array(
                  {{{"offset", 0}, {"area", "register"}, {"dataType", "UInt16BE"}, {"Value", 1}}})},
      {"params", json::object()}};
  auto run = std::async(std::launch::async, [&] { return drv_->Run(app_, "d1", cmd.dump()); });
  ASSERT_EQ(run.wait_for(200ms), std::future_status::timeout);  // queued behind the poll
  ASSERT_TRUE(drv_->Stop(app_));
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("设备数据写入失败,")) << r.error();
  EXPECT_EQ(silent.CountRequests(0x10), 0u);
  // Nothing reopens a connection after Stop.
  auto again = drv_->Run(app_, "d1", cmd.dump());
  EXPECT_FALSE(again);
  EXPECT_EQ(silent.CountRequests(0x10), 0u);
}

// A host whose device never answers (no time limit) holds up only its own devices: the other
// hosts' points keep arriving about every period.
TEST_F(DriverTest, ASilentHostLeavesTheOtherHostsPollsOnTime) {
  SimDevice silent;
  silent.SetDelay(std::chrono::hours(1));
  std::vector<std::unique_ptr<SimDevice>> live;
  for (int i = 0; i < 3; ++i) live.push_back(std::make_unique<SimDevice>());
  MakeDriver(kSecond, 150ms, 0ms);
  auto tags = json::array({Tag("t1", 3, 0, "UInt16BE")});
  json devices = json::array({Dev("ds", "silent")});
  for (int i = 0; i < 3; ++i)
    devices.push_back(Dev("d" + std::to_string(i), "live" + std::to_string(i),
                          {{"settings", Settings(live[i]->port())}}));
  ASSERT_TRUE(Start(json::array({Model(tags, Settings(silent.port()), devices)})));
  constexpr std::size_t kPolls = 12;
  ASSERT_TRUE(WaitFor([&] {
    for (int i = 0; i < 3; ++i)
      if (app_.PointsOf("live" + std::to_string(i)).size() < kPolls) return false;
    return true;
  }));
  EXPECT_GE(silent.CountRequests(0x03), 1u);
  EXPECT_TRUE(app_.PointsOf("silent").empty());
  // Generous: twenty periods between two points of one live host.
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kSecond * 20).count();
  for (int i = 0; i < 3; ++i) {
    const auto points = app_.PointsOf("live" + std::to_string(i));
    for (std::size_t k = 1; k < points.size(); ++k)
      EXPECT_LE(points[k].UnixTime - points[k - 1].UnixTime, bound) << "live" << i << " #" << k;
  }
}

TEST_F(DriverTest, DebugAndSchemaDoNothing) {
  MakeDriver();
  auto d = drv_->Debug(app_, "{\"x\":1}");
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->is_null());
  auto s = drv_->Schema(app_);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "");
  EXPECT_TRUE(drv_->Stop(app_).has_value());
}

}  // namespace
}  // namespace drvtest
