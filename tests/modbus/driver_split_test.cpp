// Refused merged reads: a device whose register map has a hole refuses the read that spans it,
// and the driver splits that read down to the reads the device serves (driver.splitRefused).
#include <utility>

#include <algorithm>
#include <atomic>
#include <string>
#include <tuple>
#include <vector>

#include "driver_fixture.h"
#include "services/client/frame.h"
#include "tests/support/modbus_peer.h"

namespace drvtest {
namespace {

using testsupport::ScriptedPeer;

// What the device does with a read that touches its hole.
enum class Hole { Exception, Silent, Close };

// Holding registers 0..9 hold their address, except register 2, which the device lacks.
class HoleyDevice {
 public:
  HoleyDevice(Hole mode, std::uint8_t code)
      : mode_(mode),
        code_(code),
        peer_([this](const ScriptedPeer::Frame& f) { return Reply(f); }) {}

  std::uint16_t port() const { return peer_.port(); }
  // (address, quantity) of every read received, in order.
  std::vector<std::pair<int, int>> Reads() const {
    std::vector<std::pair<int, int>> out;
    for (const auto& f : peer_.requests())
      if (auto r = services::ParseRequest(f)) out.emplace_back(r->address, r->quantity);
    return out;
  }

 private:
  ScriptedPeer::Step Reply(const ScriptedPeer::Frame& f) {
    auto r = services::ParseRequest(f);
    if (!r || r->address > 2 || r->address + r->quantity <= 2) return ScriptedPeer::Answer(f);
    ScriptedPeer::Step s;
    switch (mode_) {
      case Hole::Exception:
        services::EncodeException(r->transaction, r->unit, r->function, code_, s.reply);
        break;
      case Hole::Silent:
        s.silent = true;
        break;
      case Hole::Close:
        s.close = true;
        break;
    }
    return s;
  }

  Hole mode_;
  std::uint8_t code_;
  ScriptedPeer peer_;  // last: its threads call Reply
};

// Four adjacent registers: planned as one read (0, 4), which spans the hole at 2.
json FourTags() {
  return json::array({Tag("t0", 3, 0, "UInt16BE"), Tag("t1", 3, 1, "UInt16BE"),
                      Tag("t2", 3, 2, "UInt16BE"), Tag("t3", 3, 3, "UInt16BE")});
}

std::string Refusal(std::uint8_t code) {
  return "设备数据读取失败,modbus: exception '" + std::to_string(code) + "' (" +
         std::string(services::ExceptionName(code)) + "), function '3'";
}

bool AnyLocalContains(const testsupport::RecordingApp& app, std::string_view part) {
  auto lines = app.LocalLines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

class SplitTest : public DriverTest {
 protected:
  void MakeSplitDriver(bool split, std::chrono::milliseconds timeout = 2s) {
    services::ModbusDriverOptions o;
    o.second = kSecond;
    o.supervision_period = 150ms;
    o.frame_trace = false;
    o.split_refused = split;
    o.settings = [timeout] { return services::ConnectionSettings{timeout, 0ms}; };
    drv_ = services::ModbusDriver::NewModbusDriver(std::move(o));
  }
  json Doc(std::uint16_t port) {
    return json::array({Model(FourTags(), Settings(port), json::array({Dev("d1", "u1")}))});
  }
};

using Reads = std::vector<std::pair<int, int>>;

TEST_F(SplitTest, RefusalsForTheAddressesSplitTheReadOnceAndThePlanIsKept) {
  for (std::uint8_t code : {services::kIllegalDataAddress, services::kIllegalDataValue,
                            services::kServerDeviceFailure}) {
    SCOPED_TRACE(static_cast<int>(code));
    app_.Clear();
    HoleyDevice dev(Hole::Exception, code);
    MakeSplitDriver(true);
    ASSERT_TRUE(Start(Doc(dev.port())));
    ASSERT_TRUE(WaitFor([&] { return app_.PointCount() >= 3; }));
    // Polls go on: what is looked at below is taken in this order, so that a poll under way
    // may only have added its reads and its failure record.
    const auto points = app_.Points();
    const auto records = app_.Records();
    const auto local = app_.CountLocalPrefix("读取资产 [u1] 失败:");

    // The first poll probes the halves, every later one reads the split plan.
    const Reads want = {{0, 4}, {0, 2}, {2, 2}, {2, 1}, {3, 1}, {0, 2}, {2, 1}, {3, 1}};
    auto reads = dev.Reads();
    ASSERT_GE(reads.size(), want.size());
    EXPECT_EQ(Reads(reads.begin(), reads.begin() + static_cast<std::ptrdiff_t>(want.size())), want);

    // Every point, the first included, has the tags around the hole.
    for (const auto& p : points) {
      EXPECT_EQ(p.Uid, "u1");
      std::vector<std::string> ids;
      for (const auto& f : p.Fields) ids.push_back(f.Tag->decoded->ID);
      EXPECT_EQ(ids, (std::vector<std::string>{"t0", "t1", "t3"}));
    }
    EXPECT_EQ(points.front().Fields[2].Value, driver::Value(std::uint16_t{3}));

    // Locally: the split once, with the refused tag and its address; no line per refusal.
    EXPECT_EQ(app_.CountLocal(Level::Error,
                              "读取资产 [u1] 失败:area=3,offset=0,quantity=4:" + Refusal(code) +
                                  ",拆分为 3 次读取,拒绝读取的点位: "
                                  "t2(area=3,offset=2,quantity=1)"),
              1u);
    EXPECT_EQ(local, 1u);
    // The platform still gets the refused read's failure on every poll, and nothing else fails.
    const auto refused = "读取失败:area=3,offset=2,quantity=1:" + Refusal(code);
    std::size_t failures = 0;
    for (const auto& r : records) {
      if (r.level != "error") continue;
      EXPECT_EQ(r.uid, "u1");
      EXPECT_EQ(r.text(), refused);
      ++failures;
    }
    EXPECT_GE(failures, points.size());
    EXPECT_LE(failures, points.size() + 1);
    (void)drv_->Stop(app_);
    drv_.reset();
  }
}

// Anything but a refusal for the addresses leaves the read as planned.
TEST_F(SplitTest, OtherExceptionsTimeOutsAndLostConnectionsNeverSplit) {
  struct Case {
    const char* name;
    Hole mode;
    std::uint8_t code;
  };
  const Case cases[] = {{"illegal function", Hole::Exception, services::kIllegalFunction},
                        {"device busy", Hole::Exception, services::kServerDeviceBusy},
                        {"time-out", Hole::Silent, 0},
                        {"connection closed", Hole::Close, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.Clear();
    HoleyDevice dev(c.mode, c.code);
    MakeSplitDriver(true, 200ms);
    ASSERT_TRUE(Start(Doc(dev.port())));
    ASSERT_TRUE(WaitFor([&] { return dev.Reads().size() >= 3; }));
    ASSERT_TRUE(WaitFor([&] { return app_.CountLocalPrefix("读取资产 [u1] 失败:") >= 2; }));
    ASSERT_TRUE(drv_->Stop(app_));
    for (const auto& r : dev.Reads()) EXPECT_EQ(r, std::make_pair(0, 4));
    EXPECT_FALSE(AnyLocalContains(app_, "拆分为"));
    drv_.reset();
  }
}

// Exception 04 (server device failure) for every address is the device's state, not a hole in
// its map; and a refusal that the probes do not find again was passing. Neither keeps a split:
// the device goes on with its merged read.
TEST_F(SplitTest, ASplitIsKeptOnlyWhenTheProbesFindARefusedAddress) {
  struct Case {
    const char* name;
    int refusals;  // reads refused with 04 before the device serves every read; -1: never
  };
  const Case cases[] = {{"every read refused", -1}, {"one refusal, then served", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.Clear();
    std::atomic<int> left{c.refusals};
    ScriptedPeer dev([&](const ScriptedPeer::Frame& f) {
      auto r = services::ParseRequest(f);
      if (!r || left.load() == 0) return ScriptedPeer::Answer(f);
      if (left.load() > 0) left.fetch_sub(1);
      ScriptedPeer::Step st;
      services::EncodeException(r->transaction, r->unit, r->function,
                                services::kServerDeviceFailure, st.reply);
      return st;
    });
    MakeSplitDriver(true);
    ASSERT_TRUE(Start(Doc(dev.port())));
    // Enough polls for a split plan, had one been kept, to be the one read.
    ASSERT_TRUE(WaitFor([&] { return dev.requests().size() >= 12; }));
    ASSERT_TRUE(drv_->Stop(app_));
    std::vector<std::pair<int, int>> reads;
    for (const auto& f : dev.requests())
      if (auto r = services::ParseRequest(f)) reads.emplace_back(r->address, r->quantity);
    // The last reads are merged ones: every poll after the probes reads (0, 4).
    ASSERT_GE(reads.size(), 12u);
    for (std::size_t i = reads.size() - 4; i < reads.size(); ++i)
      EXPECT_EQ(reads[i], std::make_pair(0, 4)) << i;
    EXPECT_FALSE(AnyLocalContains(app_, "拆分为"));
    if (c.refusals > 0) {
      EXPECT_TRUE(WaitFor([&] { return app_.PointCount() >= 1; }));
    }
    drv_.reset();
  }
}

TEST_F(SplitTest, TurnedOffEveryReadStaysAsPlannedAndFailsWhole) {
  HoleyDevice dev(Hole::Exception, services::kIllegalDataAddress);
  MakeSplitDriver(false);
  ASSERT_TRUE(Start(Doc(dev.port())));
  ASSERT_TRUE(WaitFor([&] { return app_.PointCount() >= 3; }));
  // Taken in this order, a poll under way may only have added its failure.
  const auto points = app_.Points();
  const auto records =
      app_.CountRecords("error", "u1", "读取失败:area=3,offset=0,quantity=4:" + Refusal(2));
  const auto lines =
      app_.CountLocal(Level::Error, "读取资产 [u1] 失败:area=3,offset=0,quantity=4:" + Refusal(2));
  ASSERT_TRUE(drv_->Stop(app_));
  for (const auto& r : dev.Reads()) EXPECT_EQ(r, std::make_pair(0, 4));
  EXPECT_GE(records, points.size());
  EXPECT_LE(records, points.size() + 1);
  EXPECT_GE(lines, points.size());
  EXPECT_LE(lines, points.size() + 1);
  for (const auto& p : points) EXPECT_TRUE(p.Fields.empty());
  EXPECT_FALSE(AnyLocalContains(app_, "拆分为"));
}

TEST_F(SplitTest, AReloadStartsAgainFromTheMergedRead) {
  HoleyDevice dev(Hole::Exception, services::kIllegalDataAddress);
  MakeSplitDriver(true);
  const auto split = "读取资产 [u1] 失败:area=3,offset=0,quantity=4:" + Refusal(2) +
                     ",拆分为 3 次读取,拒绝读取的点位: t2(area=3,offset=2,quantity=1)";
  ASSERT_TRUE(Start(Doc(dev.port())));
  ASSERT_TRUE(WaitFor([&] { return app_.PointCount() >= 2; }));
  EXPECT_EQ(app_.CountLocal(Level::Error, split), 1u);
  ASSERT_TRUE(Reload(Doc(dev.port())));
  ASSERT_TRUE(WaitFor([&] { return app_.CountLocal(Level::Error, split) == 2; }));
  auto reads = dev.Reads();
  EXPECT_EQ(std::count(reads.begin(), reads.end(), std::make_pair(0, 4)), 2);
}

}  // namespace
}  // namespace drvtest
