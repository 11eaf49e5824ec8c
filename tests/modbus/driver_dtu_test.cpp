// The driver with devices behind dial-in DTUs: modbus-sim dialling in as DTUs, and a Python DTU
// stand-in (dtu_peer.py) that puts heartbeats, registrations and junk where real DTUs and
// hostile peers do. Values must come through right, links must survive time-outs and reloads,
// and rejected connections must be counted.
#include <utility>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include "driver_fixture.h"
#include "services/client/dtu_link.h"
#include "support/modbus_sim.h"

#ifndef MODBUS_SIM_PATH
#error "MODBUS_SIM_PATH must name the modbus-sim binary"
#endif
#ifndef DTU_PEER_PY
#error "DTU_PEER_PY must name the DTU stand-in"
#endif

extern char** environ;

namespace drvtest {
namespace {

namespace asio = boost::asio;

// A child process (the Python stand-in), ended with SIGKILL and reaped by the destructor.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Child() { Kill(); }
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

const driver::Value* FieldValue(const driver::Point& p, std::string_view id) {
  for (const auto& f : p.Fields)
    if (f.Tag && f.Tag->decoded && f.Tag->decoded->ID == id) return &f.Value;
  return nullptr;
}

json DtuSettings(std::string dtu, int unit, int interval = 1) {
  return {{"dtu", dtu}, {"unit", unit}, {"interval", interval}};
}

class DtuDriverTest : public DriverTest {
 protected:
  void MakeDtuDriver(services::ModbusDriverOptions::Dtu dtu,
                     std::chrono::milliseconds timeout = 1s) {
    services::ModbusDriverOptions o;
    o.second = kSecond;
    o.supervision_period = 150ms;
    o.frame_trace = false;
    o.settings = [timeout] { return services::ConnectionSettings{timeout, 0ms, 0, 30}; };
    o.metrics = metrics_.get();
    if (dtu.listen.empty()) dtu.listen = "127.0.0.1:0";
    o.dtu = std::move(dtu);
    drv_ = services::ModbusDriver::NewModbusDriver(std::move(o));
    ASSERT_TRUE(drv_->dtu_listener());
  }
  std::shared_ptr<services::DtuListener> L() { return drv_->dtu_listener(); }
  std::string Port() { return std::to_string(L()->port()); }

  // Devices: uid -> (dtu, unit); one holding register tag "t" at `offset`.
  json Doc(std::vector<std::tuple<std::string, std::string, int>> devs, int offset = 0) {
    json list = json::array();
    for (auto& [uid, dtu, unit] : devs)
      list.push_back(Dev(uid, uid, {{"settings", DtuSettings(dtu, unit)}}));
    return json::array(
        {Model(json::array({Tag("t", 3, offset, "UInt16BE")}), json::object(), list)});
  }
  // The latest value of `uid`'s tag "t", once a point has `want`.
  bool WaitValue(const std::string& uid, std::uint16_t want, std::chrono::milliseconds d = 15s) {
    return WaitFor(
        [&] {
          auto pts = app_.Points();
          for (auto it = pts.rbegin(); it != pts.rend(); ++it) {
            if (it->Uid != uid) continue;
            const auto* v = FieldValue(*it, "t");
            return v && *v == driver::Value(want);
          }
          return false;
        },
        d);
  }
  // Some local line holds `text`.
  bool LocalHas(std::string_view text) const {
    for (const auto& l : app_.LocalLines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::unique_ptr<Child> Peer(std::vector<std::string> extra) {
    std::vector<std::string> args{"python3", DTU_PEER_PY, "127.0.0.1", Port()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(std::move(args));
  }
};

// Two DTUs from modbus-sim with the same unit ids: each device gets its own DTU's values; a
// command goes through; a dropped DTU comes back; a reload keeps the links.
TEST_F(DtuDriverTest, SimDtusWithOverlappingUnitsCommandsRedialAndReload) {
  MakeDtuDriver({});
  ASSERT_TRUE(Start(Doc({{"a1", "DTU-A", 1}, {"a2", "DTU-A", 2}, {"b1", "hex:0102FE", 1}})));
  testsupport::ModbusSim sim(
      MODBUS_SIM_PATH, {"--dtu", "127.0.0.1:" + Port(), "--register", "DTU-A", "--register",
                        "hex:0102FE", "--units", "1-2", "--heartbeat", "hex:FE", "--every", "1"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  ASSERT_EQ(sim.Control("set dtu:DTU-A 1 holding 0 111"), "ok");
  ASSERT_EQ(sim.Control("set dtu:DTU-A 2 holding 0 112"), "ok");
  ASSERT_EQ(sim.Control("set dtu:\\x01\\x02\\xfe 1 holding 0 221"), "ok");
  EXPECT_TRUE(WaitValue("a1", 111));
  EXPECT_TRUE(WaitValue("a2", 112));
  EXPECT_TRUE(WaitValue("b1", 221));

  // A command to a device behind a DTU.
  json cmd = {
      {"id", "c1"},
      {"name", "set"},
      {"ops",
       json::array(
           {{{"offset", 5}, {"area", "register"}, {"dataType", "UInt16BE"}, {"Value", 4321}}})},
      {"params", json::object()}};
  auto r = drv_->Run(app_, "b1", cmd.dump());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(sim.Control("get dtu:\\x01\\x02\\xfe 1 holding 5 1"), "ok 4321");
  EXPECT_EQ(sim.Control("get dtu:DTU-A 1 holding 5 1"), "ok 5");  // the other DTU untouched

  // A reload keeps both links: no DTU dials again.
  const auto dials = [&sim] {
    const auto s = sim.Control("stats all");
    const auto at = s.find("connections=");
    return at == std::string::npos ? s : s.substr(at, s.find(' ', at) - at);
  };
  const auto before = dials();
  ASSERT_TRUE(Reload(Doc({{"a1", "DTU-A", 1}, {"a2", "DTU-A", 2}, {"b1", "hex:0102FE", 1}})));
  ASSERT_EQ(sim.Control("set dtu:DTU-A 1 holding 0 113"), "ok");
  EXPECT_TRUE(WaitValue("a1", 113));
  EXPECT_EQ(dials(), before);
  EXPECT_EQ(L()->redials(), 0u);

  // Dropped: it dials again, the new link replaces nothing (the old one is gone), and polling
  // resumes without a reload.
  ASSERT_EQ(sim.Control("fault dtu:DTU-A vanish"), "ok");
  EXPECT_TRUE(WaitFor([&] { return !L()->Find("DTU-A"); }));
  EXPECT_TRUE(WaitFor([&] { return LocalHas("资产 [a1] 未找到连接: dtu DTU-A: not connected"); }));
  ASSERT_EQ(sim.Control("fault dtu:DTU-A none"), "ok");
  ASSERT_EQ(sim.Control("set dtu:DTU-A 1 holding 0 114"), "ok");
  EXPECT_TRUE(WaitValue("a1", 114));
  EXPECT_TRUE(WaitValue("b1", 221));
}

struct StreamCase {
  std::string name;
  std::string register_mode;
  std::vector<std::string> peer;
};

// Heartbeats and repeated registrations where real DTUs put them, replies split into single
// bytes or behind junk: the values are right and no read times out.
TEST_F(DtuDriverTest, HeartbeatsRegistrationsAndJunkAroundReplies) {
  const StreamCase cases[] = {
      {"heartbeat before every reply", "connect", {"--heartbeat", "hex:FE", "--hb-before-reply"}},
      {"text heartbeat on a timer, split replies",
       "connect",
       {"--heartbeat", "PING", "--every", "0.05", "--split"}},
      {"registration before every reply",
       "both",
       {"--both", "--heartbeat", "hex:FE", "--every", "0.05"}},
      {"registration and heartbeat before every reply",
       "both",
       {"--both", "--heartbeat", "hex:FE", "--hb-before-reply"}},
      {"junk before every reply", "connect", {"--junk"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services::ModbusDriverOptions::Dtu d;
    d.register_mode = c.register_mode;
    d.heartbeat = c.peer.size() > 1 && c.peer[0] == "--heartbeat" ? c.peer[1]
                  : c.register_mode == "both"                     ? "hex:FE"
                                                                  : "";
    if (c.name.starts_with("text")) d.heartbeat = "PING";
    MakeDtuDriver(d);
    ASSERT_TRUE(Start(Doc({{"u1", "861234567890123", 1}, {"u7", "861234567890123", 7}}, 3)));
    std::vector<std::string> args{"861234567890123"};
    args.insert(args.end(), c.peer.begin(), c.peer.end());
    auto peer = Peer(args);
    EXPECT_TRUE(WaitValue("u1", 103));
    EXPECT_TRUE(WaitValue("u7", 703));
    const auto n = app_.Points().size();
    EXPECT_TRUE(WaitFor([&] { return app_.Points().size() >= n + 6; }));
    EXPECT_FALSE(LocalHas("i/o timeout")) << c.name;
    peer.reset();
    (void)drv_->Stop(app_);
    drv_.reset();
    app_.Clear();
  }
}

// An unknown id, a registration that never comes, and connections beyond the limit are
// closed and counted; nothing is sent to them.
TEST_F(DtuDriverTest, UnknownSilentAndExcessConnectionsAreRejected) {
  metrics_ = std::make_unique<metrics::Metrics>();
  services::ModbusDriverOptions::Dtu d;
  d.register_timeout_s = 1;
  d.max_connections = 3;
  MakeDtuDriver(d);
  ASSERT_TRUE(Start(Doc({{"u1", "KNOWN", 1}})));
  auto unknown = Peer({"STRANGER\x01"});
  EXPECT_TRUE(WaitFor([&] { return L()->rejected("unknown") >= 1; }));
  unknown.reset();
  {
    auto silent = Peer({"X", "--no-register"});
    EXPECT_TRUE(WaitFor([&] { return L()->rejected("timeout") >= 1; }));
  }
  EXPECT_TRUE(WaitFor([&] { return L()->connections() == 0; }));
  // The limit: three silent connections are held, the fourth is closed at once.
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> socks;
  const asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), L()->port());
  for (int i = 0; i < 3; ++i) {
    socks.emplace_back(io);
    socks.back().connect(ep);
  }
  EXPECT_TRUE(WaitFor([&] { return L()->connections() == 3; }));
  asio::ip::tcp::socket extra(io);
  extra.connect(ep);
  EXPECT_TRUE(WaitFor([&] { return L()->rejected("limit") == 1; }));
  char b;
  boost::system::error_code ec;
  extra.read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);  // closed, nothing sent
  // Oversized: a registration longer than 256 bytes.
  socks[0].write_some(asio::buffer(std::string(300, 'Z')), ec);
  EXPECT_TRUE(WaitFor([&] { return L()->rejected("oversized") == 1; }));
  const auto text = metrics_->Text();
  EXPECT_NE(text.find("modbus_driver_dtu_rejected_total{reason=\"unknown\"} 1"), std::string::npos)
      << text;
  EXPECT_NE(text.find("modbus_driver_dtu_rejected_total{reason=\"limit\"} 1"), std::string::npos);
}

// A redial while a read waits on the old link: the read fails as a lost connection, the
// device is polled on the new link, and the redial is counted.
TEST_F(DtuDriverTest, RedialMidReadFailsTheReadAndPollsOnTheNewLink) {
  metrics_ = std::make_unique<metrics::Metrics>();
  MakeDtuDriver({}, 30s);
  ASSERT_TRUE(Start(Doc({{"u1", "R1", 1}})));
  auto peer = Peer({"R1", "--once-silent-then-redial"});
  EXPECT_TRUE(WaitFor([&] { return LocalHas("connection lost"); }));
  EXPECT_TRUE(WaitValue("u1", 100));
  EXPECT_EQ(L()->redials(), 1u);
  EXPECT_NE(metrics_->Text().find("modbus_driver_dtu_redials_total{dtu=\"R1\"} 1"),
            std::string::npos);
  EXPECT_NE(metrics_->Text().find("modbus_driver_dtu_connected{dtu=\"R1\"} 1"), std::string::npos);
}

// A time-out of one dead unit keeps the link: its neighbour is still read on it.
TEST_F(DtuDriverTest, ATimeOutKeepsTheLink) {
  MakeDtuDriver({}, 300ms);
  ASSERT_TRUE(Start(Doc({{"u1", "T1", 1}, {"u2", "T1", 2}})));
  auto peer = Peer({"T1", "--silent", "2"});
  EXPECT_TRUE(WaitFor([&] { return LocalHas("dtu T1: i/o timeout"); }));
  EXPECT_TRUE(WaitValue("u1", 100));
  const auto n = app_.Points().size();
  EXPECT_TRUE(WaitFor([&] { return app_.Points().size() >= n + 3; }));
  EXPECT_EQ(L()->redials(), 0u);
  EXPECT_TRUE(L()->Find("T1"));
}

// A flood of junk from a dialled peer ends its link (garbage), nothing crashes, and the DTU's
// next dial is served.
TEST_F(DtuDriverTest, FloodEndsTheLinkAndTheRedialIsServed) {
  MakeDtuDriver({});
  ASSERT_TRUE(Start(Doc({{"u1", "F1", 1}})));
  auto peer = Peer({"F1", "--flood", "300000", "--redial"});
  EXPECT_TRUE(WaitValue("u1", 100));
}

// A device with both dtu and ip is refused like any device the driver cannot use.
TEST_F(DtuDriverTest, DtuAndIpTogetherIsRefused) {
  MakeDtuDriver({});
  json s = DtuSettings("D1", 1);
  s["ip"] = "127.0.0.1";
  s["port"] = 502;
  ASSERT_TRUE(Start(json::array({Model(json::array({Tag("t", 3, 0, "UInt16BE")}), json::object(),
                                       json::array({Dev("u1", "u1", {{"settings", s}})}))})));
  EXPECT_TRUE(LocalHas("资产 [u1] 同时配置了dtu和ip,只能选择一种"));
}

}  // namespace
}  // namespace drvtest
