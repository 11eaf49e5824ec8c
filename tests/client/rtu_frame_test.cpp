/*
 * Checks the RTU framing layer on its own, with no connection: the Modbus CRC-16, the framing
 * names, how requests are encoded as unit, PDU and CRC, and how replies are sized and then checked
 * against the request that asked for them. WithCrc builds sound frames by appending the CRC, and
 * BadCrc spoils one by flipping a bit of its last byte, so the table's replies are written as
 * plain bytes rather than fixed CRC constants. The table test feeds each reply one byte at a time
 * to CheckRtuFrameSize until it stops asking for more, and only then hands the framed bytes to
 * ParseRtuReply, the same order a reader on the wire follows. The device-side helpers convert
 * between MBAP and RTU, so a peer can read back what the client sends.
 */
#include "services/client/rtu_frame.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace services {
namespace {

using B = std::vector<std::uint8_t>;
using client::ErrorKind;
using ::testing::HasSubstr;

// The CRC goes low byte first: a CRC of 0xCDC5 appends C5 then CD, as in the first manual frame
// below.
B WithCrc(B b) {
  const auto crc = Crc16Modbus(b);
  b.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  b.push_back(static_cast<std::uint8_t>(crc >> 8));
  return b;
}

TEST(RtuCrc, KnownVectors) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc16Modbus(B(check.begin(), check.end())), 0x4B37);  // the catalogue's check value
  // Empty input leaves the CRC register at its initial value, 0xFFFF.
  EXPECT_EQ(Crc16Modbus(B{}), 0xFFFF);
  // Frames as printed in device manuals: the CRC goes low byte first.
  EXPECT_EQ(WithCrc(B{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}),
            (B{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  EXPECT_EQ(WithCrc(B{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}),
            (B{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
  // A frame followed by its own CRC checks to zero.
  EXPECT_EQ(Crc16Modbus(WithCrc(B{0x11, 0x04, 0x02, 0xAB, 0xCD})), 0);
}

// Names are case-sensitive: an empty name defaults to Tcp, and any other spelling, including
// another case, gives nullopt rather than a guess.
TEST(RtuFraming, NamesAndParse) {
  EXPECT_EQ(ParseFraming(""), Framing::Tcp);
  EXPECT_EQ(ParseFraming("tcp"), Framing::Tcp);
  EXPECT_EQ(ParseFraming("rtuovertcp"), Framing::RtuOverTcp);
  EXPECT_EQ(ParseFraming("RTU"), std::nullopt);
  EXPECT_EQ(ParseFraming("rtuOverTcp"), std::nullopt);
  EXPECT_EQ(FramingName(Framing::RtuOverTcp), "rtuovertcp");
  EXPECT_EQ(FramingName(Framing::Tcp), "tcp");
}

TEST(RtuEncode, RequestsAreUnitPduCrc) {
  B out;
  EncodeRtuRequest(*MakeReadRequest(FunctionCode::ReadHoldingRegisters, 0, 10), 1, out);
  EXPECT_EQ(out, (B{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));
  out.clear();
  EncodeRtuRequest(*MakeWriteRegisters(0x10, 2, B{0x12, 0x34, 0xAB, 0xCD}), 0x11, out);
  EXPECT_EQ(out, WithCrc(B{0x11, 0x10, 0, 0x10, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD}));
  out.clear();
  // Ten coil values pack into two bytes, first coil in the lowest bit: 1,0,1,1,0,0,0,0 gives 0x0D
  // and 1,1 gives 0x03, after the byte count 2.
  EncodeRtuRequest(*MakeWriteCoils(20, 10, B{1, 0, 1, 1, 0, 0, 0, 0, 1, 1}), 2, out);
  EXPECT_EQ(out, WithCrc(B{0x02, 0x0F, 0, 20, 0, 10, 2, 0x0D, 0x03}));
  // The device side reads back what the client sends.
  EXPECT_EQ(CheckRtuRequestSize(out).status, FrameSize::Complete);
  EXPECT_EQ(CheckRtuRequestSize(out).size, out.size());
  // Converting back to MBAP lets ParseRequest read the frame, showing that unit and quantity
  // survive the round trip.
  auto mbap = RtuToMbap(out);
  ASSERT_TRUE(mbap);
  auto parsed = ParseRequest(*mbap);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->unit, 2);
  EXPECT_EQ(parsed->quantity, 10);
}

// data is checked only when ok is true, and kind and text only when it is false.
struct ReplyCase {
  const char* name;
  int fn;
  std::uint16_t quantity;
  B reply;           // as it arrives
  bool ok;           // data returned
  B data;            // when ok
  ErrorKind kind{};  // when not ok (Invalid framing: Malformed)
  const char* text = "";
};

// Functions up to 4 are reads; 15 writes quantity coils, all on; anything else writes quantity
// registers of zero, two bytes each. Every request uses address 0x20, which the echo cases compare
// against.
Request RequestFor(int fn, std::uint16_t quantity) {
  if (fn <= 4) return *MakeReadRequest(static_cast<FunctionCode>(fn), 0x20, quantity);
  if (fn == 15) return *MakeWriteCoils(0x20, quantity, B(quantity, 1));
  return *MakeWriteRegisters(0x20, quantity, B(2u * quantity, 0));
}

// The length is unchanged, so sizing still succeeds and the fault shows only in the CRC check.
B BadCrc(B b) {
  b.back() ^= 0x01;
  return b;
}

// Every reply uses unit 7, the unit the test passes to ParseRtuReply. Exception replies set the
// function's high bit: 0x83 for 3, 0x90 for 16. Eleven coils need two data bytes.
// oversize_byte_count carries no CRC or data: sizing must reject it from its third byte, because
// the loop fails if it asks for bytes beyond the three given.
const ReplyCase kReplies[] = {
    {"coils", 1, 11, WithCrc({7, 1, 2, 0x49, 0x02}), true, {0x49, 0x02}},
    {"inputs", 2, 8, WithCrc({7, 2, 1, 0xFF}), true, {0xFF}},
    {"holding", 3, 2, WithCrc({7, 3, 4, 0, 1, 0, 2}), true, {0, 1, 0, 2}},
    {"input_registers", 4, 1, WithCrc({7, 4, 2, 0x10, 0x05}), true, {0x10, 0x05}},
    {"write_coils", 15, 3, WithCrc({7, 0x0F, 0, 0x20, 0, 3}), true, {0, 3}},
    {"write_registers", 16, 2, WithCrc({7, 0x10, 0, 0x20, 0, 2}), true, {0, 2}},
    {"exception",
     3,
     2,
     WithCrc({7, 0x83, 2}),
     false,
     {},
     ErrorKind::Exception,
     "modbus: exception '2' (illegal data address), function '3'"},
    {"write_exception",
     16,
     2,
     WithCrc({7, 0x90, 4}),
     false,
     {},
     ErrorKind::Exception,
     "server device failure"},
    {"bad_crc_read",
     3,
     2,
     BadCrc(WithCrc({7, 3, 4, 0, 1, 0, 2})),
     false,
     {},
     ErrorKind::Malformed,
     "crc"},
    {"bad_crc_exception",
     3,
     1,
     BadCrc(WithCrc({7, 0x83, 2})),
     false,
     {},
     ErrorKind::Malformed,
     "crc"},
    {"bad_crc_write",
     15,
     3,
     BadCrc(WithCrc({7, 0x0F, 0, 0x20, 0, 3})),
     false,
     {},
     ErrorKind::Malformed,
     "crc"},
    {"wrong_unit",
     3,
     1,
     WithCrc({8, 3, 2, 0, 1}),
     false,
     {},
     ErrorKind::Mismatch,
     "unit id '8' does not match request '7'"},
    {"wrong_function",
     3,
     1,
     WithCrc({7, 4, 2, 0, 1}),
     false,
     {},
     ErrorKind::Malformed,
     "function code '4' does not match request '3'"},
    {"wrong_byte_count",
     3,
     2,
     WithCrc({7, 3, 2, 0, 1}),
     false,
     {},
     ErrorKind::Mismatch,
     "byte count '2'"},
    {"oversize_byte_count",
     3,
     125,
     {7, 3, 251},
     false,
     {},
     ErrorKind::Malformed,
     "byte count '251' exceeds"},
    {"wrong_echo_address",
     16,
     2,
     WithCrc({7, 0x10, 0, 0x21, 0, 2}),
     false,
     {},
     ErrorKind::Mismatch,
     "address"},
    {"wrong_echo_quantity",
     15,
     3,
     WithCrc({7, 0x0F, 0, 0x20, 0, 4}),
     false,
     {},
     ErrorKind::Mismatch,
     "quantity"},
};

class RtuReplies : public ::testing::TestWithParam<ReplyCase> {};

// Feeds the reply byte by byte as a slow gateway would deliver it: the framing asks for more
// until the frame is whole, never claims a frame early and never reads past the bytes given.
TEST_P(RtuReplies, FramedByteByByteThenChecked) {
  const auto& c = GetParam();
  const Request req = RequestFor(c.fn, c.quantity);
  FrameSize size;
  std::size_t have = 0;
  // Each NeedMore must ask for at least one byte, and have may not reach the reply's end while
  // sizing still asks, so a frame is never read past its given bytes.
  for (;;) {
    size = CheckRtuFrameSize(req, std::span<const std::uint8_t>(c.reply.data(), have));
    if (size.status != FrameSize::NeedMore) break;
    ASSERT_GE(size.size, 1u);
    ASSERT_LT(have, c.reply.size()) << "asks for more than the reply holds";
    ++have;
  }
  std::expected<B, client::Error> got;
  // A sizing failure becomes a Malformed error with the sizing text, so framing and parsing
  // failures are checked the same way.
  if (size.status == FrameSize::Invalid) {
    got = std::unexpected(client::Error{ErrorKind::Malformed, size.error});
  } else {
    // Because bytes arrive one at a time, Complete must come exactly when the last byte arrives,
    // never earlier.
    ASSERT_EQ(size.size, c.reply.size()) << "framed at the wrong length";
    ASSERT_EQ(have, c.reply.size());
    got = ParseRtuReply(req, 7, std::span<const std::uint8_t>(c.reply.data(), size.size));
  }
  if (c.ok) {
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.data);
  } else {
    ASSERT_FALSE(got) << "a value from a reply that does not check";
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_THAT(got.error().text, HasSubstr(c.text));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RtuReplies, ::testing::ValuesIn(kReplies),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(RtuReplies, ShortFramesAreMalformedNotRead) {
  const Request req = RequestFor(3, 1);
  // Lengths 0 to 4 are shorter than the smallest reply (unit, function, one byte, two CRC bytes),
  // and parsing them directly, without sizing, must still fail as Malformed.
  for (std::size_t n = 0; n < 5; ++n) {
    const B b(n, 0x07);
    auto r = ParseRtuReply(req, 7, b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Malformed);
  }
}

TEST(RtuReplies, ExceptionCodeIsKept) {
  const Request req = RequestFor(1, 8);
  // 0x81 is the exception form of function 1; the code in the third byte is kept on the error.
  auto r = ParseRtuReply(req, 7, WithCrc({7, 0x81, 0x0B}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exception, 0x0B);
}

TEST(RtuDeviceSide, RoundTripAndBadCrc) {
  B mbap;
  EncodeReply(9, 5, 3, B{2, 0xAB, 0xCD}, mbap);
  // The MBAP header is dropped, leaving unit 5, function 3 and the data, followed by a CRC.
  const B rtu = MbapToRtu(mbap);
  EXPECT_EQ(rtu, WithCrc({5, 3, 2, 0xAB, 0xCD}));
  EXPECT_FALSE(RtuToMbap(BadCrc(rtu)));
  // Function 0x2B is refused at two bytes. A write-registers request of six bytes still lacks its
  // byte count and data, so it needs more.
  EXPECT_EQ(CheckRtuRequestSize(B{1, 0x2B}).status, FrameSize::Invalid);
  EXPECT_EQ(CheckRtuRequestSize(B{1, 0x10, 0, 0, 0, 1}).status, FrameSize::NeedMore);
}

}  // namespace
}  // namespace services
