/*
 * Tests the driver App. WritePoints turns a Point into a JSON record and publishes it over MQTT,
 * or over AMQP when the send method is exactly "rabbit". The platform log methods publish
 * level-tagged records, always on MQTT, and filter them by a platform level. An outbox collects
 * deferred records, and one Flush sends them all and reports each record's outcome. NewApp refuses
 * bad environment configuration by exiting. A Fixture connects an App to a RecordingSink, which
 * records sends or makes them fail, and to a CapturedLogger whose text the tests read. The NewApp
 * tests run in death-test child processes that point MQTT at a loopback port nobody listens on, so
 * each start ends in a known fatal message.
 */
#include "runtime/app/app.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace driver::app {
namespace {

using runtime_test::CapturedLogger;
using runtime_test::RecordingSink;
using runtime_test::TagFrom;

// The App owns the RecordingSink. sink is a raw pointer to it that stays valid while app lives.
// send_method goes through outbound::BrokerOf to choose the transport.
struct Fixture {
  explicit Fixture(std::string send_method = "", logger::Level level = logger::Level::Debug)
      : cap(level) {
    auto s = std::make_unique<RecordingSink>();
    sink = s.get();
    Config cfg;
    cfg.driverId = "d1";
    cfg.driverName = "modbus";
    cfg.broker = outbound::BrokerOf(send_method);
    app = std::make_unique<App>(cfg, cap.shared(), std::move(s));
  }
  CapturedLogger cap;
  RecordingSink* sink;
  std::unique_ptr<App> app;
};

// Every identity member is non-empty, which WritePoints requires; clearing one, as
// ErrorsComeBackUnchanged does, makes it refuse the point.
Point SamplePoint() {
  Point p;
  p.Uid = "dev01";
  p.ModelId = "m1";
  p.NodeId = "n1";
  p.UnixTime = 42;
  p.Fields = {{TagFrom(R"({"id":"t"})"), Value(1.5)}};
  return p;
}

// The record both transports carry for SamplePoint: fields keyed by tag id, and time taken from
// UnixTime.
constexpr const char* kRecord =
    R"({"uid":"dev01","modelId":"m1","nodeId":"n1","fields":{"t":1.5},"time":42})";

// With the default send method the record goes to data/<uid>. The same record also appears, with
// its quotes escaped, in a debug log line, checked here as a substring.
TEST(AppWritePoints, PublishesOnMqttTopicAndLogsTheRecordAtDebug) {
  Fixture f;
  ASSERT_TRUE(f.app->WritePoints(SamplePoint()));
  auto sent = f.sink->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].via, "mqtt");
  EXPECT_EQ(sent[0].topic, "data/dev01");
  EXPECT_EQ(sent[0].payload, kRecord);
  EXPECT_NE(f.cap.text().find(std::string("level=debug msg=\"保存数据,") + "{\\\"uid\\\""),
            std::string::npos)
      << f.cap.text();
}

// Only the exact spelling "rabbit" switches to AMQP, where the sink records the topic as "data
// data.dev01". "Rabbit" falls back to MQTT.
TEST(AppWritePoints, RabbitOnlyWhenSpelledExactly) {
  Fixture rabbit("rabbit");
  ASSERT_TRUE(rabbit.app->WritePoints(SamplePoint()));
  ASSERT_EQ(rabbit.sink->sent().size(), 1u);
  EXPECT_EQ(rabbit.sink->sent()[0].via, "amqp");
  EXPECT_EQ(rabbit.sink->sent()[0].topic, "data data.dev01");
  EXPECT_EQ(rabbit.sink->sent()[0].payload, kRecord);
  Fixture capital("Rabbit");
  ASSERT_TRUE(capital.app->WritePoints(SamplePoint()));
  EXPECT_EQ(capital.sink->sent()[0].via, "mqtt");
}

// A sink failure's text is returned unchanged. A point with an empty ModelId is refused with its
// own error before it reaches the sink, so the sink still holds only the one failed attempt. The
// logger is at Warn, so the debug record line is not written.
TEST(AppWritePoints, ErrorsComeBackUnchanged) {
  Fixture f("", logger::Level::Warn);
  f.sink->Fail("not connected");
  auto st = f.app->WritePoints(SamplePoint());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "not connected");
  Point empty = SamplePoint();
  empty.ModelId.clear();
  EXPECT_EQ(f.app->WritePoints(empty).error(), "数据有空值");
  EXPECT_EQ(f.sink->sent().size(), 1u);
  EXPECT_EQ(f.cap.text(), "");  // the debug line is off at warn level
}

// The logger's Error level does not filter platform log records. Each level method publishes on
// logs/<level>/<uid>, even when the uid is empty, while Log publishes on logs/<name> and has no
// uid member. The rabbit send method does not move these records off MQTT.
TEST(AppPlatformLog, RecordMembersTopicsAndNoLevelFilter) {
  Fixture f("rabbit", logger::Level::Error);
  f.app->LogInfo("dev01", Value("abc"));
  f.app->LogDebug("dev01", Value("d"));
  f.app->LogWarn("dev01", Value("w"));
  f.app->LogError("", Value("e"));
  f.app->LogError("dev01", Value(Object{{"code", Value(3.0)}, {"msg", Value("<x>")}}));
  f.app->Log("custom", Value(1));
  auto sent = f.sink->sent();
  ASSERT_EQ(sent.size(), 6u);
  // Matches a time member of the form YYYY-MM-DD HH:MM:SS, whose value depends on the clock.
  const std::string ts = R"("time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")";
  struct Want {
    const char* topic;
    std::string re;
  };
  const Want want[] = {
      {"logs/info/dev01", R"(\{"message":"abc",)" + ts + R"(,"uid":"dev01"\})"},
      {"logs/debug/dev01", R"(\{"message":"d",)" + ts + R"(,"uid":"dev01"\})"},
      {"logs/warn/dev01", R"(\{"message":"w",)" + ts + R"(,"uid":"dev01"\})"},
      {"logs/error/", R"(\{"message":"e",)" + ts + R"(,"uid":""\})"},
      {"logs/error/dev01",
       R"(\{"message":\{"code":3,"msg":"\\u003cx\\u003e"\},)" + ts + R"(,"uid":"dev01"\})"},
      {"logs/custom", R"(\{"message":1,)" + ts + R"(\})"},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(sent[i].via, "mqtt");  // the platform log always uses MQTT
    EXPECT_EQ(sent[i].topic, want[i].topic);
    EXPECT_TRUE(std::regex_match(sent[i].payload, std::regex(want[i].re))) << sent[i].payload;
  }
}

// A failed send neither returns nor logs anything. The one entry in the sink is the failed
// LogError attempt, which the sink still records.
TEST(AppPlatformLog, FailuresAreSilent) {
  Fixture f;
  f.sink->Fail("connection lost");
  f.app->LogError("dev01", Value("x"));
  f.app->LogInfo("dev01", Value(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(f.sink->sent().size(), 1u);  // the NaN record is never sent
  EXPECT_EQ(f.cap.text(), "");
}

// The platform log's time member changes with the clock; everything else must match.
std::string WithoutTime(std::string payload) {
  // Replaces every time value with T so records from separate runs compare equal.
  return std::regex_replace(payload, std::regex(R"("time":"[^"]*")"), R"("time":"T")");
}

// An outbox sends what the single calls send, byte for byte, in the order deferred, and reports
// each record's outcome under its number.
TEST(AppBatch, SendsWhatTheSingleCallsSendInOrder) {
  // Runs once per transport: "" sends the records over MQTT and "rabbit" over AMQP.
  for (std::string method : {"", "rabbit"}) {
    SCOPED_TRACE(method);
    Fixture single(method), batched(method);
    single.app->LogDebug("dev01", Value("read"));
    single.app->LogError("dev02", Value("failed"));
    ASSERT_TRUE(single.app->WritePoints(SamplePoint()));
    single.app->LogInfo("dev01", Value(Object{{"a", Value(1)}}));
    single.app->LogWarn("dev01", Value("w"));
    ASSERT_TRUE(single.app->WritePoints(SamplePoint()));

    // DeferPoints numbers only the records it accepts, starting from 0. first is 0 and second is 1
    // even though a refused point came between them, and DeferLog records take no number.
    auto out = batched.app->NewOutbox();
    batched.app->DeferLog(*out, LogLevel::Debug, "dev01", Value("read"));
    batched.app->DeferLog(*out, LogLevel::Error, "dev02", Value("failed"));
    auto first = batched.app->DeferPoints(*out, SamplePoint());
    batched.app->DeferLog(*out, LogLevel::Info, "dev01", Value(Object{{"a", Value(1)}}));
    batched.app->DeferLog(*out, LogLevel::Warn, "dev01", Value("w"));
    // Refused before sending: comes back at once and takes no number.
    auto empty = batched.app->DeferPoints(*out, Point{});
    auto second = batched.app->DeferPoints(*out, SamplePoint());
    ASSERT_TRUE(first && second);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "数据有空值");
    EXPECT_EQ(*first, 0u);
    EXPECT_EQ(*second, 1u);
    EXPECT_TRUE(batched.sink->sent().empty()) << "nothing leaves before Flush";
    std::vector<Status> results;
    // Flush sends everything deferred and fills results with one Status per numbered record, in
    // number order.
    batched.app->Flush(*out, results);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0] && results[1]);

    auto want = single.sink->sent(), got = batched.sink->sent();
    // The log records travel on MQTT, the records on the send method's transport; each
    // transport keeps the order of the calls.
    auto on = [](std::vector<runtime_test::Sent> v, const std::string& via) {
      std::vector<std::string> r;
      for (auto& m : v)
        if (m.via == via) r.push_back(m.topic + " " + WithoutTime(m.payload));
      return r;
    };
    EXPECT_EQ(on(got, "mqtt"), on(want, "mqtt"));
    EXPECT_EQ(on(got, "amqp"), on(want, "amqp"));
    // The tests compare each transport separately because the order across MQTT and AMQP is not
    // asserted. The total count must still match.
    EXPECT_EQ(got.size(), want.size());

    // The outbox is empty again, and a failure reaches every record of the batch.
    batched.sink->Fail("not connected");
    // The flush left the outbox empty, so this record gets number 0 and results holds a single
    // entry; Flush refills results rather than appending to it.
    ASSERT_TRUE(batched.app->DeferPoints(*out, SamplePoint()));
    batched.app->Flush(*out, results);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error(), "not connected");
    // The failed record still reaches the sink once.
    EXPECT_EQ(batched.sink->sent().size(), want.size() + 1);
  }
}

// Only a batch holding records over AMQP waits for the broker's answer (confirms): the log
// records travel on MQTT and are only written, whatever the send method.
TEST(AppBatch, OnlyRecordsOverAmqpWaitForTheBroker) {
  // Expected true only when the outbox holds a record and the send method is rabbit. Log records
  // alone never make the flush wait.
  for (std::string method : {"", "rabbit"}) {
    SCOPED_TRACE(method);
    Fixture f(method);
    auto out = f.app->NewOutbox();
    EXPECT_FALSE(f.app->FlushWaitsForBroker(*out));
    f.app->DeferLog(*out, LogLevel::Error, "dev01", Value("failed"));
    EXPECT_FALSE(f.app->FlushWaitsForBroker(*out));
    ASSERT_TRUE(f.app->DeferPoints(*out, SamplePoint()));
    EXPECT_EQ(f.app->FlushWaitsForBroker(*out), method == "rabbit");
    std::vector<Status> results;
    f.app->Flush(*out, results);
    EXPECT_FALSE(f.app->FlushWaitsForBroker(*out)) << "empty again after the flush";
  }
}

// Direct and deferred log calls both drop records below platformLevel, and LogsAt reports the same
// threshold. Log with a custom name belongs to no level and is always published.
TEST(AppPlatformLog, PlatformLevelDropsTheRecordsBelowIt) {
  struct Case {
    LogLevel level;
    std::vector<std::string> topics;  // published, in order
  };
  const std::vector<Case> cases = {
      {LogLevel::Debug,
       {"logs/debug/u", "logs/info/u", "logs/warn/u", "logs/error/u", "logs/custom"}},
      {LogLevel::Info, {"logs/info/u", "logs/warn/u", "logs/error/u", "logs/custom"}},
      {LogLevel::Warn, {"logs/warn/u", "logs/error/u", "logs/custom"}},
      {LogLevel::Error, {"logs/error/u", "logs/custom"}},
  };
  for (const auto& c : cases) {
    for (bool deferred : {false, true}) {
      // Packs level and mode into one number for the trace: the level's value times 10, plus 1
      // when deferred.
      SCOPED_TRACE(static_cast<int>(c.level) * 10 + deferred);
      CapturedLogger cap(logger::Level::Debug);
      auto s = std::make_unique<RecordingSink>();
      auto* sink = s.get();
      Config cfg;
      cfg.platformLevel = c.level;
      App app(cfg, cap.shared(), std::move(s));
      for (auto l : {LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error})
        EXPECT_EQ(app.LogsAt(l), l >= c.level);
      if (deferred) {
        auto out = app.NewOutbox();
        for (auto l : {LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error})
          app.DeferLog(*out, l, "u", Value("m"));
        std::vector<Status> results;
        app.Flush(*out, results);
      } else {
        app.LogDebug("u", Value("m"));
        app.LogInfo("u", Value("m"));
        app.LogWarn("u", Value("m"));
        app.LogError("u", Value("m"));
      }
      app.Log("custom", Value("always"));  // belongs to no level
      std::vector<std::string> topics;
      for (auto& m : sink->sent()) topics.push_back(m.topic);
      EXPECT_EQ(topics, c.topics);
    }
  }
}

// Names are matched regardless of case. trace maps to Debug, warning to Warn and fatal to Error.
// Empty, unknown or padded text gives nullopt.
TEST(AppPlatformLog, PlatformLevelNames) {
  const std::vector<std::pair<std::string, std::optional<LogLevel>>> cases = {
      {"debug", LogLevel::Debug},  {"DEBUG", LogLevel::Debug}, {"trace", LogLevel::Debug},
      {"info", LogLevel::Info},    {"Info", LogLevel::Info},   {"warn", LogLevel::Warn},
      {"warning", LogLevel::Warn}, {"error", LogLevel::Error}, {"fatal", LogLevel::Error},
      {"", std::nullopt},          {"verbose", std::nullopt},  {" info", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParsePlatformLevel(text), want) << text;
}

// GetLogger returns the logger the App was built with, so driver lines follow its Info level and
// the debug line is dropped.
TEST(AppLogger, DriversLogThroughTheApplicationLogger) {
  Fixture f("", logger::Level::Info);
  EXPECT_EQ(&f.app->GetLogger(), f.cap.shared().get());
  f.app->GetLogger().Info("x=1");
  f.app->GetLogger().Debug("hidden");
  const std::string t = f.cap.text();
  EXPECT_NE(t.find("level=info msg=\"x=1\""), std::string::npos) << t;
  EXPECT_EQ(t.find("hidden"), std::string::npos);
}

// Two 20-character strings must differ. Characters gathered from 200 strings of 50 must cover 62
// distinct alphanumerics, that is, every letter of both cases and every digit. Length 0 gives an
// empty string.
TEST(GetRandomString, TwentyCharactersOfTheAlphabetAndFreshEachTime) {
  const std::string a = GetRandomString(20), b = GetRandomString(20);
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    for (char c : GetRandomString(50)) seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 62u);
  for (char c : seen) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_EQ(GetRandomString(0), "");
}

// A loopback port with nothing listening.
int ClosedPort() {
  // The zeroed address asks for port 0, so bind gets a free loopback port from the system, and
  // getsockname reads it back. The socket is then closed, so nothing listens on that port when
  // NewApp connects.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Runs in a child process. With DRIVER.NAME unset, NewApp exits with status 2 and its message
// before it tries the closed MQTT port.
TEST(NewApp, MissingIdentityStopsWithStatusTwoBeforeConnecting) {
  // The threadsafe style re-executes the test binary for the child instead of only forking a
  // process that may already run threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DRIVER.ID", "d1", 1);
        ::unsetenv("DRIVER.NAME");
        ::setenv("MQTT.HOST", "127.0.0.1", 1);
        ::setenv("MQTT.PORT", std::to_string(ClosedPort()).c_str(), 1);
        (void)NewApp();
      },
      ::testing::ExitedWithCode(2), "驱动id或name不能为空");
}

// With the identity set, a refused MQTT connection exits with status 1 and a fatal log line, even
// though the send method is rabbit.
TEST(NewApp, UnreachableMqttBrokerIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DRIVER.ID", "d1", 1);
        ::setenv("DRIVER.NAME", "modbus", 1);
        ::setenv("DRIVER.SENDMETHOD", "rabbit", 1);
        ::setenv("MQTT.HOST", "127.0.0.1", 1);
        ::setenv("MQTT.PORT", std::to_string(ClosedPort()).c_str(), 1);
        (void)NewApp();
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"连接mqtt错误, ");
}

// A security switch that is neither true nor false refuses the start before any connection,
// for either broker whichever is used.
TEST(NewApp, ASecuritySwitchThatIsNeitherTrueNorFalseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"MQTT.TLS", "yes"},
      {"MQTT.VERIFYHOST", "off"},
      {"RABBIT.TLS", "on"},
      {"RABBIT.VERIFYHOST", "no"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    // Rebuilds the key as the message spells it, lowercase with verifyHost camel-cased; for
    // example RABBIT.VERIFYHOST becomes rabbit.verifyHost. Its dots are then escaped for the
    // regex.
    std::string key = name;
    for (auto& c : key) c = static_cast<char>(std::tolower(c));
    key = std::regex_replace(key, std::regex("verifyhost"), "verifyHost");
    EXPECT_EXIT(
        {
          ::setenv("DRIVER.ID", "d1", 1);
          ::setenv("DRIVER.NAME", "modbus", 1);
          ::setenv("MQTT.HOST", "127.0.0.1", 1);
          ::setenv("MQTT.PORT", std::to_string(ClosedPort()).c_str(), 1);
          ::setenv(name, value, 1);
          (void)NewApp();
        },
        ::testing::ExitedWithCode(1),
        "level=fatal msg=.*" + std::regex_replace(key, std::regex("\\."), "\\.") + ": .*" + value +
            ".* is neither true nor false");
  }
}

// buffer.dir without buffer.diskMB would keep nothing on disk and spill nothing at stop: the
// start is refused, naming both keys. With diskMB the start goes on, to the closed MQTT broker
// (over AMQP the buffer does not let the start go on without it).
TEST(NewApp, ABufferDirectoryWithoutItsSizeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A directory name per process, removed after all cases.
  const auto dir =
      std::filesystem::temp_directory_path() / ("app-buffer-" + std::to_string(::getpid()));
  struct Case {
    const char* disk_mb;  // nullptr: unset
    const char* fatal;
  };
  // An unset disk size and 0 give the same fatal message. 16 lets the start go on to the MQTT
  // connection, which then fails.
  for (const Case c :
       {Case{nullptr, "buffer\\.dir is set but buffer\\.diskMB is 0"},
        Case{"0", "buffer\\.dir is set but buffer\\.diskMB is 0"}, Case{"16", "连接mqtt错误, "}}) {
    SCOPED_TRACE(c.disk_mb ? c.disk_mb : "unset");
    EXPECT_EXIT(
        {
          ::setenv("DRIVER.ID", "d1", 1);
          ::setenv("DRIVER.NAME", "modbus", 1);
          ::setenv("MQTT.HOST", "127.0.0.1", 1);
          ::setenv("MQTT.PORT", std::to_string(ClosedPort()).c_str(), 1);
          ::setenv("DRIVER.SENDMETHOD", "rabbit", 1);
          ::setenv("BUFFER.MEMORYMB", "4", 1);
          ::setenv("BUFFER.DIR", dir.c_str(), 1);
          if (c.disk_mb)
            ::setenv("BUFFER.DISKMB", c.disk_mb, 1);
          else
            ::unsetenv("BUFFER.DISKMB");
          (void)NewApp();
        },
        ::testing::ExitedWithCode(1), std::string("level=fatal msg=.*") + c.fatal);
  }
  std::filesystem::remove_all(dir);
}

// mqtt.maxInflight outside 1..65535 (or not a number) refuses the start, naming the key and the
// value; a value in range goes on, to the closed broker.
TEST(NewApp, AnInFlightWindowOutOfRangeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* value;
    const char* fatal;
  };
  // Each out-of-range or non-numeric value is repeated in the message after "not". 2000 is in
  // range, so that start reaches the connection failure.
  for (const Case c :
       {Case{"0", "mqtt\\.maxInflight: .* not 0"},
        Case{"65536", "mqtt\\.maxInflight: .* not 65536"},
        Case{"-5", "mqtt\\.maxInflight: .* not -5"},
        Case{"many", "mqtt\\.maxInflight: .* not many"}, Case{"2000", "连接mqtt错误, "}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EXIT(
        {
          ::setenv("DRIVER.ID", "d1", 1);
          ::setenv("DRIVER.NAME", "modbus", 1);
          ::setenv("MQTT.HOST", "127.0.0.1", 1);
          ::setenv("MQTT.PORT", std::to_string(ClosedPort()).c_str(), 1);
          ::setenv("MQTT.MAXINFLIGHT", c.value, 1);
          (void)NewApp();
        },
        ::testing::ExitedWithCode(1), std::string("level=fatal msg=.*") + c.fatal);
  }
}

}  // namespace
}  // namespace driver::app
