// Reloads while polls and commands run: every command ends in success or in one of the errors a
// reload explains, polling resumes on every device afterwards, and no connection is left behind.
#include <utility>

#include <atomic>
#include <set>
#include <thread>

#include "driver_fixture.h"

namespace drvtest {
namespace {

using testsupport::SimDevice;

TEST_F(DriverTest, ReloadWhilePollsAndCommandsRun) {
  SimDevice a, b;
  MakeDriver(20ms, 50ms);
  auto tags = json::array({Tag("t1", 3, 0, "UInt16BE"), Tag("t2", 4, 3, "FloatBE"),
                           Tag("t3", 1, 2, "Boolean")});
  auto devices = [&](bool all) {
    json list = json::array();
    for (int i = 0; i < 6; ++i) {
      if (!all && i % 2) continue;
      auto& d = i < 3 ? a : b;
      list.push_back(Dev("d" + std::to_string(i), "u" + std::to_string(i),
                         {{"settings", Settings(d.port(), 1, i + 1)}}));
    }
    return json::array({Model(tags, Settings(a.port()), list)});
  };
  ASSERT_TRUE(Start(devices(true)));

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, explained{0};
  std::vector<std::string> unexpected;
  std::mutex mu;
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t)
    callers.emplace_back([&, t] {
      int i = 0;
      while (!stop) {
        const std::string id = "d" + std::to_string((i++ + t) % 6);
        json cmd = {{"ops", json::array({{{"offset", 100 + t}, {"area", "register"},
                                           {"dataType", "UInt16BE"}, {"Value", i % 100}},
                                          {{"offset", 110}, {"area", "register"},
                                           {"dataType", "UInt16BE"}, {"Value", 1},
                                           {"index", t}}})}};
        auto r = drv_->Run(app_, id, cmd.dump());
        if (r) {
          ++ok;
        } else if (r.error() == "未找到相关资产配置" || r.error().starts_with("未找到 [") ||
                   r.error().starts_with("设备数据写入失败,") ||
                   r.error().starts_with("设备重连失败,")) {
          ++explained;
        } else {
          std::lock_guard lk(mu);
          unexpected.push_back(r.error());
        }
      }
    });
  for (int round = 0; round < 6; ++round) {
    std::this_thread::sleep_for(60ms);
    if (round == 3) {
      EXPECT_FALSE(drv_->Reload(app_, "[").has_value());
    } else {
      EXPECT_TRUE(Reload(devices(round % 2 == 0)).has_value());
    }
  }
  ASSERT_TRUE(Reload(devices(true)));
  std::this_thread::sleep_for(60ms);
  stop = true;
  for (auto& c : callers) c.join();
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  EXPECT_GT(ok.load(), 0);

  const auto n = app_.PointCount();
  ASSERT_TRUE(WaitFor([&] {
    auto pts = app_.Points();
    std::set<std::string> fresh;
    for (std::size_t i = n; i < pts.size(); ++i) fresh.insert(pts[i].Uid);
    return fresh.size() == 6;
  }));
  // Superseded connections are all closed: one per host remains.
  ASSERT_TRUE(WaitFor([&] { return a.open_connections() == 1 && b.open_connections() == 1; }));
}

}  // namespace
}  // namespace drvtest
