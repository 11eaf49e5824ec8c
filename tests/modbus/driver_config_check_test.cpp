// The driver's start writes what the configuration check finds to its local log: each warning
// once per start or reload, and the refusals with the texts the check reports for them.
#include <string>

#include <gtest/gtest.h>

#include "driver_fixture.h"
#include "services/modbus/config_check.h"

namespace drvtest {
namespace {

using testsupport::SimDevice;

TEST_F(DriverTest, StartAndReloadLogEachConfigurationWarningOnce) {
  SimDevice dev;
  MakeDriver(kSecond, 150ms, 2s);
  // A bit index beyond its register, a uid with a slash, and (2 s time-out, one read, period
  // 1 s) a host that cannot keep up; one device refused for want of data points.
  auto doc = json::array({Model(json::array({Tag("t1", 3, 0, "UInt16BE", {{"index", 16}})}),
                                Settings(dev.port()), json::array({Dev("d1", "line/1")})),
                          {{"id", "m2"},
                           {"device", {{"settings", Settings(dev.port())}}},
                           {"devices", json::array({Dev("d0", "empty")})}}});
  const auto report = services::CheckConfiguration(doc.dump(), {.timeout = 2s});
  ASSERT_EQ(report.warnings.size(), 3u);
  ASSERT_EQ(report.errors, std::vector<std::string>{"资产 [empty] 无数据点"});

  ASSERT_TRUE(Start(doc));
  for (const auto& w : report.warnings)
    EXPECT_EQ(app_.CountLocal(Level::Warn, w.text), 1u) << w.text;
  EXPECT_EQ(app_.CountLocal(Level::Error, report.errors[0]), 1u);
  // Polls go on (the group of the bad bit fails each time); nothing is logged again.
  ASSERT_TRUE(WaitFor([&] { return app_.CountLocalPrefix("资产 [line/1] 读取数据") >= 2; }));
  for (const auto& w : report.warnings)
    EXPECT_EQ(app_.CountLocal(Level::Warn, w.text), 1u) << w.text;

  ASSERT_TRUE(Reload(doc));
  for (const auto& w : report.warnings)
    EXPECT_EQ(app_.CountLocal(Level::Warn, w.text), 2u) << w.text;
}

}  // namespace
}  // namespace drvtest

namespace drvtest {
namespace {

// A device whose framing its host's first device does not share is refused like any device the
// driver cannot take: its text in the local log and on the device's platform log; the others
// of the host poll on.
TEST_F(DriverTest, FramingDisagreementRefusesTheDevice) {
  SimDevice dev;
  MakeDriver(kSecond, 150ms, 2s);
  auto doc = json::array(
      {Model(json::array({Tag("t1", 3, 0, "UInt16BE")}), Settings(dev.port()),
             json::array({Dev("d1", "plain"),
                          Dev("d2", "serial", {{"settings", {{"framing", "rtuovertcp"}}}}),
                          Dev("d3", "typo", {{"settings", {{"framing", "rtu"}}}})}))});
  const auto report = services::CheckConfiguration(doc.dump(), {.timeout = 2s});
  const std::string host = "127.0.0.1:" + std::to_string(dev.port());
  ASSERT_EQ(report.errors,
            (std::vector<std::string>{
                "资产 [serial] 分帧方式 [rtuovertcp] 与主机 [" + host + "] 的分帧方式 [tcp] 不一致",
                "资产 [typo] 分帧方式 [rtu] 无效,应为tcp或rtuovertcp"}));
  ASSERT_TRUE(Start(doc));
  EXPECT_EQ(app_.CountLocal(Level::Error, report.errors[0]), 1u);
  EXPECT_EQ(app_.CountLocal(Level::Error, report.errors[1]), 1u);
  EXPECT_TRUE(app_.HasRecord("error", "serial", report.errors[0]));
  EXPECT_TRUE(app_.HasRecord("error", "typo", report.errors[1]));
  ASSERT_TRUE(WaitFor([&] { return app_.CountLocalPrefix("资产 [plain] 读取数据") >= 1; }));
  EXPECT_EQ(app_.CountLocalPrefix("资产 [serial] 读取数据"), 0u);
}

}  // namespace
}  // namespace drvtest
