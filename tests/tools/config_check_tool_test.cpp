// modbus-config-check as a process: a file or standard input, text or JSON, the time-out from
// the command line or the settings file, and its exit statuses.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Run sets status only when the shell exited normally, so it stays -1 when the shell was ended by
// a signal; out and err hold whatever the tool printed before that.
struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Each test gets a fresh directory under /tmp, removed in TearDown, so a settings file written by
// one test never reaches another.
class ConfigCheckTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config-check-XXXXXX";
    // mkdtemp rewrites the XXXXXX inside tmpl in place, so tmpl names the created directory once
    // the call succeeds.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& name, const std::string& text) {
    // Creating the parent lets a name such as "etc/config.yaml" work; for a bare name the parent
    // is dir_ itself, which already exists.
    fs::create_directories((dir_ / name).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned, so the tool reads the whole text. Writing the same name again truncates it, which
    // is how a test replaces its settings file.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs the tool in the test's directory (where ./etc/config may be), without the
  // environment's DRIVER.TIMEOUT; `input` names the file fed to standard input.
  Result Run(const std::string& args, const std::string& input = "/dev/null") {
    // Paths are single-quoted for the shell, but args is spliced in unquoted so it splits into
    // separate arguments: "--timeout 1 -" becomes three. Because of the cd, out.txt and err.txt
    // land in dir_ and are overwritten on each run.
    const std::string cmd = "cd '" + dir_.string() + "' && env -u DRIVER.TIMEOUT '" +
                            CONFIG_CHECK_BIN + "' " + args + " <'" + input + "' >out.txt 2>err.txt";
    const int raw = std::system(cmd.c_str());
    Result r;
    // std::system returns a wait status, not the exit code; WIFEXITED and WEXITSTATUS decode it.
    if (WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
    r.out = Read(dir_ / "out.txt");
    r.err = Read(dir_ / "err.txt");
    return r;
  }

  fs::path dir_;
};

// Each tag is one UInt16BE register in area 3; with t1 at offset 0 and t2 at offset 2 the report
// expects a single read of start=0 quantity=3.
json Tag(std::string id, int offset) {
  return {{"id", id}, {"area", 3}, {"offset", offset}, {"dataType", "UInt16BE"}};
}

// Two devices of one host, each one read per second.
json TwoDevices(json extra_devices = json::array()) {
  // d1 and d2 carry no settings of their own, so both take the model's ip, port and interval, and
  // the report counts them as one host with devices=2.
  json devices = json::array({{{"id", "d1"}, {"uid", "u1"}}, {{"id", "d2"}, {"uid", "u2"}}});
  // Extra devices are appended after d1 and d2, so in the JSON report they start at devices[2].
  for (auto& d : extra_devices) devices.push_back(d);
  return json::array({{{"id", "m1"},
                       {"device",
                        {{"tags", json::array({Tag("t1", 0), Tag("t2", 2)})},
                         {"settings", {{"ip", "10.0.0.5"}, {"port", 502}, {"interval", 1}}}}},
                       {"devices", devices}}});
}

TEST_F(ConfigCheckTool, FileGivesTheTextReport) {
  auto file = Write("doc.json", TwoDevices().dump());
  auto r = Run(file.string());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("device u1 id=d1 model=m1 host=10.0.0.5:502 unit=0 period=1s "
                       "requests/s=1\n  read area=3 start=0 quantity=3 tags=t1,t2\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("host 10.0.0.5:502 devices=2 reads=2 requests/s=2 worst-round=0s "
                       "shortest-period=1s\n"),
            std::string::npos)
      << r.out;
  // No settings file and no --timeout: the driver's default, no time-out, which is warned about
  // (and is the only warning); demotion at its defaults.
  EXPECT_NE(r.out.find("timeout none (period check skipped)\ndemotion after=3 period=30s\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("warning no-timeout: 未设置超时(driver.timeout为0):"), std::string::npos)
      << r.out;
  // find equal to rfind means "warning" occurs at most once; with the check above, exactly once.
  EXPECT_EQ(r.out.find("warning"), r.out.rfind("warning")) << r.out;
}

TEST_F(ConfigCheckTool, StandardInputAsJsonWithTheTimeoutOfTheCommandLine) {
  auto file = Write("doc.json", TwoDevices().dump());
  // "-" makes the tool read standard input, which Run feeds from the file.
  auto r = Run("--json --timeout 1 -", file.string());
  EXPECT_EQ(r.status, 0) << r.err;
  auto j = json::parse(r.out);
  ASSERT_EQ(j["devices"].size(), 2u);
  const auto& d = j["devices"][0];
  EXPECT_EQ(d["uid"], "u1");
  EXPECT_EQ(d["host"], "10.0.0.5:502");
  EXPECT_EQ(d["period"], 1);
  EXPECT_EQ(d["requestsPerSecond"], 1.0);
  EXPECT_EQ(d["reads"], json::parse(R"([{"area":3,"start":0,"quantity":3,"tags":["t1","t2"]}])"));
  EXPECT_EQ(j["hosts"][0]["requestsPerSecond"], 2.0);
  EXPECT_EQ(j["timeout"], 1.0);
  // 2 reads x 1 s > 1 s.
  ASSERT_EQ(j["warnings"].size(), 1u);
  EXPECT_EQ(j["warnings"][0]["kind"], "host-period");
  EXPECT_EQ(j["warnings"][0]["text"],
            "主机 [10.0.0.5:502] 读取无法在周期内完成,2个资产共2次读取,超时1s,最长需时2s,"
            "超过最短周期1s");
  EXPECT_EQ(j["errors"], json::array());
}

TEST_F(ConfigCheckTool, TimeoutComesFromTheSettingsFileUnlessGiven) {
  auto file = Write("doc.json", TwoDevices().dump());
  // The tool looks for ./etc/config.yaml, and Run's cd makes that dir_/etc/config.yaml.
  Write("etc/config.yaml", "driver:\n  timeout: 3\n");
  auto r = Run("--json " + file.string());
  EXPECT_EQ(r.status, 0) << r.err;
  auto j = json::parse(r.out);
  EXPECT_EQ(j["timeout"], 3.0);
  ASSERT_EQ(j["warnings"].size(), 1u);
  // 2 reads times the 3 s time-out from the settings file gives a worst round of 6 s.
  EXPECT_EQ(j["hosts"][0]["worstRound"], 6.0);

  // The command line overrides the file's 3 s; a time-out of 0 swaps the host-period warning for
  // no-timeout.
  r = Run("--json --timeout 0 " + file.string());
  EXPECT_EQ(r.status, 0) << r.err;
  j = json::parse(r.out);
  ASSERT_EQ(j["warnings"].size(), 1u);
  EXPECT_EQ(j["warnings"][0]["kind"], "no-timeout");

  // The demotion settings come from there too.
  Write("etc/config.yaml", "driver:\n  timeout: 3\n  demoteAfter: 5\n  demoteSeconds: 60\n");
  r = Run("--json " + file.string());
  EXPECT_EQ(json::parse(r.out)["demotion"], json::parse(R"({"after":5,"seconds":60})"));
  // This file sets no timeout and turns demotion off with demoteAfter 0; the text report then
  // shows "demotion off".
  Write("etc/config.yaml", "driver:\n  demoteAfter: 0\n");
  r = Run(file.string());
  EXPECT_NE(r.out.find("\ndemotion off\n"), std::string::npos) << r.out;

  // Settings that do not parse are a usage-level failure, exit 2, rather than a refused
  // configuration.
  Write("etc/config.yaml", "driver: [unclosed\n");
  r = Run(file.string());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("reading the settings"), std::string::npos) << r.err;
}

TEST_F(ConfigCheckTool, RefusalsExitOne) {
  // Model m2 has no tags, so device "empty" has no data points.
  json empty = {{"id", "d9"}, {"uid", "empty"}, {"device", {{"tags", json::array()}}}};
  // A device of a model without tags: refused.
  auto doc = TwoDevices();
  doc.push_back({{"id", "m2"}, {"devices", json::array({empty})}});
  auto r = Run(Write("doc.json", doc.dump()).string());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("error: 资产 [empty] 无数据点\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("device u1 "), std::string::npos) << r.out;

  // A numeric id fails parsing of the configuration itself, which is also exit 1.
  r = Run(Write("bad.json", R"([{"id":1}])").string());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("error: 解析配置错误,"), std::string::npos) << r.out;
}

// Devices behind a serial gateway: the framing and delay per device and host; a device of the
// same host with another framing is refused as the driver refuses it.
TEST_F(ConfigCheckTool, ShowsFramingAndRefusesADisagreement) {
  json serial = {
      {"id", "d3"},
      {"uid", "u3"},
      {"device",
       {{"settings",
         {{"ip", "10.0.0.9"}, {"unit", 1}, {"framing", "rtuovertcp"}, {"delayMs", 25}}}}}};
  json odd = {{"id", "d4"},
              {"uid", "u4"},
              {"device", {{"settings", {{"ip", "10.0.0.9"}, {"framing", "tcp"}}}}}};
  auto doc = TwoDevices(json::array({serial, odd}));
  auto r = Run(Write("doc.json", doc.dump()).string());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("host 10.0.0.9:502 devices=1 reads=1 requests/s=1 worst-round=0s "
                       "shortest-period=1s framing=rtuovertcp delay=25ms\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("host 10.0.0.5:502 devices=2 reads=2 requests/s=2 worst-round=0s "
                       "shortest-period=1s\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("error: 资产 [u4] 分帧方式 [tcp] 与主机 [10.0.0.9:502] 的分帧方式 "
                       "[rtuovertcp] 不一致\n"),
            std::string::npos)
      << r.out;

  r = Run("--json " + Write("doc.json", doc.dump()).string());
  const json j = json::parse(r.out);
  EXPECT_EQ(j["hosts"][1]["framing"], "rtuovertcp");
  EXPECT_EQ(j["hosts"][1]["delayMs"], 25);
  EXPECT_EQ(j["hosts"][0]["framing"], "tcp");
  EXPECT_EQ(j["devices"][2]["framing"], "rtuovertcp");
}

TEST_F(ConfigCheckTool, UsageErrorsExitTwo) {
  const std::string file = Write("doc.json", TwoDevices().dump()).string();
  // In order: no arguments, a file that does not exist, a non-numeric time-out, a negative
  // time-out, --timeout with no value, an unknown option, and two files.
  const std::vector<std::string> cases = {
      "",          "missing.json",    "--timeout x " + file, "--timeout -1 " + file,
      "--timeout", "--bogus " + file, file + " " + file};
  for (const auto& args : cases) {
    SCOPED_TRACE(args);
    auto r = Run(args);
    EXPECT_EQ(r.status, 2);
    // A usage error writes only to standard error.
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("usage: modbus-config-check"), std::string::npos) << r.err;
  }
}

}  // namespace

// Devices behind dial-in DTUs are listed by DTU id; without dtu.listen they are warned about,
// and so are two devices behind one DTU with one unit id.
TEST_F(ConfigCheckTool, ListsDtuDevicesAndWarnsWithoutAListener) {
  // These devices name a DTU and a unit in their settings, but no ip.
  auto dev = [](std::string id, std::string dtu, int unit) {
    return json{
        {"id", id}, {"uid", id}, {"device", {{"settings", {{"dtu", dtu}, {"unit", unit}}}}}};
  };
  // Both devices sit behind IMEI-1 with unit 1, which raises dtu-shared-unit. No settings file is
  // written, so there is no dtu.listen and dtu-no-listener is raised too.
  auto doc = TwoDevices(json::array({dev("p1", "IMEI-1", 1), dev("p2", "IMEI-1", 1)}));
  auto r = Run(Write("doc.json", doc.dump()).string());
  EXPECT_NE(r.out.find("dtu IMEI-1 devices=p1(unit 1),p2(unit 1)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("warning dtu-shared-unit: DTU [IMEI-1] 下资产 [p1] 与 [p2] 单元号1相同\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("warning dtu-no-listener: "), std::string::npos) << r.out;
  r = Run("--json " + Write("doc.json", doc.dump()).string());
  const json j = json::parse(r.out);
  EXPECT_EQ(j["devices"][2]["dtu"], "IMEI-1");
  // A DTU device's host is reported as "dtu <id>" instead of ip:port.
  EXPECT_EQ(j["devices"][2]["host"], "dtu IMEI-1");
}
