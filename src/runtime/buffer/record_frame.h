// The on-disk form of one buffered record, and the scan of a segment file's bytes: pure
// functions over bytes, no I/O, so that the file layer in segment_files.cpp stays thin and the
// format can be tested and fuzzed on its own.
//
// Frame (all integers little-endian):
//
//   offset  size  field
//   0       4     magic B7 52 42 31
//   4       4     payload length L (bytes from offset 12 to the end of the frame)
//   8       4     CRC-32 (IEEE, as zlib's crc32) over bytes 4..8 and the payload
//   12      8     sequence number
//   20      1     flags: bit 0 = AMQP record; the other bits are 0
//   21      4     device uid length D
//   25      4     route length R
//   29      4     body length B
//   33      D+R+B device uid, route, body
//
// L = 21 + D + R + B. A frame is valid only when its magic, its lengths (which must add up), its
// flags and its checksum all agree; anything else is a torn or corrupt region.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/buffer/record_buffer.h"

namespace buffer {

inline constexpr std::size_t kFrameHeader = 12;  // magic, length, checksum
inline constexpr std::size_t kFrameFixed = 33;   // header and payload fields before the bytes
inline constexpr std::uint32_t kMaxPayload = 1u << 30;  // larger lengths are corrupt

// CRC-32 (IEEE 802.3 polynomial, reflected; crc32 of zlib) continuing from `crc` (0 to start).
std::uint32_t Crc32(std::span<const std::byte> bytes, std::uint32_t crc = 0);

// Bytes of record data, what the memory bound counts.
inline std::uint64_t RecordBytes(const Record& r) {
  return r.device.size() + r.route.size() + r.body.size();
}
// Bytes of the record's frame, what the disk bound counts.
inline std::uint64_t FrameBytes(const Record& r) {
  return kFrameFixed + RecordBytes(r);
}

// Appends the frame of (seq, r) to `out`.
void AppendFrame(std::uint64_t seq, const Record& r, std::vector<std::byte>& out);

// One frame read back: views into the scanned bytes.
struct FrameView {
  std::uint64_t seq = 0;
  bool amqp = false;
  std::string_view device;
  std::string_view route;
  std::string_view body;
  std::size_t size = 0;  // of the whole frame
};

enum class FrameStatus {
  kOk,
  kIncomplete,  // the bytes end before the frame does (a torn write at the end of a file)
  kCorrupt,     // magic, lengths, flags or checksum do not agree
};

struct Decoded {
  FrameStatus status = FrameStatus::kCorrupt;
  FrameView frame;  // when kOk
};

// Decodes the frame that starts at bytes[0].
Decoded DecodeFrame(std::span<const std::byte> bytes);

Record ToRecord(const FrameView& f);

// A segment file's bytes read back. `frames` are the valid frames in file order whose sequence
// numbers increase strictly and exceed `after`; a frame that fails, or whose sequence does not
// increase, starts a bad region, which ends at the next valid frame (found by its magic) or at
// the end of the bytes. Frames with seq <= `after` are valid but skipped (`skipped` counts them,
// `skipped_end` is the offset after the last of them).
struct FrameAt {
  std::size_t offset = 0;
  FrameView frame;
};
struct SegmentScan {
  std::vector<FrameAt> frames;
  std::size_t bad_regions = 0;  // torn or corrupt regions
  bool bad_inside = false;      // a bad region is followed by a valid frame (not just a tail)
  std::size_t valid_end = 0;    // offset after the last valid frame (or skipped frame)
  std::uint64_t last_seq = 0;   // highest sequence seen in a valid frame, skipped ones included
};
SegmentScan ScanSegment(std::span<const std::byte> bytes, std::uint64_t after,
                        std::uint64_t prev_seq);

// The small "head" file: the sequence through which records were popped (acknowledged) and the
// next sequence to hand out, with a checksum. Parse returns false for anything else.
inline constexpr std::size_t kHeadBytes = 24;
std::vector<std::byte> EncodeHead(std::uint64_t popped_through, std::uint64_t next_seq);
bool DecodeHead(std::span<const std::byte> bytes, std::uint64_t& popped_through,
                std::uint64_t& next_seq);

// Segment file names: the first record's sequence, 20 digits, ".seg" (so names sort as numbers).
std::string SegmentName(std::uint64_t first_seq);
// The sequence in a segment file name, or false for any other name.
bool ParseSegmentName(std::string_view name, std::uint64_t& first_seq);

}  // namespace buffer
