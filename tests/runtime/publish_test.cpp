/*
 * Checks BuildRecord, which turns a Point (uid, model, node, time and a list of tag and raw value
 * pairs) into one JSON record text. On the way, each tag's conditioning is applied: raw-range
 * scaling, the mod factor, fixed rounding and range handling. Tests either parse the fields member
 * back out or cut it from the text. A CapturedLogger shows which faults warn and which fail
 * quietly. The last test calls convertValue and convertRange on their own.
 */
#include "runtime/app/publish.h"

#include <gtest/gtest.h>

#include <limits>

#include "support.h"

namespace driver::publish {
namespace {

using runtime_test::CapturedLogger;
using runtime_test::TagFrom;

// All identity members are filled and non-empty, so only the fields decide the outcome. UnixTime
// appears in the record as "time".
Point OnePoint(std::vector<Field> fields) {
  Point p;
  p.Uid = "dev01";
  p.ModelId = "m1";
  p.NodeId = "n1";
  p.UnixTime = 1700000000123;
  p.Fields = std::move(fields);
  return p;
}

// Parses the whole record and dumps only its fields member in compact form. Tests that must see
// the writer's own number text slice the string instead.
std::string Fields(const std::string& record) {
  auto j = nlohmann::json::parse(record);
  return j["fields"].dump();
}

// The first %s takes the active mode and the second takes extra member text placed after it.
constexpr const char* kExample =
    R"({"id":"pressure","tagValue":{"minRaw":0,"maxRaw":4000,"minValue":0,"maxValue":100},
        "fixed":1,"mod":2,"range":{"minValue":0,"maxValue":150,"active":"%s"%s}})";

// Each find picks the leftmost %s still left, so the replacements must run in this order. An empty
// extra just removes the second %s.
std::string ExampleTag(const std::string& active, const std::string& extra = "") {
  std::string s = kExample;
  s.replace(s.find("%s"), 2, active);
  s.replace(s.find("%s"), 2, extra);
  return s;
}

// 61.8 agrees with 1234 scaled from 0..4000 to 0..100 (30.85), rounded to one place (30.9) and
// doubled. Raw 5000 ends at 150 through the boundary range, and "fixed" with fixedValue -1 gives
// -1. A tagValue without minValue still yields 150. Two thirds, with no fixed member, keeps all
// its digits.
TEST(Publish, WorkedExample) {
  struct Case {
    std::string tag;
    Value raw;
    std::string want_fields;
  };
  const Case cases[] = {
      {ExampleTag("boundary"), Value(std::uint16_t{1234}), R"({"pressure":61.8})"},
      {ExampleTag("boundary"), Value(std::uint16_t{5000}), R"({"pressure":150})"},
      {ExampleTag("fixed", R"(,"fixedValue":-1)"), Value(std::uint16_t{5000}),
       R"({"pressure":-1})"},
      {R"({"id":"pressure","tagValue":{"minRaw":0,"maxRaw":4000,"maxValue":100},"fixed":1,
          "mod":2,"range":{"minValue":0,"maxValue":150,"active":"boundary"}})",
       Value(std::uint16_t{5000}), R"({"pressure":150})"},
      {R"({"id":"pressure","tagValue":{"minRaw":0,"maxRaw":3,"minValue":0,"maxValue":1}})",
       Value(std::uint16_t{2}), R"({"pressure":0.6666666666666667})"},
  };
  for (const auto& c : cases) {
    CapturedLogger log;
    // Each case gets its own logger, so the empty-log check holds per case.
    auto rec = BuildRecord(OnePoint({{TagFrom(c.tag), c.raw}}), log.log());
    ASSERT_TRUE(rec) << rec.error();
    EXPECT_EQ(Fields(*rec), c.want_fields) << c.tag;
    EXPECT_EQ(log.text(), "");
  }
  // "discard": the only field goes, so the point is refused.
  CapturedLogger log;
  auto rec = BuildRecord(OnePoint({{TagFrom(ExampleTag("discard")), Value(std::uint16_t{5000})}}),
                         log.log());
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error(), "数据点为空值");
}

// Members come out in the order uid, modelId, nodeId, fields, time. Field names sort by byte, so
// "A" (0x41) comes before "a" (0x61). String values are HTML-escaped by the writer.
TEST(Publish, RecordLayoutMembersInOrderFieldsSortedByName) {
  CapturedLogger log;
  auto rec = BuildRecord(OnePoint({{TagFrom(R"({"id":"state"})"), Value("运行<ok>")},
                                   {TagFrom(R"({"id":"b"})"), Value(true)},
                                   {TagFrom(R"({"id":"a"})"), Value(5)},
                                   {TagFrom(R"({"id":"A"})"), Value(std::int8_t{-1})}}),
                         log.log());
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(*rec, R"({"uid":"dev01","modelId":"m1","nodeId":"n1","fields":{"A":-1,"a":5,"b":true,)"
                  R"("state":"运行\u003cok\u003e"},"time":1700000000123})");
}

// Each mutation empties one identity member or the field list. All of them give the same error and
// log nothing.
TEST(Publish, InvalidPointsAreRefusedSilently) {
  Field ok{TagFrom(R"({"id":"a"})"), Value(1)};
  auto p = OnePoint({ok});
  for (auto mutate : std::vector<std::function<void(Point&)>>{
           [](Point& q) { q.Uid.clear(); }, [](Point& q) { q.ModelId.clear(); },
           [](Point& q) { q.NodeId.clear(); }, [](Point& q) { q.Fields.clear(); }}) {
    // Each mutation works on a copy, so it starts from the valid point.
    Point q = p;
    mutate(q);
    CapturedLogger log;
    auto rec = BuildRecord(q, log.log());
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error(), "数据有空值");
    EXPECT_EQ(log.text(), "");
  }
}

// Six of the seven fields are bad: a null tag, a null value, fixed as a string, a NaN float, an
// infinite double, and 1e300 times mod 1e300, which overflows to +Inf. Each one is skipped with
// one warning line, and the record is still built from "ok".
TEST(Publish, BadFieldsAreSkippedWithAWarningNamingTheAsset) {
  CapturedLogger log;
  auto rec = BuildRecord(
      OnePoint({{nullptr, Value(1)},
                {TagFrom(R"({"id":"x"})"), Value()},
                {TagFrom(R"({"id":"y","fixed":"2"})"), Value(1)},
                {TagFrom(R"({"id":"f"})"), Value(std::numeric_limits<float>::quiet_NaN())},
                {TagFrom(R"({"id":"g"})"), Value(std::numeric_limits<double>::infinity())},
                {TagFrom(R"({"id":"h","mod":1e300})"), Value(1e300)},
                {TagFrom(R"({"id":"ok"})"), Value(7)}}),
      log.log());
  ASSERT_TRUE(rec) << rec.error();
  EXPECT_EQ(Fields(*rec), R"({"ok":7})");
  const std::string text = log.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
  EXPECT_NE(text.find("level=warning msg=\"资产 [dev01] 数据点为空\""), std::string::npos) << text;
  EXPECT_NE(text.find("资产 [dev01] 数据点序列化tag结构体错误: json: cannot unmarshal string into "
                      "struct field Tag.fixed of type int32"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("资产 [dev01] 数据点数值无效: f NaN"), std::string::npos) << text;
  EXPECT_NE(text.find("资产 [dev01] 数据点数值无效: h +Inf"), std::string::npos) << text;

  // A tag that does not decode warns on every poll.
  auto bad = TagFrom(R"({"id":"y","fixed":2.5})");
  CapturedLogger log2;
  // The result is discarded; three calls must give three warning lines.
  for (int i = 0; i < 3; ++i) (void)BuildRecord(OnePoint({{bad, Value(1)}}), log2.log());
  const std::string t2 = log2.text();
  EXPECT_EQ(std::count(t2.begin(), t2.end(), '\n'), 3);
}

// 2^53+1 becomes 2^53 because the value passes through a double, and uint64 max prints as 2^64's
// shortest form. fixed -1 rounds to tens, with halves going away from zero. The inverted range
// gives (25-100)*(10-0)/(0-100) = 7.5. A single raw bound only clamps. An active word other than
// the exact lower-case ones, or a range missing maxValue, leaves the value alone.
TEST(Publish, ConditioningEdgeCases) {
  struct Case {
    const char* tag;
    Value raw;
    const char* want;
  };
  const Case cases[] = {
      {R"({"id":"v"})", Value(5), R"({"v":5})"},
      {R"({"id":"v"})", Value(std::int64_t{9007199254740993}), R"({"v":9007199254740992})"},
      {R"({"id":"v"})", Value(std::uint64_t{18446744073709551615u}),
       R"({"v":18446744073709552000})"},
      {R"({"id":"v"})", Value(0.1f), R"({"v":0.1})"},
      {R"({"id":"v","fixed":-1})", Value(1235), R"({"v":1240})"},
      {R"({"id":"v","fixed":-1})", Value(-1235), R"({"v":-1240})"},
      {R"({"id":"v","fixed":1})", Value(21.345f), R"({"v":21.3})"},
      {R"({"id":"v","fixed":2})", Value(21.345f), R"({"v":21.35})"},
      {R"({"id":"v","mod":0.1})", Value(123), R"({"v":12.3})"},
      {R"({"id":"v","mod":0.1})", Value(std::uint32_t{3}), R"({"v":0.3})"},
      // maxRaw == minRaw: the clamped value, unscaled.
      {R"({"id":"v","tagValue":{"minRaw":10,"maxRaw":10,"minValue":0,"maxValue":1}})", Value(50),
       R"({"v":10})"},
      // Inverted raw range maps linearly (and inverts the scale).
      {R"({"id":"v","tagValue":{"minRaw":100,"maxRaw":0,"minValue":0,"maxValue":10}})", Value(25),
       R"({"v":7.5})"},
      {R"({"id":"v","tagValue":{"minRaw":0}})", Value(-5), R"({"v":0})"},
      {R"({"id":"v","tagValue":{"maxRaw":8}})", Value(9.5), R"({"v":8})"},
      // Range ends are inside.
      {R"({"id":"v","range":{"minValue":0,"maxValue":150,"active":"discard"}})", Value(150),
       R"({"v":150})"},
      {R"({"id":"v","range":{"minValue":0,"maxValue":150,"active":"discard"}})", Value(0),
       R"({"v":0})"},
      {R"({"id":"v","range":{"minValue":0,"maxValue":150,"active":"boundary"}})", Value(-3),
       R"({"v":0})"},
      {R"({"id":"v","range":{"minValue":0,"maxValue":150,"active":"fixed"}})", Value(-3),
       R"({"v":-3})"},
      {R"({"id":"v","range":{"minValue":0,"maxValue":150,"active":"Boundary"}})", Value(-3),
       R"({"v":-3})"},
      {R"({"id":"v","range":{"minValue":0,"active":"discard"}})", Value(-3), R"({"v":-3})"},
      // Exact comparison: 0.1 + 0.2 is exactly 0.3 here.
      {R"({"id":"v","mod":0.1,"range":{"minValue":0,"maxValue":0.3,"active":"discard"}})", Value(3),
       R"({"v":0.3})"},
      {R"({"id":"v"})", Value(1e-7), R"({"v":1e-7})"},
      {R"({"id":"v"})", Value(Array{Value(1), Value("a")}), R"({"v":[1,"a"]})"},
  };
  for (const auto& c : cases) {
    CapturedLogger log;
    auto rec = BuildRecord(OnePoint({{TagFrom(c.tag), c.raw}}), log.log());
    ASSERT_TRUE(rec) << rec.error() << " " << c.tag;
    // Slices the text between "fields": (9 characters) and ,"time". This compares the writer's
    // exact number text, such as 1e-7, rather than a re-dumped form.
    EXPECT_EQ(rec->substr(rec->find("\"fields\":") + 9,
                          rec->find(",\"time\"") - rec->find("\"fields\":") - 9),
              c.want)
        << c.tag;
  }
}

// For a repeated id, the later sample replaces the earlier one. A later sample that the range
// discards does not remove the earlier value.
TEST(Publish, LaterSampleWithTheSameIdWinsUnlessDropped) {
  auto keep = TagFrom(R"({"id":"v"})");
  auto drop = TagFrom(R"({"id":"v","range":{"minValue":0,"maxValue":1,"active":"discard"}})");
  CapturedLogger log;
  auto rec = BuildRecord(OnePoint({{keep, Value(1)}, {keep, Value(2)}}), log.log());
  EXPECT_EQ(Fields(*rec), R"({"v":2})");
  rec = BuildRecord(OnePoint({{keep, Value(1)}, {drop, Value(5)}}), log.log());
  EXPECT_EQ(Fields(*rec), R"({"v":1})");
}

// A NaN nested in an array passes the per-field checks but fails serialization, and that fails the
// whole record.
TEST(Publish, UnserialisableValueFailsTheRecord) {
  CapturedLogger log;
  auto rec =
      BuildRecord(OnePoint({{TagFrom(R"({"id":"v"})"),
                             Value(Array{Value(std::numeric_limits<double>::quiet_NaN())})}}),
                  log.log());
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error(), "json: unsupported value: NaN");
}

TEST(Publish, ConvertFunctionsDirectly) {
  Tag t;
  t.TagValue = TagValue{0.0, 100.0, 0.0, 4000.0};
  t.Fixed = 1;
  t.Mod = 2.0;
  EXPECT_EQ(convertValue(t, Decimal::FromInt(1234)).String(), "61.8");
  Range r{0.0, 150.0, std::string("boundary"), std::nullopt};
  // With the "boundary" mode, 250 is clamped to the range's upper end, 150. With "discard" the
  // value is dropped (nullopt), and with no range it comes back unchanged.
  EXPECT_EQ(convertRange(r, Decimal::FromInt(250)), 150.0);
  r.Active = "discard";
  EXPECT_EQ(convertRange(r, Decimal::FromInt(250)), std::nullopt);
  EXPECT_EQ(convertRange(std::nullopt, Decimal::FromInt(250)), 250.0);
}

}  // namespace
}  // namespace driver::publish
