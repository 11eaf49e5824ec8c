// Read plans of the Modbus driver: one plan per distinct data-point table.
#include "services/modbus/plan.h"

#include <gtest/gtest.h>

namespace services {
namespace {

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

TEST(PlanCache, EqualTablesShareAPlan) {
  PlanCache cache;
  auto a = cache.Get({Tag("1", "x"), Tag("2", "y")});
  auto b = cache.Get({Tag("1", "x"), Tag("2", "y")});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->tag_count, 2u);
}

// Names are arbitrary bytes: one tag whose name spells out the rest of a two-tag table, in any
// separator scheme, must still get a plan of its own.
TEST(PlanCache, TablesThatOnlyLookAlikeGetTheirOwnPlans) {
  const std::string rest = "\x1f" "0\x1f" "3\x1f" "UInt16BE\x1f" "1\x1f" "n\x1f" "n\x1f" "n\x1f" "n\x1f" "n\x1f";
  struct Case {
    const char* name;
    std::vector<models::Tag> a, b;
  } cases[] = {
      {"separator bytes", {Tag("1", "x"), Tag("2", "y")}, {Tag("1", "x" + rest + "\x1e" "2\x1f" "y")}},
      {"id and name boundary", {Tag("ab", "c")}, {Tag("a", "bc")}},
      {"length-like prefix", {Tag("1:a", "")}, {Tag("1", ":a")}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanCache cache;
    auto pa = cache.Get(c.a);
    auto pb = cache.Get(c.b);
    EXPECT_NE(pa, pb);
    EXPECT_EQ(pa->tag_count, c.a.size());
    EXPECT_EQ(pb->tag_count, c.b.size());
  }
}

}  // namespace
}  // namespace services
