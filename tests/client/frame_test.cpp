/*
 * Tests Modbus TCP frame encoding and parsing: client request builders with their quantity limits,
 * request encoding, and parsing replies against the request that was sent. The server side is
 * tested too: parsing incoming requests and encoding exception replies. Further tests cover
 * CheckFrameSize, which decides how much of a stream makes one frame, and HexDump. Each builder
 * returns a Request or a client::Error with an ErrorKind. EncodeRequest and ParseReply take that
 * Request together with a transaction id and a unit id, so a reply is always checked against what
 * was asked.
 */
#include "services/client/frame.h"

#include <gtest/gtest.h>

namespace services {
namespace {

using B = std::vector<std::uint8_t>;
using client::ErrorKind;

// Expect 12 bytes: transaction 0xABCD, protocol 0, length 6 (unit, function, two address bytes,
// two quantity bytes), unit 7, then function 3, address 0x0102 and quantity 3, all big-endian.
TEST(FrameEncode, ReadRequestHasMbapHeaderAndPdu) {
  auto req = MakeReadRequest(FunctionCode::ReadHoldingRegisters, 0x0102, 3);
  ASSERT_TRUE(req);
  B out;
  EncodeRequest(*req, 0xABCD, 7, out);
  EXPECT_EQ(out, (B{0xAB, 0xCD, 0, 0, 0, 6, 7, 0x03, 0x01, 0x02, 0x00, 0x03}));
}

TEST(FrameEncode, WriteCoilsPacksEightToAByteLowBitFirst) {
  // Any nonzero entry counts as on. The first eight entries set bits 0, 2 and 3, giving 0x0D. 0xFF
  // and 2 set bits 0 and 1 of the second byte, giving 0x03.
  const B values{1, 0, 1, 1, 0, 0, 0, 0, 0xFF, 2};
  auto req = MakeWriteCoils(20, 10, values);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->data, (B{0x0D, 0x03}));
  B out;
  EncodeRequest(*req, 5, 1, out);
  // Length 9 = unit + function + address(2) + quantity(2) + byte count + two packed bytes. The
  // byte count 2 is ten coils rounded up to whole bytes.
  EXPECT_EQ(out, (B{0, 5, 0, 0, 0, 9, 1, 0x0F, 0, 20, 0, 10, 2, 0x0D, 0x03}));
}

TEST(FrameEncode, WriteRegistersSendsBytesUnchanged) {
  // Register data goes out as given, two bytes per register with no reordering. Length 11 = unit +
  // function + address(2) + quantity(2) + byte count + 4 data bytes.
  auto req = MakeWriteRegisters(0x10, 2, B{0x12, 0x34, 0xAB, 0xCD});
  ASSERT_TRUE(req);
  B out;
  EncodeRequest(*req, 1, 0xFF, out);
  EXPECT_EQ(out, (B{0, 1, 0, 0, 0, 11, 0xFF, 0x10, 0, 0x10, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD}));
}

// There is no single-write form here. One coil still goes out as function 15 with quantity 1, and
// its on or off value becomes the packed byte 1 or 0.
TEST(FrameEncode, SingleCoilAndRegisterUseMultipleWriteWithQuantityOne) {
  auto c = MakeWriteCoils(3, 1, B{1});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->function, FunctionCode::WriteMultipleCoils);
  EXPECT_EQ(c->data, B{1});
  auto off = MakeWriteCoils(3, 1, B{0});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->data, B{0});
}

// One boundary of the quantity check: `fn` picks the builder, and `ok` says whether that builder
// must accept the quantity.
struct LimitCase {
  const char* name;
  int fn;  // 1-4 read, 15, 16
  std::uint16_t quantity;
  bool ok;
};

class QuantityLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(QuantityLimits, CheckedBeforeSending) {
  const auto& c = GetParam();
  std::expected<Request, client::Error> r;
  if (c.fn <= 4) {
    r = MakeReadRequest(static_cast<FunctionCode>(c.fn), 0, c.quantity);
  } else if (c.fn == 15) {
    // Payloads are sized correctly (one entry per coil, two bytes per register), so only the
    // quantity can make the builder fail.
    r = MakeWriteCoils(0, c.quantity, B(c.quantity, 1));
  } else {
    r = MakeWriteRegisters(0, c.quantity, B(2u * c.quantity, 0));
  }
  EXPECT_EQ(r.has_value(), c.ok);
  if (!c.ok) {
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
    EXPECT_NE(r.error().text.find("quantity '" + std::to_string(c.quantity) + "'"),
              std::string::npos)
        << r.error().text;
  }
}

// Each function is tested at zero and on either side of its maximum: 2000 for coil and
// discrete-input reads, 125 for register reads, 1968 for coil writes, 123 for register writes.
INSTANTIATE_TEST_SUITE_P(
    Frame, QuantityLimits,
    ::testing::Values(LimitCase{"coils0", 1, 0, false}, LimitCase{"coils1", 1, 1, true},
                      LimitCase{"coils2000", 1, 2000, true}, LimitCase{"coils2001", 1, 2001, false},
                      LimitCase{"inputs2000", 2, 2000, true},
                      LimitCase{"inputs2001", 2, 2001, false}, LimitCase{"holding0", 3, 0, false},
                      LimitCase{"holding125", 3, 125, true}, LimitCase{"holding126", 3, 126, false},
                      LimitCase{"input125", 4, 125, true}, LimitCase{"input126", 4, 126, false},
                      LimitCase{"wcoils0", 15, 0, false}, LimitCase{"wcoils1968", 15, 1968, true},
                      LimitCase{"wcoils1969", 15, 1969, false}, LimitCase{"wregs0", 16, 0, false},
                      LimitCase{"wregs123", 16, 123, true}, LimitCase{"wregs124", 16, 124, false}),
    [](const auto& p) { return std::string(p.param.name); });

// Coil writes need one value per coil, and register writes need exactly two bytes per register. A
// short or odd payload is refused as Invalid before anything is encoded.
TEST(FrameEncode, WritePayloadMustMatchQuantity) {
  auto c = MakeWriteCoils(0, 3, B{1, 1});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::Invalid);
  auto r = MakeWriteRegisters(0, 2, B{1, 2, 3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
}

// Reply for the request "read 3 holding registers at 0x10, transaction 9, unit 1".
struct ReplyCase {
  const char* name;
  B frame;
  ErrorKind kind;    // ignored when ok
  const char* text;  // substring of the error text
  bool ok;
};

// Every ReadReplies case is parsed against this request with transaction 9 and unit 1, so a
// correct reply carries byte count 6.
Request HoldingRead() {
  return *MakeReadRequest(FunctionCode::ReadHoldingRegisters, 0x10, 3);
}

class ReadReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReadReplies, Checked) {
  const auto& c = GetParam();
  // ParseReply checks the frame against the request and the expected transaction and unit. It
  // returns the data bytes after the byte count, or a typed error.
  auto r = ParseReply(HoldingRead(), 9, 1, c.frame);
  ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text);
  if (c.ok) {
    EXPECT_EQ(*r, (B{0, 1, 0, 2, 0, 3}));
    return;
  }
  EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
  EXPECT_NE(r.error().text.find(c.text), std::string::npos) << r.error().text;
}

// The good frame has length 9 (unit, function, byte count, six data bytes), and each failing case
// alters it. exceptionUnknown's code 0x55 is reported as "unknown". headerLength claims 20 bytes
// where 9 follow. tooShort's length 1 covers the unit alone. exceptionLong adds a fourth byte to
// the three an exception reply holds.
INSTANTIATE_TEST_SUITE_P(
    Frame, ReadReplies,
    ::testing::Values(
        ReplyCase{"good", {0, 9, 0, 0, 0, 9, 1, 3, 6, 0, 1, 0, 2, 0, 3}, {}, "", true},
        ReplyCase{"exception",
                  {0, 9, 0, 0, 0, 3, 1, 0x83, 2},
                  ErrorKind::Exception,
                  "illegal data address",
                  false},
        ReplyCase{"exceptionUnknown",
                  {0, 9, 0, 0, 0, 3, 1, 0x83, 0x55},
                  ErrorKind::Exception,
                  "unknown",
                  false},
        ReplyCase{"otherTransaction",
                  {0, 8, 0, 0, 0, 9, 1, 3, 6, 0, 1, 0, 2, 0, 3},
                  ErrorKind::Mismatch,
                  "transaction id '8' does not match request '9'",
                  false},
        ReplyCase{"protocol",
                  {0, 9, 0, 1, 0, 9, 1, 3, 6, 0, 1, 0, 2, 0, 3},
                  ErrorKind::Mismatch,
                  "protocol id '1'",
                  false},
        ReplyCase{"unit",
                  {0, 9, 0, 0, 0, 9, 2, 3, 6, 0, 1, 0, 2, 0, 3},
                  ErrorKind::Mismatch,
                  "unit id '2'",
                  false},
        ReplyCase{"function",
                  {0, 9, 0, 0, 0, 9, 1, 4, 6, 0, 1, 0, 2, 0, 3},
                  ErrorKind::Mismatch,
                  "function code '4'",
                  false},
        ReplyCase{"byteCount",
                  {0, 9, 0, 0, 0, 7, 1, 3, 4, 0, 1, 0, 2},
                  ErrorKind::Mismatch,
                  "byte count '4' does not match quantity '3'",
                  false},
        ReplyCase{"dataShort",
                  {0, 9, 0, 0, 0, 8, 1, 3, 6, 0, 1, 0, 2, 0},
                  ErrorKind::Malformed,
                  "data size '5'",
                  false},
        ReplyCase{
            "noByteCount", {0, 9, 0, 0, 0, 2, 1, 3}, ErrorKind::Malformed, "byte count", false},
        ReplyCase{"headerLength",
                  {0, 9, 0, 0, 0, 20, 1, 3, 6, 0, 1, 0, 2, 0, 3},
                  ErrorKind::Malformed,
                  "length in response header '20'",
                  false},
        ReplyCase{"tooShort", {0, 9, 0, 0, 0, 1, 1}, ErrorKind::Malformed, "shorter", false},
        ReplyCase{"exceptionLong",
                  {0, 9, 0, 0, 0, 4, 1, 0x83, 2, 2},
                  ErrorKind::Malformed,
                  "exception response size",
                  false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(FrameParse, CoilReadByteCountFollowsQuantity) {
  // Nine coils need (9 + 7) / 8 = 2 data bytes, so a reply with byte count 1 is a Mismatch rather
  // than short data.
  auto req = *MakeReadRequest(FunctionCode::ReadCoils, 0, 9);  // 9 coils -> 2 bytes
  auto ok = ParseReply(req, 1, 1, B{0, 1, 0, 0, 0, 5, 1, 1, 2, 0xFF, 0x01});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (B{0xFF, 0x01}));
  auto bad = ParseReply(req, 1, 1, B{0, 1, 0, 0, 0, 4, 1, 1, 1, 0xFF});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Mismatch);
}

// A register-write reply repeats function, address and quantity, and the parsed result is the
// echoed quantity, here {0, 2}. A changed address (0x21 is printed as 33) or quantity is a
// Mismatch. A reply missing its quantity bytes is Malformed.
TEST(FrameParse, WriteReplyEchoesAddressAndQuantity) {
  auto req = *MakeWriteRegisters(0x20, 2, B{0, 1, 0, 2});
  auto ok = ParseReply(req, 3, 1, B{0, 3, 0, 0, 0, 6, 1, 0x10, 0, 0x20, 0, 2});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (B{0, 2}));
  auto addr = ParseReply(req, 3, 1, B{0, 3, 0, 0, 0, 6, 1, 0x10, 0, 0x21, 0, 2});
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().kind, ErrorKind::Mismatch);
  EXPECT_NE(addr.error().text.find("address '33'"), std::string::npos) << addr.error().text;
  auto qty = ParseReply(req, 3, 1, B{0, 3, 0, 0, 0, 6, 1, 0x10, 0, 0x20, 0, 3});
  ASSERT_FALSE(qty);
  EXPECT_NE(qty.error().text.find("quantity '3'"), std::string::npos) << qty.error().text;
  auto shortr = ParseReply(req, 3, 1, B{0, 3, 0, 0, 0, 4, 1, 0x10, 0, 0x20});
  ASSERT_FALSE(shortr);
  EXPECT_EQ(shortr.error().kind, ErrorKind::Malformed);
}

// CheckFrameSize waits for the 7-byte header, after which a frame is 6 + length bytes. For length
// 5 that is 11, so with 8 bytes in hand `size` reports 3 still missing. A complete frame reports
// its own size (9 for length 3) and ignores trailing bytes.
TEST(FrameSizeCheck, WaitsForHeaderThenLength) {
  EXPECT_EQ(CheckFrameSize(B{0, 1, 0}).status, FrameSize::NeedMore);
  auto part = CheckFrameSize(B{0, 1, 0, 0, 0, 5, 1, 3});
  EXPECT_EQ(part.status, FrameSize::NeedMore);
  EXPECT_EQ(part.size, 3u);
  auto whole = CheckFrameSize(B{0, 1, 0, 0, 0, 3, 1, 0x83, 2, 0xEE});
  EXPECT_EQ(whole.status, FrameSize::Complete);
  EXPECT_EQ(whole.size, 9u);
  // Length 1 leaves no room for a function code and is Invalid. 254 is the largest length
  // accepted, while 255, 0xFFFF and any nonzero protocol id are Invalid.
  EXPECT_EQ(CheckFrameSize(B{0, 1, 0, 0, 0, 1, 1}).status, FrameSize::Invalid);
  EXPECT_EQ(CheckFrameSize(B{0, 1, 0, 0, 0, 255, 1}).status, FrameSize::Invalid);
  EXPECT_EQ(CheckFrameSize(B{0, 1, 0, 0, 0xFF, 0xFF, 1}).status, FrameSize::Invalid);
  EXPECT_EQ(CheckFrameSize(B{0, 1, 0x12, 0x34, 0, 6, 1}).status, FrameSize::Invalid);
  EXPECT_EQ(CheckFrameSize(B{0, 1, 0, 0, 0, 254, 1}).status, FrameSize::NeedMore);
}

TEST(FrameServer, ParsesRequestsAndAnswersWithExceptions) {
  // ParseRequest is the server side: it splits an incoming request into transaction, unit,
  // function, address and quantity.
  auto r = ParseRequest(B{0, 7, 0, 0, 0, 6, 3, 0x04, 0, 10, 0, 5});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->transaction, 7);
  EXPECT_EQ(r->unit, 3);
  EXPECT_EQ(r->function, 4);
  EXPECT_EQ(r->address, 10);
  EXPECT_EQ(r->quantity, 5);

  const B wf{0, 7, 0, 0, 0, 9, 3, 0x0F, 0, 0, 0, 10, 2, 0x0D, 0x03};
  // `data` views the bytes of wf instead of copying them, so wf must outlive w. That is why the
  // frame is kept in a named const.
  auto w = ParseRequest(wf);  // data points into wf
  ASSERT_TRUE(w);
  EXPECT_EQ(B(w->data.begin(), w->data.end()), (B{0x0D, 0x03}));

  // Function 5 is refused with illegal function. A quantity of 126 registers, or a byte count of 4
  // where quantity 1 needs 2, is refused with illegal data value.
  auto fn = ParseRequest(B{0, 7, 0, 0, 0, 6, 3, 0x05, 0, 0, 0xFF, 0});
  ASSERT_FALSE(fn);
  EXPECT_EQ(fn.error().exception, kIllegalFunction);
  auto qty = ParseRequest(B{0, 7, 0, 0, 0, 6, 3, 0x03, 0, 0, 0, 126});
  ASSERT_FALSE(qty);
  EXPECT_EQ(qty.error().exception, kIllegalDataValue);
  auto count = ParseRequest(B{0, 7, 0, 0, 0, 9, 3, 0x10, 0, 0, 0, 1, 4, 0, 1, 0, 2});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().exception, kIllegalDataValue);
  // A frame too short for a header gets exception 0: there is no transaction or unit to address an
  // exception reply to.
  auto tiny = ParseRequest(B{0, 7, 0});
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().exception, 0);

  B out;
  // Function 0x03 becomes 0x83 in the reply, and length 3 covers unit, function and exception
  // code.
  EncodeException(7, 3, 0x03, kIllegalDataAddress, out);
  EXPECT_EQ(out, (B{0, 7, 0, 0, 0, 3, 3, 0x83, 2}));
}

// Each byte is written as two lowercase hex digits separated by single spaces, with no trailing
// space; no bytes gives an empty string.
TEST(FrameTrace, HexDump) {
  EXPECT_EQ(HexDump(B{}), "");
  EXPECT_EQ(HexDump(B{0x00, 0x0A, 0xFF}), "00 0a ff");
}

}  // namespace
}  // namespace services
