// Read plans of the Modbus driver: one plan per distinct data-point table.
#include "services/modbus/plan_cache.h"

#include "services/device/planning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace services {
namespace {

// Every tag made here sits at the same place: offset 0 of area 3, one UInt16BE of length 1. Tables
// built from it differ only in id, name and whatever a test changes afterwards.
models::Tag Tag(std::string id, std::string name) {
  models::Tag t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Offset = 0;
  t.Area = 3;
  t.DataType = "UInt16BE";
  t.Length = 1;
  return t;
}

// Sets all four conditioning members (TagValue, Fixed, Mod and Range), so tests can compare tables
// that differ only in them.
models::Tag Conditioned(std::string id) {
  models::Tag t = Tag(std::move(id), "c");
  t.TagValue = driver::Object{{"minValue", driver::Value(0.0)}, {"maxRaw", driver::Value(10.0)}};
  t.Fixed = driver::Value(2.0);
  t.Mod = driver::Value(0.5);
  t.Range = driver::Value(driver::Object{{"active", driver::Value("fixed")}});
  return t;
}

TEST(PlanCache, EqualTablesShareAPlan) {
  PlanCache cache;
  // The two calls pass separate vectors with equal content. Getting the same pointer back shows
  // the cache matches tables by content, not by the vector passed.
  auto a = cache.Get({Tag("1", "x"), Tag("2", "y")});
  auto b = cache.Get({Tag("1", "x"), Tag("2", "y")});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->tag_count, 2u);
  // Equal conditioning members held in containers of their own are still equal.
  auto c = cache.Get({Conditioned("1"), Tag("2", "y")});
  auto d = cache.Get({Conditioned("1"), Tag("2", "y")});
  EXPECT_EQ(c, d);
  // A table with conditioning members gets a different plan from the same ids and names without
  // them.
  EXPECT_NE(a, c);
  // The configured value is never read, so it does not split plans.
  auto withValue = Tag("1", "x");
  // Value differs from a's table, yet Get returns a's plan.
  withValue.Value = driver::Value(5.0);
  EXPECT_EQ(cache.Get({withValue, Tag("2", "y")}), a);
}

// Takes the tag by value and writes one driver::Value member through the member pointer. A case
// can thus vary Fixed, Mod, Range or Value on a fresh copy in one expression.
models::Tag With(models::Tag t, driver::Value models::Tag::*member, driver::Value v) {
  t.*member = std::move(v);
  return t;
}

// Names are arbitrary bytes: one tag whose name spells out the rest of a two-tag table, in any
// separator scheme, must still get a plan of its own.
TEST(PlanCache, TablesThatOnlyLookAlikeGetTheirOwnPlans) {
  // The string is split into adjacent literals because a hex escape absorbs every hex digit after
  // it. Written as one literal, the 0 after the first escape would become part of that escape.
  const std::string rest =
      "\x1f"
      "0\x1f"
      "3\x1f"
      "UInt16BE\x1f"
      "1\x1f"
      "n\x1f"
      "n\x1f"
      "n\x1f"
      "n\x1f"
      "n\x1f";
  // Each case holds two tables that must not share a plan. Sign of zero, integer versus floating
  // kind, unset versus empty, and set-to-zero all count as differences.
  struct Case {
    const char* name;
    std::vector<models::Tag> a, b;
  } cases[] = {
      {"separator bytes",
       {Tag("1", "x"), Tag("2", "y")},
       {Tag("1", "x" + rest +
                     "\x1e"
                     "2\x1f"
                     "y")}},
      {"id and name boundary", {Tag("ab", "c")}, {Tag("a", "bc")}},
      {"length-like prefix", {Tag("1:a", "")}, {Tag("1", ":a")}},
      {"zero and minus zero",
       {With(Tag("1", "x"), &models::Tag::Mod, driver::Value(0.0))},
       {With(Tag("1", "x"), &models::Tag::Mod, driver::Value(-0.0))}},
      {"number kinds",
       {With(Tag("1", "x"), &models::Tag::Fixed, driver::Value(2.0))},
       {With(Tag("1", "x"), &models::Tag::Fixed, driver::Value(std::int64_t{2}))}},
      {"absent and null",
       {With(Tag("1", "x"), &models::Tag::Range, driver::Value())},
       {With(Tag("1", "x"), &models::Tag::Range, driver::Value(driver::Object{}))}},
      {"tagValue absent and empty", {Tag("1", "x")}, {[] {
         // TagValue is left unset in a and set to an empty object here, so its presence alone must
         // split the plans.
         auto t = Tag("1", "x");
         t.TagValue = driver::Object{};
         return t;
       }()}},
      {"nested member", {Conditioned("1")}, {[] {
         // Only the text of Range's active member differs from a.
         auto t = Conditioned("1");
         t.Range = driver::Value(driver::Object{{"active", driver::Value("discard")}});
         return t;
       }()}},
      {"index", {Tag("1", "x")}, {[] {
         // Index is set to 0 here and left unset in a. The set value is zero, yet it still counts
         // as a difference.
         auto t = Tag("1", "x");
         t.Index = 0;
         return t;
       }()}},
  };
  // Each case gets a fresh cache, so no plan from an earlier case can be returned.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanCache cache;
    auto pa = cache.Get(c.a);
    auto pb = cache.Get(c.b);
    // Pointer inequality shows that each table got its own plan object.
    EXPECT_NE(pa, pb);
    // Tag counts match each table's own size, so neither call returned a plan built from the other
    // table.
    EXPECT_EQ(pa->tag_count, c.a.size());
    EXPECT_EQ(pb->tag_count, c.b.size());
  }
}

// The tag's JSON form, as the configuration document spells it.
driver::Value TagJson(const models::Tag& t) {
  // Index and TagValue are optional and become a null Value when unset. The other members are
  // copied as they are.
  driver::Object o;
  o.emplace("id", t.ID);
  o.emplace("name", t.Name);
  o.emplace("Value", t.Value);
  o.emplace("offset", t.Offset);
  o.emplace("area", t.Area);
  o.emplace("dataType", t.DataType);
  o.emplace("length", t.Length);
  o.emplace("index", t.Index ? driver::Value(*t.Index) : driver::Value());
  o.emplace("tagValue", t.TagValue ? driver::Value(*t.TagValue) : driver::Value());
  o.emplace("fixed", t.Fixed);
  o.emplace("mod", t.Mod);
  o.emplace("range", t.Range);
  return driver::Value(std::move(o));
}

// Building the runtime tag from the record's fields gives what decoding its JSON form gives:
// the same settings, or the same error text.
TEST(MakeFieldTag, SameAsDecodingTheJsonForm) {
  using driver::Object;
  using driver::Value;
  // NaN is used for a mod that must fail to decode.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // decodes says whether both paths must succeed. When it is false, both must fail with the same
  // text.
  struct Case {
    const char* name;
    models::Tag tag;
    bool decodes;
  } cases[] = {
      {"nothing set", Tag("1", "x"), true},
      {"odd id and name bytes", Tag(std::string("\0\xff\x1f", 3), "温度 \"x\""), true},
      {"index",
       [] {
         auto t = Tag("1", "x");
         t.Index = 15;
         return t;
       }(),
       true},
      {"every member", Conditioned("1"), true},
      {"tagValue in full",
       [] {
         auto t = Tag("1", "x");
         t.TagValue = Object{{"minValue", Value(-1.5)},
                             {"maxValue", Value(1.5)},
                             {"minRaw", Value(0.0)},
                             {"maxRaw", Value(65535.0)}};
         return t;
       }(),
       true},
      {"tagValue keys in another case",
       [] {
         // Upper- and lower-case key spellings both decode, and both paths must give the same
         // settings.
         auto t = Tag("1", "x");
         t.TagValue = Object{{"MINVALUE", Value(1.0)}, {"maxraw", Value(2.0)}};
         return t;
       }(),
       true},
      {"tagValue empty",
       [] {
         auto t = Tag("1", "x");
         t.TagValue = Object{};
         return t;
       }(),
       true},
      {"tagValue member null",
       [] {
         // A null member is accepted and decodes.
         auto t = Tag("1", "x");
         t.TagValue = Object{{"minRaw", Value()}};
         return t;
       }(),
       true},
      {"tagValue member text",
       [] {
         // Text where a number is expected fails, even when the text reads as a number.
         auto t = Tag("1", "x");
         t.TagValue = Object{{"minRaw", Value("1")}};
         return t;
       }(),
       false},
      {"fixed negative", With(Tag("1", "x"), &models::Tag::Fixed, Value(-2.0)), true},
      {"fixed fraction", With(Tag("1", "x"), &models::Tag::Fixed, Value(2.5)), false},
      {"fixed beyond int32", With(Tag("1", "x"), &models::Tag::Fixed, Value(3e10)), false},
      {"fixed text", With(Tag("1", "x"), &models::Tag::Fixed, Value("2")), false},
      {"fixed bool", With(Tag("1", "x"), &models::Tag::Fixed, Value(true)), false},
      {"mod minus zero", With(Tag("1", "x"), &models::Tag::Mod, Value(-0.0)), true},
      {"mod integer kind", With(Tag("1", "x"), &models::Tag::Mod, Value(std::int64_t{3})), true},
      {"mod not a number", With(Tag("1", "x"), &models::Tag::Mod, Value(nan)), false},
      {"mod object", With(Tag("1", "x"), &models::Tag::Mod, Value(Object{})), false},
      {"range in full",
       With(Tag("1", "x"), &models::Tag::Range,
            Value(Object{{"minValue", Value(0.0)},
                         {"maxValue", Value(100.0)},
                         {"active", Value("boundary")},
                         {"fixedValue", Value(-1.0)}})),
       true},
      {"range active number",
       With(Tag("1", "x"), &models::Tag::Range, Value(Object{{"active", Value(1.0)}})), false},
      {"range text", With(Tag("1", "x"), &models::Tag::Range, Value("x")), false},
      {"range array", With(Tag("1", "x"), &models::Tag::Range, Value(driver::Array{})), false},
      {"first error wins",
       [] {
         // Fixed, Range and TagValue are all invalid here. Both paths must report one identical
         // error text, so they must check the members in the same order.
         auto t = With(Tag("1", "x"), &models::Tag::Fixed, Value("a"));
         t.Range = Value("b");
         t.TagValue = Object{{"maxValue", Value(false)}};
         return t;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built straight from the record's fields.
    auto direct = MakeFieldTag(c.tag);
    // Built from the JSON form that TagJson produces.
    auto viaJson = driver::FieldTag::FromJson(TagJson(c.tag));
    // On a mismatch the message shows the direct path's error text, or an empty string when it
    // decoded.
    ASSERT_EQ(direct->decoded.has_value(), c.decodes)
        << (direct->decoded ? std::string() : direct->decoded.error());
    ASSERT_EQ(viaJson->decoded.has_value(), c.decodes);
    if (c.decodes) {
      EXPECT_EQ(*direct->decoded, *viaJson->decoded);
      // The id must come through byte for byte, including the embedded NUL of the odd-bytes case,
      // which survives because that id is built with an explicit length of 3.
      EXPECT_EQ(direct->decoded->ID, c.tag.ID);
      EXPECT_EQ(direct->decoded->Name, c.tag.Name);
      // == treats -0.0 and 0.0 as equal, so the sign bit is compared separately to show that both
      // paths keep a minus zero.
      if (direct->decoded->Mod) {
        EXPECT_EQ(std::signbit(*direct->decoded->Mod), std::signbit(*viaJson->decoded->Mod));
      }
    } else {
      // Beyond agreeing on failure, the two paths must produce the same error text.
      EXPECT_EQ(direct->decoded.error(), viaJson->decoded.error());
    }
  }
}

// A plan's runtime tags are those of its records, in group order.
TEST(PlanCache, FieldTagsAreTheRecordsOwn) {
  // Both tags sit at offset 0 of area 3, so they fall into one group.
  PlanCache cache;
  auto plan = cache.Get({Conditioned("a"), Tag("b", "y")});
  ASSERT_EQ(plan->groups.size(), 1u);
  const auto& g = plan->groups.front();
  ASSERT_EQ(g.field_tags.size(), 2u);
  for (std::size_t i = 0; i < g.tags.size(); ++i) {
    ASSERT_TRUE(g.field_tags[i]->decoded.has_value());
    // Each field tag equals one freshly built from the group's record at the same index, which
    // means field_tags follow the order of g.tags.
    EXPECT_EQ(*g.field_tags[i]->decoded, *MakeFieldTag(g.tags[i])->decoded);
  }
  // Conditioned's Fixed of 2.0 decodes to the integer 2.
  EXPECT_EQ(g.field_tags[0]->decoded->Fixed, 2);
}

// The split plan replaces only the refused group, sharing its tags' decoding and texts.
TEST(SplitPlan, ReplacesTheRefusedGroupByItsReads) {
  // Makes a tag at a given offset and area. Every other field comes from Tag.
  auto at = [](std::string id, std::int64_t offset, std::int64_t area) {
    models::Tag t = Tag(std::move(id), "n");
    t.Offset = offset;
    t.Area = area;
    return t;
  };
  PlanCache cache;
  // Group 0: coils 0..1; group 1: registers 0..3 (refused); group 2: input register 40.
  auto plan = cache.Get({at("c0", 0, 1), at("c1", 1, 1), at("r0", 0, 3), at("r1", 1, 3),
                         at("r2", 2, 3), at("r3", 3, 3), at("i0", 40, 4)});
  ASSERT_EQ(plan->groups.size(), 3u);
  // Group 1 reads four registers, offsets 0 through 3.
  ASSERT_EQ(plan->groups[1].quantity, 4);

  // Each read covers the group's tags from its first index up to, but not including, its second.
  // It reads at the given address and quantity and carries the refused flag. Together the three
  // reads cover all four tags of group 1, and only the middle one is refused.
  const std::vector<SplitRead> reads = {
      {0, 2, {0, 2}, false}, {2, 3, {2, 1}, true}, {3, 4, {3, 1}, false}};
  // Replaces group 1 with one group per read: 3 groups, less 1, plus 3 reads gives 5. The groups
  // before and after keep their places.
  const DevicePlan split = SplitPlan(*plan, 1, reads);

  // Splitting moves tags between groups but keeps their total.
  EXPECT_EQ(split.tag_count, plan->tag_count);
  ASSERT_EQ(split.groups.size(), 5u);
  struct Want {
    std::int64_t area;
    std::uint16_t address, quantity;
    bool refused;
    std::vector<std::string> ids;
  };
  const Want want[] = {{1, 0, 2, false, {"c0", "c1"}},
                       {3, 0, 2, false, {"r0", "r1"}},
                       {3, 2, 1, true, {"r2"}},
                       {3, 3, 1, false, {"r3"}},
                       {4, 40, 1, false, {"i0"}}};
  for (std::size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    const auto& g = split.groups[k];
    EXPECT_EQ(g.area, want[k].area);
    EXPECT_EQ(g.address, want[k].address);
    EXPECT_EQ(g.quantity, want[k].quantity);
    EXPECT_EQ(g.refused, want[k].refused);
    std::vector<std::string> ids;
    for (const auto& t : g.tags) ids.push_back(t.ID);
    EXPECT_EQ(ids, want[k].ids);
    // Every split group keeps field_tags and tag_texts parallel to tags, one entry per tag.
    ASSERT_EQ(g.field_tags.size(), g.tags.size());
    ASSERT_EQ(g.tag_texts.size(), g.tags.size());
    // Each text is what TagResultPrefix gives for its tag.
    for (std::size_t j = 0; j < g.tags.size(); ++j)
      EXPECT_EQ(g.tag_texts[j], TagResultPrefix(g.tags[j]));
  }
  // Decoding settings are shared with the planned group, not rebuilt.
  EXPECT_EQ(split.groups[2].field_tags[0], plan->groups[1].field_tags[2]);
  // Groups outside the split share their settings objects as well.
  EXPECT_EQ(split.groups[0].field_tags[1], plan->groups[0].field_tags[1]);
  // The planned plan is untouched.
  EXPECT_EQ(plan->groups.size(), 3u);
  // split is a DevicePlan of its own. The cached plan still has three groups, and its group 1
  // stays unrefused.
  EXPECT_FALSE(plan->groups[1].refused);
}

}  // namespace
}  // namespace services
