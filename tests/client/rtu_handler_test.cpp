// The handler with RTU framing over TCP against the scripted peer acting as a serial gateway:
// frames on the wire, one request at a time, the delay between exchanges, the broadcast unit,
// and what a reply that does not check does to the connection.
#include <cstdio>
#include <future>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "services/client/handler.h"
#include "services/client/trace.h"
#include "support/modbus_peer.h"

namespace services {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::ScriptedPeer;
using B = std::vector<std::uint8_t>;

class RtuHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T Run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return f.get();
  }
  static HandlerOptions Opts(std::chrono::milliseconds timeout = 2s,
                             std::chrono::milliseconds delay = 0ms) {
    HandlerOptions o;
    o.timeout = timeout;
    o.frame_trace = false;
    o.framing = Framing::RtuOverTcp;
    o.delay = delay;
    return o;
  }
  std::shared_ptr<ModbusHandler> Connect(const ScriptedPeer& peer, HandlerOptions o) {
    auto h = Run(ModbusHandler::NewModbusHandler(io_.get_executor(), peer.host_key(), o));
    if (!h) {
      ADD_FAILURE() << h.error();
      return nullptr;
    }
    return *h;
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
};

TEST_F(RtuHandlerTest, EveryFunctionInRtuFrames) {
  ScriptedPeer peer(ScriptedPeer::AnswerRtu, /*rtu=*/true);
  auto h = Connect(peer, Opts());
  ASSERT_TRUE(h);
  auto coils = Run(h->Read(1, 1, 3, 11));
  ASSERT_TRUE(coils) << coils.error().text;
  EXPECT_EQ(*coils, (B{0b01001001, 0b010}));  // 3, 6, 9, 12 on
  auto inputs = Run(h->Read(1, 2, 0, 3));
  ASSERT_TRUE(inputs) << inputs.error().text;
  EXPECT_EQ(*inputs, B{0b001});
  auto holding = Run(h->Read(0x11, 3, 0, 10));
  ASSERT_TRUE(holding) << holding.error().text;
  EXPECT_EQ(holding->size(), 20u);
  EXPECT_EQ((*holding)[19], 9);
  auto input = Run(h->Read(1, 4, 5, 1));
  ASSERT_TRUE(input) << input.error().text;
  EXPECT_EQ(*input, (B{0x10, 0x05}));
  auto wc = Run(h->Write(1, "coil", 20, 10, B{1, 0, 1, 1, 0, 0, 0, 0, 1, 1}));
  ASSERT_TRUE(wc) << wc.error().text;
  EXPECT_EQ(*wc, (B{0, 10}));
  auto wr = Run(h->Write(1, "register", 0x10, 2, B{0x12, 0x34, 0xAB, 0xCD}));
  ASSERT_TRUE(wr) << wr.error().text;
  EXPECT_EQ(*wr, (B{0, 2}));

  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 6u);
  // As device manuals print it: no MBAP header, CRC low byte first.
  EXPECT_EQ(reqs[2], (B{0x11, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC7, 0x5D}));
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(RtuHandlerTest, RequestsNeverOverlap) {
  ScriptedPeer peer(
      [](const ScriptedPeer::Frame& f) {
        auto s = ScriptedPeer::AnswerRtu(f);
        s.delay = 5ms;  // long enough for a pipelining client to send the next one
        return s;
      },
      /*rtu=*/true);
  auto h = Connect(peer, Opts());
  ASSERT_TRUE(h);
  std::vector<std::future<std::expected<Bytes, client::Error>>> all;
  for (int i = 0; i < 8; ++i)
    all.push_back(asio::co_spawn(io_, h->Read(static_cast<std::uint8_t>(1 + i % 3), 3, i, 2),
                                 asio::use_future));
  for (int i = 0; i < 8; ++i) {
    auto r = all[i].get();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, (B{0, static_cast<std::uint8_t>(i), 0, static_cast<std::uint8_t>(i + 1)}));
  }
  EXPECT_EQ(peer.max_in_flight(), 1);
  EXPECT_EQ(peer.overlaps(), 0);
}

TEST_F(RtuHandlerTest, DelayKeepsTheGapBetweenExchanges) {
  ScriptedPeer peer(ScriptedPeer::AnswerRtu, /*rtu=*/true);
  constexpr auto kDelay = 60ms;
  auto h = Connect(peer, Opts(2s, kDelay));
  ASSERT_TRUE(h);
  for (int i = 0; i < 4; ++i) {
    auto r = Run(h->Read(1, 3, 0, 1));
    ASSERT_TRUE(r) << r.error().text;
  }
  // Concurrent callers wait their turn and then the gap as well.
  auto a = asio::co_spawn(io_, h->Read(2, 3, 0, 1), asio::use_future);
  auto b = asio::co_spawn(io_, h->Read(2, 4, 0, 1), asio::use_future);
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  const auto t = peer.timings();
  ASSERT_EQ(t.size(), 6u);
  for (std::size_t i = 1; i < t.size(); ++i) {
    // Measured on the peer: from writing a reply to receiving the next request.
    EXPECT_GE(t[i].received - t[i].previous_reply, kDelay) << "request " << i;
  }
}

TEST_F(RtuHandlerTest, NoDelayByDefault) {
  ScriptedPeer peer(ScriptedPeer::AnswerRtu, /*rtu=*/true);
  auto h = Connect(peer, Opts());
  ASSERT_TRUE(h);
  ASSERT_TRUE(Run(h->Read(1, 3, 0, 1)));
  ASSERT_TRUE(Run(h->Read(1, 3, 0, 1)));
  EXPECT_EQ(peer.requests().size(), 2u);
}

TEST_F(RtuHandlerTest, BroadcastUnitIsRefusedUnsent) {
  ScriptedPeer peer(ScriptedPeer::AnswerRtu, /*rtu=*/true);
  auto h = Connect(peer, Opts());
  ASSERT_TRUE(h);
  auto r = Run(h->Read(0, 3, 0, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "设备数据读取失败,modbus: unit id '0' is broadcast in RTU framing and gets no reply");
  auto w = Run(h->Write(0, "register", 0, 1, B{0, 1}));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text,
            "设备数据写入失败,modbus: unit id '0' is broadcast in RTU framing and gets no reply");
  EXPECT_TRUE(peer.requests().empty());
  auto ok = Run(h->Read(1, 3, 0, 1));  // the connection is untouched
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(peer.connections(), 1);
}

// A reply that does not check is an error, never a value, and the stream is started over.
struct BadReply {
  const char* name;
  std::function<B(B)> spoil;  // applied to the correct RTU reply
  const char* text;
};

class RtuBadReplies : public RtuHandlerTest, public ::testing::WithParamInterface<BadReply> {};

TEST_P(RtuBadReplies, FailTheRequestAndReopen) {
  std::atomic<int> n{0};
  ScriptedPeer peer(
      [&n](const ScriptedPeer::Frame& f) {
        auto s = ScriptedPeer::AnswerRtu(f);
        if (n++ == 0) s.reply = GetParam().spoil(s.reply);
        return s;
      },
      /*rtu=*/true);
  auto h = Connect(peer, Opts());
  ASSERT_TRUE(h);
  auto r = Run(h->Read(1, 3, 4, 2));
  ASSERT_FALSE(r) << "a value from a bad reply";
  EXPECT_THAT(r.error().text, HasSubstr(GetParam().text));
  EXPECT_THAT(r.error().text, ::testing::StartsWith("设备数据读取失败,modbus: "));
  auto ok = Run(h->Read(1, 3, 4, 2));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, (B{0, 4, 0, 5}));
  EXPECT_EQ(peer.connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RtuBadReplies,
    ::testing::Values(BadReply{"crc",
                               [](B b) {
                                 b[3] ^= 0xFF;
                                 return b;
                               },
                               "crc"},
                      BadReply{"unit",
                               [](B b) {
                                 // Another device's sound frame: the CRC is made again.
                                 b[0] = 9;
                                 b.resize(b.size() - 2);
                                 const auto crc = Crc16Modbus(b);
                                 b.push_back(static_cast<std::uint8_t>(crc & 0xFF));
                                 b.push_back(static_cast<std::uint8_t>(crc >> 8));
                                 return b;
                               },
                               "unit id '9' does not match request '1'"},
                      BadReply{"function", [](B) { return B{1, 0x04, 2, 0, 0, 0, 0}; },
                               "function code '4' does not match request '3'"},
                      BadReply{"byte_count",
                               [](B) {
                                 return B{1, 0x03, 0xFF};
                               },
                               "byte count '255' exceeds"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(RtuHandlerTest, LateReplyAfterTimeoutDoesNotLeakIntoTheNextRequest) {
  std::atomic<int> n{0};
  ScriptedPeer peer(
      [&n](const ScriptedPeer::Frame& f) {
        auto s = ScriptedPeer::AnswerRtu(f);
        if (n++ == 0) s.delay = 400ms;  // after the client gave up
        return s;
      },
      /*rtu=*/true);
  auto h = Connect(peer, Opts(150ms));
  ASSERT_TRUE(h);
  auto r = Run(h->Read(1, 3, 0, 2));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr("timeout"));
  auto ok = Run(h->Read(1, 3, 7, 1));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, (B{0, 7}));
  EXPECT_GE(peer.connections(), 2);
}

TEST_F(RtuHandlerTest, TraceShowsTheRtuFrames) {
  ScriptedPeer peer(ScriptedPeer::AnswerRtu, /*rtu=*/true);
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  auto o = Opts();
  o.frame_trace = true;
  o.trace_out = out;
  auto h = Connect(peer, o);
  ASSERT_TRUE(h);
  ASSERT_TRUE(Run(h->Read(1, 3, 0, 10)));
  FlushFrameTrace();
  std::rewind(out);
  std::string text;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, out)) text += buf;
  std::fclose(out);
  EXPECT_THAT(text, HasSubstr("modbus rtu: sending 01 03 00 00 00 0a c5 cd\n"));
  EXPECT_THAT(text, HasSubstr("modbus rtu: received 01 03 14 00 00 00 01"));
}

}  // namespace
}  // namespace services

namespace services {
namespace {

// The gap holds after a failure too, and across the reconnection a time-out leads to: a slow
// gateway is as slow on a new connection.
TEST_F(RtuHandlerTest, DelayHoldsAcrossAReconnection) {
  std::atomic<int> n{0};
  ScriptedPeer peer(
      [&n](const ScriptedPeer::Frame& f) {
        auto s = ScriptedPeer::AnswerRtu(f);
        if (n++ == 0) s.silent = true;
        return s;
      },
      /*rtu=*/true);
  constexpr auto kDelay = 150ms;
  auto h = Connect(peer, Opts(100ms, kDelay));
  ASSERT_TRUE(h);
  const auto before = std::chrono::steady_clock::now();
  auto r = Run(h->Read(1, 3, 0, 1));
  ASSERT_FALSE(r);  // timed out, closed, reconnected
  ASSERT_TRUE(Run(h->Read(1, 3, 0, 1)));
  const auto t = peer.timings();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_GE(peer.connections(), 2);
  // The second request left no sooner than the delay after the first exchange ended, which was
  // at least its time-out after it began.
  EXPECT_GE(t[1].received - before, 100ms + kDelay);
}

}  // namespace
}  // namespace services
