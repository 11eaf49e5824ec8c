// The whole chain for fault tests: build/modbus-driver with a private mosquitto, one modbus-sim
// serving several hosts (127.0.9.1, 127.0.9.2, ... each on a port of its own) and platform-sim,
// all on loopback. Device i (uid "u<i>", node "n<i>") of model "m<i>" lives on host i, with one
// holding register polled every second, so every device publishes about one record a second.
//
// The MQTT subscriber listens on '#' and stamps every message with its arrival time, which is
// what the gap measurements use. Fault windows are part of a scenario (how long a peer stays
// broken) and are held with Hold(); everything else waits on a condition with a deadline.
// Every child is stopped by its destructor, the driver first.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "../support/brokers.h"
#include "tests/e2e/e2e_support.h"

namespace faults {

using namespace std::chrono_literals;
using e2e::Child;
using json = nlohmann::json;
namespace fs = std::filesystem;

struct ChainOptions {
  int hosts = 3;
  std::string mqtt_user, mqtt_password;  // empty: anonymous broker
  std::string ak = "faults-ak", sk = "faults-sk";
  std::string token = "faults-token-";
  int timeout_s = 1;         // driver.timeout: one Modbus request
  std::string driver_extra;  // more lines under "driver:"
  std::string tail_extra;    // more top-level settings
  std::string log_level = "debug";
};

inline std::string HostAddr(int i) {
  return "127.0.9." + std::to_string(i);
}

// One model per entry of `hosts` ("ADDR:PORT"); device i is "u<i>".
inline std::string Document(const std::vector<std::string>& hosts) {
  return e2e::SimDocument(hosts).dump();
}

class Chain : public ::testing::Test {
 protected:
  // ---- peers ---------------------------------------------------------------------------------
  void StartPeers() { StartPeers(opts_); }
  void StartPeers(const ChainOptions& o) {
    opts_ = o;
    mq_ = testsupport::Mosquitto::Start({.user = o.mqtt_user, .password = o.mqtt_password});
    ASSERT_TRUE(mq_) << "mosquitto did not start";
    StartModbusSim(o.hosts);
    WriteConfig("config.json", Document(hosts_));
    StartPlatform();
    StartSubscriber();
  }

  void StartModbusSim(int hosts) {
    auto log = dir_.path() / "modbus-sim.log";
    ASSERT_TRUE(modbus_sim_.Spawn({MODBUS_SIM_BIN, "--hosts", HostAddr(1) + "-" + HostAddr(hosts),
                                   "--port", "0", "--gen", "counter", "--size", "100"},
                                  dir_.path(), log, log));
    std::string out;
    ASSERT_TRUE(e2e::Eventually(
        [&] {
          out = modbus_sim_.Out();
          return out.find("ready") != std::string::npos;
        },
        10s))
        << out;
    static const std::regex listen_re(R"(listen (127\.0\.9\.\d+:\d+))"),
        control_re(R"(control 127\.0\.0\.1:(\d+))");
    for (std::sregex_iterator it(out.begin(), out.end(), listen_re), end; it != end; ++it)
      hosts_.push_back((*it)[1]);
    ASSERT_EQ(hosts_.size(), static_cast<std::size_t>(hosts)) << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, control_re)) << out;
    sim_ = std::make_unique<e2e::Admin>(std::stoi(m[1]));
  }

  // A modbus-sim control command; "{h}" stands for the host of device 1.
  void Sim(std::string line, int host = 1) {
    for (auto p = line.find("{h}"); p != std::string::npos; p = line.find("{h}"))
      line.replace(p, 3, hosts_[host - 1]);
    ASSERT_EQ(sim_->Cmd(line).rfind("ok", 0), 0u) << line;
  }

  fs::path WriteConfig(const std::string& name, const std::string& text) {
    auto p = dir_.path() / "platform" / name;
    e2e::WriteFile(p, text);
    return p;
  }

  void StartPlatform(int port = 0) {
    auto pf = dir_.path() / ("platform-ports-" + std::to_string(++platform_starts_));
    auto log = dir_.path() / "platform-sim.log";
    ASSERT_TRUE(platform_.Spawn(
        {PLATFORM_SIM_BIN, "--port", std::to_string(port), "--port-file", pf.string(), "--config",
         (dir_.path() / "platform" / "config.json").string(), "--ak", opts_.ak, "--sk", opts_.sk,
         "--token", opts_.token},
        dir_.path(), log, log));
    ASSERT_TRUE(e2e::Eventually([&] { return fs::exists(pf); }, 10s)) << platform_.Out();
    std::istringstream in(e2e::ReadFile(pf));
    in >> platform_port_ >> admin_port_;
    admin_ = std::make_unique<e2e::Admin>(admin_port_);
  }

  // A subscriber on '#'; a new one can be started after the broker was replaced.
  void StartSubscriber() {
    const int n = static_cast<int>(subs_.size());
    auto log = dir_.path() / ("mqtt-" + std::to_string(n) + ".log");
    std::vector<std::string> argv = {"/usr/bin/mosquitto_sub",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(mq_->port()),
                                     "-F",
                                     "%U %t %p",
                                     "-t",
                                     "#"};
    std::vector<std::string> pub = {"/usr/bin/mosquitto_pub",    "-h", "127.0.0.1",  "-p",
                                    std::to_string(mq_->port()), "-t", "logs/probe", "-m",
                                    "probe" + std::to_string(n)};
    if (!opts_.mqtt_user.empty()) {
      for (auto* v : {&argv, &pub})
        v->insert(v->end(), {"-u", opts_.mqtt_user, "-P", opts_.mqtt_password});
    }
    subs_.push_back(std::make_unique<Child>());
    ASSERT_TRUE(subs_.back()->Spawn(argv, dir_.path(), log,
                                    dir_.path() / ("mqtt-" + std::to_string(n) + ".err")));
    ASSERT_TRUE(e2e::Eventually(
        [&] {
          Child p;
          p.Spawn(pub, dir_.path(), dir_.path() / "pub.log", dir_.path() / "pub.log");
          p.Wait(5s);
          return subs_.back()->Out().find("logs/probe probe" + std::to_string(n)) !=
                 std::string::npos;
        },
        10s));
  }

  // ---- the driver ----------------------------------------------------------------------------
  std::string Settings(int platform_port) const {
    return "host: 127.0.0.1\nport: " + std::to_string(platform_port) +
           "\ncredentials:\n  ak: " + opts_.ak + "\n  sk: \"" + opts_.sk + "\"\n" +
           "driver:\n  id: drv-faults\n  name: faults\n  distributed: \"false\"\n  timeout: " +
           std::to_string(opts_.timeout_s) + "\n" + opts_.driver_extra +
           "mqtt:\n  host: 127.0.0.1\n  port: " + std::to_string(mq_->port()) + "\n  username: \"" +
           opts_.mqtt_user + "\"\n  password: \"" + opts_.mqtt_password +
           "\"\nlog:\n  level: " + opts_.log_level + "\n" + opts_.tail_extra;
  }

  void StartDriver(int platform_port = 0) {
    auto run = dir_.path() / "run";
    e2e::WriteFile(run / "etc" / "config.yaml",
                   Settings(platform_port ? platform_port : platform_port_));
    ASSERT_TRUE(
        driver_.Spawn({DRIVER_BIN}, run, dir_.path() / "driver.out", dir_.path() / "driver.err"));
  }

  void ConnectAndStart() {
    ASSERT_EQ(admin_->Cmd("wait connections 1 20"), "ok connections=1") << Logs();
    json r = admin_->Reply("start");
    ASSERT_EQ(r["data"]["code"], 200) << r << Logs();
  }

  // The whole chain up with every device publishing.
  void StartAll() { StartAll(opts_); }
  void StartAll(const ChainOptions& o) {
    ASSERT_NO_FATAL_FAILURE(StartPeers(o));
    ASSERT_NO_FATAL_FAILURE(StartDriver());
    ASSERT_NO_FATAL_FAILURE(ConnectAndStart());
    for (int i = 1; i <= o.hosts; ++i)
      ASSERT_TRUE(WaitRecords("u" + std::to_string(i), 0, 2, 20s)) << "u" << i << Logs();
  }

  // SIGTERM, then the exit status within 5 s (nothing when it did not end).
  std::optional<int> Terminate() {
    driver_.Signal(SIGTERM);
    return driver_.Wait(5s);
  }

  // ---- observations --------------------------------------------------------------------------
  std::vector<e2e::TimedMessage> Messages() const {
    std::vector<e2e::TimedMessage> all;
    for (const auto& s : subs_) {
      auto m = e2e::ParseTimedSubscriberLog(s->Out());
      all.insert(all.end(), m.begin(), m.end());
    }
    return all;
  }

  // Arrival times of the records of `uid`, ascending.
  std::vector<double> Arrivals(const std::string& uid) const {
    std::vector<double> at;
    for (const auto& m : Messages())
      if (m.topic == "data/" + uid) at.push_back(m.at);
    std::sort(at.begin(), at.end());
    return at;
  }

  bool WaitRecords(const std::string& uid, double after, std::size_t n,
                   std::chrono::milliseconds timeout) const {
    return e2e::Eventually(
        [&] {
          auto at = Arrivals(uid);
          return static_cast<std::size_t>(at.end() -
                                          std::upper_bound(at.begin(), at.end(), after)) >= n;
        },
        timeout);
  }

  // The longest time without a record of `uid` within [from, to].
  double MaxGap(const std::string& uid, double from, double to) const {
    double last = from, gap = 0;
    for (double t : Arrivals(uid)) {
      if (t <= from || t > to) continue;
      gap = std::max(gap, t - last);
      last = t;
    }
    return std::max(gap, to - last);
  }

  // Errors reported for `uid`: platform log records plus local error lines naming it.
  std::size_t ErrorsFor(const std::string& uid) const {
    std::size_t n = 0;
    for (const auto& m : Messages())
      if (m.topic == "logs/error/" + uid) ++n;
    std::istringstream out(driver_.Out() + driver_.Err());
    for (std::string line; std::getline(out, line);)
      if (line.find("level=error") != std::string::npos &&
          line.find("[" + uid + "]") != std::string::npos)
        ++n;
    return n;
  }

  std::size_t Count(const std::string& text, const std::string& needle) const {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos;
         p = text.find(needle, p + needle.size()))
      ++n;
    return n;
  }

  // Keeps a fault in place for its window.
  static void Hold(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

  // A request answered with code 200 within `timeout` (retried while the channel is redialled).
  bool AnsweredWithin(std::chrono::milliseconds timeout) {
    return e2e::Eventually(
        [&] {
          json r = admin_->Reply("schema");
          return r.is_object() && r["data"]["code"] == 200;
        },
        timeout);
  }

  std::string Logs() const {
    return "\n--- driver stdout (tail) ---\n" + Tail(driver_.Out()) + "\n--- driver stderr ---\n" +
           Tail(driver_.Err()) + "\n--- platform-sim (tail) ---\n" + Tail(platform_.Out());
  }
  static std::string Tail(const std::string& s) {
    return s.size() > 5000 ? s.substr(s.size() - 5000) : s;
  }

  ChainOptions opts_;
  e2e::TempDir dir_;
  std::unique_ptr<testsupport::Mosquitto> mq_;
  std::vector<std::string> hosts_;
  Child modbus_sim_, platform_;
  std::vector<std::unique_ptr<Child>> subs_;
  std::unique_ptr<e2e::Admin> sim_, admin_;
  int platform_port_ = 0, admin_port_ = 0, platform_starts_ = 0;
  Child driver_;  // last: stopped first
};

}  // namespace faults
