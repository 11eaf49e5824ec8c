// The Modbus driver against the modbus-sim process, with faults switched through its control
// socket: a host that refuses connections at start and later accepts them, every group failing,
// a reload while a slow poll is under way, and a command whose writes the simulator's tables
// show.
#include <utility>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <boost/asio.hpp>

#include "driver_fixture.h"

#ifndef MODBUS_SIM_PATH
#error "MODBUS_SIM_PATH must name the modbus-sim binary"
#endif

namespace drvtest {
namespace {

namespace asio = boost::asio;

class ModbusSim {
 public:
  ModbusSim() {
    // pipe() failing returns before fork, so pid_ stays -1, host_ and control_ stay empty, and
    // ok() makes SetUp fail the test.
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The child's standard output is sent into the pipe, so the parent can read the addresses
      // the simulator announces.
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      // Port 0 lets the simulator choose a free port. The port actually used comes back in the
      // "listen" line.
      execl(MODBUS_SIM_PATH, "modbus-sim", "--hosts", "127.0.0.1", "--port", "0", "--gen", "zero",
            "--size", "1024", static_cast<char*>(nullptr));
      // This is reached only if execl fails. _exit leaves out the forked copy's atexit handlers
      // and stdio buffers, and 127 is the usual exit code for a command that could not be run.
      _exit(127);
    }
    // The parent must close its write end. Otherwise fgets would never see end-of-file if the
    // child exits without printing "ready", and the constructor would block.
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
    char line[256];
    while (std::fgets(line, sizeof line, out_)) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l.starts_with("listen ")) host_ = l.substr(7);
      if (l.starts_with("control ")) control_ = l.substr(8);
      // The constructor returns only on "ready" or end-of-file. Either address may still be
      // missing, which is what ok() checks.
      if (l == "ready") break;
    }
  }
  ~ModbusSim() {
    if (pid_ > 0) {
      // SIGTERM followed by waitpid reaps the simulator, so each test's child is gone before the
      // next fixture forks another. A failed fork leaves pid_ at -1, and nothing is signalled.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    // out_ is null if pipe() failed, so the stream is closed only when fdopen was reached and
    // succeeded.
    if (out_) std::fclose(out_);
  }
  bool ok() const { return !host_.empty() && !control_.empty(); }
  const std::string& host() const { return host_; }
  std::uint16_t port() const {
    return static_cast<std::uint16_t>(std::stoi(host_.substr(host_.rfind(':') + 1)));
  }

  // One control command; returns the reply line.
  std::string Control(const std::string& cmd) {
    // Each command opens its own connection with its own io_context and sends one line. The socket
    // closes when this call returns.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    auto colon = control_.rfind(':');
    s.connect({asio::ip::make_address(control_.substr(0, colon)),
               static_cast<std::uint16_t>(std::stoi(control_.substr(colon + 1)))});
    asio::write(s, asio::buffer(cmd + "\n"));
    asio::streambuf buf;
    // read_until blocks until a newline arrives and throws if the connection fails. All buffered
    // bytes are taken as the reply, and the line ending is trimmed.
    asio::read_until(s, buf, '\n');
    std::string line((std::istreambuf_iterator<char>(&buf)), {});
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
  std::string host_, control_;
};

// Every test gets a fresh simulator, because sim_ is constructed with the fixture before SetUp
// checks it.
class SimTest : public DriverTest {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.ok()); }
  json Doc() {
    // The three tags use areas 3, 4 and 1 at offsets 10, 0 and 3. These are the three groups whose
    // failures EveryGroupFailingThenRecovering expects one by one.
    auto tags = json::array(
        {Tag("h", 3, 10, "UInt16BE"), Tag("i", 4, 0, "UInt16BE"), Tag("c", 1, 3, "Boolean")});
    return json::array({Model(tags, Settings(sim_.port()), json::array({Dev("d1", "u1")}))});
  }
  // One figure of "stats" for the simulator's host: requests, connections or open.
  long Stat(const std::string& name) {
    auto line = sim_.Control("stats " + sim_.host());
    // The search includes the leading space and the '=', so one name cannot match inside another.
    // For " requests=4", at+size+2 skips past the space, the name and the '=', and stol parses 4,
    // stopping at the next non-digit. A name that is absent gives -1.
    auto at = line.find(" " + name + "=");
    if (at == std::string::npos) return -1;
    return std::stol(line.substr(at + name.size() + 2));
  }
  ModbusSim sim_;
};

TEST_F(SimTest, RefusingHostAtStartIsPolledOnceItAcceptsWithoutAReload) {
  // The simulator refuses connections before the driver exists, so the driver's first connect
  // fails.
  ASSERT_EQ(sim_.Control("fault " + sim_.host() + " refuse").substr(0, 2), "ok");
  MakeDriver();
  ASSERT_TRUE(Start(Doc()));
  // Exactly one line for the failed first connect. Later attempts log under the reconnect prefix
  // awaited below.
  EXPECT_EQ(app_.CountLocalPrefix("初始化连接 [" + sim_.host() + "] 错误,创建modbus连接失败,"), 1u);
  ASSERT_TRUE(
      WaitFor([&] { return app_.HasLocal(Level::Error, "资产 [u1] 未找到连接: " + sim_.host()); }));
  ASSERT_TRUE(
      WaitFor([&] { return app_.CountLocalPrefix("重新连接 [" + sim_.host() + "] 错误,") >= 1; }));
  // The register is set while the host still refuses connections, and the fault is lifted only
  // afterwards. The point must then arrive with all three fields through the driver's own
  // reconnects, without any Reload.
  ASSERT_EQ(sim_.Control("set " + sim_.host() + " 1 holding 10 77").substr(0, 2), "ok");
  ASSERT_EQ(sim_.Control("fault " + sim_.host() + " none").substr(0, 2), "ok");
  ASSERT_TRUE(WaitFor([&] { return app_.PointCount() >= 1; }));
  auto p = app_.Points().front();
  EXPECT_EQ(p.Uid, "u1");
  EXPECT_EQ(p.Fields.size(), 3u);
}

TEST_F(SimTest, EveryGroupFailingThenRecovering) {
  app_.SetWriteResult(testsupport::RecordingApp::RejectEmptyUid);
  // Exception 4 on every request makes each tag group fail, so the first point carries no fields.
  ASSERT_EQ(sim_.Control("fault " + sim_.host() + " exception 4").substr(0, 2), "ok");
  MakeDriver();
  ASSERT_TRUE(Start(Doc()));
  ASSERT_TRUE(
      WaitFor([&] { return app_.HasLocal(Level::Error, "发送资产 [u1] 数据错误,uid为空"); }));
  EXPECT_TRUE(app_.Points().front().Fields.empty());
  // Each group must log its own failure, keyed by its area, offset and quantity.
  for (const char* area : {"area=3,offset=10,quantity=1:", "area=4,offset=0,quantity=1:",
                           "area=1,offset=3,quantity=1:"})
    EXPECT_GE(app_.CountLocalPrefix(std::string("读取资产 [u1] 失败:") + area), 1u) << area;
  ASSERT_EQ(sim_.Control("fault " + sim_.host() + " none").substr(0, 2), "ok");
  // Recovery is any later point that carries all three fields.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& p : app_.Points())
      if (p.Fields.size() == 3) return true;
    return false;
  }));
}

// A unit behind the simulated gateway made silent, then answering 0x0B late, then back: it is
// demoted while its neighbour goes on, and restored by a probe.
TEST_F(SimTest, AUnitMadeSilentIsDemotedAndRestoredWhileItsNeighbourGoesOn) {
  // The driver is built here instead of with MakeDriver, to set a 300 ms timeout and demotion
  // after 2 failed polls.
  services::ModbusDriverOptions o;
  o.second = kSecond;
  o.supervision_period = 150ms;
  o.frame_trace = false;
  o.settings = [] {
    services::ConnectionSettings cs;
    cs.timeout = 300ms;
    cs.demote_after = 2;
    cs.demote_seconds = 20;  // one real second
    return cs;
  };
  drv_ = services::ModbusDriver::NewModbusDriver(std::move(o));
  ASSERT_EQ(sim_.Control("unit " + sim_.host() + " 2 silent"), "ok");
  // An unknown unit mode must be refused with a reply starting "error".
  EXPECT_EQ(sim_.Control("unit " + sim_.host() + " 2 bogus").substr(0, 5), "error");
  auto tags = json::array({Tag("h", 3, 10, "UInt16BE")});
  // Both devices use the simulator's one host and port. They differ only in the last Settings
  // argument, 1 and 2, which matches the units named in the control commands.
  ASSERT_TRUE(Start(json::array(
      {Model(tags, Settings(sim_.port()),
             json::array({Dev("d1", "u1", {{"settings", Settings(sim_.port(), 1, 1)}}),
                          Dev("d2", "u2", {{"settings", Settings(sim_.port(), 1, 2)}})}))})));
  ASSERT_TRUE(WaitFor([&] { return app_.CountLocalPrefix("资产 [u2] 连续 2 次轮询失败") >= 1; }));
  const auto u1 = app_.PointsOf("u1").size();
  // u1 must deliver five more points after u2 is demoted, showing that u2's failures do not hold
  // it back.
  ASSERT_TRUE(WaitFor([&] { return app_.PointsOf("u1").size() >= u1 + 5; }));

  // The unit now answers with exception 11 (gateway target failed to respond), so the probe made
  // during demotion must log that exception.
  ASSERT_EQ(sim_.Control("unit " + sim_.host() + " 2 gateway-failed 100"), "ok");
  ASSERT_TRUE(WaitFor([&] {
    auto lines = app_.LocalLines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("资产 [u2] 探测读取失败") != std::string::npos &&
             l.find("exception '11'") != std::string::npos;
    });
  }));
  // Once the unit answers normally, a probe succeeds and u2's points come back.
  ASSERT_EQ(sim_.Control("unit " + sim_.host() + " 2 answer"), "ok");
  ASSERT_TRUE(WaitFor([&] { return app_.CountLocalPrefix("资产 [u2] 探测读取成功") >= 1; }));
  ASSERT_TRUE(WaitFor([&] { return !app_.PointsOf("u2").empty(); }));
}

TEST_F(SimTest, PollOfAReplacedStartReadsNoFurtherGroupAndReopensNothing) {
  // Each read takes half a second: the reload lands while the first poll's first read is out.
  ASSERT_EQ(sim_.Control("fault " + sim_.host() + " delay 500").substr(0, 2), "ok");
  MakeDriver();
  ASSERT_TRUE(Start(Doc()));
  // Start opens exactly one connection at once. Waiting for a request means a 500 ms read is
  // outstanding when Reload runs.
  ASSERT_EQ(Stat("connections"), 1);
  ASSERT_TRUE(WaitFor([&] { return Stat("requests") >= 1; }));
  ASSERT_TRUE(Reload(Doc()));
  // The old start's connection closes once its read is answered; its poll must then stop, not
  // open the connection again for its next group. The new start's first point is complete.
  ASSERT_TRUE(WaitFor([&] { return app_.PointCount() >= 1; }));
  EXPECT_EQ(app_.Points().front().Fields.size(), 3u);
  // "connections" counts every accepted connection, and "open" counts those still open. Values of
  // 2 and 1 mean the new start opened one connection and the old poll opened none after its read
  // was answered.
  EXPECT_EQ(Stat("connections"), 2);
  EXPECT_EQ(Stat("open"), 1);
}

TEST_F(SimTest, CommandWritesShowInTheSimulatorsTables) {
  MakeDriver();
  ASSERT_TRUE(Start(Doc()));
  json cmd = {
      {"ops",
       json::array({{{"offset", 20}, {"area", "register"}, {"dataType", "Int32BE"}, {"param", "v"}},
                    {{"offset", 30},
                     {"area", "register"},
                     {"dataType", "UInt16BE"},
                     {"Value", 0},
                     {"index", 5}},
                    {{"offset", 7}, {"area", "coil"}, {"dataType", "Boolean"}, {"Value", 1}},
                    {{"offset", 8}, {"area", "coil"}, {"dataType", "Boolean"}, {"Value", 1}}})},
      {"params", {{"v", -2}}}};
  // Register 30 is preset to all ones, so the op with index 5 and Value 0 shows as 65535 - 32 =
  // 65503: only bit 5 is cleared.
  ASSERT_EQ(sim_.Control("set " + sim_.host() + " 1 holding 30 0xFFFF").substr(0, 2), "ok");
  auto r = drv_->Run(app_, "d1", cmd.dump());
  ASSERT_TRUE(r.has_value()) << r.error();
  // -2 as Int32BE is 0xFFFFFFFE, which gives a high word of 65535 at register 20 and a low word of
  // 65534 at register 21.
  EXPECT_EQ(sim_.Control("get " + sim_.host() + " 1 holding 20 2"), "ok 65535 65534");
  EXPECT_EQ(sim_.Control("get " + sim_.host() + " 1 holding 30 1"), "ok 65503");
  // Coils 6 to 9 read 0 1 1 0: only coils 7 and 8 were written, and their neighbours keep the zero
  // the simulator starts with.
  EXPECT_EQ(sim_.Control("get " + sim_.host() + " 1 coil 6 4"), "ok 0 1 1 0");
}

}  // namespace
}  // namespace drvtest
