// The byte stream of a DTU link: a cellular modem (DTU) that dials in to the driver, names
// itself with a registration packet, then relays Modbus frames to and from its serial line and
// sends a heartbeat packet now and then to keep the cellular NAT open.
//
// This file holds the pure part of such a link, with no I/O, no clock and no logging:
//
//  - ParseDtuPacket turns a configured packet ("text" or "hex:FE01...") into its bytes;
//    EscapeDtuId renders received bytes for a log line.
//  - MatchDtuRegistration decides, from the first bytes a dialled connection sent, which known
//    DTU it is, whether more bytes are needed, or that it is to be rejected.
//  - DtuStream buffers what a registered link receives and finds in it the reply to the one
//    request in flight. Heartbeat packets and (in `both` mode) repeated registration packets
//    are removed wherever they fall outside a frame; a reply is recognised by its length (from
//    the function code and the byte count the request implies) plus, for RTU framing, its CRC,
//    with unit, function, byte count and echoed address/quantity all matching the request. Any
//    other byte is junk and skipped, so the stream resynchronises on the next frame that
//    matches; a reply split over several reads or merged with other bytes is found the same.
//
// Memory is bounded: the buffer keeps at most kDtuStreamBuffer bytes (the oldest are dropped
// as junk). A run of junk longer than kDtuMaxJunk without any reply or known packet marks the
// stream as garbage that cannot be resynchronised; the link owner then closes the link.
//
// Not thread-safe: one link's reader and exchanges use it on the link's strand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/client/frame.h"
#include "services/client/rtu_frame.h"

namespace services {

// A registration longer than this is rejected ("oversized"); configured ids must fit.
inline constexpr std::size_t kMaxDtuRegistration = 256;
// Bytes a link's stream buffers at most.
inline constexpr std::size_t kDtuStreamBuffer = 4096;
// Junk bytes in a row after which the stream is taken as garbage.
inline constexpr std::size_t kDtuMaxJunk = std::size_t{64} * 1024;

// How a DTU repeats its registration packet: only once after connecting, or also in front of
// every data packet it sends.
enum class DtuRegisterMode : std::uint8_t { Connect, Both };
// "connect" or "both" exactly.
std::expected<DtuRegisterMode, std::string> ParseDtuRegisterMode(std::string_view text);

// The bytes of a configured packet: `text` as is, or after "hex:" pairs of hex digits (either
// case). Empty text gives no bytes; a hex form that is empty, odd or not hex, or a packet
// longer than kMaxDtuRegistration, is an error (the text says why).
std::expected<std::string, std::string> ParseDtuPacket(std::string_view text);

// `bytes` for a log line: printable ASCII as is, backslash doubled, other bytes as \xNN; at
// most `max` input bytes shown, followed by "..." when cut.
std::string EscapeDtuId(std::string_view bytes, std::size_t max = 64);

struct DtuRegistration {
  enum Status { NeedMore, Matched, Unknown, Oversized } status = NeedMore;
  std::string id;        // Matched: the known id
  std::size_t used = 0;  // Matched: bytes consumed (leading heartbeats + id); the rest is data
};
// The registration at the start of `buf` (everything the connection has sent so far).
// Heartbeat packets in front of it are skipped. Matched when the bytes equal a known id, or
// start with one and no longer known id could still match; NeedMore while a known id starts
// with all the bytes received; Oversized beyond kMaxDtuRegistration bytes; else Unknown.
DtuRegistration MatchDtuRegistration(std::span<const std::uint8_t> buf,
                                     const std::set<std::string, std::less<>>& known,
                                     std::string_view heartbeat);

// The reply a link waits for.
struct DtuExpect {
  Framing framing = Framing::RtuOverTcp;
  std::uint8_t unit = 1;
  std::uint16_t transaction = 0;  // TCP framing only
  Request request;
};

class DtuStream {
 public:
  // `registration` is stripped only in `both` mode; an empty heartbeat strips nothing.
  DtuStream(std::string heartbeat, std::string registration, DtuRegisterMode mode);

  // Appends received bytes (any amount; the buffer stays bounded).
  void Feed(std::span<const std::uint8_t> bytes);
  // Drops everything buffered (before a request is sent: nothing before it can be its reply).
  void Clear();

  struct Found {
    std::expected<std::vector<std::uint8_t>, client::Error> data;  // as ParseRtuReply/ParseReply
    std::vector<std::uint8_t> frame;                               // the reply's bytes, for traces
  };
  // Looks for the reply to `want` in the buffered bytes. On success the reply and everything
  // before it are removed; known packets and junk before it are counted. Nothing when no
  // complete matching reply is buffered yet.
  std::optional<Found> Take(const DtuExpect& want);
  // Removes complete heartbeat / registration packets and junk from the buffer while no
  // request is in flight (any byte then is late or unsolicited), counting them.
  void DiscardIdle();

  std::size_t buffered() const noexcept { return buf_.size(); }
  std::uint64_t heartbeats() const noexcept { return heartbeats_; }
  std::uint64_t registrations() const noexcept { return registrations_; }
  std::uint64_t junk() const noexcept { return junk_total_; }
  // A run of junk beyond kDtuMaxJunk: the stream cannot be resynchronised.
  bool garbage() const noexcept { return junk_run_ > kDtuMaxJunk; }

 private:
  // Counts and removes the first `n` bytes, classifying known packets and junk.
  void drop(std::size_t n);
  // Length of a complete candidate reply at `p`, 0 when none starts there.
  std::size_t candidate(const DtuExpect& want, std::size_t p) const;

  std::string heartbeat_;
  std::string registration_;  // empty unless `both`
  std::vector<std::uint8_t> buf_;
  std::uint64_t heartbeats_ = 0;
  std::uint64_t registrations_ = 0;
  std::uint64_t junk_total_ = 0;
  std::size_t junk_run_ = 0;
};

}  // namespace services
