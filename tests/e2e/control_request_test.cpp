// The control channel's request table, URL and message formats, with a scripted driver.
#include "runtime/app/control.h"

#include <gtest/gtest.h>

#include <vector>

#include "../support/recording_app.h"

namespace {

using driver::app::ControlUrl;
using driver::app::DecodeRequest;
using driver::app::EncodeReply;
using driver::app::HandleRequest;
using driver::app::Reply;
using driver::app::RequestContext;
using driver::app::WsRequest;
using json = nlohmann::json;

// One driver call as ScriptedDriver saw it: the method name, then up to two string arguments, left
// empty when the method takes fewer.
struct Call {
  std::string op, a, b;
};

// Records every call and whether the driver lock was held during it.
class ScriptedDriver final : public driver::Driver {
 public:
  // The mutex must be the same one the request context locks, so that Note can test whether the
  // handler holds it.
  explicit ScriptedDriver(std::mutex& mu) : mu_(mu) {}
  std::vector<Call> calls;
  // Starts true and is cleared by the first call that finds the mutex free.
  bool lock_held_every_call = true;
  // Default-constructed statuses count as success; a test assigns std::unexpected to make Start or
  // Reload fail.
  driver::Status start_result, reload_result;
  // A null Value makes HandleRequest answer "run" with its fixed success message; any other value
  // is returned as the result itself (see RunResultIsPassedOnUnchanged).
  std::expected<driver::Value, std::string> run_result = driver::Value();
  std::expected<driver::Value, std::string> debug_result = driver::Value();
  // An empty schema text comes back as the JSON string "", not as null.
  std::expected<std::string, std::string> schema_result = std::string();

  std::expected<driver::Value, std::string> Debug(driver::App&, std::string_view data) override {
    Note("Debug", data);
    return debug_result;
  }
  driver::Status Reload(driver::App&, std::string_view config) override {
    Note("Reload", config);
    return reload_result;
  }
  std::expected<driver::Value, std::string> Run(driver::App&, std::string_view id,
                                                std::string_view command) override {
    Note("Run", id, command);
    return run_result;
  }
  std::expected<std::string, std::string> Schema(driver::App&) override {
    Note("Schema");
    return schema_result;
  }
  driver::Status Start(driver::App&, std::string_view config) override {
    Note("Start", config);
    return start_result;
  }
  driver::Status Stop(driver::App&) override {
    Note("Stop");
    return {};
  }

 private:
  // try_lock succeeds only when nobody holds the mutex, which means the handler called the driver
  // without the lock; unlocking at once leaves the mutex as it was for later calls.
  void Note(std::string op, std::string_view a = {}, std::string_view b = {}) {
    if (mu_.try_lock()) {
      lock_held_every_call = false;
      mu_.unlock();
    }
    calls.push_back({std::move(op), std::string(a), std::string(b)});
  }
  std::mutex& mu_;
};

class HandleRequestTest : public ::testing::Test {
 protected:
  // Every request carries the same id because the Reply holds only code and result; data defaults
  // to JSON null, the value a request without "data" has.
  Reply Handle(std::string action, json data = nullptr) {
    WsRequest r{"id-1", std::move(action), std::move(data)};
    return HandleRequest(r, ctx_);
  }
  // The shape of every fixed reply text: an object with one "message" member.
  static json Msg(std::string text) { return json{{"message", std::move(text)}}; }

  testsupport::RecordingApp app_;
  std::mutex mu_;
  ScriptedDriver drv_{mu_};
  // Set by HandleRequest on start and on reload, whether or not the fetch succeeds.
  std::atomic<bool> reloaded_{false};
  // Counts calls of the fetch callback, so a test can prove an action never fetched.
  int fetches_ = 0;
  // JSON followed by whitespace and a control byte: the driver must receive this text unchanged,
  // with nothing trimmed or reparsed.
  std::expected<std::string, std::string> config_ = std::string("[{\"id\":\"m\"}] \n\x01");
  // The context bundles the app, driver, lock, reload flag and fetch callback; the callback
  // returns whatever config_ holds at call time, so a test can switch it to an error.
  RequestContext ctx_{app_, drv_, mu_, reloaded_, [this] {
                        ++fetches_;
                        return config_;
                      }};
};

TEST_F(HandleRequestTest, StartAndReloadHandTheFetchedDocumentByteForByte) {
  // Start ignores its request data and uses only the fetched document.
  Reply r = Handle("start", json{{"ignored", true}});
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.result, Msg("驱动启动成功"));
  r = Handle("reload");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.result, Msg("驱动重启成功"));
  ASSERT_EQ(drv_.calls.size(), 2u);
  EXPECT_EQ(drv_.calls[0].op, "Start");
  EXPECT_EQ(drv_.calls[0].a, *config_);
  EXPECT_EQ(drv_.calls[1].op, "Reload");
  EXPECT_EQ(drv_.calls[1].a, *config_);
  EXPECT_TRUE(reloaded_);
  EXPECT_TRUE(drv_.lock_held_every_call);
}

TEST_F(HandleRequestTest, FailedFetchStillSetsTheReloadFlagAndCallsNoDriver) {
  // Both actions fetch first; the flag is reset on each pass so each action proves it set the flag
  // itself.
  for (const char* action : {"start", "reload"}) {
    reloaded_ = false;
    config_ = std::unexpected(std::string("请求状态:500,响应:boom"));
    Reply r = Handle(action);
    EXPECT_EQ(r.code, 400);
    // The reply is a fixed prefix followed by the fetch error text verbatim.
    EXPECT_EQ(r.result, Msg("查询配置错误,请求状态:500,响应:boom"));
    EXPECT_TRUE(reloaded_) << action;
  }
  // A failed fetch stops both actions before any driver method is called.
  EXPECT_TRUE(drv_.calls.empty());
}

TEST_F(HandleRequestTest, DriverErrorsBecome400WithTheirText) {
  drv_.start_result = std::unexpected(std::string("配置解析失败"));
  drv_.reload_result = std::unexpected(std::string("重载失败"));
  drv_.run_result = std::unexpected(std::string("未找到设备"));
  drv_.debug_result = std::unexpected(std::string("调试失败"));
  drv_.schema_result = std::unexpected(std::string("无模式"));
  struct Case {
    const char* action;
    const char* text;
  } cases[] = {{"start", "配置解析失败"},
               {"reload", "重载失败"},
               {"run", "未找到设备"},
               {"debug", "调试失败"},
               {"schema", "无模式"}};
  // Each driver error string becomes the 400 reply's message with nothing added.
  for (const auto& c : cases) {
    Reply r = Handle(c.action);
    EXPECT_EQ(r.code, 400) << c.action;
    EXPECT_EQ(r.result, Msg(c.text)) << c.action;
  }
}

TEST_F(HandleRequestTest, RunPassesNodeIdAndCommandText) {
  // Members other than nodeId and command are ignored; command is handed to Run as JSON text.
  Reply r = Handle("run", json::parse(R"({"nodeId":"n1","command":{"b":1,"a":[1.5,"x"],
                                          "big":12345678901234567890},"extra":0})"));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.result, Msg("指令写入成功"));
  ASSERT_EQ(drv_.calls.size(), 1u);
  EXPECT_EQ(drv_.calls[0].a, "n1");
  // Exact integers survive the round trip.
  EXPECT_EQ(json::parse(drv_.calls[0].b),
            json::parse(R"({"a":[1.5,"x"],"b":1,"big":12345678901234567890})"));
  // The big number is beyond int64 range; finding its digits proves it was not turned into a
  // floating-point value on the way.
  EXPECT_NE(drv_.calls[0].b.find("12345678901234567890"), std::string::npos);
}

TEST_F(HandleRequestTest, RunMembersMatchWithoutRegardToCase) {
  // Only member names are matched without regard to case; the command text keeps its own keys and
  // is printed compactly.
  Handle("run", json::parse(R"({"NODEID":"n2","Command":{"id":"c"}})"));
  ASSERT_EQ(drv_.calls.size(), 1u);
  EXPECT_EQ(drv_.calls[0].a, "n2");
  EXPECT_EQ(drv_.calls[0].b, R"({"id":"c"})");
}

TEST_F(HandleRequestTest, RunWithoutDataCallsRunWithEmptyIdAndNull) {
  // Both a missing data member and an empty object give an empty node id and the command text
  // "null".
  for (json data : {json(nullptr), json::object()}) {
    drv_.calls.clear();
    Reply r = Handle("run", data);
    EXPECT_EQ(r.code, 200);
    ASSERT_EQ(drv_.calls.size(), 1u);
    EXPECT_EQ(drv_.calls[0].a, "");
    EXPECT_EQ(drv_.calls[0].b, "null");
  }
}

TEST_F(HandleRequestTest, RunWhoseDataIsNotACommandIsRefused) {
  // A string, a number or an array as data, or a nodeId that is not a string, fails conversion.
  for (json data : {json("text"), json(5), json::array({1}), json::parse(R"({"nodeId":7})"),
                    json::parse(R"({"nodeId":["a"]})")}) {
    Reply r = Handle("run", data);
    EXPECT_EQ(r.code, 400) << data;
    ASSERT_TRUE(r.result.contains("message"));
    // rfind at position 0 checks that the message starts with the conversion-error prefix; the
    // text after it is not fixed.
    EXPECT_EQ(r.result["message"].get<std::string>().rfind("指令转换错误,", 0), 0u) << r.result;
  }
  EXPECT_TRUE(drv_.calls.empty());
}

TEST_F(HandleRequestTest, RunResultIsPassedOnUnchanged) {
  // A non-null run result replaces the success message.
  drv_.run_result = driver::Value(driver::Object{{"written", driver::Value(std::int64_t{3})}});
  Reply r = Handle("run", json::parse(R"({"nodeId":"n1","command":{}})"));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.result, json::parse(R"({"written":3})"));
}

TEST_F(HandleRequestTest, DebugAndSchema) {
  Reply r = Handle("debug", json::parse(R"({"x":[1,2]})"));
  EXPECT_EQ(r.code, 200);
  // A null debug value is returned as null, unlike run, which answers a null value with its
  // message.
  EXPECT_TRUE(r.result.is_null());
  r = Handle("debug");
  EXPECT_EQ(r.code, 200);
  r = Handle("schema");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.result, json(""));
  ASSERT_EQ(drv_.calls.size(), 3u);
  EXPECT_EQ(drv_.calls[0].a, R"({"x":[1,2]})");
  // Without data, debug receives the text "null".
  EXPECT_EQ(drv_.calls[1].a, "null");
  drv_.debug_result = driver::Value("状态");
  drv_.schema_result = std::string("{\"type\":\"object\"}");
  EXPECT_EQ(Handle("debug").result, json("状态"));
  EXPECT_EQ(Handle("schema").result, json("{\"type\":\"object\"}"));
}

TEST_F(HandleRequestTest, UnknownActionsTouchNothing) {
  // Actions match exactly and case-sensitively: a capitalised name, empty text, the unsupported
  // "stop" and a trailing space all fail.
  for (const char* action : {"Start", "RELOAD", "", "stop", "run "}) {
    Reply r = Handle(action);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.result, Msg("未找到执行动作"));
  }
  EXPECT_TRUE(drv_.calls.empty());
  EXPECT_FALSE(reloaded_);
  // Unknown actions are refused before the fetch and before the reload flag is touched.
  EXPECT_EQ(fetches_, 0);
}

TEST(DecodeRequest, MembersExactThenCaseInsensitiveAndNullIsAbsent) {
  auto r =
      DecodeRequest(json::parse(R"({"RequestID":"a","ACTION":"run","Data":{"k":1},"other":[]})"));
  // The result is an expected holding an optional request: the outer part fails on malformed
  // input, the inner one is empty when there is no request.
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->RequestId, "a");
  EXPECT_EQ((*r)->Action, "run");
  EXPECT_EQ((*r)->Data, json::parse(R"({"k":1})"));
  // With both "ACTION" and "action" present, the exact spelling wins; a null requestId reads as
  // empty and a missing data as null.
  r = DecodeRequest(json::parse(R"({"ACTION":"x","action":"start","requestId":null})"));
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->Action, "start");
  EXPECT_EQ((*r)->RequestId, "");
  EXPECT_TRUE((*r)->Data.is_null());
}

TEST(DecodeRequest, WrongKindsFailAndNullIsNoRequest) {
  // Members of the wrong JSON kind, and top-level values that are not objects, are decoding
  // errors.
  for (const char* text :
       {R"({"requestId":5})", R"({"action":true})", R"([1])", R"("start")", "3"}) {
    auto r = DecodeRequest(json::parse(text));
    EXPECT_FALSE(r.has_value()) << text;
  }
  // A JSON null message decodes successfully to no request at all.
  auto r = DecodeRequest(json(nullptr));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

// levels opening brackets then as many closing ones: Nested(3) is "[[[]]]", a value of depth 3.
std::string Nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// A message is one level; each array in its data adds one.
TEST_F(HandleRequestTest, DeepRequestsAreDecodingFailuresAndNothingDeepIsBuilt) {
  struct Case {
    std::size_t dataLevels;
    bool decodes;
  };
  // Example: 998 data levels are the data object plus Nested(997) in command; with the message
  // object that makes 999 levels, within the limit. 999 gives exactly 1000, still accepted; 1000
  // gives 1001 and fails.
  for (auto c : {Case{998, true}, Case{999, true}, Case{1000, false}, Case{200'000, false}}) {
    drv_.calls.clear();
    const std::string text = R"({"requestId":"x","action":"run","data":{"nodeId":"n","command":)" +
                             Nested(c.dataLevels - 1) + "}}";
    // DecodeRequestText parses the text and enforces the depth limit; its error is a string.
    auto r = driver::app::DecodeRequestText(text);
    ASSERT_EQ(r.has_value(), c.decodes) << c.dataLevels;
    if (!c.decodes) {
      EXPECT_EQ(r.error(), "nested deeper than 1000 levels");
      continue;
    }
    Reply reply = HandleRequest(**r, ctx_);
    EXPECT_EQ(reply.code, 200);
    ASSERT_EQ(drv_.calls.size(), 1u);
    // The command passed to Run is the nested brackets printed compactly, two characters per
    // level: 997 levels give 1994 characters.
    EXPECT_EQ(drv_.calls[0].b.size(), 2 * (c.dataLevels - 1));
  }
  // The shape of the crash report: data itself nested 200,000 levels.
  auto r = driver::app::DecodeRequestText(R"({"requestId":"x","action":"run","data":)" +
                                          Nested(200'000) + "}");
  // Data alone nested 200,000 levels fails with the same error as a depth just over the limit.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "nested deeper than 1000 levels");
}

TEST(DecodeRequestText, FirstValueOfTheMessageAndOrdinaryErrors) {
  // A trailing line feed after the object is accepted.
  auto r = driver::app::DecodeRequestText("{\"action\":\"start\",\"requestId\":\"7\"}\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)->Action, "start");
  // "null" decodes successfully, to no request, as in DecodeRequest.
  EXPECT_TRUE(driver::app::DecodeRequestText("null").has_value());
  // Empty text, an unfinished object, a word that is not JSON and an action of the wrong kind all
  // fail.
  for (const char* bad : {"", "{", "nope", R"({"action":1})"}) {
    EXPECT_FALSE(driver::app::DecodeRequestText(bad).has_value()) << bad;
  }
}

TEST(MaxMessageBytes, MegabytesWithDefaultAndCeiling) {
  using driver::app::MaxMessageBytes;
  // The argument is in megabytes and the result in bytes: 16 gives 16 << 20 = 16,777,216.
  EXPECT_EQ(MaxMessageBytes(16), 16ull << 20);
  EXPECT_EQ(MaxMessageBytes(1), 1ull << 20);
  // Zero and negative values fall back to the 16 MiB default.
  EXPECT_EQ(MaxMessageBytes(0), 16ull << 20);
  EXPECT_EQ(MaxMessageBytes(-5), 16ull << 20);
  // Large values are capped at 4096 MiB instead of overflowing the shift.
  EXPECT_EQ(MaxMessageBytes(INT64_MAX), 4096ull << 20);
}

TEST(EncodeReply, MembersInOrderAndALineFeed) {
  // requestId comes first, then data with code before result; the quote in the id is escaped and
  // the text ends with a line feed.
  EXPECT_EQ(EncodeReply("r\"1", Reply{400, json{{"message", "未找到执行动作"}}}),
            "{\"requestId\":\"r\\\"1\",\"data\":{\"code\":400,\"result\":{\"message\":"
            "\"未找到执行动作\"}}}\n");
  // A null result is written as null, and an empty id as an empty string.
  EXPECT_EQ(EncodeReply("", Reply{200, nullptr}),
            "{\"requestId\":\"\",\"data\":{\"code\":200,\"result\":null}}\n");
}

TEST(ControlUrl, ValuesArePercentEncoded) {
  // Letters, digits and "-", "_", ".", "~" pass unencoded; an empty value still leaves its
  // "distributed=" key.
  EXPECT_EQ(
      ControlUrl("gw", 80, "d-1_x.~", "modbus", "AbC123", ""),
      "ws://gw:80/driver/ws?driverId=d-1_x.~&driverName=modbus&serviceId=AbC123&distributed=");
  // A space becomes "+" and "&" becomes %26, so a name cannot split the query.
  EXPECT_EQ(ControlUrl("127.0.0.1", 9000, "d1", "my driver&co", "s", "true"),
            "ws://127.0.0.1:9000/driver/"
            "ws?driverId=d1&driverName=my+driver%26co&serviceId=s&distributed=true");
  // An IPv6 host is put in brackets; non-ASCII text is encoded byte by byte from its UTF-8, and
  // "=", "/" and "?" are encoded too.
  EXPECT_EQ(ControlUrl("::1", 9000, "驱动", "n=1", "s", "a/b?"),
            "ws://[::1]:9000/driver/"
            "ws?driverId=%E9%A9%B1%E5%8A%A8&driverName=n%3D1&serviceId=s&distributed=a%2Fb%3F");
}

}  // namespace
