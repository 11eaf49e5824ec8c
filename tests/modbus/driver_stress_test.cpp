// Reloads while polls and commands run: every command ends in success or in one of the errors a
// reload explains, polling resumes on every device afterwards, and no connection is left behind.
#include <utility>

#include <atomic>
#include <set>
#include <thread>

#include <fstream>

#include <malloc.h>

#include "driver_fixture.h"
#include "models/decode.h"
#include "services/modbus/config.h"

namespace drvtest {
namespace {

using testsupport::SimDevice;

TEST_F(DriverTest, ReloadWhilePollsAndCommandsRun) {
  // There are two simulated hosts. Devices d0 to d2 go on a and d3 to d5 on b, each with its own
  // last Settings argument, i + 1.
  SimDevice a, b;
  MakeDriver(20ms, 50ms);
  auto tags = json::array(
      {Tag("t1", 3, 0, "UInt16BE"), Tag("t2", 4, 3, "FloatBE"), Tag("t3", 1, 2, "Boolean")});
  // devices(false) keeps only d0, d2 and d4, so alternate reloads drop and restore d1, d3 and d5
  // while commands still name them.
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
        json cmd = {{"ops", json::array({{{"offset", 100 + t},
                                          {"area", "register"},
                                          {"dataType", "UInt16BE"},
                                          {"Value", i % 100}},
                                         {{"offset", 110},
                                          {"area", "register"},
                                          {"dataType", "UInt16BE"},
                                          {"Value", 1},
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
  // Rounds 0, 2 and 4 load all six devices and rounds 1 and 5 load three. Round 3 sends "[", which
  // Reload must reject while the running start goes on.
  for (int round = 0; round < 6; ++round) {
    std::this_thread::sleep_for(60ms);
    if (round == 3) {
      EXPECT_FALSE(drv_->Reload(app_, "[").has_value());
    } else {
      EXPECT_TRUE(Reload(devices(round % 2 == 0)).has_value());
    }
  }
  // The last reload restores all six devices before the callers stop, so every uid can poll again.
  ASSERT_TRUE(Reload(devices(true)));
  std::this_thread::sleep_for(60ms);
  stop = true;
  for (auto& c : callers) c.join();
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  EXPECT_GT(ok.load(), 0);

  // Points up to n may come from earlier starts. Only points after n count, and they must cover
  // all six uids.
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

// This reads the "VmRSS:" line of /proc/self/status. stol skips the spaces after the prefix and
// stops at " kB", and -1 means the line was not found.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Memory of many devices inheriting a model with many command operations; prints figures, run
// by hand: --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_Memory*'.
TEST_F(DriverTest, DISABLED_MemoryOfDevicesInheritingManyCommands) {
  SimDevice dev;
  MakeDriver();
  json cmds = json::array();
  // 25 commands of 10 operations each are shared by 5000 devices through the model.
  for (int c = 0; c < 25; ++c) {
    json ops = json::array();
    for (int o = 0; o < 10; ++o)
      ops.push_back({{"offset", c * 10 + o},
                     {"area", "register"},
                     {"dataType", "UInt16BE"},
                     {"param", "p" + std::to_string(o)},
                     {"Value", 0}});
    cmds.push_back({{"id", "c" + std::to_string(c)},
                    {"name", "command " + std::to_string(c)},
                    {"ops", ops},
                    {"params", json::object()}});
  }
  json devices = json::array();
  for (int i = 0; i < 5000; ++i)
    devices.push_back(Dev("d" + std::to_string(i), "u" + std::to_string(i)));
  const auto doc = json::array({Model(json::array({Tag("t1", 3, 0, "UInt16BE")}),
                                      Settings(dev.port(), 1000, 1, true), devices, cmds)})
                       .dump();
  // malloc_trim(0) returns freed heap to the system before each reading, so each difference
  // reflects memory still in use.
  malloc_trim(0);
  const long base = RssKiB();
  {
    // Every device holding its own copy, as each entry used to.
    auto models = models::DecodeModels(doc);
    ASSERT_TRUE(models);
    std::vector<models::Device> copies;
    for (const auto& d : (*models)[0].Devices)
      copies.push_back(*services::DeriveDevice((*models)[0], d));
    // The decoded models are cleared, so the figure printed covers only the per-device copies.
    models->clear();
    malloc_trim(0);
    std::printf("per-device copies: %ld KiB\n", RssKiB() - base);
  }
  malloc_trim(0);
  // This baseline is taken after the copies' scope has ended and their memory has been trimmed, so
  // the start is measured alone.
  const long before = RssKiB();
  ASSERT_TRUE(drv_->Start(app_, doc));
  malloc_trim(0);
  std::printf("driver start, shared list: %ld KiB\n", RssKiB() - before);
}

}  // namespace
}  // namespace drvtest
