// The configuration check: each warning with its text, the reads and costs it reports, and the
// driver's own texts for what the driver refuses.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "models/decode.h"
#include "services/modbus/config.h"
#include "services/modbus/config_check.h"

namespace {

using json = nlohmann::json;
using services::WarningKind;
using namespace std::chrono_literals;

// Keys in `extra` are copied after the four base fields, so an extra key such as "length", "index"
// or even "offset" overrides or adds to the tag without a separate builder.
json Tag(std::string id, int area, std::int64_t offset, std::string type,
         json extra = json::object()) {
  json t = {{"id", id}, {"area", area}, {"offset", offset}, {"dataType", type}};
  for (auto& [k, v] : extra.items()) t[k] = v;
  return t;
}

json Settings(std::string ip = "10.0.0.5", int interval = 5, bool autoAddr = false) {
  return {{"ip", ip}, {"port", 502}, {"unit", 1}, {"interval", interval}, {"autoAddr", autoAddr}};
}

// The tags and settings under "device" are the model's defaults; each device inherits them unless
// its own "device" object overrides them, as d3's interval of 60 does in the period case.
json Model(json tags, json settings, json devices) {
  return {{"id", "m1"}, {"device", {{"tags", tags}, {"settings", settings}}}, {"devices", devices}};
}

// The third argument holds per-device overrides ("settings", "tags", "commands") that replace the
// model's values for this device only.
json Dev(std::string id, std::string uid, json device = json::object()) {
  return {{"id", id}, {"uid", uid}, {"device", device}};
}

// Builds the top-level array the checker parses, holding model "m1" with the single device "d1";
// the uid can be varied to test uid rules without touching tags or settings.
json OneDevice(json tags, json settings = Settings(), std::string uid = "u1") {
  return json::array({Model(tags, settings, json::array({Dev("d1", uid)}))});
}

// A warning is checked by kind and by its full text, so a change to either wording or
// classification fails the case.
struct Expected {
  WarningKind kind;
  std::string text;
};

// A timeout of 0ms is the default and means no request time-out, which turns the host period check
// off, as the last case shows.
struct Case {
  const char* name;
  json doc;
  std::vector<Expected> warnings;
  std::chrono::milliseconds timeout = 0ms;
};

// Flattens the report into the same shape as the expectations so that cases compare position by
// position, which also pins the order in which warnings are reported.
std::vector<Expected> Warnings(const services::ConfigReport& r) {
  std::vector<Expected> out;
  for (const auto& w : r.warnings) out.push_back({w.kind, w.text});
  return out;
}

// Every case must produce no errors, only warnings; because comparison is by index, a case listing
// two warnings also fixes their order, e.g. UidWildcard before UidSlash for "line/1#".
TEST(ConfigCheck, EachWarningWithItsText) {
  // A single valid holding-register tag, reused wherever a case tests device or uid rules rather
  // than tags.
  const json u16 = Tag("t1", 3, 0, "UInt16BE");
  // Worked cases: with autoAddr, offset 0 becomes address -1 and is refused, while 65536 becomes
  // 65535, the last register, and passes. FloatBE at 65535 needs 65535 and 65536, so it is out of
  // range; a coil at 70000 is too. A register string of 126 exceeds the 125 limit while 125
  // passes; coils allow 2000. A UInt16 accepts bit indices 0..15, a UInt32 up to 31; negative
  // indices are refused, and coil index 8 is refused while 7 passes.
  const Case cases[] = {
      {"clean", OneDevice(json::array({u16, Tag("t2", 3, 65534, "FloatBE")})), {}},
      {"address below 0 after auto-addressing",
       OneDevice(json::array({Tag("t1", 3, 0, "UInt16BE")}), Settings("10.0.0.5", 5, true)),
       {{WarningKind::AddressRange, "资产 [u1] 数据点 [t1] 地址超出0..65535,区域3,地址-1,长度1"}}},
      {"one-based 65536 is the last register",
       OneDevice(json::array({Tag("t1", 3, 65536, "UInt16BE")}), Settings("10.0.0.5", 5, true)),
       {}},
      {"address beyond 65535",
       OneDevice(json::array({Tag("t1", 3, 65535, "FloatBE"), Tag("c", 1, 70000, "Boolean")})),
       {{WarningKind::AddressRange, "资产 [u1] 数据点 [t1] 地址超出0..65535,区域3,地址65535,长度2"},
        {WarningKind::AddressRange,
         "资产 [u1] 数据点 [c] 地址超出0..65535,区域1,地址70000,长度1"}}},
      {"string longer than one read",
       OneDevice(json::array({Tag("s", 4, 0, "String", {{"length", 126}}),
                              Tag("ok", 3, 0, "String", {{"length", 125}})})),
       {{WarningKind::ReadLimit, "资产 [u1] 数据点 [s] 长度超出单次读取上限,长度126,上限125"}}},
      {"coils longer than one read",
       OneDevice(json::array({Tag("c", 1, 0, "HEX", {{"length", 2001}})})),
       {{WarningKind::ReadLimit, "资产 [u1] 数据点 [c] 长度超出单次读取上限,长度2001,上限2000"}}},
      {"bit index outside the tag",
       OneDevice(json::array({Tag("b", 3, 0, "UInt16BE", {{"index", 16}}),
                              Tag("ok", 3, 1, "UInt32BE", {{"index", 31}}),
                              Tag("neg", 4, 0, "UInt16BE", {{"index", -1}}),
                              Tag("coil", 1, 0, "Boolean", {{"index", 8}}),
                              Tag("coil7", 2, 0, "Boolean", {{"index", 7}})})),
       {{WarningKind::BitIndex, "资产 [u1] 数据点 [b] 位下标超出读取范围,下标16,长度1"},
        {WarningKind::BitIndex, "资产 [u1] 数据点 [neg] 位下标超出读取范围,下标-1,长度1"},
        {WarningKind::BitIndex, "资产 [u1] 数据点 [coil] 位下标超出读取范围,下标8,长度1"}}},
      {"uid with NUL",
       OneDevice(json::array({u16}), Settings(), std::string("a\0b", 3)),
       {{WarningKind::UidNul,
         std::string("资产 [a\0b", 11) + "] 标识含有NUL字符,数据会发布到其他资产的主题"}}},
      {"uid with wildcards and a slash",
       OneDevice(json::array({u16}), Settings(), "line/1#"),
       {{WarningKind::UidWildcard, "资产 [line/1#] 标识含有'+'或'#',数据发布会失败"},
        {WarningKind::UidSlash, "资产 [line/1#] 标识含有'/',数据主题多出一级"}}},
      {"duplicate uids",
       json::array({Model(
           json::array({u16}), Settings(),
           json::array({Dev("d1", "u1"), Dev("d2", "u1"), Dev("d3", "u3"), Dev("d4", "u1")}))}),
       {{WarningKind::DuplicateUid, "资产 [u1] 标识重复,共3个资产"}}},
      {"duplicate ids: the earlier device is dropped and its uid no longer counts",
       json::array({Model(json::array({u16}), Settings(),
                          json::array({Dev("d1", "u1"), Dev("d1", "u2"), Dev("d2", "u2")}))}),
       {{WarningKind::DuplicateId, "资产 [u1] 编号 [d1] 重复,已被后面的资产替换"},
        {WarningKind::DuplicateUid, "资产 [u2] 标识重复,共2个资产"}}},
      // 3 devices x 1 read x 2 s = 6 s > the shortest period, 5 s.
      {"host cannot finish within the period",
       json::array({Model(json::array({u16}), Settings(),
                          json::array({Dev("d1", "u1"), Dev("d2", "u2"),
                                       Dev("d3", "u3", {{"settings", {{"interval", 60}}}})}))}),
       {{WarningKind::HostPeriod,
         "主机 [10.0.0.5:502] 读取无法在周期内完成,3个资产共3次读取,"
         "超时2s,最长需时6s,超过最短周期5s"}},
       2s},
      {"a round that just fits",
       json::array({Model(json::array({u16}), Settings("10.0.0.5", 6),
                          json::array({Dev("d1", "u1"), Dev("d2", "u2"), Dev("d3", "u3")}))}),
       {},
       2s},
      {"no time-out: no period check",
       json::array({Model(json::array({u16}), Settings("10.0.0.5", 1),
                          json::array({Dev("d1", "u1"), Dev("d2", "u2")}))}),
       {},
       0ms},
  };
  // Duplicates: four devices with uid u1 three times give one warning counting 3, and unique u3
  // gives none. With two devices d1, the later one replaces the earlier, so u1 disappears and u2
  // is counted twice. Period: 3 reads at 2 s each is 6 s, above the shortest period 5 s (d3's 60
  // does not lower it), while with period 6 the 6 s just fits because only exceeding it warns.
  for (const auto& c : cases) {
    // Labels any failure with the case name, since the loop otherwise gives no hint which case
    // failed.
    SCOPED_TRACE(c.name);
    // The checker takes the configuration as JSON text, the same form the driver receives, and
    // options by designated initializer; only the time-out varies here.
    auto r = services::CheckConfiguration(c.doc.dump(), {.timeout = c.timeout});
    EXPECT_TRUE(r.errors.empty());
    auto got = Warnings(r);
    // ASSERT rather than EXPECT so the indexed comparison below never reads past either vector.
    ASSERT_EQ(got.size(), c.warnings.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Streams the index so a mismatch names which warning in the list differed.
      EXPECT_EQ(got[i].kind, c.warnings[i].kind) << i;
      EXPECT_EQ(got[i].text, c.warnings[i].text) << i;
    }
  }
}

TEST(ConfigCheck, ReportsTheDriversReadsAndTheirCost) {
  // Two devices on one host, one on another; groups as the driver plans them.
  auto doc = json::array({Model(
      json::array({Tag("a", 3, 0, "UInt16BE"), Tag("b", 3, 5, "UInt16BE"),
                   Tag("c", 3, 16, "UInt16BE"), Tag("f", 4, 0, "FloatBE")}),
      Settings("10.0.0.5", 4),
      json::array({Dev("d1", "u1"), Dev("d2", "u2", {{"settings", {{"interval", 2}}}}),
                   Dev("d3", "u3", {{"settings", {{"ip", "fe80::1"}, {"interval", -3}}}})}))});
  // A 1 s time-out makes every read cost 1 s in the worst-case round, so both hosts exceed their
  // shortest periods.
  auto r = services::CheckConfiguration(doc.dump(), {.timeout = 1s});
  ASSERT_TRUE(r.errors.empty());
  // 6 reads x 1 s against d2's 2 s; 3 reads x 1 s against d3's 1 s.
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(r.warnings[0].text,
            "主机 [10.0.0.5:502] 读取无法在周期内完成,2个资产共6次读取,超时1s,最长需时6s,"
            "超过最短周期2s");
  // The IPv6 address is wrapped in brackets before ":502" so the port stays separable; 3 reads x 1
  // s exceed d3's 1 s period.
  EXPECT_EQ(r.warnings[1].text,
            "主机 [[fe80::1]:502] 读取无法在周期内完成,1个资产共3次读取,超时1s,最长需时3s,"
            "超过最短周期1s");
  // Devices are reported in configuration order, each with its model id, host key, unit and
  // effective period.
  ASSERT_EQ(r.devices.size(), 3u);
  const auto& d1 = r.devices[0];
  EXPECT_EQ(d1.uid, "u1");
  EXPECT_EQ(d1.model, "m1");
  EXPECT_EQ(d1.host_key, "10.0.0.5:502");
  EXPECT_EQ(d1.unit, 1);
  EXPECT_EQ(d1.period, 4);
  // d1 has no tag overrides, so its reads are planned from the model's four tags.
  ASSERT_EQ(d1.reads->size(), 3u);
  const auto& rd = *d1.reads;
  EXPECT_EQ(rd[0].area, 3);
  EXPECT_EQ(rd[0].start, 0);
  // Quantity 6 spans registers 0..5, covering a at 0 and b at 5 in one request, including the
  // unused registers in between.
  EXPECT_EQ(rd[0].quantity, 6);
  EXPECT_EQ(rd[0].tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rd[1].start, 16);
  EXPECT_EQ(rd[1].quantity, 1);
  EXPECT_EQ(rd[2].area, 4);
  // A FloatBE occupies two registers, so the area-4 read has quantity 2.
  EXPECT_EQ(rd[2].quantity, 2);
  // 3 reads every 4 s = 0.75 requests per second.
  EXPECT_DOUBLE_EQ(d1.requests_per_second, 0.75);
  // d2 overrides the interval to 2: 3 reads / 2 s = 1.5.
  EXPECT_DOUBLE_EQ(r.devices[1].requests_per_second, 1.5);
  // A negative interval polls every second.
  EXPECT_EQ(r.devices[2].interval, -3);
  EXPECT_EQ(r.devices[2].period, 1);
  EXPECT_EQ(r.devices[2].host_key, "[fe80::1]:502");

  // Hosts are grouped by host key, in the order their first device appears.
  ASSERT_EQ(r.hosts.size(), 2u);
  EXPECT_EQ(r.hosts[0].host_key, "10.0.0.5:502");
  EXPECT_EQ(r.hosts[0].devices, 2u);
  EXPECT_EQ(r.hosts[0].reads, 6u);
  // Sum of the host's devices: 0.75 + 1.5 = 2.25 requests per second.
  EXPECT_DOUBLE_EQ(r.hosts[0].requests_per_second, 2.25);
  EXPECT_EQ(r.hosts[0].shortest_period, 2);
  // Without pipelining each read may wait out a full time-out: 6 reads x 1 s = 6 s.
  EXPECT_DOUBLE_EQ(r.hosts[0].worst_round, 6);
  EXPECT_EQ(r.hosts[1].devices, 1u);
}

// Refusals come in two levels: a document that does not decode refuses everything, while a device
// that cannot be derived or scheduled is refused alone and the rest are still reported.
TEST(ConfigCheck, RefusalsCarryTheDriversTexts) {
  // "port" is given as a string where decoding expects a number, so the whole document fails to
  // decode.
  const auto bad =
      std::string(R"([{"id":"m1","devices":[{"uid":"u","device":{"settings":{"port":"x"}}}]}])");
  auto r = services::CheckConfiguration(bad, {});
  ASSERT_EQ(r.errors.size(), 1u);
  // The checker prefixes the decoder's own error text rather than writing its own, so both are
  // compared exactly.
  EXPECT_EQ(r.errors[0], "解析配置错误," + models::DecodeModels(bad).error());
  // With decoding failed there is nothing to derive, so no devices are reported.
  EXPECT_TRUE(r.devices.empty());

  // The model has no tags: d0 inherits none and is refused, d9 brings its own tag but an interval
  // of the largest int64 value, and d1 has a tag and inherits the 5 s interval.
  auto doc = json::array({Model(
      json::array(), Settings(),
      json::array({Dev("d0", "empty"),
                   Dev("d9", "huge",
                       {{"tags", json::array({Tag("t", 3, 0, "UInt16BE")})},
                        {"settings", {{"interval", 9223372036854775807LL}}}}),
                   Dev("d1", "u1", {{"tags", json::array({Tag("t", 3, 0, "UInt16BE")})}})}))});
  auto models = models::DecodeModels(doc.dump());
  ASSERT_TRUE(models);
  // Deriving d0 directly gives the driver's exact refusal text, which the checker must report
  // unchanged.
  const auto derived = services::DeriveDevice((*models)[0], (*models)[0].Devices[0]);
  ASSERT_FALSE(derived);

  // Records every schedule spec the checker hands over, in order, to show which devices reach
  // scheduling.
  std::vector<std::string> specs;
  auto r2 = services::CheckConfiguration(
      doc.dump(), {.schedule = [&](std::string_view spec) -> std::optional<std::string> {
        specs.emplace_back(spec);
        if (spec == "@every 9223372036854775807s") return "out of range";
        return std::nullopt;
      }});
  // d0 fails at derivation and d9 at scheduling; each is an error of its own, and neither stops d1
  // from being reported.
  ASSERT_EQ(r2.errors.size(), 2u);
  EXPECT_EQ(r2.errors[0], derived.error());
  EXPECT_EQ(r2.errors[0], "资产 [empty] 无数据点");
  EXPECT_EQ(r2.errors[1], "启动资产 [huge] 定时错误,out of range");
  // d0 never reaches scheduling since derivation failed first; the interval is formatted in
  // seconds as "@every Ns", and d1's spec comes from the model's 5 s.
  EXPECT_EQ(specs, (std::vector<std::string>{"@every 9223372036854775807s", "@every 5s"}));
  ASSERT_EQ(r2.devices.size(), 1u);
  EXPECT_EQ(r2.devices[0].uid, "u1");
}

}  // namespace

namespace {

// The delay key is set only when non-zero, so Link(settings, f) leaves "delayMs" absent and the
// default applies.
json Link(json settings, std::string framing, int delay = 0) {
  settings["framing"] = framing;
  if (delay) settings["delayMs"] = delay;
  return settings;
}

// Framing is per host: the first device of a host sets it, a device that differs (or names no
// known framing) is refused with the driver's text; the host's delay is the largest asked for.
TEST(ConfigCheck, FramingIsAgreedPerHost) {
  // The same single tag serves every device, so only framing and delay differ between them.
  const json tags = json::array({Tag("t1", 3, 0, "UInt16BE")});
  // The model asks for rtuovertcp with 20 ms. d1 fixes the host's framing; d2 raises the delay to
  // 50; d3 asks tcp on the same host; d4 gives "RTU", which is not one of the two accepted names;
  // d5 gives a negative delay; d6 uses tcp on a separate host.
  auto doc = json::array({Model(
      tags, Link(Settings(), "rtuovertcp", 20),
      json::array({Dev("d1", "u1"), Dev("d2", "u2", {{"settings", {{"delayMs", 50}}}}),
                   Dev("d3", "u3", {{"settings", {{"framing", "tcp"}}}}),
                   Dev("d4", "u4", {{"settings", {{"framing", "RTU"}}}}),
                   Dev("d5", "u5", {{"settings", {{"delayMs", -1}}}}),
                   Dev("d6", "u6", {{"settings", {{"ip", "10.0.0.6"}, {"framing", "tcp"}}}})}))});
  // No time-out is needed here: framing and delay are checked regardless of the period check.
  const auto r = services::CheckConfiguration(doc.dump(), {});
  // Errors follow device order, and each refused device is named by uid with the driver's text.
  EXPECT_EQ(r.errors,
            (std::vector<std::string>{
                "资产 [u3] 分帧方式 [tcp] 与主机 [10.0.0.5:502] 的分帧方式 [rtuovertcp] 不一致",
                "资产 [u4] 分帧方式 [RTU] 无效,应为tcp或rtuovertcp",
                "资产 [u5] 请求间隔delayMs [-1] 无效,不能为负数"}));
  // Only d1, d2 and d6 survive, in configuration order.
  ASSERT_EQ(r.devices.size(), 3u);
  EXPECT_EQ(r.devices[0].framing, services::Framing::RtuOverTcp);
  // A device keeps the delay it asked for; the host takes the largest among its devices.
  EXPECT_EQ(r.devices[1].delay, 50ms);
  EXPECT_EQ(r.devices[2].framing, services::Framing::Tcp);
  ASSERT_EQ(r.hosts.size(), 2u);
  EXPECT_EQ(r.hosts[0].framing, services::Framing::RtuOverTcp);
  // max(20 ms from the model, 50 ms from d2) = 50 ms.
  EXPECT_EQ(r.hosts[0].delay, 50ms);
  EXPECT_EQ(r.hosts[1].framing, services::Framing::Tcp);
  EXPECT_EQ(r.hosts[1].delay, 20ms);  // inherited from the model: the delay holds for TCP too
}

// Pipeline is the host's, like framing: the first device sets it; Modbus TCP framing only; a
// pipelined batch waits out one time-out, so the period check counts batches.
TEST(ConfigCheck, PipelineIsTheFirstDevicesAndRefusedWithRtuFraming) {
  // Two tags on different areas give each device 2 reads, which the batch count below depends on.
  const json tags = json::array({Tag("t1", 3, 0, "UInt16BE"), Tag("t2", 4, 0, "UInt16BE")});
  // Period 1 s and pipeline 4 set at model level, so every device inherits 4 unless it says
  // otherwise.
  auto piped = Settings("10.0.0.5", 1);
  piped["pipeline"] = 4;
  auto doc = json::array({Model(
      tags, piped,
      json::array({Dev("d1", "u1"), Dev("d2", "u2", {{"settings", {{"pipeline", 1}}}}),
                   Dev("d3", "u3", {{"settings", {{"pipeline", 33}}}}),
                   Dev("d4", "u4", {{"settings", {{"pipeline", -1}}}}),
                   Dev("d5", "u5", {{"settings", {{"ip", "10.0.0.6"}, {"framing", "rtuovertcp"}}}}),
                   Dev("d6", "u6",
                       {{"settings",
                         {{"ip", "10.0.0.7"},
                          {"framing", "rtuovertcp"},
                          {"pipeline", 1},
                          {"interval", 5}}}})}))});
  // A 1 s time-out turns on the period check, which for a pipelined host counts batches rather
  // than reads.
  const auto r = services::CheckConfiguration(doc.dump(), {.timeout = 1s});
  EXPECT_EQ(r.errors,
            (std::vector<std::string>{
                "资产 [u3] 并发请求数pipeline [33] 无效,应为1到32",
                "资产 [u4] 并发请求数pipeline [-1] 无效,应为1到32",
                "资产 [u5] 分帧方式rtuovertcp不支持pipeline [4],串口一次只能处理一个请求"}));
  // d1, d2 and d6 survive, in configuration order.
  ASSERT_EQ(r.devices.size(), 3u);
  EXPECT_EQ(r.devices[0].pipeline, 4);
  // d2 keeps its own setting of 1 even though its host runs pipelined at the first device's 4.
  EXPECT_EQ(r.devices[1].pipeline, 1);
  ASSERT_EQ(r.hosts.size(), 2u);
  EXPECT_EQ(r.hosts[0].pipeline, 4);  // the first device's
  // 2 devices x 2 reads in one batch of 4: one time-out of 1 s, within the 1 s period.
  EXPECT_EQ(r.hosts[0].worst_round, 1.0);
  // The 1 s batch does not exceed the 1 s period, and d6's 2 reads x 1 s stay within its 5 s, so
  // no period warning is raised.
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.hosts[1].pipeline, 1);
}

TEST(ConfigCheck, RtuDeviceOnTheBroadcastUnitIsWarnedAbout) {
  const json tags = json::array({Tag("t1", 3, 0, "UInt16BE")});
  // rtuovertcp framing with the default delay.
  auto settings = Link(Settings(), "rtuovertcp");
  // Unit 0 is the Modbus broadcast address under RTU framing, so it gets a warning rather than a
  // refusal.
  settings["unit"] = 0;
  const auto r = services::CheckConfiguration(
      json::array({Model(tags, settings, json::array({Dev("d1", "u1")}))}).dump(), {});
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].kind, WarningKind::RtuBroadcast);
  EXPECT_EQ(r.warnings[0].text, "资产 [u1] 分帧方式rtuovertcp下单元0是广播地址,读写都会失败");
  // KindName gives the short label for the warning kind, used when printing warnings.
  EXPECT_EQ(services::KindName(WarningKind::RtuBroadcast), "rtu-broadcast");
  // Unit 0 over plain TCP is an ordinary unit id.
  settings["framing"] = "tcp";
  // The same unit under tcp framing raises no warning at all.
  EXPECT_TRUE(services::CheckConfiguration(
                  json::array({Model(tags, settings, json::array({Dev("d1", "u1")}))}).dump(), {})
                  .warnings.empty());
}

// Devices behind dial-in DTUs: keyed by their DTU id, framed RTU unless they say otherwise,
// refused with an ip as well, warned about when they share a unit behind one DTU, and when no
// listener is configured.
TEST(ConfigCheck, DtuDevices) {
  // A single register tag, so the warnings come only from DTU rules.
  const json tags = json::array({Tag("t1", 3, 0, "UInt16BE")});
  // The model has an interval but no ip, so devices are addressed by "dtu". d1 and d2 share IMEI-1
  // and unit 1; d3 uses a hex id with tcp framing; d4 sets both dtu and ip; d5 has an odd hex
  // digit count; d6 asks tcp behind IMEI-1, whose framing d1 already fixed as rtuovertcp.
  auto doc = json::array({Model(
      tags, json{{"interval", 5}},
      json::array(
          {Dev("d1", "u1", {{"settings", {{"dtu", "IMEI-1"}, {"unit", 1}}}}),
           Dev("d2", "u2", {{"settings", {{"dtu", "IMEI-1"}, {"unit", 1}}}}),
           Dev("d3", "u3", {{"settings", {{"dtu", "hex:FE01"}, {"unit", 1}, {"framing", "tcp"}}}}),
           Dev("d4", "u4", {{"settings", {{"dtu", "X"}, {"ip", "10.0.0.1"}}}}),
           Dev("d5", "u5", {{"settings", {{"dtu", "hex:F"}}}}),
           Dev("d6", "u6",
               {{"settings", {{"dtu", "IMEI-1"}, {"unit", 2}, {"framing", "tcp"}}}})}))});
  // With no DTU listener configured, the checker also warns that DTU devices have nothing to
  // connect to.
  services::CheckOptions o;
  o.dtu_listen = false;
  const auto r = services::CheckConfiguration(doc.dump(), o);
  ASSERT_EQ(r.errors.size(), 3u);
  EXPECT_EQ(r.errors[0], "资产 [u4] 同时配置了dtu和ip,只能选择一种");
  // Only the prefix is fixed; the rest comes from the hex decoding error.
  EXPECT_TRUE(r.errors[1].starts_with("资产 [u5] dtu [hex:F] 无效,")) << r.errors[1];
  EXPECT_EQ(r.errors[2],
            "资产 [u6] 分帧方式 [tcp] 与主机 [dtu IMEI-1] 的分帧方式 [rtuovertcp] 不一致");
  // d1, d2 and d3 survive; a DTU device is keyed "dtu <id>" instead of by ip and port.
  ASSERT_EQ(r.devices.size(), 3u);
  EXPECT_EQ(r.devices[0].dtu, "IMEI-1");
  EXPECT_EQ(r.devices[0].host_key, "dtu IMEI-1");
  EXPECT_EQ(r.devices[0].framing, services::Framing::RtuOverTcp);
  // "hex:FE01" is decoded to its two bytes; the id is shown with non-printable bytes escaped.
  EXPECT_EQ(r.devices[2].dtu, "\\xfe\\x01");
  EXPECT_EQ(r.devices[2].framing, services::Framing::Tcp);
  // Two hosts: IMEI-1 holds d1 and d2, and the decoded hex id holds d3.
  ASSERT_EQ(r.hosts.size(), 2u);
  std::vector<std::string> texts;
  for (const auto& w : r.warnings)
    texts.push_back(std::string(services::KindName(w.kind)) + " " + w.text);
  // Kind label plus text: the shared-unit warning names both devices and the unit; the no-listener
  // text is the shared constant.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "dtu-shared-unit DTU [IMEI-1] 下资产 [u1] 与 [u2] 单元号1相同",
                       "dtu-no-listener " + std::string(services::kDtuNoListenerWarning)}));
  // With a listener configured, only the shared-unit warning remains.
  o.dtu_listen = true;
  EXPECT_EQ(services::CheckConfiguration(doc.dump(), o).warnings.size(), 1u);
}

// A document with no "framing" key gets plain Modbus TCP framing.
TEST(ConfigCheck, NoFramingSettingIsPlainTcp) {
  const auto r = services::CheckConfiguration(
      OneDevice(json::array({Tag("t1", 3, 0, "UInt16BE")})).dump(), {});
  EXPECT_TRUE(r.errors.empty());
  ASSERT_EQ(r.hosts.size(), 1u);
  EXPECT_EQ(r.hosts[0].framing, services::Framing::Tcp);
}

}  // namespace

// The tool's own warning: a start without a request time-out, where a silent device blocks its
// whole host. Only when asked, only without a time-out, only with devices.
TEST(ConfigCheck, NoTimeoutIsWarnedAboutWhenAsked) {
  // One device, so the no-time-out warning is only ever withheld because of the options.
  const auto doc = OneDevice(json::array({Tag("t1", 3, 0, "UInt16BE")})).dump();
  struct Case {
    std::chrono::milliseconds timeout;
    bool asked;
    bool warned;
  };
  // The three rows cover: asked without a time-out (warned), not asked (silent), and asked with a
  // 3 s time-out (silent).
  for (const auto& c : {Case{0ms, true, true}, Case{0ms, false, false}, Case{3s, true, false}}) {
    const auto r =
        services::CheckConfiguration(doc, {.timeout = c.timeout, .warn_no_timeout = c.asked});
    // The warning is expected last, after any configuration warnings.
    const bool warned = !r.warnings.empty() && r.warnings.back().kind == WarningKind::NoTimeout;
    EXPECT_EQ(warned, c.warned) << c.timeout.count() << " " << c.asked;
    if (warned) {
      // The text is the exported constant, so the tool and its callers print the same wording.
      EXPECT_EQ(r.warnings.back().text, services::kNoTimeoutWarning);
    }
  }
  EXPECT_EQ(services::KindName(WarningKind::NoTimeout), "no-timeout");
  // An empty model list has no devices, so nothing is warned even when asked without a time-out.
  EXPECT_TRUE(services::CheckConfiguration("[]", {.timeout = 0ms, .warn_no_timeout = true})
                  .warnings.empty());
}
