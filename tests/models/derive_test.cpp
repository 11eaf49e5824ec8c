/*
 * Tests how DeriveDevice builds a device's effective configuration from a decoded model and one of
 * its device entries, and how tagsMerge combines model tags with device tags. Each test decodes a
 * JSON document with models::DecodeModels, takes the first model, and derives its first device (or
 * every device). The tests then check four things: settings inherited member by member, the choice
 * between replacing and merging tags by id under overWrite, default tag lengths taken from the
 * data type, and the one-step offset shift under autoAddr. The model passed in must stay
 * unchanged, so each derived device carries its own adjusted copy.
 */
#include "services/modbus/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "models/decode.h"

namespace services {
namespace {

using driver::Value;
using models::Device;
using models::Model;
using models::Tag;

// Decodes a document and returns its first model. A decode failure is recorded as a non-fatal test
// failure with the decoder's message, and both that case and an empty model list return a default
// Model, so callers go on without indexing into nothing.
Model DecodeOneModel(const std::string& doc) {
  auto r = models::DecodeModels(doc);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  if (!r || r->empty()) return {};
  return r->front();
}

// Returns "no device" when the model lists no devices, so a missing devices array gives an error
// instead of an out-of-range front(); otherwise derives the first device against its own model.
std::expected<Device, std::string> DeriveFirst(const std::string& doc) {
  Model m = DecodeOneModel(doc);
  if (m.Devices.empty()) return std::unexpected(std::string("no device"));
  return DeriveDevice(m, m.Devices.front());
}

// Merged tag order is not asserted, so tests look tags up by id. The pointer refers into tags and
// stays valid only while that vector is unchanged; it is nullptr when no tag has the id.
const Tag* FindTag(const std::vector<Tag>& tags, const std::string& id) {
  auto it = std::find_if(tags.begin(), tags.end(), [&](const Tag& t) { return t.ID == id; });
  return it == tags.end() ? nullptr : &*it;
}

TEST(DeriveDevice, InheritsSettingsMemberByMember) {
  struct Case {
    const char* model;
    const char* device;
    std::string ip;
    std::int64_t port, unit, interval;
  };
  // Each row gives model and device settings as JSON text and the expected effective Ip, Port,
  // Unit and Interval. A device value of 0 or empty counts as unset, so {"unit":0,"interval":3}
  // over a model unit of 17 gives unit 17 and interval 3. A negative interval counts as set and is
  // kept.
  const Case cases[] = {
      // Neither sets an interval: every 5 seconds.
      {R"({})", R"({})", "", 0, 0, 5},
      {R"({"interval":0})", R"({"interval":0})", "", 0, 0, 5},
      {R"({"ip":"h","port":502,"unit":17,"interval":9})", R"({})", "h", 502, 17, 9},
      {R"({"ip":"h","port":502,"unit":17,"interval":9})", R"({"ip":"d","port":1502})", "d", 1502,
       17, 9},
      {R"({"unit":17})", R"({"unit":0,"interval":3})", "", 0, 17, 3},
      // The unit is kept as configured; requests use its low 8 bits.
      {R"({"unit":17})", R"({"unit":300})", "", 0, 300, 5},
      // A negative interval is not 0.
      {R"({"interval":7})", R"({"interval":-2})", "", 0, 0, -2},
      {R"({"interval":-3})", R"({})", "", 0, 0, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " / " + c.device);
    // Builds one model with id M and a single tag, so the derivation has a data point, plus one
    // device u. The two settings blocks are spliced in as raw JSON text.
    auto d = DeriveFirst(std::string(R"([{"id":"M","device":{"tags":[{"id":"t"}],"settings":)") +
                         c.model + R"(},"devices":[{"uid":"u","device":{"settings":)" + c.device +
                         "}}]}]");
    ASSERT_TRUE(d.has_value()) << d.error();
    const auto& s = d->DeviceConfig.Settings;
    EXPECT_EQ(s.Ip, c.ip);
    EXPECT_EQ(s.Port, c.port);
    EXPECT_EQ(s.Unit, c.unit);
    EXPECT_EQ(s.Interval, c.interval);
    // Settings.Model is filled from the model's id, not from any member of the settings objects.
    EXPECT_EQ(s.Model, "M");
  }
}

// Neither the device nor the model has tags in either document, so derivation fails with an error
// naming the device uid, whether the device block is missing or holds only settings.
TEST(DeriveDevice, RejectsADeviceWithoutDataPoints) {
  const char* docs[] = {
      R"([{"id":"M","devices":[{"uid":"u-7"}]}])",
      R"([{"id":"M","devices":[{"uid":"u-7","device":{"settings":{"overWrite":true}}}]}])",
  };
  for (const char* doc : docs) {
    auto d = DeriveFirst(doc);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), "资产 [u-7] 无数据点");
  }
}

// There are no device tags and overWrite is not set, so the model's tags and commands are copied
// as they are. Offset 4 is kept unshifted because autoAddr is not set.
TEST(DeriveDevice, DeviceWithoutTagsCopiesTheModels) {
  Model m = DecodeOneModel(R"([{"device":{"tags":[{"id":"a","offset":4,"fixed":1}],
      "commands":[{"id":"c","ops":[{"offset":2}]}]},"devices":[{"uid":"u"}]}])");
  auto d = DeriveDevice(m, m.Devices[0]);
  ASSERT_TRUE(d.has_value()) << d.error();
  ASSERT_EQ(d->DeviceConfig.Tags.size(), 1u);
  EXPECT_EQ(d->DeviceConfig.Tags[0].ID, "a");
  EXPECT_EQ(d->DeviceConfig.Tags[0].Offset, 4);
  // JSON numbers decode to double, so the fixed value 1 is compared as Value(1.0).
  EXPECT_EQ(d->DeviceConfig.Tags[0].Fixed, Value(1.0));
  ASSERT_EQ(d->DeviceConfig.Commands.size(), 1u);
  EXPECT_EQ(d->DeviceConfig.Commands[0].Id, "c");
}

// With overWrite false and tags of its own, the device list replaces the model's. Model tag b is
// gone, and tag a takes none of the model's fixed or tagValue members. Commands likewise come only
// from the device.
TEST(DeriveDevice, OverWriteFalseWithDeviceTagsIgnoresTheModelsEntirely) {
  auto d = DeriveFirst(R"([{"device":{"tags":[{"id":"a","fixed":2,"tagValue":{"x":1}},{"id":"b"}]},
      "devices":[{"uid":"u","device":{"tags":[{"id":"a"}],
                                      "commands":[{"id":"own"}]}}]}])");
  ASSERT_TRUE(d.has_value()) << d.error();
  ASSERT_EQ(d->DeviceConfig.Tags.size(), 1u);
  EXPECT_TRUE(d->DeviceConfig.Tags[0].Fixed.is_null());
  EXPECT_FALSE(d->DeviceConfig.Tags[0].TagValue.has_value());
  ASSERT_EQ(d->DeviceConfig.Commands.size(), 1u);
  EXPECT_EQ(d->DeviceConfig.Commands[0].Id, "own");
}

// Only the device's overWrite true counts; the model's false does not. Tags then merge by id:
// device members that are present win, and members that are absent or null are filled from the
// model tag with the same id. Model tags the device does not list, such as b, are added whole.
TEST(DeriveDevice, OverWriteTrueMergesByIdFillingAbsentConditioning) {
  auto d = DeriveFirst(R"([{"device":{"settings":{"overWrite":false},"tags":[
        {"id":"a","offset":9,"fixed":2,"mod":3,"range":{"m":1},"tagValue":{"k":1},"name":"model"},
        {"id":"b","offset":5},
        {"id":"c","tagValue":{"slope":2}}]},
      "devices":[{"uid":"u","device":{"settings":{"overWrite":true},"tags":[
        {"id":"a","offset":1,"fixed":null,"mod":4,"name":"dev"},
        {"id":"c","tagValue":{}}]}}]}])");
  ASSERT_TRUE(d.has_value()) << d.error();
  const auto& tags = d->DeviceConfig.Tags;
  ASSERT_EQ(tags.size(), 3u);
  const Tag* a = FindTag(tags, "a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Offset, 1);
  EXPECT_EQ(a->Name, "dev");
  EXPECT_EQ(a->Fixed, Value(2.0));  // null on the device: the model's
  EXPECT_EQ(a->Mod, Value(4.0));    // present on the device: stays
  // The device tag has no range, so the model's object is taken.
  EXPECT_EQ(a->Range, Value(driver::Object{{"m", Value(1.0)}}));
  ASSERT_TRUE(a->TagValue.has_value());
  EXPECT_EQ(*a->TagValue, (driver::Object{{"k", Value(1.0)}}));
  const Tag* b = FindTag(tags, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Offset, 5);
  const Tag* c = FindTag(tags, "c");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->TagValue.has_value());
  EXPECT_TRUE(c->TagValue->empty());  // an empty object is present
}

// With overWrite true and no device tags, the result is the model's tags merged among themselves.
// The three entries therefore collapse to one tag per id, a and b.
TEST(DeriveDevice, OverWriteTrueWithoutDeviceTagsTakesModelTagsOncePerId) {
  auto d = DeriveFirst(
      R"([{"device":{"tags":[{"id":"a","offset":1},{"id":"b"},{"id":"a","offset":2,"fixed":5}]},
      "devices":[{"uid":"u","device":{"settings":{"overWrite":true}}}]}])");
  ASSERT_TRUE(d.has_value()) << d.error();
  const auto& tags = d->DeviceConfig.Tags;
  ASSERT_EQ(tags.size(), 2u);
  const Tag* a = FindTag(tags, "a");
  ASSERT_NE(a, nullptr);
  // The first model tag is kept; a second one with its id only fills what is absent.
  EXPECT_EQ(a->Offset, 1);
  EXPECT_EQ(a->Fixed, Value(5.0));
}

// tagsMerge keys tags by ID, and every tag without an id shares the empty id. The model tag and
// the three device tags therefore become one entry: each later device tag overwrites present
// members, and mod, present only on the model tag, fills in.
TEST(TagsMerge, TagsWithoutIdCollapseIntoOne) {
  Model m = DecodeOneModel(R"([{"device":{"tags":[{"offset":7,"mod":2}]},"devices":[{"uid":"u",
      "device":{"settings":{"overWrite":true},"tags":[{"offset":1},{"offset":2},{"offset":3}]}}]}])");
  // Called on the decoded, not yet derived lists, so no settings or autoAddr shift takes part.
  auto merged = tagsMerge(m.DeviceConfig.Tags, m.Devices[0].DeviceConfig.Tags);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].ID, "");
  EXPECT_EQ(merged[0].Offset, 3);  // the later device tag replaces the earlier
  EXPECT_EQ(merged[0].Mod, Value(2.0));
}

TEST(DeriveDevice, DefaultLengthFromDataType) {
  struct Case {
    const char* tag;
    std::int64_t length;
  };
  // A missing or zero length takes the data type's unit count: FloatBE 2, Int16BE 1, DoubleLE- 4,
  // UInt32LE 2. Any nonzero length, even -1, is kept as written. A tag with no data type gets 1.
  const Case cases[] = {
      {R"({"dataType":"FloatBE"})", 2},
      {R"({"dataType":"FloatBE","length":3})", 3},
      {R"({"dataType":"Int16BE"})", 1},
      {R"({"dataType":"DoubleLE-"})", 4},
      {R"({"dataType":"UInt32LE","length":0})", 2},
      {R"({"dataType":"String","length":10})", 10},
      {R"({"dataType":"FloatBE","length":-1})", -1},
      {R"({})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    // The model has no device block, so the device's own tag list is the only source of tags.
    auto d = DeriveFirst(std::string(R"([{"devices":[{"uid":"u","device":{"tags":[)") + c.tag +
                         "]}}]}]");
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(d->DeviceConfig.Tags[0].Length, c.length);
  }
}

// Only the model's autoAddr decides. The device's true does not override the model's false, the
// derived AutoAddr stays false, and neither tag offset 1 nor command op offset 10 is shifted.
TEST(DeriveDevice, DeviceAutoAddrAloneAdjustsNothing) {
  auto d = DeriveFirst(R"([{"device":{"settings":{"autoAddr":false},
      "commands":[{"ops":[{"offset":10}]}]},
      "devices":[{"uid":"u","device":{"settings":{"autoAddr":true},"tags":[{"offset":1}]}}]}])");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_FALSE(d->DeviceConfig.Settings.AutoAddr);
  EXPECT_EQ(d->DeviceConfig.Tags[0].Offset, 1);
  EXPECT_EQ(d->DeviceConfig.Commands[0].Ops[0].Offset, 10);
}

// With autoAddr on the model, every derived device has each offset lowered by one: tag 1 becomes
// 0, and ops 10 and 0 become 9 and -1. u1's own false does not stop this, u2 inherits everything,
// and u3's own tag 3 and op 5 become 2 and 4.
TEST(DeriveDevice, ModelAutoAddrAdjustsEachDevicesOwnCopyOnce) {
  Model m = DecodeOneModel(R"([{"device":{"settings":{"autoAddr":true},
        "tags":[{"id":"t","offset":1}],
        "commands":[{"id":"c","ops":[{"offset":10},{"offset":0}]}]},
      "devices":[{"uid":"u1","device":{"settings":{"autoAddr":false}}},
                 {"uid":"u2"},
                 {"uid":"u3","device":{"commands":[{"id":"own","ops":[{"offset":5}]}],
                                       "tags":[{"offset":3}]}}]}])");
  std::vector<Device> derived;
  for (const auto& dev : m.Devices) {
    auto d = DeriveDevice(m, dev);
    ASSERT_TRUE(d.has_value()) << d.error();
    derived.push_back(*d);
  }
  // Indices 0 and 1 are u1 and u2, which took the model's tags and commands.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(derived[i].DeviceConfig.Settings.AutoAddr);
    EXPECT_EQ(derived[i].DeviceConfig.Tags[0].Offset, 0);
    EXPECT_EQ(derived[i].DeviceConfig.Commands[0].Ops[0].Offset, 9);
    EXPECT_EQ(derived[i].DeviceConfig.Commands[0].Ops[1].Offset, -1);
  }
  EXPECT_EQ(derived[2].DeviceConfig.Tags[0].Offset, 2);
  EXPECT_EQ(derived[2].DeviceConfig.Commands[0].Ops[0].Offset, 4);
  // The model itself is untouched.
  EXPECT_EQ(m.DeviceConfig.Tags[0].Offset, 1);
  EXPECT_EQ(m.DeviceConfig.Commands[0].Ops[0].Offset, 10);
  // u1's decoded entry had no tags, and deriving did not write the model's tags back into it.
  EXPECT_EQ(m.Devices[0].DeviceConfig.Tags.size(), 0u);
}

// The lowest int64 offset minus one is expected to wrap to INT64_MAX, where plain signed
// subtraction would overflow. The shift comes from the model's autoAddr even though the tag
// belongs to the device.
TEST(DeriveDevice, ExtremeOffsetWrapsInsteadOfOverflowing) {
  auto d = DeriveFirst(R"([{"device":{"settings":{"autoAddr":true}},
      "devices":[{"uid":"u","device":{"tags":[{"offset":-9223372036854775808}]}}]}])");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->DeviceConfig.Tags[0].Offset, INT64_MAX);
}

// Id and Uid come from the device entry unchanged. The device's settings value replaces the
// model's even though the two have different JSON types, while Model still comes from the model's
// id.
TEST(DeriveDevice, KeepsIdentityAndCarriedMembers) {
  auto d = DeriveFirst(R"([{"id":"M","device":{"settings":{"value":1}},
      "devices":[{"id":"node-1","uid":"uid-1","device":{"settings":{"value":"v","overWrite":false},
      "tags":[{"id":"a"}]}}]}])");
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->Id, "node-1");
  EXPECT_EQ(d->Uid, "uid-1");
  EXPECT_EQ(d->DeviceConfig.Settings.Value, Value("v"));
  EXPECT_EQ(d->DeviceConfig.Settings.Model, "M");
}

}  // namespace
}  // namespace services
