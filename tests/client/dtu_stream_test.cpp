/*
 * Tests DTU support: parsing of configured heartbeat and registration packets (text, or "hex:"
 * digits), register modes and log escaping. MatchDtuRegistration finds which known id a new
 * connection announced and how many bytes that used. DtuStream takes bytes through Feed, and Take
 * pulls out the one reply matching a DtuExpect while counting heartbeats, registrations and
 * skipped junk. DiscardIdle, Clear and the garbage flag handle bytes arriving with no request
 * pending and endless floods.
 */
#include "services/client/dtu_stream.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace services {
namespace {

using B = std::vector<std::uint8_t>;
using client::ErrorKind;

B Bytes(std::string_view s) {
  return B(s.begin(), s.end());
}
B Cat(std::initializer_list<B> parts) {
  B out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The CRC is appended low byte first, as RTU frames carry it.
B WithCrc(B b) {
  const auto crc = Crc16Modbus(b);
  b.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  b.push_back(static_cast<std::uint8_t>(crc >> 8));
  return b;
}

TEST(DtuPacket, ParsesTextAndHex) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string bytes;
  };
  // Only a lower-case "hex:" prefix switches to hex. Hex needs at least one pair of digits with no
  // spaces, and either case of digits is accepted. Empty text and embedded NULs are kept as plain
  // text.
  const Case cases[] = {
      {"861234567890123", true, "861234567890123"},
      {"hex:FE", true, "\xFE"},
      {"hex:fe01AB", true, std::string("\xFE\x01\xAB", 3)},
      {"hex:00", true, std::string(1, '\0')},
      {"", true, ""},
      {"hex:", false, ""},
      {"hex:F", false, ""},
      {"hex:GG", false, ""},
      {"hex: FE", false, ""},
      {"HEX:FE", true, "HEX:FE"},  // only the lower-case prefix means hex
      {std::string_view("x\0y", 3), true, std::string("x\0y", 3)},
  };
  for (const auto& c : cases) {
    auto r = ParseDtuPacket(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.bytes) << c.text;
    }
  }
  // The limit is 256 bytes, whether given as text or as 514 hex digits that would make 257 bytes.
  EXPECT_TRUE(ParseDtuPacket(std::string(256, 'a')));
  EXPECT_FALSE(ParseDtuPacket(std::string(257, 'a')));
  EXPECT_FALSE(ParseDtuPacket("hex:" + std::string(514, 'a')));
}

TEST(DtuPacket, RegisterModes) {
  EXPECT_EQ(ParseDtuRegisterMode("connect"), DtuRegisterMode::Connect);
  EXPECT_EQ(ParseDtuRegisterMode("both"), DtuRegisterMode::Both);
  EXPECT_FALSE(ParseDtuRegisterMode("Both"));
  EXPECT_FALSE(ParseDtuRegisterMode(""));
}

TEST(DtuPacket, EscapesForLogs) {
  EXPECT_EQ(EscapeDtuId("abc-1"), "abc-1");
  // Non-printable bytes become lower-case \xNN and a backslash is doubled. With a limit of 64, the
  // text is cut there and "..." appended.
  EXPECT_EQ(EscapeDtuId(std::string("\xFE\n\\\0", 4)), "\\xfe\\x0a\\\\\\x00");
  EXPECT_EQ(EscapeDtuId(std::string(70, 'a'), 64), std::string(64, 'a') + "...");
}

TEST(DtuRegistrationMatch, Table) {
  const std::set<std::string, std::less<>> known{"861234567890123", "DTU-1", "DTU-10",
                                                 std::string("\x01\x02", 2)};
  struct Case {
    std::string name;
    B input;
    DtuRegistration::Status status;
    std::string id;
    std::size_t used;
  };
  // An exact input of "DTU-1" matches even though the longer "DTU-10" is known. Leading heartbeat
  // bytes are skipped and counted in `used` (1 + 6 = 7). Bytes after a matched id are left
  // untouched, even a 400-byte flood. 300 unknown bytes are Oversized rather than Unknown.
  const Case cases[] = {
      {"exact imei", Bytes("861234567890123"), DtuRegistration::Matched, "861234567890123", 15},
      {"partial imei", Bytes("8612345"), DtuRegistration::NeedMore, "", 0},
      {"nothing yet", B{}, DtuRegistration::NeedMore, "", 0},
      {"exact short id with a longer one known", Bytes("DTU-1"), DtuRegistration::Matched, "DTU-1",
       5},
      {"longer id", Bytes("DTU-10"), DtuRegistration::Matched, "DTU-10", 6},
      {"id then data", Cat({Bytes("DTU-1"), B{0x01, 0x03}}), DtuRegistration::Matched, "DTU-1", 5},
      {"binary id", B{0x01, 0x02}, DtuRegistration::Matched, std::string("\x01\x02", 2), 2},
      {"heartbeat first", Cat({B{0xFE}, Bytes("DTU-10")}), DtuRegistration::Matched, "DTU-10", 7},
      {"only heartbeats", B{0xFE, 0xFE}, DtuRegistration::NeedMore, "", 0},
      {"unknown", Bytes("DTU-2"), DtuRegistration::Unknown, "", 0},
      {"case differs", Bytes("dtu-1"), DtuRegistration::Unknown, "", 0},
      {"garbage", B{0x00, 0xFF, 0x13}, DtuRegistration::Unknown, "", 0},
      {"oversized", B(300, 'Q'), DtuRegistration::Oversized, "", 0},
      {"known id then a flood", Cat({Bytes("DTU-10"), B(400, 0)}), DtuRegistration::Matched,
       "DTU-10", 6},
  };
  for (const auto& c : cases) {
    const auto r = MatchDtuRegistration(c.input, known, "\xFE");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.id, c.id) << c.name;
    EXPECT_EQ(r.used, c.used) << c.name;
  }
  // Nothing known: every id is unknown, a long one oversized.
  EXPECT_EQ(MatchDtuRegistration(Bytes("DTU-1"), {}, "").status, DtuRegistration::Unknown);
  // With no known ids, 256 bytes stay Unknown and 257 become Oversized, the same 256-byte limit as
  // packets.
  EXPECT_EQ(MatchDtuRegistration(B(257, 'a'), {}, "").status, DtuRegistration::Oversized);
  EXPECT_EQ(MatchDtuRegistration(B(256, 'a'), {}, "").status, DtuRegistration::Unknown);
}

// Replies as devices send them for the requests below.
const Request kRead = *MakeReadRequest(FunctionCode::ReadHoldingRegisters, 0, 2);
const B kReadReply = WithCrc(B{0x01, 0x03, 0x04, 0x00, 0x2A, 0x01, 0x00});
const B kOtherUnitReply = WithCrc(B{0x02, 0x03, 0x04, 0x00, 0x2B, 0x01, 0x00});
const B kException = WithCrc(B{0x01, 0x83, 0x02});
const B kShortReply = WithCrc(B{0x01, 0x03, 0x02, 0x00, 0x07});  // a reply to quantity 1
// Flipping the last CRC byte leaves a frame of the right shape whose check fails.
const B kBadCrc = [] {
  B b = kReadReply;
  b.back() ^= 0xFF;
  return b;
}();

// The counters are the stream's totals after the last segment. junk counts bytes skipped as
// neither heartbeat, registration nor the wanted reply.
struct StreamCase {
  std::string name;
  DtuRegisterMode mode;
  std::vector<B> segments;  // fed one after the other, Take tried after each
  bool found;               // the reply is found after the last segment
  bool exception;           // ... and is the exception reply
  std::uint64_t heartbeats;
  std::uint64_t registrations;
  std::uint64_t junk;
};

TEST(DtuStreamTake, Table) {
  const B hb = Bytes("HB");
  const B reg = Bytes("DTU-1");
  // In Connect mode "DTU-1" is not stripped and counts as 5 junk bytes. A heartbeat that arrives
  // inside a frame is not removed, so that frame never matches. A byte count of 0xFA (250) cannot
  // fit kRead's reply, so those 3 bytes are skipped as junk.
  const StreamCase cases[] = {
      {"plain reply", DtuRegisterMode::Connect, {kReadReply}, true, false, 0, 0, 0},
      {"heartbeat in front, same segment",
       DtuRegisterMode::Connect,
       {Cat({hb, kReadReply})},
       true,
       false,
       1,
       0,
       0},
      {"heartbeat alone, then reply",
       DtuRegisterMode::Connect,
       {hb, kReadReply},
       true,
       false,
       1,
       0,
       0},
      {"heartbeat split, then reply",
       DtuRegisterMode::Connect,
       {B{'H'}, Cat({B{'B'}, kReadReply})},
       true,
       false,
       1,
       0,
       0},
      {"reply split over three segments",
       DtuRegisterMode::Connect,
       {B(kReadReply.begin(), kReadReply.begin() + 2),
        B(kReadReply.begin() + 2, kReadReply.begin() + 5),
        B(kReadReply.begin() + 5, kReadReply.end())},
       true,
       false,
       0,
       0,
       0},
      {"heartbeat between segments of the reply is inside the frame: no reply",
       DtuRegisterMode::Connect,
       {B(kReadReply.begin(), kReadReply.begin() + 3), hb,
        B(kReadReply.begin() + 3, kReadReply.end())},
       false,
       false,
       0,
       0,
       0},
      {"registration in front (both)",
       DtuRegisterMode::Both,
       {Cat({reg, kReadReply})},
       true,
       false,
       0,
       1,
       0},
      {"registration and heartbeat between segments (both)",
       DtuRegisterMode::Both,
       {reg, hb, reg, kReadReply},
       true,
       false,
       1,
       2,
       0},
      {"registration in connect mode is junk",
       DtuRegisterMode::Connect,
       {Cat({reg, kReadReply})},
       true,
       false,
       0,
       0,
       5},
      {"junk then reply",
       DtuRegisterMode::Connect,
       {B{0x00, 0x01, 0x03, 0x99}, kReadReply},
       true,
       false,
       0,
       0,
       4},
      {"another unit's reply is skipped",
       DtuRegisterMode::Connect,
       {Cat({kOtherUnitReply, kReadReply})},
       true,
       false,
       0,
       0,
       kOtherUnitReply.size()},
      {"a late reply of another size is skipped",
       DtuRegisterMode::Connect,
       {kShortReply, kReadReply},
       true,
       false,
       0,
       0,
       kShortReply.size()},
      {"bad crc then good reply",
       DtuRegisterMode::Connect,
       {kBadCrc, kReadReply},
       true,
       false,
       0,
       0,
       kBadCrc.size()},
      {"bad crc alone", DtuRegisterMode::Connect, {kBadCrc}, false, false, 0, 0, 0},
      {"exception reply", DtuRegisterMode::Connect, {Cat({hb, kException})}, true, true, 1, 0, 0},
      {"half a frame",
       DtuRegisterMode::Connect,
       {B(kReadReply.begin(), kReadReply.end() - 1)},
       false,
       false,
       0,
       0,
       0},
      {"a junk byte that looks like a long frame start",
       DtuRegisterMode::Connect,
       {B{0x01, 0x03, 0xFA}, kReadReply},
       true,
       false,
       0,
       0,
       3},
  };
  // RTU over TCP, unit 1, transaction 0: the transaction id has no part in RTU matching.
  const DtuExpect want{Framing::RtuOverTcp, 1, 0, kRead};
  for (const auto& c : cases) {
    DtuStream s("HB", "DTU-1", c.mode);
    std::optional<DtuStream::Found> got;
    for (const auto& seg : c.segments) {
      ASSERT_FALSE(got) << c.name << ": found before the last segment";
      s.Feed(seg);
      got = s.Take(want);
    }
    ASSERT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      if (c.exception) {
        ASSERT_FALSE(got->data) << c.name;
        EXPECT_EQ(got->data.error().kind, ErrorKind::Exception) << c.name;
        EXPECT_EQ(got->frame, kException) << c.name;
      } else {
        ASSERT_TRUE(got->data) << c.name << ": " << got->data.error().text;
        EXPECT_EQ(*got->data, (B{0x00, 0x2A, 0x01, 0x00})) << c.name;
        EXPECT_EQ(got->frame, kReadReply) << c.name;
      }
      // A found reply leaves nothing buffered, including heartbeats and junk in front of it.
      EXPECT_EQ(s.buffered(), 0u) << c.name;
    }
    EXPECT_EQ(s.heartbeats(), c.heartbeats) << c.name;
    EXPECT_EQ(s.registrations(), c.registrations) << c.name;
    EXPECT_EQ(s.junk(), c.junk) << c.name;
    EXPECT_FALSE(s.garbage()) << c.name;
  }
}

TEST(DtuStreamTake, WritesAndBits) {
  DtuStream s("", "", DtuRegisterMode::Connect);
  const Request write = *MakeWriteRegisters(10, 2, B{0, 1, 0, 2});
  // An echo of another address is stale, the right one is taken.
  s.Feed(Cat({WithCrc(B{0x05, 0x10, 0x00, 0x0B, 0x00, 0x02}),
              WithCrc(B{0x05, 0x10, 0x00, 0x0A, 0x00, 0x02})}));
  auto got = s.Take({Framing::RtuOverTcp, 5, 0, write});
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->data);
  EXPECT_EQ(*got->data, (B{0x00, 0x02}));
  EXPECT_EQ(s.junk(), 8u);

  const Request coils = *MakeReadRequest(FunctionCode::ReadCoils, 0, 10);
  // A coil read of 10 returns 2 packed bytes, returned as they are.
  s.Feed(WithCrc(B{0x05, 0x01, 0x02, 0xFF, 0x03}));
  got = s.Take({Framing::RtuOverTcp, 5, 0, coils});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got->data, (B{0xFF, 0x03}));
}

TEST(DtuStreamTake, TcpFramingMatchesTransaction) {
  // With TCP framing the reply must carry the request's transaction id. Transaction 6's reply is
  // skipped and 7's taken; the two 0xFE bytes count as heartbeats.
  DtuStream s("\xFE", "", DtuRegisterMode::Connect);
  B old, cur;
  EncodeReply(6, 1, 0x03, B{0x04, 0, 1, 0, 2}, old);
  EncodeReply(7, 1, 0x03, B{0x04, 0, 3, 0, 4}, cur);
  s.Feed(Cat({B{0xFE}, old, B{0xFE}}));
  s.Feed(cur);
  auto got = s.Take({Framing::Tcp, 1, 7, kRead});
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->data);
  EXPECT_EQ(*got->data, (B{0, 3, 0, 4}));
  EXPECT_EQ(s.heartbeats(), 2u);
}

TEST(DtuStreamBounds, FloodIsBoundedAndEndsAsGarbage) {
  DtuStream s("HB", "", DtuRegisterMode::Connect);
  const DtuExpect want{Framing::RtuOverTcp, 1, 0, kRead};
  // Each Feed keeps at most kDtuStreamBuffer bytes, and Take trims the rest to kMaxAduSize. Five
  // floods of 10000 bytes are not yet garbage, and three more make it so.
  const B flood(10000, 0x55);
  for (int i = 0; i < 5; ++i) {
    s.Feed(flood);
    EXPECT_LE(s.buffered(), kDtuStreamBuffer);
    EXPECT_FALSE(s.Take(want));
    EXPECT_LE(s.buffered(), kMaxAduSize);
  }
  EXPECT_FALSE(s.garbage());
  for (int i = 0; i < 3; ++i) s.Feed(flood);
  s.Take(want);
  EXPECT_TRUE(s.garbage());

  // Heartbeats are not junk, however many.
  DtuStream h("HB", "", DtuRegisterMode::Connect);
  // 40000 heartbeats, each dropped by DiscardIdle, leave the stream empty and never garbage, since
  // heartbeats are not counted as junk.
  for (int i = 0; i < 40000; ++i) {
    h.Feed(Bytes("HB"));
    h.DiscardIdle();
  }
  EXPECT_FALSE(h.garbage());
  EXPECT_EQ(h.heartbeats(), 40000u);
  EXPECT_EQ(h.buffered(), 0u);
}

TEST(DtuStreamIdle, DiscardKeepsAPacketThatHasBegun) {
  DtuStream s("HB", "", DtuRegisterMode::Connect);
  // DiscardIdle drops the whole 9-byte reply as junk and counts "HB" as a heartbeat. It keeps the
  // trailing "H", which may begin another heartbeat; the next "B" completes it, making the count
  // 2.
  s.Feed(Cat({kReadReply, Bytes("HBH")}));
  s.DiscardIdle();
  EXPECT_EQ(s.buffered(), 1u);
  EXPECT_EQ(s.junk(), kReadReply.size());
  s.Feed(Bytes("B"));
  s.DiscardIdle();
  EXPECT_EQ(s.heartbeats(), 2u);
  EXPECT_EQ(s.buffered(), 0u);
  // After a time-out the late reply is dropped before the next request: it is never taken.
  s.Feed(kReadReply);
  // Clear drops a late reply, so it cannot be taken as the answer to the next request.
  s.Clear();
  EXPECT_FALSE(s.Take({Framing::RtuOverTcp, 1, 0, kRead}));
}

}  // namespace
}  // namespace services
