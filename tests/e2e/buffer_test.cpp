// Store-and-forward with the whole process: build/modbus-driver polling modbus-sim every second
// with buffer.memoryMB set, publishing to a private mosquitto that is stopped for 30 s and started
// again on the same port.
//
// The oracle is the driver's own debug log: every record it builds is logged ("保存数据,<record>")
// before it is published, so the records made are known exactly; each must reach the subscriber
// after the outage, first arrivals in the order made (per device), duplicates only of records
// made before the broker went away (those in flight at the loss). The subscriber keeps a
// persistent session at QoS 1 on a broker that saves its sessions, so it misses nothing itself
// across the outage.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "../support/amqp_consumer.h"
#include "../support/brokers.h"
#include "../support/impairment_proxy.h"
#include "e2e_support.h"
#include "http_client.h"

namespace {

using namespace std::chrono_literals;
using e2e::Child;
using json = nlohmann::json;
namespace fs = std::filesystem;

struct Made {
  std::string uid;
  std::int64_t time;
  bool operator<(const Made& o) const { return std::tie(uid, time) < std::tie(o.uid, o.time); }
  bool operator==(const Made& o) const { return uid == o.uid && time == o.time; }
};

// The records a driver's debug log says it built, in the order built.
std::vector<Made> RecordsMade(const std::string& log) {
  static const std::regex re(R"re(保存数据,\{\\"uid\\":\\"([^\\]+)\\".*\\"time\\":(\d+)\})re");
  std::vector<Made> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, re)) out.push_back({m[1], std::stoll(m[2])});
  }
  return out;
}

// A configuration of `devices` units on one modbus-sim host, each with `tags` UInt16BE tags at
// holding registers 0.., polled every second. Uids "u1".."u<devices>".
json Document(int port, int devices, int tags) {
  json t = json::array();
  for (int i = 0; i < tags; ++i)
    t.push_back({{"id", "t" + std::to_string(i)},
                 {"name", "t" + std::to_string(i)},
                 {"area", 3},
                 {"offset", i},
                 {"dataType", "UInt16BE"}});
  json devs = json::array();
  for (int d = 1; d <= devices; ++d)
    devs.push_back({{"id", "n" + std::to_string(d)},
                    {"uid", "u" + std::to_string(d)},
                    {"device", {{"settings", {{"unit", d}}}}}});
  return json::array(
      {json{{"id", "m1"},
            {"device",
             {{"settings", {{"ip", "127.0.0.1"}, {"port", port}, {"interval", 1}}}, {"tags", t}}},
            {"devices", devs}}});
}

class Buffered : public ::testing::Test {
 protected:
  void SetUp() override {
    mq_ = testsupport::Mosquitto::Start({.log_all = false, .persistent = true});
    ASSERT_TRUE(mq_) << "mosquitto did not start";
  }

  void StartPeers(int devices, int tags) {
    auto log = dir_.path() / "modbus-sim.log";
    ASSERT_TRUE(sim_.Spawn({MODBUS_SIM_BIN, "--hosts", "127.0.0.1", "--port", "0", "--gen",
                            "counter", "--size", "200"},
                           dir_.path(), log, log));
    std::string out;
    ASSERT_TRUE(e2e::Eventually(
        [&] {
          out = sim_.Out();
          return out.find("ready") != std::string::npos;
        },
        10s))
        << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(listen 127\.0\.0\.1:(\d+))"))) << out;
    e2e::WriteFile(dir_.path() / "platform" / "config.json",
                   Document(std::stoi(m[1]), devices, tags).dump());
    auto pf = dir_.path() / "platform-ports";
    auto plog = dir_.path() / "platform-sim.log";
    ASSERT_TRUE(platform_.Spawn(
        {PLATFORM_SIM_BIN, "--port", "0", "--port-file", pf.string(), "--config",
         (dir_.path() / "platform" / "config.json").string(), "--ak", "e2e-ak", "--sk", "e2e-sk"},
        dir_.path(), plog, plog));
    ASSERT_TRUE(e2e::Eventually([&] { return fs::exists(pf); }, 10s)) << platform_.Out();
    std::istringstream in(e2e::ReadFile(pf));
    in >> platform_port_ >> admin_port_;
    admin_ = std::make_unique<e2e::Admin>(admin_port_);

    // A persistent QoS 1 session: the broker keeps it, and what is published for it, across
    // its restart.
    auto slog = dir_.path() / "mqtt.log";
    ASSERT_TRUE(sub_.Spawn(
        {"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(mq_->port()), "-v", "-q",
         "1", "-c", "-i", "buffer-e2e-sub", "-t", "data/#", "-t", "logs/probe"},
        dir_.path(), slog, dir_.path() / "mqtt.err"));
    ASSERT_TRUE(e2e::Eventually(
        [&] {
          Child pub;
          pub.Spawn({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(mq_->port()),
                     "-t", "logs/probe", "-m", "probe"},
                    dir_.path(), dir_.path() / "pub.log", dir_.path() / "pub.log");
          pub.Wait(5s);
          return sub_.Out().find("logs/probe probe") != std::string::npos;
        },
        10s));
  }

  std::string Settings(const std::string& buffer) const {
    return "host: 127.0.0.1\nport: " + std::to_string(platform_port_) +
           "\ncredentials:\n  ak: e2e-ak\n  sk: e2e-sk\n"
           "driver:\n  id: drv-e2e\n  name: modbus\n  distributed: \"false\"\n  timeout: 2\n"
           "mqtt:\n  host: 127.0.0.1\n  port: " +
           std::to_string(mq_->port()) +
           "\n  username: admin\n  password: \"\"\n"
           "log:\n  level: debug\n  frameTrace: false\n" +
           buffer;
  }

  // Starts driver number `n` (its own output files) and lets the platform start acquisition.
  void StartDriver(Child& d, int n, const std::string& settings) {
    auto run = dir_.path() / "run";
    e2e::WriteFile(run / "etc" / "config.yaml", settings);
    const auto out = dir_.path() / ("driver" + std::to_string(n) + ".out");
    ASSERT_TRUE(
        d.Spawn({DRIVER_BIN}, run, out, dir_.path() / ("driver" + std::to_string(n) + ".err")));
    // The platform counts control connections over its life: this driver is the n-th.
    ASSERT_EQ(admin_->Cmd("wait connections " + std::to_string(n) + " 20"),
              "ok connections=" + std::to_string(n))
        << d.Out() << d.Err();
    // The previous driver's going may not have been noticed yet: ask until this one answers.
    ASSERT_TRUE(e2e::Eventually([&] { return admin_->Reply("start")["data"]["code"] == 200; }, 20s))
        << d.Out();
  }

  // Records received, in arrival order.
  std::vector<Made> Received() {
    std::vector<Made> out;
    for (const auto& m : e2e::ParseSubscriberLog(sub_.Out())) {
      if (m.topic.rfind("data/", 0) != 0) continue;
      auto j = json::parse(m.payload, nullptr, false);
      if (j.is_discarded() || !j.contains("time")) continue;
      out.push_back({j["uid"], j["time"]});
    }
    return out;
  }

  // Every record of `made` has arrived.
  bool AllArrived(const std::vector<Made>& made) { return AllIn(made, Received()); }
  static bool AllIn(const std::vector<Made>& made, const std::vector<Made>& got) {
    std::set<Made> have(got.begin(), got.end());
    for (const auto& r : made)
      if (!have.count(r)) return false;
    return true;
  }

  // First arrivals per device in the order made; duplicates only of records made before
  // `loss_ms` (wall clock, ms).
  void CheckOrderAndDuplicates(const std::vector<Made>& made, std::int64_t loss_ms) {
    CheckOrderAndDuplicates(made, Received(), loss_ms);
  }
  void CheckOrderAndDuplicates(const std::vector<Made>& made, const std::vector<Made>& got,
                               std::int64_t loss_ms) {
    std::map<std::string, std::vector<std::int64_t>> first;
    std::set<Made> seen;
    std::size_t dups = 0;
    for (const auto& r : got) {
      if (seen.insert(r).second) {
        first[r.uid].push_back(r.time);
      } else {
        ++dups;
        EXPECT_LT(r.time, loss_ms)
            << "duplicate of a record made after the loss: " << r.uid << " " << r.time;
      }
    }
    for (const auto& [uid, times] : first)
      EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << "out of order for " << uid;
    std::map<std::string, std::vector<std::int64_t>> made_by;
    for (const auto& r : made) made_by[r.uid].push_back(r.time);
    for (const auto& [uid, times] : made_by) {
      // What was made arrived first-time in the order made, nothing in between missing.
      const auto& f = first[uid];
      auto it = std::find(f.begin(), f.end(), times.front());
      ASSERT_NE(it, f.end()) << uid;
      EXPECT_TRUE(std::equal(times.begin(), times.end(), it)) << "gap or reorder for " << uid;
    }
    RecordProperty("duplicates", static_cast<int>(dups));
  }

  static std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Waits until each device has made `n` records after `since_ms`, as its log says.
  bool WaitMade(Child& d, int devices, int n, std::int64_t since_ms, std::chrono::seconds limit) {
    // Polled twice a second: the logs of many devices are large.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::map<std::string, int> count;
      for (const auto& r : RecordsMade(d.Out()))
        if (r.time >= since_ms) ++count[r.uid];
      bool all = static_cast<int>(count.size()) >= devices;
      for (const auto& [uid, c] : count) all = all && c >= n;
      if (all) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(500ms);
    }
  }

  e2e::TempDir dir_;
  std::unique_ptr<testsupport::Mosquitto> mq_;
  Child sim_, platform_, sub_;
  std::unique_ptr<e2e::Admin> admin_;
  int platform_port_ = 0, admin_port_ = 0;
};

constexpr int kDevices = 3;

TEST_F(Buffered, ThirtySecondOutageLosesNothingAndKeepsEachDevicesOrder) {
  StartPeers(kDevices, 2);
  Child driver;
  StartDriver(driver, 1, Settings("buffer:\n  memoryMB: 4\n"));
  ASSERT_TRUE(WaitMade(driver, kDevices, 3, 0, 30s)) << driver.Out();
  ASSERT_TRUE(e2e::Eventually([&] { return AllArrived(RecordsMade(driver.Out())); }, 20s));

  const auto loss = NowMs();
  mq_->Stop();
  // The outage: 30 polls of every device made while the broker is away.
  ASSERT_TRUE(WaitMade(driver, kDevices, 30, loss, 60s)) << driver.Out();
  ASSERT_TRUE(mq_->Restart());
  const auto back = NowMs();
  // Everything made until a few seconds after the broker came back arrives (the driver's
  // reconnection back-off may wait up to 32 s after a 30 s outage).
  ASSERT_TRUE(WaitMade(driver, kDevices, 3, back, 20s));
  std::vector<Made> made;
  for (const auto& r : RecordsMade(driver.Out()))
    if (r.time < back + 2000) made.push_back(r);
  EXPECT_TRUE(e2e::Eventually([&] { return AllArrived(made); }, 90s))
      << "records made: " << made.size() << ", received: " << Received().size();
  CheckOrderAndDuplicates(made, loss);
  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(15s), 0) << driver.Err();
}

TEST_F(Buffered, DiskBufferOutlivesARestartOfTheDriverDuringTheOutage) {
  StartPeers(kDevices, 2);
  const std::string buffer =
      "buffer:\n  memoryMB: 4\n  dir: " + (dir_.path() / "spool").string() + "\n  diskMB: 16\n";
  Child first;
  StartDriver(first, 1, Settings(buffer));
  ASSERT_TRUE(WaitMade(first, kDevices, 3, 0, 30s)) << first.Out();
  ASSERT_TRUE(e2e::Eventually([&] { return AllArrived(RecordsMade(first.Out())); }, 20s));

  const auto loss = NowMs();
  mq_->Stop();
  ASSERT_TRUE(WaitMade(first, kDevices, 15, loss, 40s)) << first.Out();
  // A clean stop during the outage: memory is spilled to the directory.
  first.Signal(SIGTERM);
  ASSERT_EQ(first.Wait(15s), 0) << first.Err();
  const auto made_first = RecordsMade(first.Out());
  EXPECT_FALSE(fs::is_empty(dir_.path() / "spool"));

  // Started again while the broker is still away: it takes up its disk buffer and buffers what
  // it makes meanwhile behind it.
  const auto restart = NowMs();
  Child second;
  StartDriver(second, 2, Settings(buffer));
  ASSERT_TRUE(WaitMade(second, kDevices, 5, restart, 30s)) << second.Out();
  ASSERT_TRUE(mq_->Restart());
  const auto back = NowMs();
  ASSERT_TRUE(WaitMade(second, kDevices, 3, back, 30s)) << second.Out();
  std::vector<Made> made = made_first;
  for (const auto& r : RecordsMade(second.Out()))
    if (r.time < back + 2000) made.push_back(r);
  EXPECT_TRUE(e2e::Eventually([&] { return AllArrived(made); }, 60s))
      << "records made before the broker came back: " << made.size()
      << ", received: " << Received().size() << "\n"
      << second.Out().substr(0, 4000);
  CheckOrderAndDuplicates(made, loss);
  std::smatch rec;
  const std::string second_out = second.Out();
  ASSERT_TRUE(std::regex_search(second_out, rec, std::regex(R"((\d+) records recovered)")));
  EXPECT_GT(std::stol(rec[1]), 0);
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(15s), 0) << second.Err();
}

TEST_F(Buffered, BoundDropsTheOldestAndCountsThem) {
  // 200 devices of 60 tags: about 120 KB of records a second, past 1 MB within 10 s.
  constexpr int kMany = 200;
  StartPeers(kMany, 60);
  const int metrics_port = testsupport::FreePort();
  Child driver;
  StartDriver(driver, 1,
              Settings("buffer:\n  memoryMB: 1\nmetrics:\n  listen: 127.0.0.1:" +
                       std::to_string(metrics_port) + "\n"));
  ASSERT_TRUE(WaitMade(driver, kMany, 2, 0, 30s)) << driver.Out().substr(0, 3000);
  mq_->Stop();
  // Records made from here on find the broker gone (those made while it was stopping went out).
  const auto loss = NowMs();
  ASSERT_TRUE(WaitMade(driver, kMany, 15, loss, 40s));
  ASSERT_TRUE(mq_->Restart());
  const auto back = NowMs();
  // The warning comes once the backlog is sent, with the count of the outage.
  static const std::regex warn(
      R"(store-and-forward buffer full: (\d+) oldest records dropped during the broker outage)");
  std::smatch m;
  std::string out;
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        out = driver.Out();
        return std::regex_search(out, m, warn);
      },
      60s))
      << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  const long dropped = std::stol(m[1]);
  EXPECT_GT(dropped, 0);
  static const std::regex metric(R"(modbus_driver_buffer_dropped_total (\d+))");
  std::string scraped;
  EXPECT_TRUE(e2e::Eventually(
      [&] {
        scraped = e2e::HttpRequest(static_cast<std::uint16_t>(metrics_port), "/metrics").body;
        return std::regex_search(scraped, m, metric) && std::stol(m[1]) == dropped;
      },
      5s))
      << scraped;
  // What is missing was dropped: at most the count (records waiting for their PUBACK while the
  // broker was stopping went to the buffer first, the oldest there, and may be dropped from it
  // while the MQTT library, which keeps them too, still delivers them after the reconnection);
  // and of the records made
  // with the broker gone, each device lost its oldest: once one arrived, every later one did.
  const auto got = Received();
  const std::set<Made> have(got.begin(), got.end());
  std::map<std::string, bool> arrived_before;
  long missing = 0;
  for (const auto& r : RecordsMade(out)) {
    if (r.time >= back) continue;
    const bool arrived = have.count(r) > 0;
    if (!arrived) ++missing;
    if (r.time < loss) continue;
    if (arrived)
      arrived_before[r.uid] = true;
    else
      EXPECT_FALSE(arrived_before[r.uid]) << "a newer record of " << r.uid << " was kept";
  }
  EXPECT_GT(missing, 0);
  EXPECT_LE(missing, dropped);
  // Exactly one warning for the outage.
  EXPECT_EQ(out.find("store-and-forward buffer full"), out.rfind("store-and-forward buffer full"));
  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(15s), 0) << driver.Err();
}

}  // namespace

// Over RabbitMQ with publisher confirms, an uplink that stops carrying anything (both ways) and
// is then cut: the polls go on meanwhile (no poll waits on the broker, the buffer keeps the
// records), and everything made reaches the broker afterwards, each device's records first
// arriving in the order made.
TEST_F(Buffered, OverRabbitMqAStalledThenCutUplinkStopsNoPollAndLosesNothing) {
  auto rabbit = testsupport::RabbitMq::Start("e2e-ak", "e2e-sk");
  ASSERT_TRUE(rabbit) << "RabbitMQ did not start";
  std::mutex mu;
  std::vector<Made> got;
  auto consumer = testsupport::AmqpConsumer::Start(
      {.port = rabbit->port(), .user = "e2e-ak", .password = "e2e-sk"}, "data", "data.#", "",
      [&](std::string_view, std::string_view body) {
        auto j = json::parse(body, nullptr, false);
        if (j.is_discarded() || !j.contains("time")) return;
        std::lock_guard lk(mu);
        got.push_back({j["uid"], j["time"]});
      });
  ASSERT_TRUE(consumer) << consumer.error();
  auto received = [&] {
    std::lock_guard lk(mu);
    return got;
  };
  testsupport::ImpairmentProxy uplink({.target_port = rabbit->port()});

  StartPeers(kDevices, 2);
  Child driver;
  std::string settings = Settings("buffer:\n  memoryMB: 4\nrabbit:\n  host: 127.0.0.1\n  port: " +
                                  std::to_string(uplink.port()) + "\n");
  settings.replace(settings.find("driver:\n"), 8, "driver:\n  sendMethod: rabbit\n");
  StartDriver(driver, 1, settings);
  ASSERT_TRUE(WaitMade(driver, kDevices, 3, 0, 30s)) << driver.Out();
  ASSERT_TRUE(e2e::Eventually([&] { return AllIn(RecordsMade(driver.Out()), received()); }, 20s))
      << driver.Out();

  // Nothing gets through: the confirms of everything sent meanwhile wait, and so would a poll
  // that waited on them. Eight polls a device (8 s) must be made well before 20 s without a
  // frame end the link and so end the wait.
  const auto stall = NowMs();
  uplink.SetStall(testsupport::ImpairmentProxy::kBoth, true);
  EXPECT_TRUE(WaitMade(driver, kDevices, 8, stall, 17s))
      << "polling held up while the uplink stalled" << driver.Out();
  // Then the link drops with those records in flight.
  const auto loss = NowMs();
  {
    int during = 0;
    for (const auto& r : RecordsMade(driver.Out())) during += r.time >= stall ? 1 : 0;
    RecordProperty("made_during_stall", during);
    RecordProperty("stall_ms", static_cast<int>(loss - stall));
  }
  uplink.Cut();
  uplink.SetStall(testsupport::ImpairmentProxy::kBoth, false);
  const auto back = NowMs();
  ASSERT_TRUE(WaitMade(driver, kDevices, 3, back, 30s)) << driver.Out();
  std::vector<Made> made;
  for (const auto& r : RecordsMade(driver.Out()))
    if (r.time < back + 2000) made.push_back(r);
  EXPECT_TRUE(e2e::Eventually([&] { return AllIn(made, received()); }, 90s))
      << "records made: " << made.size() << ", received: " << received().size() << "\n"
      << driver.Out();
  CheckOrderAndDuplicates(made, received(), loss);
  driver.Signal(SIGTERM);
  EXPECT_EQ(driver.Wait(15s), 0) << driver.Err();
}
