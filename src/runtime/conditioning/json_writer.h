// The JSON writer of published records and platform log records.
//
// It writes what the platform's consumers expect, byte for byte:
//  - numbers in the shortest form that reads back as the same float (64-bit, or 32-bit for a
//    32-bit float value), without exponent for magnitudes from 1e-6 up to but not including
//    1e21, with one outside (1e-7, 1e+21; the exponent has no leading zero); integers exactly;
//  - strings with ", \ and control characters escaped, <, > and & written as \u003c, \u003e,
//    \u0026 (so a record is safe inside HTML), U+2028 and U+2029 escaped, and every byte that is
//    not part of valid UTF-8 replaced by \ufffd;
//  - object members in ascending byte order of their names (the order of driver::Object).
// NaN and infinities have no JSON form: AppendValue fails with "json: unsupported value: …".
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "runtime/driver/status.h"
#include "runtime/driver/value.h"

namespace conditioning::json {

void AppendString(std::string& out, std::string_view s);
// Finite values only (callers check).
void AppendDouble(std::string& out, double v);
void AppendFloat(std::string& out, float v);
// Whole value; on failure `out` holds a partial text and the error is returned.
driver::Status AppendValue(std::string& out, const driver::Value& v);

}  // namespace conditioning::json
