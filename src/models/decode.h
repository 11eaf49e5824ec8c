// Strict decoding of the platform's device configuration (a JSON array of models) and of a
// single command in the same JSON form.
//
// Member matching: every member of an object, in document order, is matched to a field by its
// exact key, otherwise by its key ignoring ASCII letter case; members that match no field are
// ignored. When several members match the same field, the last one wins (a repeated object
// member is decoded into the same record, so it adds to what the earlier one set; a repeated
// array member replaces the list). A JSON null leaves text, integer, boolean and record fields
// unchanged (empty in a fresh record) and clears lists, maps, optional integers and "any"
// fields.
//
// Kinds: a member of the wrong JSON kind anywhere rejects the whole document. Integer fields
// take only plain integers within the signed 64-bit range (5.0, 5e0 and 9223372036854775808
// are wrong kinds). "Any" fields keep the JSON value, numbers as doubles. Nesting deeper than
// kMaxDepth is rejected, so that nothing later recurses without bound over a hostile document.
//
// Errors name the member path and the problem, e.g.
// "[0].devices[2].device.settings.port: expected an integer, got a string".
//
// Pure functions with no state: any thread may call them. The result owns all its data.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "models/models.h"

namespace models {

inline constexpr std::size_t kMaxDepth = 1000;

// The whole configuration document. Empty input and anything but a JSON array are errors.
std::expected<std::vector<Model>, std::string> DecodeModels(std::string_view json_bytes);

// One command object (a JSON object with "id", "name", "ops", "params").
std::expected<Command, std::string> DecodeCommand(std::string_view json_bytes);

}  // namespace models
