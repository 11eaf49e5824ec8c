#include "runtime/driver/driver.h"

namespace driver {

// Placeholder until the publishing work lands: id and name only.
std::expected<Tag, std::string> DecodeTag(const Value& tag_json) {
  Tag t;
  if (auto v = tag_json.find("id"); v && v->string()) t.ID = *v->string();
  if (auto v = tag_json.find("name"); v && v->string()) t.Name = *v->string();
  return t;
}

}  // namespace driver
