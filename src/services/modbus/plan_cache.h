// Per-start planning of the Modbus driver: a device's read requests (planned once when the
// configuration is loaded, and shared by every device with the same data-point table) and a
// command's write requests. Built on the pure planning of services/device (planning.h). A
// PlanCache belongs to the one start that fills it; everything else here is pure, any thread.
//
// Kept apart from the connection layer's headers on purpose: the planner and the client each
// name their protocol limits in the same namespace.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "models/models.h"
#include "runtime/driver/driver.h"
#include "services/metrics/modbus_metrics.h"

namespace services {

// One read request of a device.
struct PollGroup {
  std::vector<models::Tag> tags;  // as planned: one DataType and Area, ascending Offset
  std::vector<std::shared_ptr<const driver::FieldTag>> field_tags;  // one per tag
  // One per tag: its part of a poll's result text up to its value (see TagResultPrefix).
  std::vector<std::string> tag_texts;
  std::int64_t area = 0;
  std::uint16_t address = 0;   // cut to 16 bits
  std::uint16_t quantity = 0;  // cut to 16 bits
  // A single tag's read that the device refused when the plan was split (see SplitPlan): its
  // refusals are left out of the local log, which listed the tag once for the plan.
  bool refused = false;
};

// The reads of a data-point table. Devices with identical tables (the usual case: devices that
// take their model's tags) share one plan.
struct DevicePlan {
  std::vector<PollGroup> groups;
  std::size_t tag_count = 0;
};

struct SplitRead;  // services/device/planning.h

// The plan with group `index` replaced by one group per read of `reads`, the reads that
// RefusalBisection gave for that group's tags: their tags, conditioning settings and texts are
// copied from the replaced group, refused ones are marked so. The other groups are copied as
// they are. Pure: a device whose merged read was refused polls with the result from then on.
DevicePlan SplitPlan(const DevicePlan& plan, std::size_t index, std::span<const SplitRead> reads);

// "{ID:<id> Name:<name> Area:<area> Offset:<offset> DataType:<type> Value:": what the text of
// every poll's result repeats for the tag before its value.
std::string TagResultPrefix(const models::Tag& t);

// The runtime's form of a configured tag (its conditioning settings, decoded once), built from
// the record's fields as they are: the same result as decoding the tag's JSON form with
// driver::FieldTag::FromJson, error texts included.
std::shared_ptr<const driver::FieldTag> MakeFieldTag(const models::Tag& t);

// Plans of one start, keyed by the data-point tables themselves: two tables share a plan only
// when every field that planning, decoding or publishing reads is equal in every tag (all but
// the configured Value; "any" members compared by kind and exact bits, so 0 and -0 differ).
// Not thread-safe: one start fills it from its control thread.
class PlanCache {
 public:
  std::shared_ptr<const DevicePlan> Get(const std::vector<models::Tag>& tags);

 private:
  struct TableHash {
    std::size_t operator()(const std::vector<models::Tag>& tags) const noexcept;
  };
  struct TableEqual {
    bool operator()(const std::vector<models::Tag>& a,
                    const std::vector<models::Tag>& b) const noexcept;
  };
  std::unordered_map<std::vector<models::Tag>, std::shared_ptr<const DevicePlan>, TableHash,
                     TableEqual>
      plans_;
};

// A device of the device table with everything a poll needs; immutable once built.
// What every poll reads comes first, next to the shared_ptr's count.
struct DeviceEntry {
  std::size_t host_index = 0;  // its host's place in the start's host table
  std::shared_ptr<const DevicePlan> plan;
  std::uint8_t unit = 0;
  models::Device device;  // effective configuration; its tag list lives on in `plan` only,
                          // its command list in `commands` only
  // The device's configured commands (only ever logged). Devices that inherit their model's
  // share one immutable list; a command being run works on its own decoded copy.
  std::shared_ptr<const std::vector<models::Command>> commands;
  std::string host_key;
  std::string spec;                                       // "@every <interval>s"
  std::shared_ptr<const metrics::DeviceMetrics> metrics;  // null: not counted
};

// Plans the device's reads and decodes each tag's conditioning settings, once per distinct
// data-point table.
// `commands` null: the device's own list moves into a list of its own.
std::shared_ptr<const DeviceEntry> BuildEntry(
    models::Device d, std::string host_key, std::size_t host_index, PlanCache& cache,
    std::shared_ptr<const std::vector<models::Command>> commands = nullptr,
    std::shared_ptr<const metrics::DeviceMetrics> metrics = nullptr);

// One write request of a command.
struct WriteRequest {
  std::string area;
  std::uint16_t address = 0;
  std::uint16_t quantity = 0;
  std::vector<std::uint8_t> data;
};

// Groups the command's plain operations (lengths and bytes already set) into write requests.
std::expected<std::vector<WriteRequest>, std::string> planWrites(const models::Command& command);

}  // namespace services
