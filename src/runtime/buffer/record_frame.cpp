/*
 * Encodes and decodes the on-disk frame of one buffered record and the small head file, computes
 * the CRC-32 both carry, scans a segment file's bytes for valid frames, and builds and parses
 * segment file names. AppendFrame writes the frame with a zero checksum, then patches in the CRC
 * of the length field and the payload. DecodeFrame checks magic, length bounds, length sums, flags
 * and CRC in that order. ScanSegment walks a segment by repeated DecodeFrame calls and
 * resynchronises on the next magic after any failure. Decoded views point into the scanned bytes
 * and are valid only while those bytes live.
 */
#include "runtime/buffer/record_frame.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace buffer {

namespace {

constexpr std::array<std::byte, 4> kMagic{std::byte{0xB7}, std::byte{0x52}, std::byte{0x42},
                                          std::byte{0x31}};
constexpr std::array<std::byte, 4> kHeadMagic{std::byte{0xB7}, std::byte{0x48}, std::byte{0x44},
                                              std::byte{0x31}};

// Slicing-by-8: table k gives the CRC of a byte followed by k zero bytes.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;
// Table 0 is the byte-at-a-time table; each later table is built from the one before by pushing
// one more zero byte through table 0.
constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
  }
  return t;
}
constexpr CrcTables kCrc = MakeCrcTables();

void Put32(std::vector<std::byte>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
}
void Put64(std::vector<std::byte>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>(v >> (8 * i)));
}
void PutText(std::vector<std::byte>& out, std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  out.insert(out.end(), p, p + s.size());
}
// Reads little-endian with no bounds check, so callers must already have checked the span's size.
std::uint32_t Get32(std::span<const std::byte> b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint32_t>(b[at + i]);
  return v;
}
std::uint64_t Get64(std::span<const std::byte> b, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | std::to_integer<std::uint64_t>(b[at + i]);
  return v;
}
std::string_view Text(std::span<const std::byte> b, std::size_t at, std::size_t n) {
  return {reinterpret_cast<const char*>(b.data()) + at, n};
}

}  // namespace

// The value is inverted on entry and on exit, so a result can be passed back as `crc` to continue:
// Crc32(b, Crc32(a)) is the CRC of a followed by b.
std::uint32_t Crc32(std::span<const std::byte> bytes, std::uint32_t crc) {
  std::uint32_t c = ~crc;
  const std::byte* p = bytes.data();
  std::size_t n = bytes.size();
  auto u8 = [&](std::size_t i) { return std::to_integer<std::uint32_t>(p[i]); };
  // The first four bytes of each 8-byte step mix into the running state and are looked up in
  // tables 7 to 4; the last four do not touch the state and use tables 3 to 0.
  for (; n >= 8; p += 8, n -= 8) {
    const std::uint32_t one = c ^ (u8(0) | u8(1) << 8 | u8(2) << 16 | u8(3) << 24);
    c = kCrc[7][one & 0xFFu] ^ kCrc[6][(one >> 8) & 0xFFu] ^ kCrc[5][(one >> 16) & 0xFFu] ^
        kCrc[4][one >> 24] ^ kCrc[3][u8(4)] ^ kCrc[2][u8(5)] ^ kCrc[1][u8(6)] ^ kCrc[0][u8(7)];
  }
  // The 0 to 7 bytes left over are folded in one at a time.
  for (std::size_t i = 0; i < n; ++i) c = kCrc[0][(c ^ u8(i)) & 0xFFu] ^ (c >> 8);
  return ~c;
}

void AppendFrame(std::uint64_t seq, const Record& r, std::vector<std::byte>& out) {
  const std::size_t start = out.size();
  // For example, device "d1", route "r" and body "{}" give FrameBytes 33 + 5 = 38 and payload 38 -
  // 12 = 26.
  const auto payload = static_cast<std::uint32_t>(FrameBytes(r) - kFrameHeader);
  out.reserve(start + FrameBytes(r));
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  Put32(out, payload);
  Put32(out, 0);  // checksum, filled in below
  Put64(out, seq);
  out.push_back(std::byte{r.amqp ? std::uint8_t{1} : std::uint8_t{0}});
  Put32(out, static_cast<std::uint32_t>(r.device.size()));
  Put32(out, static_cast<std::uint32_t>(r.route.size()));
  Put32(out, static_cast<std::uint32_t>(r.body.size()));
  PutText(out, r.device);
  PutText(out, r.route);
  PutText(out, r.body);
  const std::span<const std::byte> all(out.data() + start, out.size() - start);
  // The checksum covers bytes 4..8 (the length) and everything from offset 12, but not its own
  // field; DecodeFrame repeats the same two-part sum.
  std::uint32_t crc = Crc32(all.subspan(4, 4));
  crc = Crc32(all.subspan(kFrameHeader), crc);
  for (int i = 0; i < 4; ++i) out[start + 8 + i] = static_cast<std::byte>(crc >> (8 * i));
}

Decoded DecodeFrame(std::span<const std::byte> b) {
  Decoded d;
  // Only as many magic bytes as are present are compared. A short tail that matches the start of
  // the magic, and also empty input, therefore reach the size check and come back kIncomplete.
  const std::size_t have = std::min(b.size(), kMagic.size());
  if (!std::equal(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(have), kMagic.begin())) {
    return d;
  }
  if (b.size() < kFrameHeader) {
    d.status = FrameStatus::kIncomplete;
    return d;
  }
  const std::uint32_t payload = Get32(b, 4);
  // A payload below 21 cannot hold the fixed fields, and one above kMaxPayload is rejected before
  // any wait for that many bytes.
  if (payload < kFrameFixed - kFrameHeader || payload > kMaxPayload) return d;
  const std::size_t size = kFrameHeader + payload;
  if (b.size() < size) {
    d.status = FrameStatus::kIncomplete;
    return d;
  }
  const std::uint8_t flags = std::to_integer<std::uint8_t>(b[20]);
  const std::uint64_t dl = Get32(b, 21);
  const std::uint64_t rl = Get32(b, 25);
  const std::uint64_t bl = Get32(b, 29);
  // The three lengths are widened to 64 bits, so their sum cannot wrap around to match `size` by
  // accident.
  if ((flags & ~1u) != 0 || kFrameFixed + dl + rl + bl != size) return d;
  std::uint32_t crc = Crc32(b.subspan(4, 4));
  crc = Crc32(b.subspan(kFrameHeader, payload), crc);
  if (crc != Get32(b, 8)) return d;
  d.status = FrameStatus::kOk;
  d.frame.seq = Get64(b, 12);
  d.frame.amqp = (flags & 1u) != 0;
  d.frame.device = Text(b, kFrameFixed, dl);
  d.frame.route = Text(b, kFrameFixed + dl, rl);
  d.frame.body = Text(b, kFrameFixed + dl + rl, bl);
  d.frame.size = size;
  return d;
}

Record ToRecord(const FrameView& f) {
  return Record{std::string(f.device), std::string(f.route), std::string(f.body), f.amqp};
}

SegmentScan ScanSegment(std::span<const std::byte> bytes, std::uint64_t after,
                        std::uint64_t prev_seq) {
  SegmentScan s;
  s.last_seq = prev_seq;
  std::size_t at = 0;
  bool in_bad = false;
  while (at < bytes.size()) {
    const Decoded d = DecodeFrame(bytes.subspan(at));
    // A valid frame whose seq does not exceed the last one, for example a duplicate, is treated as
    // bad. `prev_seq` carries the order over from the previous segment.
    if (d.status == FrameStatus::kOk && d.frame.seq > s.last_seq) {
      if (in_bad) s.bad_inside = true;
      in_bad = false;
      s.last_seq = d.frame.seq;
      // Frames at or below `after` still advance `valid_end` and `last_seq`, but they are not
      // collected.
      if (d.frame.seq > after) s.frames.push_back(FrameAt{at, d.frame});
      at += d.frame.size;
      s.valid_end = at;
      continue;
    }
    // Consecutive failures count as one region.
    if (!in_bad) ++s.bad_regions;
    in_bad = true;
    // Resynchronise on the next magic after this offset.
    const auto rest = bytes.subspan(at + 1);
    const auto it = std::search(rest.begin(), rest.end(), kMagic.begin(), kMagic.end());
    at = bytes.size() - static_cast<std::size_t>(rest.end() - it);
  }
  return s;
}

// 24 bytes: the magic, two 64-bit sequences, and a CRC over the 16 bytes after the magic.
std::vector<std::byte> EncodeHead(std::uint64_t popped_through, std::uint64_t next_seq) {
  std::vector<std::byte> out(kHeadMagic.begin(), kHeadMagic.end());
  Put64(out, popped_through);
  Put64(out, next_seq);
  Put32(out, Crc32(std::span<const std::byte>(out).subspan(4)));
  return out;
}

bool DecodeHead(std::span<const std::byte> b, std::uint64_t& popped_through,
                std::uint64_t& next_seq) {
  if (b.size() != kHeadBytes || !std::equal(kHeadMagic.begin(), kHeadMagic.end(), b.begin())) {
    return false;
  }
  if (Crc32(b.subspan(4, 16)) != Get32(b, 20)) return false;
  popped_through = Get64(b, 4);
  next_seq = Get64(b, 12);
  return true;
}

// Names are padded to 20 digits, the width of the largest uint64, so text order equals number
// order: 42 becomes "00000000000000000042.seg".
std::string SegmentName(std::uint64_t first_seq) {
  std::string digits = std::to_string(first_seq);
  return std::string(20 - digits.size(), '0') + digits + ".seg";
}

bool ParseSegmentName(std::string_view name, std::uint64_t& first_seq) {
  if (name.size() != 24 || !name.ends_with(".seg")) return false;
  std::uint64_t v = 0;
  for (char c : name.substr(0, 20)) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Rejects any name whose digits would exceed UINT64_MAX.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  first_seq = v;
  return true;
}

}  // namespace buffer
