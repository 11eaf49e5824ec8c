/*
 * Tests DecodeModels, which turns a JSON array of models into Model records, and DecodeCommand,
 * which turns one JSON object into a Command. The checks cover field filling, key matching,
 * repeated members and nulls, strict integer parsing, exact error texts with paths, malformed
 * input and the nesting limit. The helpers wrap a single tag or a single device's settings in a
 * minimal document, so each case changes one member and every error path stays predictable.
 */
#include "models/decode.h"

#include <gtest/gtest.h>

#include <string>

namespace models {
namespace {

using driver::Value;

// A document whose first model carries `tag` as its only data point.
std::string DocWithTag(const std::string& tag) {
  // The tag sits at [0].device.tags[0]. Model-level config uses the singular key "device";
  // per-instance entries live under "devices".
  return R"([{"id":"m1","device":{"tags":[)" + tag + "]}}]";
}

// A document whose first model's first device has these settings.
std::string DocWithDeviceSettings(const std::string& settings) {
  // The settings sit at [0].devices[0].device.settings, the prefix that the settings error cases
  // expect.
  return R"([{"id":"m1","devices":[{"id":"d1","uid":"u1","device":{"settings":)" + settings +
         "}}]}]";
}

// On failure or an empty result it returns a default Tag instead of dereferencing. The failed
// EXPECT has already been reported, so the caller's later checks just compare against defaults.
Tag DecodeOneTag(const std::string& tag) {
  auto r = DecodeModels(DocWithTag(tag));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  if (!r || r->empty() || r->front().DeviceConfig.Tags.empty()) return {};
  return r->front().DeviceConfig.Tags.front();
}

// Model-level config and each device instance are decoded separately: the instance's OverWrite is
// true while the model's is false, and the instance gets no tags from the model.
TEST(DecodeModels, FillsEveryRecord) {
  const char* doc = R"([{
    "id": "m1",
    "device": {
      "settings": {"ip": "10.0.0.1", "port": 502, "unit": 17, "interval": 10, "autoAddr": true,
                   "value": {"k": [1, "x"]}, "overWrite": false},
      "tags": [{"id": "t1", "name": "温度", "offset": 3, "area": 3, "dataType": "FloatBE",
                "length": 2, "index": 4, "tagValue": {"minValue": 0, "maxValue": 100},
                "fixed": 2, "mod": "1.5", "range": {"active": true}, "Value": null}],
      "commands": [{"id": "c1", "name": "start", "params": {"speed": 12},
                    "ops": [{"index": 0, "offset": 10, "area": "register",
                             "dataType": "UInt16BE", "param": "speed", "Value": 3}]}]
    },
    "devices": [{"id": "d1", "uid": "u1", "device": {"settings": {"overWrite": true}}}]
  }])";
  auto r = DecodeModels(doc);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  const Model& m = r->front();
  EXPECT_EQ(m.Id, "m1");
  const Settings& s = m.DeviceConfig.Settings;
  EXPECT_EQ(s.Ip, "10.0.0.1");
  EXPECT_EQ(s.Port, 502);
  EXPECT_EQ(s.Unit, 17);
  EXPECT_EQ(s.Interval, 10);
  EXPECT_TRUE(s.AutoAddr);
  EXPECT_FALSE(s.OverWrite);
  // Numbers inside "any" members become doubles: the 1 in the array is stored as Value(1.0), not
  // as an integer.
  EXPECT_EQ(s.Value, Value(driver::Object{{"k", Value(driver::Array{Value(1.0), Value("x")})}}));

  ASSERT_EQ(m.DeviceConfig.Tags.size(), 1u);
  const Tag& t = m.DeviceConfig.Tags[0];
  EXPECT_EQ(t.ID, "t1");
  EXPECT_EQ(t.Name, "温度");
  EXPECT_EQ(t.Offset, 3);
  EXPECT_EQ(t.Area, 3);
  EXPECT_EQ(t.DataType, "FloatBE");
  EXPECT_EQ(t.Length, 2);
  EXPECT_EQ(t.Index, 4);
  ASSERT_TRUE(t.TagValue.has_value());
  // Both bounds of the tagValue map become doubles, 0.0 and 100.0, like any other JSON number in a
  // map value.
  EXPECT_EQ(*t.TagValue, (driver::Object{{"maxValue", Value(100.0)}, {"minValue", Value(0.0)}}));
  EXPECT_EQ(t.Fixed, Value(2.0));
  // "mod" arrives as the string "1.5" and stays a string; an any field keeps the JSON kind and
  // never converts a string to a number.
  EXPECT_EQ(t.Mod, Value("1.5"));
  EXPECT_EQ(t.Range, Value(driver::Object{{"active", Value(true)}}));
  // An explicit "Value": null leaves the any field null rather than absent-with-default.
  EXPECT_TRUE(t.Value.is_null());

  ASSERT_EQ(m.DeviceConfig.Commands.size(), 1u);
  const Command& c = m.DeviceConfig.Commands[0];
  EXPECT_EQ(c.Id, "c1");
  EXPECT_EQ(c.Name, "start");
  EXPECT_EQ(c.Params, (driver::Object{{"speed", Value(12.0)}}));
  ASSERT_EQ(c.Ops.size(), 1u);
  EXPECT_EQ(c.Ops[0].Index, 0);
  EXPECT_EQ(c.Ops[0].Offset, 10);
  EXPECT_EQ(c.Ops[0].Area, "register");
  EXPECT_EQ(c.Ops[0].DataType, "UInt16BE");
  EXPECT_EQ(c.Ops[0].Param, "speed");
  EXPECT_EQ(c.Ops[0].Value, Value(3.0));

  ASSERT_EQ(m.Devices.size(), 1u);
  EXPECT_EQ(m.Devices[0].Id, "d1");
  EXPECT_EQ(m.Devices[0].Uid, "u1");
  EXPECT_TRUE(m.Devices[0].DeviceConfig.Settings.OverWrite);
  EXPECT_TRUE(m.Devices[0].DeviceConfig.Tags.empty());
}

// Each literal goes into the "fixed" any field. The value and its kind() are both compared, so a
// number held as some other kind would fail even if Value's equality matched it.
TEST(DecodeModels, AnyKeepsTheJsonValueWithNumbersAsDoubles) {
  struct Case {
    const char* json;
    Value want;
  };
  const Case cases[] = {
      {"5", Value(5.0)},
      {"-7", Value(-7.0)},
      {"5.5", Value(5.5)},
      {"1e30", Value(1e30)},
      {"18446744073709551615", Value(18446744073709551615.0)},
      {R"("2")", Value("2")},
      {"true", Value(true)},
      {"null", Value()},
      {"[]", Value(driver::Array{})},
      {"{}", Value(driver::Object{})},
      {R"([1,[null,{"a":"b"}]])",
       Value(driver::Array{
           Value(1.0), Value(driver::Array{Value(), Value(driver::Object{{"a", Value("b")}})})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // For example, "5" builds {"fixed":5}, which must decode to the double 5.0. The unsigned
    // maximum also becomes a double, though it does not fit in int64.
    Tag t = DecodeOneTag(std::string(R"({"fixed":)") + c.json + "}");
    EXPECT_EQ(t.Fixed, c.want);
    EXPECT_EQ(t.Fixed.kind(), c.want.kind());
  }
}

// Keys that differ only in case still fill fields: "OFFSET" fills Offset and lowercase "value"
// fills Value. Inside a map field, keys are kept exactly as written.
TEST(DecodeModels, MatchesKeysExactlyThenIgnoringCase) {
  Tag t = DecodeOneTag(R"({"ID":"a","Name":"n","OFFSET":7,"DataType":"Int16BE","value":1.5,
                           "TagValue":{"Slope":2},"Index":0})");
  EXPECT_EQ(t.ID, "a");
  EXPECT_EQ(t.Name, "n");
  EXPECT_EQ(t.Offset, 7);
  EXPECT_EQ(t.DataType, "Int16BE");
  EXPECT_EQ(t.Value, Value(1.5));  // "value" fills "Value"
  ASSERT_TRUE(t.TagValue.has_value());
  EXPECT_EQ(*t.TagValue, (driver::Object{{"Slope", Value(2.0)}}));  // map keys keep their case
  EXPECT_EQ(t.Index, 0);

  // Settings follow the same rule: "IP", "AUTOADDR" and "overwrite" fill Ip, AutoAddr and
  // OverWrite.
  auto r = DecodeModels(
      DocWithDeviceSettings(R"({"IP":"h","Port":1,"AUTOADDR":true,"overwrite":true})"));
  ASSERT_TRUE(r.has_value()) << r.error();
  const Settings& s = r->front().Devices.front().DeviceConfig.Settings;
  EXPECT_EQ(s.Ip, "h");
  EXPECT_EQ(s.Port, 1);
  EXPECT_TRUE(s.AutoAddr);
  EXPECT_TRUE(s.OverWrite);
}

// Each member is matched on its own, in document order, and the last one matching a field
// wins: an exact key does not outrank a differently cased key that comes after it.
TEST(DecodeModels, LastMemberMatchingAFieldWins) {
  // Members are applied in order, so the later "Value":2 overwrites the earlier case-insensitive
  // "value":1.
  EXPECT_EQ(DecodeOneTag(R"({"value":1,"Value":2})").Value, Value(2.0));
  EXPECT_EQ(DecodeOneTag(R"({"Value":2,"value":1})").Value, Value(1.0));
  EXPECT_EQ(DecodeOneTag(R"({"offset":1,"offset":2})").Offset, 2);
  // A repeated list replaces the earlier one.
  auto r = DecodeModels(R"([{"device":{"tags":[{"id":"a"},{"id":"b"}],"tags":[{"id":"c"}]}}])");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->front().DeviceConfig.Tags.size(), 1u);
  EXPECT_EQ(r->front().DeviceConfig.Tags[0].ID, "c");
  // A repeated object decodes into the same record.
  auto merged = DecodeModels(R"([{"device":{"settings":{"ip":"h"},"settings":{"port":2}}}])");
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ(merged->front().DeviceConfig.Settings.Ip, "h");
  EXPECT_EQ(merged->front().DeviceConfig.Settings.Port, 2);
  // A later null leaves a plain field as it was but clears an "any" or optional field.
  EXPECT_EQ(DecodeOneTag(R"({"offset":4,"offset":null})").Offset, 4);
  // For an any field, a later null replaces 1 with null. For the optional Index on the next line,
  // it resets the field to absent.
  EXPECT_TRUE(DecodeOneTag(R"({"fixed":1,"fixed":null})").Fixed.is_null());
  EXPECT_FALSE(DecodeOneTag(R"({"index":1,"index":null})").Index.has_value());
  // A repeated map member adds to the map.
  Tag t = DecodeOneTag(R"({"tagValue":{"a":1},"TagValue":{"b":2}})");
  ASSERT_TRUE(t.TagValue.has_value());
  EXPECT_EQ(*t.TagValue, (driver::Object{{"a", Value(1.0)}, {"b", Value(2.0)}}));
  // A wrong kind is an error even when a later member would have been fine.
  EXPECT_FALSE(DecodeModels(DocWithTag(R"({"offset":"1","offset":2})")).has_value());
}

TEST(DecodeModels, IgnoresUnknownMembersWhateverTheirKind) {
  // Unknown members are skipped whatever their kind or depth. The "port":"x" inside "extra" causes
  // no integer error, because only "port" inside settings is a field.
  auto r = DecodeModels(R"([{"id":"m","extra":{"port":"x","deep":[[{"a":1}]]},"n":[1,"2"],
      "device":{"settings":{"port":5,"colour":"red","nested":{"x":[]}},"whatever":null},
      "devices":[{"id":"d","unknown":true}]}])");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->front().Id, "m");
  EXPECT_EQ(r->front().DeviceConfig.Settings.Port, 5);
  ASSERT_EQ(r->front().Devices.size(), 1u);
  EXPECT_EQ(r->front().Devices[0].Id, "d");
}

TEST(DecodeModels, NullMeansAbsent) {
  // A null member gives the field's empty value: "" for strings, 0 for integers, absent for
  // optionals, and null for any fields.
  Tag t = DecodeOneTag(R"({"id":null,"offset":null,"index":null,"tagValue":null,"fixed":null,
                           "Value":null,"length":null})");
  EXPECT_EQ(t.ID, "");
  EXPECT_EQ(t.Offset, 0);
  EXPECT_FALSE(t.Index.has_value());
  EXPECT_FALSE(t.TagValue.has_value());
  EXPECT_TRUE(t.Fixed.is_null());
  EXPECT_TRUE(t.Value.is_null());
  EXPECT_EQ(t.Length, 0);

  // A null model or null device still takes a slot in its list (three models, two devices),
  // decoded as a default record. Null lists leave their vectors empty.
  auto r = DecodeModels(R"([{"id":null,"device":null,"devices":null},null,
      {"devices":[null,{"device":{"settings":null,"tags":null,"commands":null}}]}])");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_TRUE((*r)[0].Devices.empty());
  EXPECT_EQ((*r)[1].Id, "");
  ASSERT_EQ((*r)[2].Devices.size(), 2u);
  EXPECT_EQ((*r)[2].Devices[0].Id, "");
  EXPECT_TRUE((*r)[2].Devices[1].DeviceConfig.Tags.empty());
}

// Index is an optional int64, so an explicit 0 stays distinct from a missing key.
TEST(DecodeModels, OptionalIndexTellsZeroFromAbsent) {
  EXPECT_FALSE(DecodeOneTag(R"({"id":"a"})").Index.has_value());
  EXPECT_EQ(DecodeOneTag(R"({"index":0})").Index, std::optional<std::int64_t>(0));
  EXPECT_EQ(DecodeOneTag(R"({"index":15})").Index, std::optional<std::int64_t>(15));
}

TEST(DecodeModels, EmptyTagValueObjectIsPresent) {
  Tag t = DecodeOneTag(R"({"tagValue":{}})");
  ASSERT_TRUE(t.TagValue.has_value());
  EXPECT_TRUE(t.TagValue->empty());
}

// Only plain integer literals in int64 range are accepted. 5.0, 5e0 and 5E+0 are rejected although
// their values are whole numbers, and one past either int64 bound fails. "-0" is accepted as 0.
TEST(DecodeModels, IntegerFieldsTakePlainSigned64BitIntegersOnly) {
  struct Case {
    const char* json;
    bool ok;
    std::int64_t want;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"-5", true, -5},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"18446744073709551615", false, 0},
      {"-9223372036854775809", false, 0},
      {"5.0", false, 0},
      {"5e0", false, 0},
      {"5E+0", false, 0},
      {"1e30", false, 0},
      {"0.5", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = DecodeModels(DocWithTag(std::string(R"({"offset":)") + c.json + "}"));
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (c.ok) {
      EXPECT_EQ(r->front().DeviceConfig.Tags[0].Offset, c.want);
    } else {
      // The message echoes the literal exactly as written. For example, "5E+0" yields "got the
      // number 5E+0", not a reformatted value.
      EXPECT_EQ(
          r.error(),
          std::string("[0].device.tags[0].offset: expected an integer, got the number ") + c.json);
    }
  }
}

// One wrong kind anywhere rejects the whole document. The path is built from array indexes in
// brackets and member keys joined by dots. At the root the path is empty, so the message has no
// prefix.
TEST(DecodeModels, WrongKindRejectsTheWholeDocumentWithThePath) {
  struct Case {
    std::string doc;
    std::string error;
  };
  const Case cases[] = {
      {R"([{"id":"m","devices":[{},{},{"device":{"settings":{"port":"502"}}}]}])",
       "[0].devices[2].device.settings.port: expected an integer, got a string"},
      {DocWithDeviceSettings(R"({"interval":5.0})"),
       "[0].devices[0].device.settings.interval: expected an integer, got the number 5.0"},
      {DocWithDeviceSettings(R"({"unit":true})"),
       "[0].devices[0].device.settings.unit: expected an integer, got a boolean"},
      {DocWithDeviceSettings(R"({"ip":502})"),
       "[0].devices[0].device.settings.ip: expected a string, got the number 502"},
      {DocWithDeviceSettings(R"({"autoAddr":"true"})"),
       "[0].devices[0].device.settings.autoAddr: expected a boolean, got a string"},
      {DocWithDeviceSettings(R"({"overWrite":1})"),
       "[0].devices[0].device.settings.overWrite: expected a boolean, got the number 1"},
      {DocWithDeviceSettings("[]"),
       "[0].devices[0].device.settings: expected an object, got an array"},
      {DocWithDeviceSettings(R"("x")"),
       "[0].devices[0].device.settings: expected an object, got a string"},
      {R"([{"devices":{}}])", "[0].devices: expected an array, got an object"},
      {R"([{"devices":[1]}])", "[0].devices[0]: expected an object, got the number 1"},
      {R"([{"devices":[[]]}])", "[0].devices[0]: expected an object, got an array"},
      {DocWithTag(R"({"tagValue":[1]})"),
       "[0].device.tags[0].tagValue: expected an object, got an array"},
      {DocWithTag(R"({"tagValue":"x"})"),
       "[0].device.tags[0].tagValue: expected an object, got a string"},
      {DocWithTag(R"({"index":1.5})"),
       "[0].device.tags[0].index: expected an integer, got the number 1.5"},
      {DocWithTag(R"({"name":["a"]})"), "[0].device.tags[0].name: expected a string, got an array"},
      {DocWithTag(R"({"id":{}})"), "[0].device.tags[0].id: expected a string, got an object"},
      {R"([{"device":{"commands":[{"ops":[{},{"offset":"1"}]}]}}])",
       "[0].device.commands[0].ops[1].offset: expected an integer, got a string"},
      {R"([{"device":{"commands":[{"params":[]}]}}])",
       "[0].device.commands[0].params: expected an object, got an array"},
      {R"([{"id":5}])", "[0].id: expected a string, got the number 5"},
      {R"([1])", "[0]: expected an object, got the number 1"},
      {R"({})", "expected an array, got an object"},
      {R"("models")", "expected an array, got a string"},
      {"null", "expected an array, got null"},
      {"", "empty document"},
      {" \n\t", "empty document"},
  };
  // An empty or whitespace-only document gets its own message, "empty document", rather than a
  // kind mismatch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = DecodeModels(c.doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

// The inputs cover truncation, trailing content, trailing commas, a string byte that is not valid
// UTF-8, and numbers overflowing a double, even inside an any field. Each must fail with a
// non-empty message that carries none of the parser's raw exception text.
TEST(DecodeModels, RejectsMalformedJson) {
  const char* docs[] = {"[",          "[{]",     "[{\"id\":}]",
                        "[] []",      "[1,]",    "[{\"id\":\"a\"}] x",
                        "[\"\xff\"]", "[1e400]", "[{\"fixed\":1e400}]"};
  for (const char* d : docs) {
    SCOPED_TRACE(d);
    auto r = DecodeModels(d);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().empty());
    EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
  }
}

// The nesting depth of "fixed" is 5 plus the number of brackets. kMaxDepth - 5 brackets reach
// exactly kMaxDepth and are accepted; one bracket more exceeds the limit and fails with the depth
// message.
TEST(DecodeModels, LimitsNesting) {
  auto nested = [](std::size_t depth) {
    // The "fixed" member sits at depth 5 (array, model, config, tags, tag).
    return DocWithTag(R"({"fixed":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
  };
  EXPECT_TRUE(DecodeModels(nested(kMaxDepth - 5)).has_value());
  auto r = DecodeModels(nested(kMaxDepth - 4));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("nested deeper than"), std::string::npos) << r.error();
  // Unknown members are limited too.
  EXPECT_FALSE(DecodeModels("[{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}]")
                   .has_value());
}

// Whitespace around an empty array is allowed and yields zero models, not an error.
TEST(DecodeModels, EmptyArrayIsNoModels) {
  auto r = DecodeModels(" [ ] ");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->empty());
}

// DecodeCommand takes a single object, not an array. A null param is kept in Params as Value(), an
// op without "index" has no Index, lowercase "value" fills Value as 7.0, and "other" is ignored.
TEST(DecodeCommand, DecodesOneCommand) {
  auto c = DecodeCommand(R"({"id":"c9","name":"写入","params":{"p":1,"q":"x","r":null},
      "ops":[{"offset":1,"area":"coil","dataType":"Boolean","param":"p"},
             {"index":3,"offset":2,"area":"register","dataType":"UInt16BE","value":7}],
      "other":[1,2]})");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->Id, "c9");
  EXPECT_EQ(c->Name, "写入");
  EXPECT_EQ(c->Params, (driver::Object{{"p", Value(1.0)}, {"q", Value("x")}, {"r", Value()}}));
  ASSERT_EQ(c->Ops.size(), 2u);
  EXPECT_FALSE(c->Ops[0].Index.has_value());
  EXPECT_EQ(c->Ops[0].Area, "coil");
  EXPECT_EQ(c->Ops[0].Param, "p");
  EXPECT_EQ(c->Ops[1].Index, 3);
  EXPECT_EQ(c->Ops[1].Value, Value(7.0));
}

// The root here is an object, so paths start at a member key with no "[0]." prefix. A second
// "params" of the wrong kind fails even though the first was valid.
TEST(DecodeCommand, RejectsWrongKindsWithPath) {
  struct Case {
    const char* doc;
    const char* error;
  };
  const Case cases[] = {
      {R"({"ops":[{"offset":1},{"index":"2"}]})",
       "ops[1].index: expected an integer, got a string"},
      {R"({"ops":{}})", "ops: expected an array, got an object"},
      {R"({"params":{"a":1},"params":"b"})", "params: expected an object, got a string"},
      {R"([])", "expected an object, got an array"},
      {R"(7)", "expected an object, got the number 7"},
      {"", "empty document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto r = DecodeCommand(c.doc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

// JSON null leaves a record empty, at the top as in a member; a document of models must be an
// array.
TEST(DecodeCommand, NullIsAnEmptyCommand) {
  // A null document, with or without surrounding whitespace, gives an empty Command. Two top-level
  // values are rejected like any trailing content.
  for (const char* doc : {"null", " null\n"}) {
    SCOPED_TRACE(doc);
    auto c = DecodeCommand(doc);
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_TRUE(c->Id.empty());
    EXPECT_TRUE(c->Ops.empty());
    EXPECT_TRUE(c->Params.empty());
  }
  EXPECT_FALSE(DecodeCommand("null null").has_value());
  // DecodeModels treats the same null differently: a models document must be an array, so null is
  // an error.
  auto m = DecodeModels("null");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), "expected an array, got null");
}

// The computed members have no key but still decode from members named like them.
TEST(DecodeCommand, ComputedOperationMembers) {
  // valueBytes accepts either a string form, where "AQID" gives the bytes 1, 2, 3, or an array of
  // byte numbers. A differently cased key also fills it, and length decodes alongside.
  auto c = DecodeCommand(R"({"ops":[{"length":2,"valueBytes":"AQID"},{"ValueBytes":[4,255]}]})");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->Ops[0].Length, 2);
  EXPECT_EQ(c->Ops[0].ValueBytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(c->Ops[1].ValueBytes, (std::vector<std::uint8_t>{4, 255}));
  // A string that does not decode fails the whole command, and on the next line so does an array
  // element outside 0..255, such as 256.
  EXPECT_FALSE(DecodeCommand(R"({"ops":[{"valueBytes":"AQI"}]})").has_value());
  EXPECT_FALSE(DecodeCommand(R"({"ops":[{"valueBytes":[256]}]})").has_value());
}

}  // namespace
}  // namespace models
