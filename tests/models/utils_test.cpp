#include <gtest/gtest.h>

#include <string>

#include "utils/ops_sort.h"
#include "utils/tags_sort.h"
#include "utils/type2qua.h"

namespace utils {
namespace {

TEST(TypeToQua, CountsUnitsPerDataType) {
  struct Case {
    const char* type;
    std::int64_t count;
  };
  const Case cases[] = {
      {"FloatBE", 2},   {"FloatLE", 2},   {"FloatBE-", 2}, {"FloatLE-", 2}, {"Int32BE", 2},
      {"Int32LE", 2},   {"UInt32BE", 2},  {"UInt32LE", 2}, {"DoubleBE", 4}, {"DoubleLE", 4},
      {"DoubleBE-", 4}, {"DoubleLE-", 4}, {"UInt8", 1},    {"Int8", 1},     {"UInt16BE", 1},
      {"Int16LE", 1},   {"Boolean", 1},   {"BCD", 1},      {"HEX", 1},      {"String", 1},
      {"", 1},          {"floatbe", 1},   {"FloatBE ", 1}, {"Int32BE-", 1}, {"Double", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(TypeToQua(c.type), c.count) << '"' << c.type << '"';
}

TEST(SortTagByOffset, ReturnsASortedCopy) {
  TagList tags;
  for (std::int64_t off : {5, 1, 5, 3}) {
    models::Tag t;
    t.Offset = off;
    t.ID = "t" + std::to_string(tags.size());
    tags.push_back(t);
  }
  TagList sorted = SortTagByOffset(tags);
  ASSERT_EQ(sorted.size(), 4u);
  EXPECT_EQ(sorted[0].Offset, 1);
  EXPECT_EQ(sorted[0].ID, "t1");
  EXPECT_EQ(sorted[1].Offset, 3);
  EXPECT_EQ(sorted[2].Offset, 5);
  EXPECT_EQ(sorted[3].Offset, 5);
  // Either order of the two entries at 5 is fine.
  EXPECT_TRUE((sorted[2].ID == "t0" && sorted[3].ID == "t2") ||
              (sorted[2].ID == "t2" && sorted[3].ID == "t0"));
  // The argument is left as it was.
  EXPECT_EQ(tags[0].Offset, 5);
  EXPECT_EQ(tags[1].Offset, 1);
  EXPECT_TRUE(SortTagByOffset({}).empty());
}

TEST(SortOpByOffset, ReturnsASortedCopy) {
  OpList ops;
  for (std::int64_t off : {5, 1, 5, 3, -1}) {
    models::Op o;
    o.Offset = off;
    ops.push_back(o);
  }
  OpList sorted = SortOpByOffset(ops);
  std::vector<std::int64_t> got;
  for (const auto& o : sorted) got.push_back(o.Offset);
  EXPECT_EQ(got, (std::vector<std::int64_t>{-1, 1, 3, 5, 5}));
  EXPECT_EQ(ops[0].Offset, 5);
}

}  // namespace
}  // namespace utils
