// The whole process: build/modbus-driver against a private mosquitto, modbus-sim and
// platform-sim, all on loopback ports chosen at run time.
//
// Most tests let the platform send "start" as soon as the driver has connected (the initial
// start task waits 10 seconds before its first look at the connection); one test takes the
// initial start path and one the redial after an unreachable platform, each about 10-20 s.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "../support/amqp_consumer.h"
#include "../support/brokers.h"
#include "../support/certs.h"
#include "e2e_support.h"
#include "http_client.h"

namespace {

using namespace std::chrono_literals;
using e2e::Child;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Holding registers 0-1: 21.35 as FloatBE; 2: raw 500 (scaled to 5); 10-11: setpoint 0.
// Coil 0 off. Unit 1 and unit 2 share the host.
constexpr const char* kPlantCommands =
    "set {host} 1 holding 0 16810 52429\n"
    "set {host} 1 holding 2 500\n"
    "set {host} 2 holding 0 16480 0\n"
    "set {host} 2 holding 2 1000\n";

// Each search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// Model m1: two devices on the simulated host; model m2: a device without data points.
std::string Document(int modbus_port, const std::string& extra_uid = "") {
  // Four tags: a FloatBE rounded to one decimal place ("fixed":1), a UInt16BE scaled from raw
  // 0..1000 to 0..10, a FloatBE setpoint at holding 10-11 that "run" writes, and coil 0 read as
  // Boolean.
  json tags = json::parse(R"([
    {"id":"temp","name":"temperature","area":3,"offset":0,"dataType":"FloatBE","fixed":1},
    {"id":"level","name":"level","area":3,"offset":2,"dataType":"UInt16BE",
     "tagValue":{"minRaw":0,"maxRaw":1000,"minValue":0,"maxValue":10}},
    {"id":"sp","name":"setpoint","area":3,"offset":10,"dataType":"FloatBE"},
    {"id":"run","name":"running","area":1,"offset":0,"dataType":"Boolean"}])");
  // Both devices share the model's host and tags and differ only in unit id, so u2 reads unit 2's
  // registers.
  json devices =
      json::array({json{{"id", "n1"}, {"uid", "u1"}, {"device", {{"settings", {{"unit", 1}}}}}},
                   json{{"id", "n2"}, {"uid", "u2"}, {"device", {{"settings", {{"unit", 2}}}}}}});
  // The extra device sits on unit 1 like n1, so its records carry the same values; the reload step
  // relies on that to expect temp 21.4 on u3.
  if (!extra_uid.empty())
    devices.push_back(json{
        {"id", "n-" + extra_uid}, {"uid", extra_uid}, {"device", {{"settings", {{"unit", 1}}}}}});
  // Model m2 has no tags, which the driver reports on logs/error/uEmpty.
  json doc = json::array(
      {json{{"id", "m1"},
            {"device",
             {{"settings", {{"ip", "127.0.0.1"}, {"port", modbus_port}, {"interval", 1}}},
              {"tags", tags}}},
            {"devices", devices}},
       json{{"id", "m2"},
            {"device",
             {{"settings", {{"ip", "127.0.0.1"}, {"port", modbus_port}, {"interval", 1}}}}},
            {"devices", json::array({json{{"id", "n-empty"}, {"uid", "uEmpty"}}})}}});
  return doc.dump(2);
}

// Read from the port file platform-sim writes: first the control port the driver dials, then the
// port of its admin console.
struct Ports {
  int platform = 0;
  int admin = 0;
};

class E2E : public ::testing::Test {
 protected:
  // Order matters: the broker's port is needed by the subscriber and by Settings, the simulator's
  // port by the document, and the document must exist before StartPlatform passes it with
  // --config; the subscriber is listening before any driver publishes.
  void SetUp() override {
    mq_ = testsupport::Mosquitto::Start();
    ASSERT_TRUE(mq_) << "mosquitto did not start";
    StartModbusSim();
    e2e::WriteFile(dir_.path() / "platform" / "config.json", Document(modbus_port_));
    StartSubscriber();
  }

  // ---- peers -------------------------------------------------------------------------------
  // A pymodbus server script on a free port: `args` are the script and the arguments that follow
  // the port; returns once the server accepts connections.
  void StartPymodbus(Child& server, std::vector<std::string> args, int& port) {
    {
      // Binding port 0 lets the kernel pick a free port; the acceptor is closed at the end of the
      // block so the script can bind it.
      boost::asio::io_context io;
      boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
      port = a.local_endpoint().port();
    }
    // The script expects the port right after its own path; python3 is put in front as argv[0] for
    // execv.
    args.insert(args.begin() + 1, std::to_string(port));
    args.insert(args.begin(), "/usr/bin/python3");
    const auto log = dir_.path() / "pymodbus.log";
    // Output and errors share one log, which is shown when the server never accepts.
    ASSERT_TRUE(server.Spawn(args, dir_.path(), log, log));
    // Ready means a TCP connect succeeds; each attempt uses a fresh socket.
    ASSERT_TRUE(e2e::Eventually(
        [&] {
          boost::asio::io_context io;
          boost::asio::ip::tcp::socket sock(io);
          boost::system::error_code ec;
          sock.connect(
              {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
          return !ec;
        },
        20s))
        << e2e::ReadFile(log);
  }

  void StartModbusSim() {
    auto log = dir_.path() / "modbus-sim.log";
    // Port 0 lets the simulator choose its own listening and control ports, which it prints.
    ASSERT_TRUE(modbus_sim_.Spawn(
        {MODBUS_SIM_BIN, "--hosts", "127.0.0.1", "--port", "0", "--gen", "zero", "--size", "100"},
        dir_.path(), log, log));
    std::smatch m;
    std::string out;
    // Until "ready" appears, the printed ports may not all be there yet.
    ASSERT_TRUE(e2e::Eventually(
        [&] {
          out = modbus_sim_.Out();
          return out.find("ready") != std::string::npos;
        },
        10s))
        << out;
    // Both the Modbus listener and the control port are parsed out of the simulator's stdout.
    static const std::regex listen_re(R"(listen 127\.0\.0\.1:(\d+))"),
        control_re(R"(control 127\.0\.0\.1:(\d+))");
    ASSERT_TRUE(std::regex_search(out, m, listen_re)) << out;
    modbus_port_ = std::stoi(m[1]);
    ASSERT_TRUE(std::regex_search(out, m, control_re)) << out;
    modbus_control_ = std::make_unique<e2e::Admin>(std::stoi(m[1]));
    std::string host = "127.0.0.1:" + std::to_string(modbus_port_);
    std::istringstream cmds(Replace(kPlantCommands, "{host}", host));
    for (std::string line; std::getline(cmds, line);)
      ASSERT_EQ(modbus_control_->Cmd(line).rfind("ok", 0), 0u) << line;
  }

  // The answer is "ok" followed by the values read, e.g. "ok 1" for one coil that is on.
  std::string ModbusGet(int unit, const std::string& area, int addr, int n) {
    return modbus_control_->Cmd("get 127.0.0.1:" + std::to_string(modbus_port_) + " " +
                                std::to_string(unit) + " " + area + " " + std::to_string(addr) +
                                " " + std::to_string(n));
  }

  // platform-sim on `port` (0: a free one).
  void StartPlatform(int port = 0) {
    // Each start gets a new port file, so a restarted simulator's ports are never read from an
    // older file.
    auto pf = dir_.path() / ("platform-ports-" + std::to_string(++platform_starts_));
    auto log = dir_.path() / "platform-sim.log";
    ASSERT_TRUE(platform_.Spawn(
        {PLATFORM_SIM_BIN, "--port", std::to_string(port), "--port-file", pf.string(), "--config",
         (dir_.path() / "platform" / "config.json").string(), "--ak", "e2e-ak", "--sk", "e2e-sk"},
        dir_.path(), log, log));
    // The file appearing is taken as the sign that platform-sim is listening.
    ASSERT_TRUE(e2e::Eventually([&] { return fs::exists(pf); }, 10s)) << platform_.Out();
    std::istringstream in(e2e::ReadFile(pf));
    in >> ports_.platform >> ports_.admin;
    // The admin connection is made once per start and reused by every Cmd and Reply.
    admin_ = std::make_unique<e2e::Admin>(ports_.admin);
  }

  void StartSubscriber() {
    auto log = dir_.path() / "mqtt.log";
    // -v prefixes each payload with its topic, the "topic payload" form ParseSubscriberLog
    // expects; stderr goes to a separate file so it cannot mix into that log.
    ASSERT_TRUE(sub_.Spawn({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                            std::to_string(mq_->port()), "-v", "-t", "data/#", "-t", "logs/#"},
                           dir_.path(), log, dir_.path() / "mqtt.err"));
    // The subscription is in place once a probe message comes back.
    ASSERT_TRUE(e2e::Eventually(
        [&] {
          // A new publisher on each attempt: a probe sent before the subscription existed is lost,
          // so publishing repeats until one arrives.
          Child pub;
          pub.Spawn({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(mq_->port()),
                     "-t", "logs/probe", "-m", "probe"},
                    dir_.path(), dir_.path() / "pub.log", dir_.path() / "pub.log");
          pub.Wait(5s);
          return sub_.Out().find("logs/probe probe") != std::string::npos;
        },
        10s));
  }

  // ---- the driver --------------------------------------------------------------------------
  std::string Settings(int platform_port, const std::string& extra = "") const {
    // The extra text goes right after the driver section's timeout line, so indented entries such
    // as "  sendMethod: rabbit" land inside driver; top-level sections are appended to the result
    // instead. The name with a space and "&" exercises percent-encoding of the control URL.
    return "host: 127.0.0.1\n"
           "port: " +
           std::to_string(platform_port) +
           "\n"
           "credentials:\n  ak: e2e-ak\n  sk: e2e-sk\n"
           "driver:\n  id: drv-e2e\n  name: modbus driver&co\n  distributed: \"false\"\n  timeout: "
           "2\n" +
           extra + "mqtt:\n  host: 127.0.0.1\n  port: " + std::to_string(mq_->port()) +
           "\n  username: admin\n  password: \"\"\n"
           "log:\n  level: debug\n";
  }

  void StartDriver(const std::string& settings, const std::vector<std::string>& env = {}) {
    // The driver runs in run/ and its settings file is written at etc/config.yaml below it.
    auto run = dir_.path() / "run";
    // Empty settings write no file, which MissingSettingsFileEndsWithStatusOne relies on; the
    // directory is created either way because it is the working directory.
    if (!settings.empty()) e2e::WriteFile(run / "etc" / "config.yaml", settings);
    fs::create_directories(run);
    ASSERT_TRUE(driver_.Spawn({DRIVER_BIN}, run, dir_.path() / "driver.out",
                              dir_.path() / "driver.err", env));
  }

  // Waits for the driver's control connection and starts it from the platform.
  void ConnectAndStart() {
    // With "start" sent by the platform as soon as the connection is up, the test does not wait
    // for the initial start task.
    ASSERT_EQ(admin_->Cmd("wait connections 1 20"), "ok connections=1") << Logs();
    json r = admin_->Reply("start");
    ASSERT_EQ(r["data"], json::parse(R"({"code":200,"result":{"message":"驱动启动成功"}})"))
        << r << Logs();
  }

  std::vector<e2e::MqttMessage> Messages() { return e2e::ParseSubscriberLog(sub_.Out()); }

  // The last record published on `topic` whose fields satisfy `pred`.
  std::optional<json> WaitRecord(const std::string& topic, std::function<bool(const json&)> pred,
                                 std::chrono::milliseconds timeout = 15s) {
    // Each poll rescans the whole subscriber log and keeps the last match, so a later record
    // replaces an earlier one; payloads that are not JSON are skipped.
    std::optional<json> found;
    e2e::Eventually(
        [&] {
          for (const auto& m : Messages()) {
            if (m.topic != topic) continue;
            json j = json::parse(m.payload, nullptr, false);
            if (!j.is_discarded() && pred(j)) found = j;
          }
          return found.has_value();
        },
        timeout);
    return found;
  }

  // Only the last 6000 characters of each output are shown, so a failure message stays readable.
  std::string Logs() {
    return "\n--- driver stdout (tail) ---\n" + Tail(driver_.Out()) + "\n--- driver stderr ---\n" +
           Tail(driver_.Err()) + "\n--- platform-sim (tail) ---\n" + Tail(platform_.Out());
  }
  static std::string Tail(const std::string& s) {
    return s.size() > 6000 ? s.substr(s.size() - 6000) : s;
  }

  e2e::TempDir dir_;
  std::unique_ptr<testsupport::Mosquitto> mq_;
  Child modbus_sim_, platform_, driver_, sub_;
  std::unique_ptr<e2e::Admin> modbus_control_, admin_;
  int modbus_port_ = 0;
  int platform_starts_ = 0;
  Ports ports_;
};

bool HasLine(const std::string& log, const std::string& needle) {
  return log.find(needle) != std::string::npos;
}

TEST_F(E2E, InitialStartFetchesTheConfigurationAndPublishesConditionedRecords) {
  StartPlatform();
  // No ConnectAndStart here: this test waits for the driver's own initial start.
  StartDriver(Settings(ports_.platform));
  ASSERT_EQ(admin_->Cmd("wait connections 1 20"), "ok connections=1") << Logs();
  // The control URL carries the identity, percent-encoded.
  std::string query = admin_->Stats()["query"];
  EXPECT_NE(query.find("driverId=drv-e2e"), std::string::npos) << query;
  EXPECT_NE(query.find("driverName=modbus+driver%26co"), std::string::npos) << query;
  EXPECT_NE(query.find("distributed=false"), std::string::npos) << query;
  // serviceId is twenty letters and digits, followed by "&" or the end of the query.
  EXPECT_TRUE(std::regex_search(query, std::regex("serviceId=[0-9a-zA-Z]{20}(&|$)"))) << query;

  // Without a "start" from the platform, the initial start fetches the document itself.
  EXPECT_EQ(admin_->Cmd("wait configFetches 1 15"), "ok configFetches=1") << Logs();
  // The predicate skips any record of u1 that lacks the tag fields.
  auto r1 = WaitRecord("data/u1", [](const json& j) { return j["fields"].contains("temp"); });
  ASSERT_TRUE(r1) << Logs();
  EXPECT_EQ((*r1)["uid"], "u1");
  EXPECT_EQ((*r1)["modelId"], "m1");
  EXPECT_EQ((*r1)["nodeId"], "n1");
  EXPECT_EQ((*r1)["fields"]["temp"], 21.4);  // 21.35 rounded to one place
  EXPECT_EQ((*r1)["fields"]["level"], 5);    // 500 of 0..1000 scaled to 0..10
  EXPECT_EQ((*r1)["fields"]["run"], 0);      // a coil reads as the number 0 or 1
  EXPECT_TRUE((*r1)["time"].is_number_integer());
  auto r2 = WaitRecord("data/u2", [](const json& j) { return j["fields"].contains("temp"); });
  ASSERT_TRUE(r2) << Logs();
  // Unit 2 holds FloatBE 3.5 and raw 1000, the top of 0..1000, which scales to 10.
  EXPECT_EQ((*r2)["fields"]["temp"], 3.5);
  EXPECT_EQ((*r2)["fields"]["level"], 10);

  // The device without data points is reported to the platform's log.
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        // The error record for the device without tags goes to a topic named after its uid.
        for (const auto& m : Messages())
          if (m.topic == "logs/error/uEmpty" && HasLine(m.payload, "资产 [uEmpty] 无数据点"))
            return true;
        return false;
      },
      5s))
      << sub_.Out();

  // The version line, on standard error with the date and time in front.
  EXPECT_TRUE(std::regex_search(
      driver_.Err(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} 版本:  v1\.0\.3)")))
      << driver_.Err();

  // SIGTERM ends the driver with status 0 and a shutdown line naming the signal.
  driver_.Signal(SIGTERM);
  auto status = driver_.Wait(10s);
  ASSERT_TRUE(status) << Logs();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(HasLine(driver_.Out(), "关闭服务, terminated")) << Logs();
}

// log.platformLevel and log.frameTrace: by default every per-read debug record is published and
// every frame traced on standard output; an operator can turn both down.
struct OperatorSettings {
  std::string name;
  std::vector<std::string> env;
  // Expected outcomes: whether any logs/debug/u1 record appears, and whether the frame trace line
  // appears on stdout.
  bool debug_records, trace;
};

class E2EOperatorSettings : public E2E, public ::testing::WithParamInterface<OperatorSettings> {};

TEST_P(E2EOperatorSettings, PlatformLevelAndFrameTrace) {
  const auto& c = GetParam();
  StartPlatform();
  StartDriver(Settings(ports_.platform), c.env);
  ASSERT_EQ(admin_->Cmd("wait connections 1 20"), "ok connections=1") << Logs();
  // Three records of u1: a few whole polls are behind us.
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        int n = 0;
        for (const auto& m : Messages()) n += m.topic == "data/u1";
        return n >= 3;
      },
      20s))
      << Logs();
  int debug = 0, errors = 0;
  for (const auto& m : Messages()) {
    debug += m.topic == "logs/debug/u1";
    errors += m.topic == "logs/error/uEmpty";
  }
  EXPECT_EQ(debug > 0, c.debug_records) << debug;
  // The uEmpty error records must still appear when the platform level is info, so only lower
  // levels are dropped.
  EXPECT_GT(errors, 0) << "records of the levels kept still go out";
  // The frame trace line names the Modbus host and port.
  EXPECT_EQ(HasLine(driver_.Out(), "链接 host=127.0.0.1:" + std::to_string(modbus_port_)), c.trace)
      << Logs();
}

// Settings are overridden through environment variables named after the keys; "Debug" with a
// capital shows the level is read without regard to case.
INSTANTIATE_TEST_SUITE_P(
    Settings, E2EOperatorSettings,
    ::testing::Values(
        OperatorSettings{"Defaults", {}, true, true},
        OperatorSettings{"Quiet", {"LOG.PLATFORMLEVEL=info", "LOG.FRAMETRACE=false"}, false, false},
        OperatorSettings{
            "Explicit", {"LOG.PLATFORMLEVEL=Debug", "LOG.FRAMETRACE=true"}, true, true}),
    [](const ::testing::TestParamInfo<OperatorSettings>& p) { return p.param.name; });

TEST_F(E2E, RequestsFromThePlatformGetTheirReplies) {
  StartPlatform();
  StartDriver(Settings(ports_.platform));
  ConnectAndStart();
  ASSERT_TRUE(WaitRecord("data/u1", [](const json& j) { return j["fields"].contains("temp"); }))
      << Logs();

  // "run" writing registers, then coils.
  json r = admin_->Reply(
      R"(run n1 {"id":"c1","name":"setpoint","ops":[{"offset":10,"area":"register","dataType":"FloatBE","param":"sp"}],"params":{"sp":42.5}})");
  // 200 with the success text, after which unit 1 holds the two registers of 42.5 as FloatBE at
  // holding 10-11.
  EXPECT_EQ(r["data"], json::parse(R"({"code":200,"result":{"message":"指令写入成功"}})"))
      << r << Logs();
  EXPECT_EQ(ModbusGet(1, "holding", 10, 2), "ok 16938 0");
  // A coil write whose value is the string "true".
  r = admin_->Reply(
      R"(run n1 {"id":"c2","name":"start","ops":[{"offset":0,"area":"coil","dataType":"Boolean","Value":"true"}]})");
  EXPECT_EQ(r["data"]["code"], 200) << r;
  EXPECT_EQ(ModbusGet(1, "coil", 0, 1), "ok 1");
  // The next polls show both.
  EXPECT_TRUE(WaitRecord("data/u1", [](const json& j) {
    return j["fields"]["sp"] == 42.5 && j["fields"]["run"] == 1;
  })) << Logs();

  // Failures come back as 400 with the reason.
  r = admin_->Reply(
      R"(run n1 {"id":"c3","ops":[{"offset":0,"area":"coil","dataType":"Boolean","Value":true}]})");
  // The same coil write with a JSON boolean true is refused: the reply names bool as a type it
  // cannot convert.
  EXPECT_EQ(
      r["data"],
      json::parse(R"({"code":400,"result":{"message":"写入命令,值转换,无相应的数据类型:bool"}})"))
      << r;
  // An unknown node id fails before any write.
  r = admin_->Reply(
      R"(run nosuch {"id":"c3","ops":[{"offset":0,"area":"coil","dataType":"Boolean","Value":1}]})");
  EXPECT_EQ(r["data"], json::parse(R"({"code":400,"result":{"message":"未找到相关资产配置"}})"))
      << r;
  // "send" delivers a whole envelope; the requestId is echoed, and data that is not a command
  // object fails conversion.
  r = admin_->Reply(R"(send {"requestId":"s1","action":"run","data":"not a command"})");
  EXPECT_EQ(r["requestId"], "s1");
  EXPECT_EQ(r["data"]["code"], 400);
  EXPECT_EQ(r["data"]["result"]["message"].get<std::string>().rfind("指令转换错误,", 0), 0u) << r;
  // Action names are case-sensitive, so "Start" is unknown; the whole reply is compared, envelope
  // included.
  r = admin_->Reply(R"(send {"requestId":"s2","action":"Start"})");
  EXPECT_EQ(r,
            json::parse(
                R"({"requestId":"s2","data":{"code":400,"result":{"message":"未找到执行动作"}}})"));

  // schema and debug of the Modbus driver.
  r = admin_->Reply("schema");
  // The Modbus driver answers schema with an empty string and debug with null.
  EXPECT_EQ(r["data"], json::parse(R"({"code":200,"result":""})")) << r;
  r = admin_->Reply(R"(debug {"any":[1,2]})");
  EXPECT_EQ(r["data"], json::parse(R"({"code":200,"result":null})")) << r;

  // "reload" with a new document: a third device appears.
  e2e::WriteFile(dir_.path() / "platform" / "reload.json", Document(modbus_port_, "u3"));
  // The admin command names a file whose document platform-sim serves for this reload.
  r = admin_->Reply("reload " + (dir_.path() / "platform" / "reload.json").string());
  EXPECT_EQ(r["data"], json::parse(R"({"code":200,"result":{"message":"驱动重启成功"}})"))
      << r << Logs();
  // u3 sits on unit 1 like n1, so it reads the same temperature.
  EXPECT_TRUE(WaitRecord("data/u3", [](const json& j) { return j["fields"]["temp"] == 21.4; }))
      << Logs();

  // A configuration the platform cannot deliver.
  ASSERT_EQ(admin_->Cmd("config-status 503"), "ok 503");
  // With the platform answering the fetch with 503, "start" fails with the status and body in its
  // message.
  r = admin_->Reply("start");
  EXPECT_EQ(r["data"]["code"], 400);
  EXPECT_EQ(
      r["data"]["result"]["message"].get<std::string>().rfind("查询配置错误,请求状态:503,响应:", 0),
      0u)
      << r;

  // A message that is not JSON ends the request loop; the driver dials again at once.
  EXPECT_EQ(admin_->Cmd("raw this is not json"), "ok sent");
  // After the bad message the driver closes and dials again, so the platform counts a second
  // connection.
  EXPECT_EQ(admin_->Cmd("wait connections 2 5"), "ok connections=2") << Logs();
  EXPECT_TRUE(HasLine(driver_.Out(), "level=warning msg=\"服务端关闭, ")) << Logs();
  // The new connection answers requests again.
  r = admin_->Reply("schema");
  EXPECT_EQ(r["data"]["code"], 200) << r;

  // SIGINT also ends with status 0, logged as interrupt.
  driver_.Signal(SIGINT);
  auto status = driver_.Wait(10s);
  ASSERT_TRUE(status) << Logs();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(HasLine(driver_.Out(), "关闭服务, interrupt")) << Logs();
}

// A device whose register map has holes (pymodbus with sparse blocks): the merged reads it refuses
// are split once, the tags around the holes are published on every poll, and the tag in the hole
// is reported to the platform as a read failure on every poll.
TEST_F(E2E, TagsAroundAHoleInTheDevicesMapArePublished) {
  Child pymodbus;
  int port = 0;
  // ASSERT_NO_FATAL_FAILURE stops this test when the helper's own assertions fail.
  ASSERT_NO_FATAL_FAILURE(StartPymodbus(pymodbus, {PYMODBUS_SPARSE_PY}, port));

  // Registers 0..5 in one read (the device lacks 2), coils 0 and 5 in one read (it lacks 1..4).
  json tags = json::array();
  // Tags t0..t5 lie on consecutive holding registers, so the driver merges them into one read of
  // quantity 6.
  for (int a = 0; a <= 5; ++a)
    tags.push_back({{"id", "t" + std::to_string(a)},
                    {"name", "r" + std::to_string(a)},
                    {"area", 3},
                    {"offset", a},
                    {"dataType", "UInt16BE"}});
  // Coils 0 and 5 merge into one read that spans 0..5.
  for (int a : {0, 5})
    tags.push_back({{"id", "c" + std::to_string(a)},
                    {"name", "coil" + std::to_string(a)},
                    {"area", 1},
                    {"offset", a},
                    {"dataType", "Boolean"}});
  // The unit is set on the model, so the device needs no settings of its own.
  json doc = json::array(
      {json{{"id", "mS"},
            {"device",
             {{"settings", {{"ip", "127.0.0.1"}, {"port", port}, {"interval", 1}, {"unit", 1}}},
              {"tags", tags}}},
            {"devices", json::array({json{{"id", "nS"}, {"uid", "uS"}}})}}});
  e2e::WriteFile(dir_.path() / "platform" / "config.json", doc.dump(2));
  StartPlatform();
  StartDriver(Settings(ports_.platform));
  ConnectAndStart();

  // Counts records on `topic` whose payload contains `part`; an empty part counts every record.
  auto counted = [&](const std::string& topic, const std::string& part) {
    int n = 0;
    for (const auto& m : Messages()) n += m.topic == topic && HasLine(m.payload, part);
    return n;
  };
  // Three records mean several polls, so per-poll reports can be counted.
  ASSERT_TRUE(e2e::Eventually([&] { return counted("data/uS", "") >= 3; }, 20s)) << Logs();
  auto r = WaitRecord("data/uS", [](const json& j) { return j["fields"].contains("t0"); });
  ASSERT_TRUE(r) << Logs();
  // Every tag except t2 is in the record; the refused register is simply absent.
  EXPECT_EQ((*r)["fields"],
            json::parse(R"({"t0":100,"t1":101,"t3":103,"t4":104,"t5":105,"c0":1,"c5":0})"))
      << *r;
  const std::string refused =
      "读取失败:area=3,offset=2,quantity=1:设备数据读取失败,modbus: exception '2' (illegal data "
      "address)";
  // The refused single-register read is reported on more than one poll, while the merged reads it
  // came from are never reported.
  EXPECT_GE(counted("logs/error/uS", refused), 2) << sub_.Out();
  EXPECT_EQ(counted("logs/error/uS", "读取失败:area=3,offset=0,quantity=6"), 0) << sub_.Out();
  EXPECT_EQ(counted("logs/error/uS", "读取失败:area=1"), 0) << sub_.Out();

  // Locally: each split once, with the refused tag and its address; no line per refusal.
  const std::string out = driver_.Out();
  // Counts every occurrence, resuming one character after each hit.
  auto occurrences = [&](const std::string& part) {
    int n = 0;
    for (auto p = out.find(part); p != std::string::npos; p = out.find(part, p + 1)) ++n;
    return n;
  };
  // The register split is logged once, naming the refused tag; the coil split is logged once with
  // none refused.
  EXPECT_EQ(occurrences("拆分为 4 次读取,拒绝读取的点位: t2(area=3,offset=2,quantity=1)"), 1)
      << Logs();
  EXPECT_EQ(occurrences("拆分为 2 次读取,拒绝读取的点位: 无"), 1) << Logs();
  // Refusals after the split produce no local line per poll.
  EXPECT_EQ(occurrences("读取资产 [uS] 失败:area=3,offset=2"), 0) << Logs();
}

// A device behind a serial gateway: pymodbus serving RTU frames over TCP. The driver polls it
// with framing "rtuovertcp", publishes its records, and the frame trace shows the RTU frames.
TEST_F(E2E, RtuOverTcpDeviceIsPolledAndTraced) {
  Child pymodbus;
  int port = 0;
  // The "rtu" argument makes the script serve RTU frames over TCP.
  ASSERT_NO_FATAL_FAILURE(StartPymodbus(pymodbus, {PYMODBUS_SERVER_PY, "rtu"}, port));

  json tags = json::array();
  for (int a = 10; a <= 12; ++a)
    tags.push_back({{"id", "h" + std::to_string(a)},
                    {"name", "r" + std::to_string(a)},
                    {"area", 3},
                    {"offset", a},
                    {"dataType", "UInt16BE"}});
  tags.push_back(
      {{"id", "c3"}, {"name", "coil3"}, {"area", 1}, {"offset", 3}, {"dataType", "Boolean"}});
  // "framing":"rtuovertcp" selects RTU frames on the TCP connection instead of the TCP framing.
  json doc = json::array({json{{"id", "mR"},
                               {"device",
                                {{"settings",
                                  {{"ip", "127.0.0.1"},
                                   {"port", port},
                                   {"interval", 1},
                                   {"unit", 1},
                                   {"framing", "rtuovertcp"},
                                   {"delayMs", 10}}},
                                 {"tags", tags}}},
                               {"devices", json::array({json{{"id", "nR"}, {"uid", "uR"}}})}}});
  e2e::WriteFile(dir_.path() / "platform" / "config.json", doc.dump(2));
  StartPlatform();
  StartDriver(Settings(ports_.platform));
  ConnectAndStart();

  auto r = WaitRecord("data/uR", [](const json& j) { return j["fields"].contains("h10"); });
  ASSERT_TRUE(r) << Logs() << e2e::ReadFile(dir_.path() / "pymodbus.log");
  // One merged read of holding registers 10..12 and a coil read make up this record.
  EXPECT_EQ((*r)["fields"], json::parse(R"({"h10":10,"h11":11,"h12":12,"c3":1})")) << *r;
  // Unit, PDU, CRC low byte first; no MBAP header.
  const std::string out = driver_.Out();
  // Request frame: unit 01, function 03, start address 000a (10), count 0003, then the two CRC
  // bytes.
  EXPECT_TRUE(HasLine(out, "modbus rtu: sending 01 03 00 0a 00 03 25 c9")) << Logs();
  // Response: byte count 06, then the three registers 000a, 000b, 000c (10, 11, 12), then the CRC.
  EXPECT_TRUE(HasLine(out, "modbus rtu: received 01 03 06 00 0a 00 0b 00 0c c8 b3")) << Logs();
  // The TCP framing's trace line never appears.
  EXPECT_FALSE(HasLine(out, "modbus: sending")) << Logs();
}

TEST_F(E2E, UnreachablePlatformIsRetriedUntilItComesBack) {
  // A free port that nobody listens on, so each dial fails.
  int port = testsupport::FreePort();
  StartDriver(Settings(port));
  ASSERT_TRUE(e2e::Eventually(
      [&] { return HasLine(driver_.Err(), "尝试重新连接WebSocket第 1 次失败,"); }, 10s))
      << Logs();
  EXPECT_TRUE(driver_.Running());
  // Only the fixture's probe is on the broker: the driver publishes nothing while the platform is
  // down.
  for (const auto& m : Messages()) EXPECT_EQ(m.topic, "logs/probe") << "the driver has not started";

  // The platform comes up on the very port the driver keeps dialling.
  StartPlatform(port);
  // The second attempt comes 10 s after the first.
  ASSERT_EQ(admin_->Cmd("wait connections 1 15"), "ok connections=1") << Logs();
  // The connection must come from the second attempt; a third failure line would mean it came
  // later.
  EXPECT_FALSE(HasLine(driver_.Err(), "第 3 次失败"));
  // And the initial start follows the connection.
  EXPECT_EQ(admin_->Cmd("wait configFetches 1 15"), "ok configFetches=1") << Logs();
  EXPECT_TRUE(WaitRecord("data/u1", [](const json& j) { return j["fields"].contains("temp"); }))
      << Logs();
}

class E2ESignal : public E2E, public ::testing::WithParamInterface<int> {};

TEST_P(E2ESignal, EndsWithStatusZeroWhileThePlatformIsUnreachable) {
  // The driver is signalled while it retries, with no platform reachable.
  StartDriver(Settings(testsupport::FreePort()));
  ASSERT_TRUE(e2e::Eventually(
      [&] { return HasLine(driver_.Err(), "尝试重新连接WebSocket第 1 次失败,"); }, 10s))
      << Logs();
  driver_.Signal(GetParam());
  auto status = driver_.Wait(10s);
  ASSERT_TRUE(status) << Logs();
  EXPECT_EQ(*status, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, E2ESignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::string(p.param == SIGTERM ? "SIGTERM" : "SIGINT");
                         });

TEST_F(E2E, MissingSettingsFileEndsWithStatusOne) {
  // No settings file is written, so reading settings fails.
  StartDriver("");
  auto status = driver_.Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(HasLine(driver_.Err(), "level=fatal msg=\"读取配置, ")) << driver_.Err();
  // The version line is printed after the settings are read, so it is absent here.
  EXPECT_FALSE(HasLine(driver_.Err(), "版本")) << driver_.Err();
}

TEST_F(E2E, MissingDriverIdEndsWithStatusTwo) {
  // Port 1 is never dialled, since the driver exits during validation; only the driver id line is
  // removed.
  std::string settings = Replace(Settings(1), "  id: drv-e2e\n", "");
  StartDriver(settings);
  auto status = driver_.Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 2);
  EXPECT_TRUE(HasLine(driver_.Err(), "驱动id或name不能为空")) << driver_.Err();
  // Unlike a missing file, the validation failure comes after the version line.
  EXPECT_TRUE(HasLine(driver_.Err(), "版本:  v1.0.3")) << driver_.Err();
}

TEST_F(E2E, ProfilingEndpointWhenEnabled) {
  // The profiling port is fixed, so the test is skipped when something already answers there.
  if (e2e::HttpRequest(10002, "/", "GET", "", 2s).status != 0)
    GTEST_SKIP() << "port 10002 is in use here";
  StartPlatform();
  // pprof is a top-level key, so it is appended after Settings.
  StartDriver(Settings(ports_.platform) + "pprof: true\n");
  ASSERT_TRUE(e2e::Eventually(
      [&] { return e2e::HttpRequest(10002, "/debug/pprof/", "GET", "", 2s).status == 200; }, 10s))
      << Logs();
  // Only /debug/pprof/ paths are served; the root answers 404.
  EXPECT_EQ(e2e::HttpRequest(10002, "/").status, 404);
  EXPECT_EQ(e2e::HttpRequest(10002, "/debug/pprof/cmdline").body.find("modbus-driver") !=
                std::string::npos,
            true);
}

TEST_F(E2E, RecordsGoThroughRabbitMqWhenSoConfigured) {
  // The broker is created with the same credentials the driver's settings carry.
  auto rabbit = testsupport::RabbitMq::Start("e2e-ak", "e2e-sk");
  ASSERT_TRUE(rabbit) << "RabbitMQ did not start";
  // The platform owns the exchange: declare it and a queue bound to every data key.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  // The consumer declares exchange "data" and binds a queue to "data.#"; its callback runs on the
  // consumer's thread, hence the mutex around `got`.
  auto consumer = testsupport::AmqpConsumer::Start(
      {.port = rabbit->port(), .user = "e2e-ak", .password = "e2e-sk"}, "data", "data.#", "",
      [&](std::string_view key, std::string_view body) {
        std::lock_guard lock(mu);
        got.emplace_back(std::string(key), std::string(body));
      });
  ASSERT_TRUE(consumer) << consumer.error();

  StartPlatform();
  // sendMethod goes inside driver through Settings' extra text; the rabbit section is top-level
  // and appended.
  StartDriver(Settings(ports_.platform, "  sendMethod: rabbit\n") +
              "rabbit:\n  host: 127.0.0.1\n  port: " + std::to_string(rabbit->port()) + "\n");
  ConnectAndStart();
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        std::lock_guard lock(mu);
        // The routing key is "data." plus the uid, and the body must be a record of u1.
        for (const auto& [key, body] : got)
          if (key == "data.u1" && json::parse(body, nullptr, false).value("uid", "") == "u1")
            return true;
        return false;
      },
      15s))
      << Logs();
  // Points no longer go over MQTT; the platform log still does.
  for (const auto& m : Messages()) EXPECT_NE(m.topic.rfind("data/", 0), 0u) << m.topic;
  driver_.Signal(SIGTERM);
  // value_or(-1) turns a driver still running after 10 s into a failed comparison.
  EXPECT_EQ(driver_.Wait(10s).value_or(-1), 0) << Logs();
}

// The TCP ports the process listens on (from /proc: its socket inodes in LISTEN state).
std::vector<int> ListeningPorts(pid_t pid) {
  // Socket inodes from the process's descriptors, matched against the kernel's TCP tables.
  std::set<std::string> inodes;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    auto target = fs::read_symlink(it->path(), ec).string();
    // A socket's link target is "socket:[INODE]"; substr(8, size - 9) drops the 8-character prefix
    // and the closing bracket.
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(e2e::ReadFile(table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // The columns of /proc/net/tcp in order: slot, local address, remote address, state, queues,
      // timer, retransmits, uid, timeout, inode.
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // State 0A is LISTEN; the local address is HEXADDR:HEXPORT, so the port is parsed in base
      // 16, e.g. "0100007F:1F90" gives 8080.
      if (state == "0A" && inodes.count(inode))
        ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// A top-level section, appended after Settings.
std::string MetricsSettings(int port) {
  return "metrics:\n  listen: 127.0.0.1:" + std::to_string(port) + "\n";
}

// A real scrape of the running driver passes promtool's lint, and a real Prometheus that
// scrapes it answers queries with every device's series.
TEST_F(E2E, MetricsScrapePassesPromtoolAndPrometheusQueriesEachDevice) {
  const int port = testsupport::FreePort();
  StartPlatform();
  StartDriver(Settings(ports_.platform) + MetricsSettings(port));
  ConnectAndStart();
  const auto p = static_cast<std::uint16_t>(port);
  std::string scrape;
  // The space after the label set stops longer label sets from matching, and the second check
  // waits until at least one record has been counted.
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        scrape = e2e::HttpRequest(p, "/metrics", "GET", "", 2s).body;
        return HasLine(scrape, "modbus_driver_records_published_total{uid=\"u1\"} ") &&
               !HasLine(scrape, "modbus_driver_records_published_total{uid=\"u1\"} 0\n") &&
               HasLine(scrape, "modbus_driver_host_up{host=\"127.0.0.1:" +
                                   std::to_string(modbus_port_) + "\"} 1");
      },
      20s))
      << scrape << Logs();
  // One configuration loaded so far, and both the broker and the control connection are up.
  EXPECT_TRUE(HasLine(scrape, "modbus_driver_config_generation 1\n")) << scrape;
  EXPECT_TRUE(HasLine(scrape, "modbus_driver_broker_connected 1\n")) << scrape;
  EXPECT_TRUE(HasLine(scrape, "modbus_driver_control_connected 1\n")) << scrape;
  // Successful MQTT records must be counted too.
  EXPECT_FALSE(HasLine(scrape, "modbus_driver_records_total{result=\"ok\",transport=\"mqtt\"} 0\n"))
      << scrape;

  e2e::WriteFile(dir_.path() / "scrape.txt", scrape);
  Child lint;
  // The shell redirect feeds the saved scrape to promtool on its standard input.
  ASSERT_TRUE(lint.Spawn({"/bin/sh", "-c", "promtool check metrics < scrape.txt"}, dir_.path(),
                         dir_.path() / "promtool.log", dir_.path() / "promtool.log"));
  EXPECT_EQ(lint.Wait(30s).value_or(-1), 0) << lint.Out() << scrape;

  const int prom_port = testsupport::FreePort();
  // Scraping every second lets series appear well within the 30 s wait.
  e2e::WriteFile(dir_.path() / "prometheus.yml",
                 "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: driver\n"
                 "    static_configs:\n      - targets: ['127.0.0.1:" +
                     std::to_string(port) + "']\n");
  Child prom;
  ASSERT_TRUE(prom.Spawn(
      {"/usr/bin/prometheus", "--config.file=" + (dir_.path() / "prometheus.yml").string(),
       "--storage.tsdb.path=" + (dir_.path() / "tsdb").string(),
       "--web.listen-address=127.0.0.1:" + std::to_string(prom_port)},
      dir_.path(), dir_.path() / "prometheus.log", dir_.path() / "prometheus.log"));
  std::set<std::string> uids;
  json answer;
  EXPECT_TRUE(e2e::Eventually(
      [&] {
        // The query API returns each sample value as a string, hence the stod.
        auto r = e2e::HttpRequest(static_cast<std::uint16_t>(prom_port),
                                  "/api/v1/query?query=modbus_driver_polls_total", "GET", "", 2s);
        answer = json::parse(r.body, nullptr, false);
        if (answer.is_discarded() || answer.value("status", "") != "success") return false;
        uids.clear();
        for (const auto& series : answer["data"]["result"])
          if (std::stod(series["value"][1].get<std::string>()) > 0)
            uids.insert(series["metric"].value("uid", ""));
        // Both devices of m1 must have a series with a positive poll count.
        return uids.count("u1") && uids.count("u2");
      },
      30s))
      << answer << prom.Out();
  // Prometheus saw the target up.
  auto up = json::parse(e2e::HttpRequest(static_cast<std::uint16_t>(prom_port),
                                         "/api/v1/query?query=up", "GET", "", 5s)
                            .body,
                        nullptr, false);
  ASSERT_FALSE(up.is_discarded());
  // One target is configured, so there is one up series, and its value must be "1".
  ASSERT_EQ(up["data"]["result"].size(), 1u) << up;
  EXPECT_EQ(up["data"]["result"][0]["value"][1], "1") << up;
}

TEST_F(E2E, MetricsAreOffByDefault) {
  StartPlatform();
  StartDriver(Settings(ports_.platform));
  ConnectAndStart();
  ASSERT_TRUE(WaitRecord("data/u1", [](const json& j) { return j["fields"].contains("temp"); }))
      << Logs();
  // No listening TCP socket at all when metrics are not configured.
  EXPECT_EQ(ListeningPorts(driver_.pid()), std::vector<int>{}) << Logs();
}

TEST_F(E2E, MalformedMetricsListenEndsWithStatusOne) {
  // A listen value without a port fails before any dialling, so the platform port does not matter.
  StartDriver(Settings(1) + "metrics:\n  listen: localhost\n");
  auto status = driver_.Wait(10s);
  ASSERT_TRUE(status) << Logs();
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(HasLine(driver_.Err(), "level=fatal msg=\"metrics.listen: want host:port: "))
      << Logs();
}

// An address already taken: the driver says so and goes on acquiring, without metrics.
TEST_F(E2E, MetricsListenAddressInUseIsLoggedAndTheDriverGoesOn) {
  // The acceptor stays open for the whole test, keeping the port taken while the driver tries to
  // bind it.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const int port = taken.local_endpoint().port();
  StartPlatform();
  StartDriver(Settings(ports_.platform) + MetricsSettings(port));
  ConnectAndStart();
  EXPECT_TRUE(WaitRecord("data/u1", [](const json& j) { return j["fields"].contains("temp"); }))
      << Logs();
  // The driver names the address it could not bind, then says metrics are off, and keeps
  // publishing.
  EXPECT_TRUE(HasLine(driver_.Err(),
                      "metrics.listen: cannot listen on 127.0.0.1:" + std::to_string(port) + ": "))
      << Logs();
  EXPECT_TRUE(HasLine(driver_.Err(), ", metrics off")) << Logs();
}

// MQTT over TLS, set through the environment: the broker asks for a client certificate, whose
// key is encrypted. Records arrive; a broker certificate from another CA ends the start with the
// reason; the key's passphrase shows in no output.
TEST_F(E2E, RecordsGoOverTlsAndAnUnverifiedBrokerIsRefused) {
  auto pki = testsupport::TestPki::Make();
  ASSERT_TRUE(pki);
  // The TLS broker verifies against ca.pem and asks clients for a certificate.
  auto tls_mq = testsupport::Mosquitto::Start(
      {.tls = testsupport::Mosquitto::Options::Tls{pki->Path("ca.pem"), pki->Path("server.pem"),
                                                   pki->Path("server.key"), true}});
  ASSERT_TRUE(tls_mq);
  Child sub;
  // A subscriber on the TLS listener with its own client certificate.
  ASSERT_TRUE(
      sub.Spawn({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                 std::to_string(tls_mq->tls_port()), "--cafile", pki->Path("ca.pem"), "--cert",
                 pki->Path("client.pem"), "--key", pki->Path("client.key"), "-v", "-t", "data/#"},
                dir_.path(), dir_.path() / "tls-sub.log", dir_.path() / "tls-sub.err"));
  StartPlatform();
  // The environment overrides the settings file's MQTT port with the TLS port; the key is the
  // encrypted one, opened with the passphrase.
  auto env = [&](const std::string& ca) {
    return std::vector<std::string>{
        "MQTT.PORT=" + std::to_string(tls_mq->tls_port()),
        "MQTT.TLS=true",
        "MQTT.CAFILE=" + pki->Path(ca),
        "MQTT.CERTFILE=" + pki->Path("client.pem"),
        "MQTT.KEYFILE=" + pki->Path("client-enc.key"),
        std::string("MQTT.KEYPASSWORD=") + testsupport::TestPki::kKeyPassphrase};
  };
  const std::string passphrase = testsupport::TestPki::kKeyPassphrase;

  StartDriver(Settings(ports_.platform), env("ca.pem"));
  ConnectAndStart();
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        for (const auto& m : e2e::ParseSubscriberLog(sub.Out())) {
          json j = json::parse(m.payload, nullptr, false);
          if (m.topic == "data/u1" && !j.is_discarded() && j["fields"].contains("temp"))
            return true;
        }
        return false;
      },
      20s))
      << Logs() << "\n--- subscriber ---\n"
      << sub.Out() << sub.Err();
  // Nothing went to the plain listener's subscriber of the fixture.
  for (const auto& m : Messages()) EXPECT_NE(m.topic.rfind("data/", 0), 0u) << m.topic;
  driver_.Signal(SIGTERM);
  EXPECT_EQ(driver_.Wait(10s).value_or(-1), 0) << Logs();
  // The passphrase appears in neither the driver's stdout nor its stderr.
  EXPECT_FALSE(HasLine(driver_.Out() + driver_.Err(), passphrase)) << Logs();

  // The same settings with a CA that did not sign the broker's certificate.
  Child refused;
  // A second driver in the same run directory reuses its settings file; only the CA differs.
  ASSERT_TRUE(refused.Spawn({DRIVER_BIN}, dir_.path() / "run", dir_.path() / "refused.out",
                            dir_.path() / "refused.err", env("other-ca.pem")));
  // The failed TLS verification ends the process on its own, with status 1.
  auto status = refused.Wait(30s);
  ASSERT_TRUE(status) << refused.Out() << refused.Err();
  EXPECT_EQ(*status, 1) << refused.Err();
  EXPECT_TRUE(HasLine(refused.Out() + refused.Err(),
                      "消息队列连接错误,TLS: the broker's certificate could not be verified"))
      << refused.Out() << refused.Err();
  EXPECT_FALSE(HasLine(refused.Out() + refused.Err(), passphrase));
}

}  // namespace
