// Request planning: which tags are read together in one Modbus request, and which write
// operations are written together.
//
// tagsTrim groups a device's tags by (DataType, Area) and then by address, trading request
// count against unread addresses with two thresholds counted in the area's unit (registers, or
// bits): a tag that does not lie within the range already covered joins the current group only
// if its end address is at most 10 beyond the covered end and at most 100 beyond the end of the
// group's first tag. A group is also closed before a tag would make its read span exceed the
// protocol's per-request maximum (kMaxReadRegisters for register areas, kMaxReadBits for coils
// and discrete inputs), so every group is readable; a single tag longer than that maximum still
// forms a group of its own, whose read the client rejects.
//
// opsTrim groups a command's write operations that follow each other without a gap, per
// (DataType, Area); operations with an Index are left out (they are written one by one).
// Overlapping operations fail the whole plan.
//
// Groups hold copies; the input is only read. Groups of different (DataType, Area) pairs come in
// the order in which each pair first appears in the input; the groups of one pair in ascending
// address order. Tags or operations with equal Offset keep their input order.
//
// RefusalBisection finds, for a read the device refused (a merged read spanning a hole of its
// register map), the reads it serves: the refused read is halved by tag count, each half probed,
// a refused half halved again, down to reads of single tags. It only says which read to probe
// next and takes each answer; probing is the caller's business.
//
// Pure functions: no I/O, no clock, no shared state; any thread may call them concurrently for
// different inputs (callers must not modify the input meanwhile). The result of tagsTrim depends
// only on the tag list, so pollers may compute it once per configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/models.h"
#include "services/client/frame.h"  // kMaxReadRegisters, kMaxReadBits: the frame codec's limits

namespace services {

inline constexpr std::string_view kErrNoOps = "opsTrim,点表长度为0";
inline constexpr std::string_view kErrOpsOverlap = "点表地址重合";

using TagGroup = std::vector<models::Tag>;
using OpGroup = std::vector<models::Op>;

// Never fails; no tags give no groups.
std::vector<TagGroup> tagsTrim(std::span<const models::Tag> tags);
inline std::vector<TagGroup> tagsTrim(const models::Device& device) {
  return tagsTrim(device.DeviceConfig.Tags);
}

// Fails with kErrNoOps for a command without operations and with kErrOpsOverlap when, within one
// (DataType, Area) pair, an operation ends at or before the end of the one sorted before it.
// A command whose operations all carry an Index gives no groups and no error.
std::expected<std::vector<OpGroup>, std::string> opsTrim(const models::Command& command);

// The read request of a tag group: start = first tag's Offset, quantity = largest end address
// (Offset + Length - 1) - start + 1. Values are not clamped; the client checks their range.
struct ReadSpan {
  std::int64_t Start = 0;
  std::int64_t Quantity = 0;
  bool operator==(const ReadSpan&) const = default;
};
ReadSpan groupReadSpan(std::span<const models::Tag> group);

// One read of a split group: the group's tags [first, last), their request, and whether the device
// refused it (then it is a single tag's read).
struct SplitRead {
  std::size_t first = 0;
  std::size_t last = 0;
  ReadSpan span;
  bool refused = false;
  bool operator==(const SplitRead&) const = default;
};

// Bisection of one refused read. Holds a view of the group's tags (as planned: ascending Offset),
// which must outlive it. A group of one tag is done at once, refused. Probes at most 2n - 2 reads
// for a group of n tags; ends with at most n reads.
class RefusalBisection {
 public:
  explicit RefusalBisection(std::span<const models::Tag> group);
  bool Done() const noexcept { return pending_.empty(); }
  // The read to probe next; only while not Done.
  const SplitRead& Next() const noexcept { return pending_.back(); }
  // The answer to Next(): refused or served.
  void Answer(bool refused);
  // Once Done: the reads the group splits into, in the group's order.
  const std::vector<SplitRead>& Reads() const noexcept { return reads_; }

 private:
  void PushHalves(std::size_t first, std::size_t last);
  std::span<const models::Tag> tags_;
  std::vector<SplitRead> pending_;  // next to probe at the back
  std::vector<SplitRead> reads_;
};

// The write request of an operation group: start = first Offset, quantity = last Offset + its
// Length - start, data = the ValueBytes of the group's operations joined in order.
struct WriteSpan {
  std::int64_t Start = 0;
  std::int64_t Quantity = 0;
  std::vector<std::uint8_t> Data;
};
WriteSpan groupWriteSpan(std::span<const models::Op> group);

}  // namespace services
