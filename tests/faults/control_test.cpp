// Faults on the platform side: a control channel that is dropped, refused, black-holed or fed
// hostile messages; configuration documents that are wrong in every way the decoder knows; and
// SIGTERM arriving in every phase of the process's life.
#include "chain.h"

namespace faults {
namespace {

// Longest allowed gap, in seconds, between two consecutive records of one device while the control
// channel is faulted, so polling must carry on regardless of the control link.
constexpr double kMaxGapSeconds = 2.5;

// ---- control channel ---------------------------------------------------------------------------

struct ControlFault {
  std::string name;
  std::vector<std::string> commands;  // platform-sim admin commands
  bool redial;                        // the driver must dial a new connection
  // Read only when redial is true. It is truncated to whole seconds before being sent, so 15s
  // becomes "15".
  std::chrono::milliseconds within;   // ... within this time
};

// Makes gtest show only the case name when it prints a parameter.
void PrintTo(const ControlFault& p, std::ostream* os) {
  *os << p.name;
}

class ControlFaults : public Chain, public ::testing::WithParamInterface<ControlFault> {};

// The fault is injected while acquisition runs. Devices must keep publishing without long gaps,
// and the driver must answer again and still exit 0 on SIGTERM.
TEST_P(ControlFaults, AcquisitionGoesOnAndLaterRequestsAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const double t0 = e2e::NowSeconds();
  // Baseline count of connections the platform has accepted. A redial case then waits for exactly
  // one more, so with 3 here it sends "wait connections 4 15".
  const int connections = admin_->Stats()["connections"];
  for (const auto& c : GetParam().commands) {
    // Before the listener is turned back on, the step insists that at least one dial was refused
    // while it was off. Without this, the "Refused" case could pass without the driver ever
    // meeting a refusal.
    if (c == "ws on") {
      // Refused at least once before the platform takes connections again.
      ASSERT_EQ(admin_->Cmd("wait refused 1 20"), "ok refused=1") << Logs();
    }
    // rfind("ok", 0) == 0 is a starts-with test. Any reply not beginning with "ok" fails, and the
    // streamed command names the step.
    ASSERT_EQ(admin_->Cmd(c).rfind("ok", 0), 0u) << c;
  }
  if (GetParam().redial) {
    // duration_cast truncates toward zero, so a sub-second remainder in within would be dropped
    // from the wait.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(GetParam().within).count();
    EXPECT_EQ(admin_->Cmd("wait connections " + std::to_string(connections + 1) + " " +
                          std::to_string(seconds)),
              "ok connections=" + std::to_string(connections + 1))
        << Logs();
  }
  // After the fault, a request must be answered within 30 s, which shows the control link is
  // usable again.
  EXPECT_TRUE(AnsweredWithin(30s)) << Logs();
  ASSERT_TRUE(driver_.Running()) << Logs();
  // t1 is taken after recovery, so the gap check covers the whole span of the fault.
  const double t1 = e2e::NowSeconds();
  for (const char* uid : {"u1", "u2"})
    EXPECT_LE(MaxGap(uid, t0, t1), kMaxGapSeconds) << uid << Logs();
  // value_or(-1) turns a missing exit status into a value that can never equal 0.
  EXPECT_EQ(Terminate().value_or(-1), 0) << Logs();
}

// The driver pings every 20 s and gives up on a silent link after 60 s without a read.
INSTANTIATE_TEST_SUITE_P(
    Channel, ControlFaults,
    ::testing::Values(ControlFault{"Dropped", {"drop"}, true, 15s},
                      ControlFault{"Refused", {"ws off", "drop", "ws on"}, true, 30s},
                      ControlFault{"BlackHoled", {"blackhole"}, true, 100s},
                      ControlFault{"Garbage", {"raw \x01\xff not json {"}, true, 15s},
                      ControlFault{"Oversized", {"rawsize 33554432"}, false, 0s},
                      ControlFault{"DeeplyNested", {"nested 200000"}, false, 0s},
                      ControlFault{"NullRequest", {"raw null"}, false, 0s}),
    [](const ::testing::TestParamInfo<ControlFault>& p) { return p.param.name; });

// ---- configuration documents -------------------------------------------------------------------

std::string Nested(std::size_t depth) {
  // Balanced brackets only: depth 3 gives "[[[]]]", a valid document nested 3 deep, used to probe
  // recursion depth in the decoder.
  return std::string(depth, '[') + std::string(depth, ']');
}

// One model on `host` with `settings` merged into its settings and `tags` as its tag list.
std::string Model(const std::string& host, const std::string& settings, const std::string& tags,
                  const std::string& devices = R"([{"id":"nx","uid":"ux"}])") {
  const auto colon = host.rfind(':');
  // The caller's settings follow the default "interval":1, so a case can repeat a key already
  // given, as the "interval a string" case does.
  return R"([{"id":"mx","device":{"settings":{"ip":")" + host.substr(0, colon) + R"(","port":)" +
         host.substr(colon + 1) + R"(,"interval":1)" + settings + R"(},"tags":)" + tags +
         R"(},"devices":)" + devices + "}]";
}

// members is appended after the defaults, so Tag(R"(,"offset":-1)") yields
// ...,"offset":0,"dataType":"UInt16BE","offset":-1}], with offset given twice.
std::string Tag(const std::string& members) {
  return R"([{"id":"t","name":"t","area":3,"offset":0,"dataType":"UInt16BE")" + members + "}]";
}

// Each pair is a trace name and a document text. Documents built with Model use the real host, so
// only the named field is wrong.
std::vector<std::pair<std::string, std::string>> BadDocuments(const std::string& host) {
  std::string many_tags = "[";
  // Builds "[{},{},...]" with 100000 elements. The i ? "," : "" puts a comma only between
  // elements, never before the first.
  for (int i = 0; i < 100000; ++i) many_tags += std::string(i ? "," : "") + "{}";
  many_tags += "]";
  std::string many_numbers = "[";
  for (int i = 0; i < 200000; ++i) many_numbers += std::string(i ? "," : "") + std::to_string(i);
  many_numbers += "]";
  // Two devices with the same id and the same uid.
  const std::string dup_devices = R"([{"id":"nd","uid":"ud"},{"id":"nd","uid":"ud"}])";
  return {
      {"empty", ""},
      {"not JSON", "{\"a\":"},
      {"null", "null"},
      {"an object", "{}"},
      {"a string", "\"models\""},
      {"model id a number", R"([{"id":5,"devices":[]}])"},
      {"devices a string", R"([{"id":"m","devices":"all"}])"},
      {"interval a string", Model(host, R"(,"interval":"1")", Tag(""))},
      {"offset a string", Model(host, "", Tag(R"(,"offset":"0")"))},
      {"area a string", Model(host, "", Tag(R"(,"area":"coil")"))},
      {"huge interval", Model(host, R"(,"interval":1e300)", Tag(""))},
      {"huge port", Model(host, R"(,"port":99999999999999999999)", Tag(""))},
      {"negative port", Model(host, R"(,"port":-1)", Tag(""))},
      {"huge unit", Model(host, R"(,"unit":4294967297)", Tag(""))},
      {"huge offset", Model(host, "", Tag(R"(,"offset":1e20)"))},
      {"deep document", Nested(200000)},
      {"deep member", Model(host, R"(,"extra":)" + Nested(100000), Tag(""))},
      {"100000 empty tags", Model(host, "", many_tags)},
      {"200000 numbers as tags", Model(host, "", many_numbers)},
      {"duplicate devices", Model(host, "", Tag(""), dup_devices)},
      {"negative length", Model(host, "", Tag(R"(,"dataType":"String","length":-1)"))},
      {"huge length", Model(host, "", Tag(R"(,"dataType":"String","length":1000000000)"))},
      {"length past the protocol", Model(host, "", Tag(R"(,"dataType":"String","length":70000)"))},
      {"offset 65535 two registers",
       Model(host, "", Tag(R"(,"offset":65535,"dataType":"FloatBE")"))},
      {"offset 65536", Model(host, "", Tag(R"(,"offset":65536)"))},
      {"negative offset", Model(host, "", Tag(R"(,"offset":-1)"))},
      {"unknown type", Model(host, "", Tag(R"(,"dataType":"Float128")"))},
      {"area 0", Model(host, "", Tag(R"(,"area":0)"))},
      {"area 9", Model(host, "", Tag(R"(,"area":9)"))},
  };
}

class ConfigFaults : public Chain {};

TEST_F(ConfigFaults, BadDocumentsGetAnAnswerAndCrashNothing) {
  // Two device hosts are started; every bad document points at the second one, hosts_[1].
  ASSERT_NO_FATAL_FAILURE(StartAll({.hosts = 2}));
  int i = 0;
  for (const auto& [name, text] : BadDocuments(hosts_[1])) {
    SCOPED_TRACE(name);
    // Numbered names (bad-1.json, bad-2.json, …) keep each case in its own file.
    auto file = WriteConfig("bad-" + std::to_string(++i) + ".json", text);
    ASSERT_EQ(admin_->Cmd("config " + file.string()).rfind("ok", 0), 0u);
    std::string raw;
    json r = admin_->Reply("reload", &raw);
    // Liveness is checked before the reply's shape, so a crash is reported as a crash and not as a
    // malformed reply.
    ASSERT_TRUE(driver_.Running()) << raw << Logs();
    ASSERT_TRUE(r.is_object()) << raw << Logs();
    const json& code = r["data"]["code"];
    // Only acceptance or rejection is allowed. A missing code reads as null through
    // nlohmann::json's operator[] and fails here.
    EXPECT_TRUE(code == 200 || code == 400) << r;
    // A rejection must explain itself with a non-empty message string.
    if (code == 400) {
      EXPECT_TRUE(r["data"]["result"]["message"].is_string() &&
                  !r["data"]["result"]["message"].get<std::string>().empty())
          << r;
    }
  }
  // A good document afterwards brings acquisition back.
  ASSERT_EQ(
      admin_->Cmd("config " + (dir_.path() / "platform" / "config.json").string()).rfind("ok", 0),
      0u);
  // Switching back to the platform's own config.json must be accepted, proving the bad documents
  // left no lasting damage.
  EXPECT_EQ(admin_->Reply("reload")["data"]["code"], 200) << Logs();
  // Records are counted only from t on, so records from before the bad documents cannot satisfy
  // the wait.
  const double t = e2e::NowSeconds();
  EXPECT_TRUE(WaitRecords("u1", t, 2, 20s)) << Logs();
  EXPECT_TRUE(WaitRecords("u2", t, 2, 20s)) << Logs();
  EXPECT_EQ(Terminate().value_or(-1), 0) << Logs();
}

TEST_F(ConfigFaults, StartWithAnUndecodableDocumentKeepsTheRunningAcquisition) {
  ASSERT_NO_FATAL_FAILURE(StartAll({.hosts = 2}));
  // The same kind of fault as the "model id a number" case, but sent as a start rather than a
  // reload.
  auto file = WriteConfig("bad.json", R"([{"id":5}])");
  ASSERT_EQ(admin_->Cmd("config " + file.string()).rfind("ok", 0), 0u);
  json r = admin_->Reply("start");
  EXPECT_EQ(r["data"]["code"], 400) << r;
  // The start was refused before it replaced anything: the devices keep publishing.
  const double t = e2e::NowSeconds();
  // Three fresh records from u1 within 10 s show the earlier acquisition still runs.
  EXPECT_TRUE(WaitRecords("u1", t, 3, 10s)) << Logs();
  EXPECT_EQ(Terminate().value_or(-1), 0) << Logs();
}

// ---- SIGTERM in every phase --------------------------------------------------------------------

class Shutdown;

// One shutdown scenario. timeout_s is copied into opts_ before enter runs, and enter starts the
// peers and the driver itself.
struct Phase {
  std::string name;
  int timeout_s = 1;
  std::function<void(Shutdown&)> enter;  // brings the driver into the phase
};

void PrintTo(const Phase& p, std::ostream* os) {
  *os << p.name;
}

// Fixture for the SIGTERM cases. Its phase steps may leave one request running on a separate
// thread.
class Shutdown : public Chain, public ::testing::WithParamInterface<Phase> {
 protected:
  ~Shutdown() override {
    // A std::thread still joinable at destruction calls std::terminate. Joining also waits for a
    // request that may still be blocked until the driver goes away.
    if (background_.joinable()) background_.join();
  }

  // A request whose reply we do not wait for, on a console connection of its own.
  void InBackground(const std::string& command) {
    // Captures the port and a copy of the command so the thread touches no fixture member. The
    // thread opens its own connection and never blocks the test's admin_ link.
    background_ = std::thread([port = admin_port_, command] {
      // The connection may break when the driver is terminated. An exception escaping the thread
      // function would call std::terminate.
      try {
        e2e::Admin a(port);
        a.Cmd(command);
      } catch (const std::exception&) {
      }
    });
  }
  // Polls the driver's stdout until needle appears or the timeout (default 20 s) runs out.
  bool OutSays(const std::string& needle, std::chrono::milliseconds timeout = 20s) {
    return e2e::Eventually([&] { return driver_.Out().find(needle) != std::string::npos; },
                           timeout);
  }

  std::thread background_;
  friend struct PhaseSteps;
};

// The phases reach into the fixture; they live in a struct with access to it.
struct PhaseSteps {
  // The driver is given a free port where nothing listens, and the step waits for a fixed stderr
  // line printed by the reconnect logic. SIGTERM then arrives between dial attempts.
  static void Dialling(Shutdown& t) {
    ASSERT_NO_FATAL_FAILURE(t.StartPeers());
    ASSERT_NO_FATAL_FAILURE(t.StartDriver(testsupport::FreePort()));
    ASSERT_TRUE(e2e::Eventually(
        [&] {
          return t.driver_.Err().find("尝试重新连接WebSocket第 1 次失败") != std::string::npos;
        },
        15s))
        << t.Logs();
  }
  static void FetchingConfiguration(Shutdown& t) {
    ASSERT_NO_FATAL_FAILURE(t.StartPeers());
    // config-hang is set before the driver starts, so the first configuration fetch stalls. The
    // step returns once one fetch has arrived.
    ASSERT_EQ(t.admin_->Cmd("config-hang"), "ok config-hang");
    ASSERT_NO_FATAL_FAILURE(t.StartDriver());
    // The initial start fetches 10 s after the connection and hangs there.
    ASSERT_EQ(t.admin_->Cmd("wait configFetches 1 25"), "ok configFetches=1") << t.Logs();
  }
  static void Starting(Shutdown& t) {
    ASSERT_NO_FATAL_FAILURE(t.StartPeers());
    std::vector<std::string> hosts;
    for (int i = 1; i <= 200; ++i)
      hosts.push_back("10.255." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250) +
                      ":502");
    ASSERT_EQ(t.admin_->Cmd("config " + t.WriteConfig("many.json", Document(hosts)).string())
                  .rfind("ok", 0),
              0u);
    ASSERT_NO_FATAL_FAILURE(t.StartDriver());
    // Waiting for the control connection first makes sure the start request has a link to travel
    // on.
    ASSERT_EQ(t.admin_->Cmd("wait connections 1 20"), "ok connections=1") << t.Logs();
    // The start reply is not awaited. The step waits for the driver's stdout line instead, so
    // SIGTERM lands while the start is still under way.
    t.InBackground("start");
    ASSERT_TRUE(t.OutSays("服务启动")) << t.Logs();
  }
  static void Polling(Shutdown& t) { ASSERT_NO_FATAL_FAILURE(t.StartAll()); }
  static void WritingACommand(Shutdown& t) {
    ASSERT_NO_FATAL_FAILURE(t.StartAll());
    // Every reply from the faulty host {h} is delayed 1500 ms, so the write below is still pending
    // when SIGTERM comes.
    ASSERT_NO_FATAL_FAILURE(t.Sim("fault {h} delay 1500"));
    t.InBackground(
        R"(run n1 {"id":"c","name":"c","ops":[{"offset":5,"area":"register","dataType":"UInt16BE","Value":"7"}]})");
    ASSERT_TRUE(t.OutSays("资产 [n1] 指令:")) << t.Logs();
  }
  static void PollHungOnASilentDevice(Shutdown& t) {
    ASSERT_NO_FATAL_FAILURE(t.StartAll());
    ASSERT_NO_FATAL_FAILURE(t.Sim("fault {h} drop"));
    // Counts u1's read lines before the drop and waits for one more. That shows a poll was issued
    // to the now silent host.
    const auto n = t.Count(t.driver_.Out(), "资产 [u1] 读取数据,");
    ASSERT_TRUE(
        e2e::Eventually([&] { return t.Count(t.driver_.Out(), "资产 [u1] 读取数据,") > n; }, 5s))
        << t.Logs();
  }
  static void CommandHungOnASilentDevice(Shutdown& t) {
    ASSERT_NO_FATAL_FAILURE(t.StartAll());
    ASSERT_NO_FATAL_FAILURE(t.Sim("fault {h} drop"));
    t.InBackground(
        R"(run n1 {"id":"c","name":"c","ops":[{"offset":5,"area":"register","dataType":"UInt16BE","Value":"7"}]})");
    ASSERT_TRUE(t.OutSays("资产 [n1] 指令:")) << t.Logs();
  }
  static void Reloading(Shutdown& t) {
    ASSERT_NO_FATAL_FAILURE(t.StartAll());
    const int fetches = t.admin_->Stats()["configFetches"];
    // The platform holds its configuration answer for 10000 ms. The step returns once the reload's
    // fetch has reached it, so the driver is mid-reload.
    ASSERT_EQ(t.admin_->Cmd("config-delay 10000"), "ok config-delay 10000");
    t.InBackground("reload");
    ASSERT_EQ(
        t.admin_->Cmd("wait configFetches " + std::to_string(fetches + 1) + " 10").rfind("ok", 0),
        0u);
  }
};

TEST_P(Shutdown, SigtermEndsTheProcessWithStatusZeroWithinFiveSeconds) {
  opts_.timeout_s = GetParam().timeout_s;
  // An ASSERT inside a step returns only from that step, which is why HasFatalFailure is checked
  // before going on.
  GetParam().enter(*this);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(driver_.Running()) << Logs();
  EXPECT_EQ(Terminate().value_or(-1), 0) << Logs();
}

// Phases where the driver waits on a silent device get a 30 s timeout, Starting and
// WritingACommand get 5, and the rest keep 1.
INSTANTIATE_TEST_SUITE_P(
    Phases, Shutdown,
    ::testing::Values(Phase{"Dialling", 1, PhaseSteps::Dialling},
                      Phase{"FetchingConfiguration", 1, PhaseSteps::FetchingConfiguration},
                      Phase{"Starting", 5, PhaseSteps::Starting},
                      Phase{"Polling", 1, PhaseSteps::Polling},
                      Phase{"WritingACommand", 5, PhaseSteps::WritingACommand},
                      Phase{"PollHungOnASilentDevice", 30, PhaseSteps::PollHungOnASilentDevice},
                      Phase{"CommandHungOnASilentDevice", 30,
                            PhaseSteps::CommandHungOnASilentDevice},
                      Phase{"Reloading", 1, PhaseSteps::Reloading}),
    [](const ::testing::TestParamInfo<Phase>& p) { return p.param.name; });

}  // namespace
}  // namespace faults
