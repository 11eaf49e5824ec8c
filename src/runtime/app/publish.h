// Point publishing: conditioning of samples and the record that goes to the broker.
//
// BuildRecord is the whole of WritePoints but the broker send: it validates the point, takes
// each sample's conditioning settings from its tag (decoded once, when the driver loaded its
// configuration), conditions numeric samples in exact decimal arithmetic and writes the JSON
// record {"uid","modelId","nodeId","fields","time"}. Per-field problems are warnings on the
// given logger naming the asset; the field is left out and the others go on.
//
// Conditioning (convertValue, then convertRange):
//   1. tagValue: clamp to [minRaw, maxRaw] (each bound only when set); when all four members
//      are set and maxRaw != minRaw the result is the linear map of the value as received,
//      (v - minRaw) / (maxRaw - minRaw) [16 places, half away from zero]
//      * (maxValue - minValue) + minValue, not limited to the engineering range; otherwise the
//      clamped value.
//   2. fixed: rounded to that many places (negative: tens, hundreds, ...), half away from zero.
//   3. mod: multiplied by it.
//   4. range, only when minValue, maxValue and active are all set: inside [minValue, maxValue]
//      (ends included, compared exactly) the value stays; outside, "fixed" gives fixedValue (or
//      the value when that is not set), "discard" drops the sample, "boundary" gives the bound
//      that was crossed, anything else keeps the value.
// The result is published as the double nearest to the exact decimal.
//
// Samples that are NaN or infinite floats (and results that overflow a double) have no decimal
// or JSON form: such a field is left out with the warning "资产 [%s] 数据点数值无效: %s".
//
// Pure apart from the warnings; any thread, concurrently.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "runtime/conditioning/decimal.h"
#include "runtime/driver/driver.h"
#include "runtime/logger/logger.h"

namespace driver::publish {

using conditioning::decimal::Decimal;

// The exact decimal of a numeric sample (integers exactly, floats by their shortest form);
// nothing for non-numeric kinds and non-finite floats.
std::optional<Decimal> ToDecimal(const Value& v);

// Scaling, rounding and multiplier.
Decimal convertValue(const Tag& tag, const Decimal& value);
// The final value, or nothing when the sample is to be dropped.
std::optional<double> convertRange(const std::optional<Range>& range, const Decimal& value);

// The record text, or the error WritePoints returns ("数据有空值", "数据点为空值", or a
// serialisation error of a value JSON cannot hold).
std::expected<std::string, std::string> BuildRecord(const Point& point, logger::Logger& log);

}  // namespace driver::publish
