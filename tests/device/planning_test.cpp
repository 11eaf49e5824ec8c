#include "services/device/planning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace services {
namespace {

models::Tag tag(std::int64_t offset, std::int64_t length = 1, std::string type = "UInt16BE",
                std::int64_t area = models::kAreaHoldingRegisters) {
  models::Tag t;
  t.ID = "t" + std::to_string(offset);
  t.Offset = offset;
  t.Length = length;
  t.DataType = std::move(type);
  t.Area = area;
  return t;
}

models::Op op(std::int64_t offset, std::int64_t length, std::string type = "UInt16BE",
              std::string area = "register") {
  models::Op o;
  o.Offset = offset;
  o.Length = length;
  o.DataType = std::move(type);
  o.Area = std::move(area);
  o.ValueBytes.assign(static_cast<std::size_t>(2 * length), static_cast<std::uint8_t>(offset));
  return o;
}

using Span = std::pair<std::int64_t, std::int64_t>;  // start, quantity

std::vector<Span> spans(const std::vector<TagGroup>& groups) {
  std::vector<Span> out;
  for (const auto& g : groups) {
    auto s = groupReadSpan(g);
    out.emplace_back(s.Start, s.Quantity);
  }
  return out;
}

std::vector<models::Tag> at(std::initializer_list<std::int64_t> offsets) {
  std::vector<models::Tag> tags;
  for (auto o : offsets) tags.push_back(tag(o));
  return tags;
}

TEST(TagsTrim, ThresholdsOfTenAndHundred) {
  struct Case {
    const char* name;
    std::vector<models::Tag> tags;
    std::vector<Span> want;
  };
  std::vector<models::Tag> tens;
  for (int o = 0; o <= 110; o += 10) tens.push_back(tag(o));
  const Case cases[] = {
      {"gap of 4 joins, gap of 11 splits", at({16, 0, 5, 1}), {{0, 6}, {16, 1}}},
      {"steps of exactly 10 up to 100 beyond the first end", tens, {{0, 101}, {110, 1}}},
      {"own length counts against the 10", {tag(49), tag(50, 20)}, {{49, 1}, {50, 20}}},
      {"length 10 right after joins", {tag(49), tag(50, 10)}, {{49, 11}}},
      {"tag inside an earlier longer tag", {tag(100, 3), tag(101)}, {{100, 3}}},
      {"single tag", {tag(7, 2)}, {{7, 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spans(tagsTrim(c.tags)), c.want) << c.name;
  }
}

TEST(TagsTrim, GroupsKeepCopiesInAddressOrder) {
  auto tags = at({16, 0, 5, 1});
  auto before = tags;
  auto groups = tagsTrim(tags);
  ASSERT_EQ(groups.size(), 2u);
  std::vector<std::int64_t> offsets;
  for (const auto& t : groups[0]) offsets.push_back(t.Offset);
  EXPECT_THAT(offsets, testing::ElementsAre(0, 1, 5));
  EXPECT_EQ(groups[0][0].ID, "t0");
  EXPECT_EQ(tags[0].Offset, before[0].Offset);  // input untouched
  EXPECT_EQ(tags[0].ID, "t16");
}

TEST(TagsTrim, SameAddressWithIndexSharesTheRead) {
  auto a = tag(20);
  auto b = tag(20);
  b.Index = 3;
  auto groups = tagsTrim(std::vector{a, b});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].size(), 2u);
  EXPECT_EQ(spans(groups), (std::vector<Span>{{20, 1}}));
}

TEST(TagsTrim, TypeAndAreaNeverShareAGroup) {
  std::vector<models::Tag> tags = {tag(0, 2, "FloatBE"), tag(2), tag(3, 1, "UInt16BE", 4), tag(4),
                                   tag(1, 2, "FloatBE")};
  auto groups = tagsTrim(tags);
  ASSERT_EQ(groups.size(), 3u);
  for (const auto& g : groups) {
    for (const auto& t : g) {
      EXPECT_EQ(t.DataType, g.front().DataType);
      EXPECT_EQ(t.Area, g.front().Area);
    }
  }
  // Pairs come in order of first appearance.
  EXPECT_EQ(groups[0].front().DataType, "FloatBE");
  EXPECT_EQ(spans(groups), (std::vector<Span>{{0, 3}, {2, 3}, {3, 1}}));
}

TEST(TagsTrim, EmptyDeviceGivesNoGroups) {
  EXPECT_TRUE(tagsTrim(std::vector<models::Tag>{}).empty());
  models::Device d;
  d.DeviceConfig.Tags = at({1, 2});
  EXPECT_EQ(tagsTrim(d).size(), 1u);
}

// A group never asks for more than one request may carry, else its read would fail on every poll.
TEST(TagsTrim, GroupSpanStaysWithinTheProtocolMaximum) {
  // A 30-register text followed by neighbours up to 100 beyond its end (10 apart).
  std::vector<models::Tag> regs = {tag(0, 30, "String")};
  for (int o = 39; o <= 129; o += 10) regs.push_back(tag(o, 1, "String"));
  for (const auto& s : spans(tagsTrim(regs))) EXPECT_LE(s.second, kMaxReadRegisters);
  EXPECT_EQ(spans(tagsTrim(regs)), (std::vector<Span>{{0, 120}, {129, 1}}));

  // Exactly 125 registers still fit one group.
  std::vector<models::Tag> fit = {tag(0, 25, "String")};
  for (int o = 34; o <= 124; o += 10) fit.push_back(tag(o, 1, "String"));
  EXPECT_EQ(spans(tagsTrim(fit)), (std::vector<Span>{{0, 125}}));

  // Bits: a 1990-bit tag followed by 20 single bits.
  std::vector<models::Tag> coils = {tag(0, 1990, "Boolean", models::kAreaCoils)};
  for (int o = 1990; o < 2010; ++o) coils.push_back(tag(o, 1, "Boolean", models::kAreaCoils));
  EXPECT_EQ(spans(tagsTrim(coils)), (std::vector<Span>{{0, 2000}, {2000, 10}}));
}

TEST(TagsTrim, OverlongSingleTagStillFormsItsOwnGroup) {
  std::vector<models::Tag> tags = {tag(0, 200, "String"), tag(50, 1, "String"),
                                   tag(205, 1, "String")};
  EXPECT_EQ(spans(tagsTrim(tags)), (std::vector<Span>{{0, 200}, {205, 1}}));
}

TEST(TagsTrim, ExtremeAddressesDoNotOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::vector<models::Tag> tags = {tag(kMax, kMax), tag(kMin, kMin), tag(kMax - 1, 5), tag(0, -3)};
  auto groups = tagsTrim(tags);
  std::size_t n = 0;
  for (const auto& g : groups) n += g.size();
  EXPECT_EQ(n, tags.size());
}

std::vector<std::vector<std::int64_t>> opOffsets(const std::vector<OpGroup>& groups) {
  std::vector<std::vector<std::int64_t>> out;
  for (const auto& g : groups) {
    out.emplace_back();
    for (const auto& o : g) out.back().push_back(o.Offset);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OpsTrim, GroupsOnlyContiguousOperations) {
  using G = std::vector<std::vector<std::int64_t>>;
  struct Case {
    const char* name;
    std::vector<models::Op> ops;
    G want;
  };
  const Case cases[] = {
      {"neighbours", {op(11, 1), op(10, 1)}, {{10, 11}}},
      {"right after a two-register op", {op(10, 2), op(12, 1)}, {{10, 12}}},
      {"gap", {op(10, 2), op(13, 1)}, {{10}, {13}}},
      {"starts inside, ends beyond", {op(10, 2), op(11, 2)}, {{10}, {11}}},
      {"other types are never compared", {op(10, 2), op(10, 2, "Int16BE")}, {{10}, {10}}},
      {"other areas are never compared", {op(10, 1), op(10, 1, "UInt16BE", "coil")}, {{10}, {10}}},
  };
  for (const auto& c : cases) {
    auto got = opsTrim(models::Command{.Ops = c.ops});
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(opOffsets(*got), c.want) << c.name;
  }
}

TEST(OpsTrim, WriteRequestJoinsTheEncodedValues) {
  auto got = opsTrim(models::Command{.Ops = {op(10, 1), op(11, 1)}});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  auto w = groupWriteSpan((*got)[0]);
  EXPECT_EQ(w.Start, 10);
  EXPECT_EQ(w.Quantity, 2);
  EXPECT_EQ(w.Data, (std::vector<std::uint8_t>{10, 10, 11, 11}));
}

TEST(OpsTrim, Errors) {
  struct Case {
    const char* name;
    std::vector<models::Op> ops;
    std::string_view want;
  };
  const Case cases[] = {
      {"no operations", {}, kErrNoOps},
      {"ends inside the one before", {op(10, 2), op(11, 1)}, kErrOpsOverlap},
      {"same start and length", {op(10, 1), op(12, 1), op(10, 1)}, kErrOpsOverlap},
  };
  for (const auto& c : cases) {
    auto got = opsTrim(models::Command{.Ops = c.ops});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name;
  }
}

TEST(OpsTrim, BitOperationsAreLeftOut) {
  auto bit = op(10, 1);
  bit.Index = 0;
  auto only = opsTrim(models::Command{.Ops = {bit}});
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->empty());

  // A bit operation at the same address neither overlaps nor joins.
  auto mixed = opsTrim(models::Command{.Ops = {op(10, 1), bit, op(11, 1)}});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(opOffsets(*mixed), (std::vector<std::vector<std::int64_t>>{{10, 11}}));
}

// Bisection of refused reads against a device whose map lacks some addresses: a probe is refused
// when its span touches one of them. Each case is one planned group (as tagsTrim gives it).
TEST(RefusalBisection, FindsTheReadsTheDeviceServes) {
  struct Case {
    const char* name;
    std::vector<models::Tag> tags;
    std::vector<std::int64_t> holes;
    std::vector<SplitRead> want;  // first, last, {start, quantity}, refused
  };
  auto run = [](std::int64_t offset, std::int64_t length, int n, std::string type,
                std::int64_t area) {
    std::vector<models::Tag> tags;
    for (int k = 0; k < n; ++k) tags.push_back(tag(offset + k * length, length, type, area));
    return tags;
  };
  const auto regs = [&](int n) { return run(0, 1, n, "UInt16BE", models::kAreaHoldingRegisters); };
  const Case cases[] = {
      {"hole inside, one tag refused",
       regs(4),
       {2},
       {{0, 2, {0, 2}, false}, {2, 3, {2, 1}, true}, {3, 4, {3, 1}, false}}},
      {"hole at the start",
       regs(8),
       {0},
       {{0, 1, {0, 1}, true}, {1, 2, {1, 1}, false}, {2, 4, {2, 2}, false}, {4, 8, {4, 4}, false}}},
      {"hole at the end",
       regs(4),
       {3},
       {{0, 2, {0, 2}, false}, {2, 3, {2, 1}, false}, {3, 4, {3, 1}, true}}},
      {"hole between tags refuses no tag",
       at({0, 1, 6, 7}),
       {4},
       {{0, 2, {0, 2}, false}, {2, 4, {6, 2}, false}}},
      {"two holes",
       regs(6),
       {1, 4},
       {{0, 1, {0, 1}, false},
        {1, 2, {1, 1}, true},
        {2, 3, {2, 1}, false},
        {3, 4, {3, 1}, false},
        {4, 5, {4, 1}, true},
        {5, 6, {5, 1}, false}}},
      {"every tag refused",
       regs(3),
       {0, 1, 2},
       {{0, 1, {0, 1}, true}, {1, 2, {1, 1}, true}, {2, 3, {2, 1}, true}}},
      {"strings of four registers, hole inside the second",
       run(10, 4, 3, "String", models::kAreaHoldingRegisters),
       {16},
       {{0, 1, {10, 4}, false}, {1, 2, {14, 4}, true}, {2, 3, {18, 4}, false}}},
      {"coils",
       run(0, 1, 10, "Boolean", models::kAreaCoils),
       {5},
       {{0, 5, {0, 5}, false},
        {5, 6, {5, 1}, true},
        {6, 7, {6, 1}, false},
        {7, 10, {7, 3}, false}}},
      {"discrete inputs, hole past the last tag's start",
       run(100, 1, 4, "Boolean", models::kAreaDiscreteInputs),
       {101},
       {{0, 1, {100, 1}, false}, {1, 2, {101, 1}, true}, {2, 4, {102, 2}, false}}},
      {"a single tag is refused without a probe", regs(1), {0}, {{0, 1, {0, 1}, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refuses = [&](const ReadSpan& s) {
      return std::any_of(c.holes.begin(), c.holes.end(),
                         [&](std::int64_t h) { return h >= s.Start && h < s.Start + s.Quantity; });
    };
    // The whole group is refused, or there would be nothing to split.
    ASSERT_TRUE(refuses(groupReadSpan(c.tags)));
    RefusalBisection b(c.tags);
    std::size_t probes = 0;
    while (!b.Done()) {
      ASSERT_LT(probes, 2 * c.tags.size());
      b.Answer(refuses(b.Next().span));
      ++probes;
    }
    EXPECT_EQ(b.Reads(), c.want);
    if (c.tags.size() > 1) {
      EXPECT_LE(probes, 2 * c.tags.size() - 2);
    }
  }
}

}  // namespace
}  // namespace services
