// Per-start planning of the Modbus driver: a device's read requests (planned once when the
// configuration is loaded) and a command's write requests. Pure; any thread.
//
// Kept apart from the connection layer's headers on purpose: the planner and the client each
// name their protocol limits in the same namespace.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "models/models.h"
#include "runtime/driver/driver.h"

namespace services {

// One read request of a device.
struct PollGroup {
  std::vector<models::Tag> tags;  // as planned: one DataType and Area, ascending Offset
  std::vector<std::shared_ptr<const driver::FieldTag>> field_tags;  // one per tag
  std::int64_t area = 0;
  std::uint16_t address = 0;   // cut to 16 bits
  std::uint16_t quantity = 0;  // cut to 16 bits
};

// A device of the device table with everything a poll needs; immutable once built.
struct DeviceEntry {
  models::Device device;  // effective configuration
  std::string host_key;
  std::string spec;  // "@every <interval>s"
  std::uint8_t unit = 0;
  std::vector<PollGroup> groups;
  std::size_t tag_count = 0;
};

// Plans the device's reads and decodes each tag's conditioning settings once.
std::shared_ptr<const DeviceEntry> BuildEntry(models::Device d, std::string host_key);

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
