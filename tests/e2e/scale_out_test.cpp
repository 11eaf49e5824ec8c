// Two driver processes under one driver id sharing 1,000 devices: platform-sim --split deals the
// devices to the processes by serviceId, each process fetches its share, and when one process
// stops its devices move to the other after a "reload". A process that is stopping does not come
// back: its shutdown closes the control connection, and no redial follows.
//
// Who published what is read from the broker itself: mosquitto logs every PUBLISH it receives
// with the sender's client id, and only the drivers connect to it here, so each MQTT client is
// one driver process (the first to connect is the first process). The devices are 100 loopback
// hosts of modbus-sim with 10 unit ids each, one register polled every second.
//
// Prints the devices and the CPU share of each process (from /proc) for the record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>

#include "../support/brokers.h"
#include "../support/modbus_sim.h"
#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;
using e2e::Child;
using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr int kHosts = 100;
constexpr int kUnits = 10;
constexpr std::size_t kDevices = kHosts * kUnits;
// Polling rounds (one second each) judged, and over which CPU is measured, in each phase.
constexpr std::size_t kRounds = 3;

// One model per host, its devices on unit ids 1..kUnits; device uids "u<host>-<unit>".
json Document(const std::vector<std::string>& hosts) {
  return e2e::SimDocument(hosts, kUnits);
}

// The records the broker received, in its order, from its log as the log grows.
class PublishLog {
 public:
  struct Publish {
    std::string client;
    std::string uid;
  };

  explicit PublishLog(std::string path) : path_(std::move(path)) {}

  // Reads what was appended since the last call; the whole list so far.
  const std::vector<Publish>& Poll() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(read_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end = chunk.rfind('\n');
    if (end == std::string::npos) return all_;
    read_ += end + 1;
    std::istringstream lines(chunk.substr(0, end + 1));
    static const std::string kFrom = "Received PUBLISH from ", kTopic = "'data/";
    static const std::string kConnected = "New client connected from ";
    for (std::string line; std::getline(lines, line);) {
      if (auto c = line.find(kConnected); c != std::string::npos) {
        const auto as = line.find(" as ", c);
        if (as != std::string::npos)
          clients_.push_back(line.substr(as + 4, line.find(' ', as + 4) - (as + 4)));
        continue;
      }
      const auto f = line.find(kFrom);
      const auto t = line.find(kTopic);
      if (f == std::string::npos || t == std::string::npos) continue;
      const auto client_end = line.find(' ', f + kFrom.size());
      const auto uid_end = line.find('\'', t + kTopic.size());
      if (client_end == std::string::npos || uid_end == std::string::npos) continue;
      all_.push_back({line.substr(f + kFrom.size(), client_end - f - kFrom.size()),
                      line.substr(t + kTopic.size(), uid_end - t - kTopic.size())});
    }
    return all_;
  }

  // MQTT clients in the order they connected.
  const std::vector<std::string>& Clients() {
    Poll();
    return clients_;
  }

  std::size_t Size() { return Poll().size(); }

  // Publishers of each uid among the records from index `from` on.
  std::map<std::string, std::set<std::string>> PublishersSince(std::size_t from) {
    std::map<std::string, std::set<std::string>> out;
    const auto& all = Poll();
    for (std::size_t i = from; i < all.size(); ++i) out[all[i].uid].insert(all[i].client);
    return out;
  }

  // Waits until every uid of `uids` has a record (from `client`, when given) after index `from`;
  // the index just past the record that completed the round.
  std::optional<std::size_t> RoundAfter(std::size_t from, const std::set<std::string>& uids,
                                        std::chrono::milliseconds timeout,
                                        const std::string& client = "") {
    std::set<std::string> missing = uids;
    std::size_t i = from;
    std::optional<std::size_t> done;
    e2e::Eventually(
        [&] {
          const auto& all = Poll();
          for (; i < all.size() && !missing.empty(); ++i)
            if (client.empty() || all[i].client == client) missing.erase(all[i].uid);
          if (missing.empty()) done = i;
          return done.has_value();
        },
        timeout);
    return done;
  }

 private:
  std::string path_;
  std::size_t read_ = 0;
  std::vector<Publish> all_;
  std::vector<std::string> clients_;
};

// Bytes that clients sent to the broker on `port` and the broker has not read yet (the receive
// queues of its IPv4 connections, from /proc/net/tcp).
std::uint64_t UnreadByBroker(int port) {
  std::istringstream in(e2e::ReadFile("/proc/net/tcp"));
  std::uint64_t unread = 0;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const auto colon = local.rfind(':'), split = queues.find(':');
    if (state != "01" || colon == std::string::npos || split == std::string::npos) continue;
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
    unread += std::stoull(queues.substr(split + 1), nullptr, 16);
  }
  return unread;
}

// User plus system CPU seconds of a process, all threads.
double CpuSeconds(pid_t pid) {
  std::string stat = e2e::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the command name: state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && in >> field; ++n) {
    if (n == 14) utime = std::stod(field);
    if (n == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class ScaleOut : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every packet in the broker's log: that is where the sender of each record shows.
    mq_ = testsupport::Mosquitto::Start({.log_all = true});
    ASSERT_TRUE(mq_) << "mosquitto did not start";
    log_.emplace(mq_->LogPath());
    sim_.emplace(MODBUS_SIM_BIN,
                 std::vector<std::string>{"--hosts", "127.0.31.1-127.0.31.100", "--port", "0",
                                          "--gen", "counter", "--size", "10"});
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    ASSERT_EQ(sim_->hosts().size(), static_cast<std::size_t>(kHosts));
    const json doc = Document(sim_->hosts());
    for (const auto& model : doc)
      for (const auto& d : model["devices"]) uids_.insert(d["uid"].get<std::string>());
    ASSERT_EQ(uids_.size(), kDevices);
    e2e::WriteFile(dir_.path() / "platform" / "config.json", doc.dump());

    const auto pf = dir_.path() / "platform-ports";
    const auto log = dir_.path() / "platform-sim.log";
    ASSERT_TRUE(
        platform_.Spawn({PLATFORM_SIM_BIN, "--split", "--port", "0", "--port-file", pf.string(),
                         "--config", (dir_.path() / "platform" / "config.json").string()},
                        dir_.path(), log, log));
    ASSERT_TRUE(e2e::Eventually([&] { return fs::exists(pf); }, 30s)) << platform_.Out();
    std::istringstream in(e2e::ReadFile(pf));
    in >> platform_port_ >> admin_port_;
    admin_ = std::make_unique<e2e::Admin>(admin_port_);
  }

  // A driver process in a working directory of its own; every process has the same settings,
  // and `env` ("KEY=VALUE", the settings' environment form) adds to them.
  void StartDriver(Child& c, const std::string& name, const std::vector<std::string>& env = {}) {
    const auto run = dir_.path() / name;
    e2e::WriteFile(
        run / "etc" / "config.yaml",
        "host: 127.0.0.1\nport: " + std::to_string(platform_port_) +
            "\ndriver:\n  id: drv-scale\n  name: scale\n  distributed: \"true\"\n"
            "  timeout: 2\nmqtt:\n  host: 127.0.0.1\n  port: " +
            std::to_string(mq_->port()) +
            "\n  username: \"\"\n  password: \"\"\nlog:\n  level: info\n  frameTrace: false\n");
    ASSERT_TRUE(c.Spawn({DRIVER_BIN}, run, dir_.path() / (name + ".out"),
                        dir_.path() / (name + ".err"), env));
  }

  // The serviceIds in connection order with their shares, as the platform deals them.
  std::vector<std::pair<std::string, std::set<std::string>>> Shares() {
    std::vector<std::pair<std::string, std::set<std::string>>> out;
    const json j = json::parse(admin_->Cmd("shares"), nullptr, false);
    if (!j.is_array()) return out;
    for (const auto& p : j)
      out.emplace_back(p["serviceId"].get<std::string>(),
                       p["devices"].get<std::set<std::string>>());
    return out;
  }

  std::string Logs() {
    auto tail = [](const std::string& s) {
      return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
    };
    return "\n--- a ---\n" + tail(a_.Out() + a_.Err()) + "\n--- b ---\n" +
           tail(b_.Out() + b_.Err()) + "\n--- platform-sim ---\n" + tail(platform_.Out());
  }

  e2e::TempDir dir_;
  std::unique_ptr<testsupport::Mosquitto> mq_;
  std::optional<PublishLog> log_;
  std::optional<testsupport::ModbusSim> sim_;
  std::set<std::string> uids_;
  Child platform_;
  std::unique_ptr<e2e::Admin> admin_;
  int platform_port_ = 0, admin_port_ = 0;
  Child a_, b_;  // last: stopped first
};

TEST_F(ScaleOut, TwoProcessesShareTheDevicesAndTheSurvivorTakesThemAllOver) {
  // One process: it is sent "reload" as it connects and polls every device.
  ASSERT_NO_FATAL_FAILURE(StartDriver(a_, "a"));
  ASSERT_EQ(admin_->Cmd("wait replies 1 30"), "ok replies=1") << Logs();
  ASSERT_TRUE(log_->RoundAfter(0, uids_, 30s))
      << "not every device polled by one process" << Logs();
  ASSERT_EQ(log_->Clients().size(), 1u);
  const std::string client_a = log_->Clients()[0];

  // A second process joins: both are sent "reload" and each fetches its share.
  ASSERT_NO_FATAL_FAILURE(StartDriver(b_, "b"));
  ASSERT_EQ(admin_->Cmd("wait replies 3 30"), "ok replies=3") << Logs();
  const auto shares = Shares();
  ASSERT_EQ(shares.size(), 2u) << Logs();
  ASSERT_EQ(shares[0].second.size() + shares[1].second.size(), kDevices);
  // One whole round after the reloads, so that nothing polled before them is counted, then
  // the rounds in which every record is judged.
  auto settled = log_->RoundAfter(log_->Size(), uids_, 20s);
  ASSERT_TRUE(settled) << Logs();
  const double cpu_a0 = CpuSeconds(a_.pid()), cpu_b0 = CpuSeconds(b_.pid());
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t round = 0, at = *settled; round < kRounds; ++round) {
    auto next = log_->RoundAfter(at, uids_, 20s);
    ASSERT_TRUE(next) << Logs();
    at = *next;
  }
  const double shared_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu_a = CpuSeconds(a_.pid()) - cpu_a0, cpu_b = CpuSeconds(b_.pid()) - cpu_b0;
  const long rss_a = e2e::VmRssKb(a_.pid()), rss_b = e2e::VmRssKb(b_.pid());

  std::map<std::string, std::set<std::string>> by_client;
  std::vector<std::string> doubly;
  for (const auto& [uid, publishers] : log_->PublishersSince(*settled)) {
    if (publishers.size() != 1)
      doubly.push_back(uid);
    else
      by_client[*publishers.begin()].insert(uid);
  }
  ASSERT_TRUE(doubly.empty()) << doubly.size() << " devices published by both processes, e.g. "
                              << doubly.front();
  ASSERT_EQ(log_->Clients().size(), 2u);
  const std::string client_b = log_->Clients()[1];
  // What the broker saw is what the platform dealt: the first process's share from its client,
  // the second's from the other.
  EXPECT_EQ(by_client[client_a], shares[0].second);
  EXPECT_EQ(by_client[client_b], shares[1].second);
  EXPECT_EQ(by_client.size(), 2u);

  // The first process stops: its control connection closes, the survivor is sent "reload" and
  // polls every device again.
  const auto stop = std::chrono::steady_clock::now();
  const std::size_t at_stop = log_->Size();
  a_.Signal(SIGTERM);
  ASSERT_EQ(a_.Wait(30s).value_or(-1), 0) << Logs();
  ASSERT_EQ(admin_->Cmd("wait replies 4 30"), "ok replies=4") << Logs();
  const double reloaded_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
  auto taken = log_->RoundAfter(at_stop, uids_, 20s, client_b);
  ASSERT_TRUE(taken) << "the survivor did not take every device over" << Logs();
  const double taken_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
  const auto after = Shares();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].second, uids_);
  // The stopped process left once and for all (the survivor had one reload for it, not three).
  EXPECT_EQ(admin_->Stats()["connections"], 2);

  // The survivor alone for as many rounds.
  const double cpu_b1 = CpuSeconds(b_.pid());
  const auto t1 = std::chrono::steady_clock::now();
  for (std::size_t round = 0, at = *taken; round < kRounds; ++round) {
    auto next = log_->RoundAfter(at, uids_, 20s, client_b);
    ASSERT_TRUE(next) << Logs();
    at = *next;
  }
  const double alone_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  const double cpu_b_alone = CpuSeconds(b_.pid()) - cpu_b1;
  const long rss_b_alone = e2e::VmRssKb(b_.pid());
  for (const auto& [uid, publishers] : log_->PublishersSince(*taken))
    EXPECT_EQ(publishers, std::set<std::string>{client_b}) << uid;

  std::ostringstream figures;
  figures.precision(3);
  figures << "shared (" << shared_s << " s): process 1 " << shares[0].second.size()
          << " devices, CPU " << 100 * cpu_a / shared_s << " %, RSS " << rss_a << " kB; process 2 "
          << shares[1].second.size() << " devices, CPU " << 100 * cpu_b / shared_s << " %, RSS "
          << rss_b << " kB. After SIGTERM of process 1: reload answered in " << reloaded_s
          << " s, every device published by process 2 within " << taken_s << " s; alone ("
          << alone_s << " s): " << kDevices << " devices, CPU " << 100 * cpu_b_alone / alone_s
          << " %, RSS " << rss_b_alone << " kB";
  std::cout << figures.str() << "\n";
  RecordProperty("figures", figures.str());
}

// A process that is stopping stays away from the platform: the shutdown closes its control
// connection, and that must not make it dial again. A redial then would have the platform deal
// devices back to a process about to end, and send every other process a reload for it. The
// broker is paused with records in flight, so that the shutdown waits for their PUBACKs
// (store-and-forward) for a while before the process ends: time enough for a redial to arrive.
TEST_F(ScaleOut, AStoppingProcessDoesNotDialThePlatformAgain) {
  ASSERT_NO_FATAL_FAILURE(StartDriver(a_, "a", {"BUFFER.MEMORYMB=8", "LOG.PLATFORMLEVEL=info"}));
  ASSERT_EQ(admin_->Cmd("wait replies 1 30"), "ok replies=1") << Logs();
  ASSERT_TRUE(log_->RoundAfter(0, uids_, 30s)) << "not every device polled" << Logs();

  ASSERT_EQ(::kill(mq_->pid(), SIGSTOP), 0);
  const std::shared_ptr<void> resume(nullptr, [&](void*) { ::kill(mq_->pid(), SIGCONT); });
  // Only records go to the broker (no platform log records below info): bytes it has not read
  // are records awaiting their PUBACK.
  ASSERT_TRUE(e2e::Eventually([&] { return UnreadByBroker(mq_->port()) > 0; }, 30s))
      << "no record sent to the paused broker" << Logs();
  a_.Signal(SIGTERM);
  ASSERT_EQ(a_.Wait(30s).value_or(-1), 0) << Logs();
  // Every connection the platform saw has closed (the process has ended): how many were there?
  json stats;
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        stats = admin_->Stats();
        return stats["disconnects"] >= stats["connections"];
      },
      30s))
      << stats.dump();
  EXPECT_EQ(stats["connections"], 1)
      << "the stopping process dialled the platform again: " << stats.dump() << Logs();
}

}  // namespace
