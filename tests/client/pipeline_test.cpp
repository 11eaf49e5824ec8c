// Several reads in flight on one connection (ModbusHandler::Guard::ReadMany), against a device
// that reads a batch of requests before it answers any: replies matched by transaction id in any
// order, and what a reply out of step, a silent device or a busy answer does to the reads still
// waiting.
#include <cstdint>
#include <future>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "services/client/handler.h"
#include "support/modbus_peer.h"
#include "support/wait.h"

namespace services {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::ScriptedPeer;
using Frame = std::vector<std::uint8_t>;

// The correct replies to `frames`, in the order of `order` (indexes into frames), as one step.
ScriptedPeer::Step Replies(const std::vector<Frame>& frames, std::vector<std::size_t> order) {
  ScriptedPeer::Step s;
  for (auto i : order) ScriptedPeer::Append(s.reply, ScriptedPeer::Answer(frames[i]));
  return s;
}

class PipelineTest : public ::testing::Test {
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
  T Run(asio::awaitable<T> a, std::chrono::seconds limit = 30s) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return f.get();
  }

  std::shared_ptr<ModbusHandler> Connect(const std::string& key,
                                         std::chrono::milliseconds timeout = 5s) {
    HandlerOptions o;
    o.timeout = timeout;
    o.frame_trace = false;
    auto h = Run(ModbusHandler::NewModbusHandler(io_.get_executor(), key, o));
    if (!h) {
      ADD_FAILURE() << h.error();
      return nullptr;
    }
    return *h;
  }

  // Units 1, 2 and 3 each read holding registers 10.. (quantity 2, 3 and 4): three reads whose
  // replies tell each other apart.
  static std::vector<ModbusHandler::ReadSpec> ThreeReads() {
    return {{1, 3, 10, 2}, {2, 3, 10, 3}, {3, 3, 10, 4}};
  }
  static Bytes Expected(std::uint16_t quantity) {
    Bytes b;
    for (std::uint16_t i = 0; i < quantity; ++i) {
      b.push_back(0);
      b.push_back(static_cast<std::uint8_t>(10 + i));
    }
    return b;
  }

  std::vector<ModbusHandler::Outcome> ReadMany(const std::shared_ptr<ModbusHandler>& h,
                                               std::vector<ModbusHandler::ReadSpec> reads) {
    std::vector<ModbusHandler::Outcome> out(reads.size());
    Run([](std::shared_ptr<ModbusHandler> handler, std::vector<ModbusHandler::ReadSpec>& specs,
           std::vector<ModbusHandler::Outcome>& outcomes) -> asio::awaitable<void> {
      auto turn = co_await handler->Lock();
      co_await turn.ReadMany(specs, outcomes);
    }(h, reads, out));
    return out;
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
};

TEST_F(PipelineTest, RepliesInAnyOrderAndSplitAnyWayReachTheirOwnReads) {
  struct Case {
    const char* name;
    std::vector<std::size_t> order;
    bool byte_by_byte;  // the replies trickle in one byte per write
  };
  const Case cases[] = {
      {"in order", {0, 1, 2}, false},
      {"reversed", {2, 1, 0}, false},
      {"last first", {2, 0, 1}, false},
      {"reversed, a byte at a time", {2, 1, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer answers only once it holds all three: sent one at a time, none would be answered.
    ScriptedPeer peer(3, [&](const std::vector<Frame>& frames) {
      auto s = Replies(frames, c.order);
      s.trickle = c.byte_by_byte;
      return s;
    });
    auto h = Connect(peer.host_key());
    ASSERT_TRUE(h);
    auto out = ReadMany(h, ThreeReads());
    ASSERT_EQ(out.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(out[i]) << i << ": " << out[i].error().text;
      EXPECT_EQ(*out[i], Expected(static_cast<std::uint16_t>(2 + i))) << i;
    }
    EXPECT_EQ(peer.requests().size(), 3u);
    EXPECT_EQ(peer.connections(), 1);
  }
}

TEST_F(PipelineTest, AReplyWithAnUnknownTransactionIdFailsTheWaitingReadsAndClosesTheConnection) {
  ScriptedPeer peer(3, [](const std::vector<Frame>& frames) {
    auto out = Replies(frames, {0});
    auto stray = ScriptedPeer::Answer(frames[1]).reply;
    stray[0] = static_cast<std::uint8_t>(stray[0] + 1);  // an id 256 further on
    out.reply.insert(out.reply.end(), stray.begin(), stray.end());
    return out;
  });
  auto h = Connect(peer.host_key());
  ASSERT_TRUE(h);
  auto out = ReadMany(h, ThreeReads());
  ASSERT_TRUE(out[0]) << out[0].error().text;
  for (std::size_t i = 1; i < 3; ++i) {
    ASSERT_FALSE(out[i]) << i;
    EXPECT_EQ(out[i].error().kind, client::ErrorKind::Mismatch) << i;
    EXPECT_THAT(out[i].error().text, HasSubstr("设备数据读取失败,"));
    EXPECT_THAT(out[i].error().text, HasSubstr("transaction id"));
  }
  // The oldest waiting read carries the failure; the one after it only queued behind it.
  EXPECT_FALSE(out[1].error().behind);
  EXPECT_TRUE(out[2].error().behind);
  // The stream is out of step: the connection is dropped (and reopened by the next request).
  EXPECT_TRUE(testsupport::WaitFor([&] { return peer.open_connections() == 0; }, 30s));
}

TEST_F(PipelineTest, ATimeOutWithThreeInFlightFailsThoseStillWaitingAndReconnectsOnce) {
  ScriptedPeer peer(3, [](const std::vector<Frame>& frames) { return Replies(frames, {0}); });
  auto h = Connect(peer.host_key(), 300ms);
  ASSERT_TRUE(h);
  auto out = ReadMany(h, ThreeReads());
  ASSERT_TRUE(out[0]) << out[0].error().text;
  EXPECT_EQ(*out[0], Expected(2));
  for (std::size_t i = 1; i < 3; ++i) {
    ASSERT_FALSE(out[i]) << i;
    EXPECT_EQ(out[i].error().kind, client::ErrorKind::Timeout) << i;
    EXPECT_THAT(out[i].error().text, HasSubstr("i/o timeout"));
  }
  EXPECT_FALSE(out[1].error().behind);
  EXPECT_TRUE(out[2].error().behind);
  // One reconnection for the batch, not one per failed read.
  EXPECT_TRUE(testsupport::WaitFor([&] { return peer.connections() == 2; }, 30s));
  EXPECT_EQ(peer.connections(), 2);
}

TEST_F(PipelineTest, ABusyAnswerFailsOnlyItsReadAndTheConnectionGoesOn) {
  ScriptedPeer peer(3, [](const std::vector<Frame>& frames) {
    auto out = Replies(frames, {0});
    auto r = services::ParseRequest(frames[1]);
    services::EncodeException(r->transaction, r->unit, r->function, kServerDeviceBusy, out.reply);
    ScriptedPeer::Append(out.reply, ScriptedPeer::Answer(frames[2]));
    return out;
  });
  auto h = Connect(peer.host_key());
  ASSERT_TRUE(h);
  for (int round = 0; round < 2; ++round) {
    auto out = ReadMany(h, ThreeReads());
    ASSERT_TRUE(out[0]) << out[0].error().text;
    ASSERT_FALSE(out[1]);
    EXPECT_EQ(out[1].error().kind, client::ErrorKind::Exception);
    EXPECT_EQ(out[1].error().exception, kServerDeviceBusy);
    ASSERT_TRUE(out[2]) << out[2].error().text;
    EXPECT_EQ(*out[2], Expected(4));
  }
  EXPECT_EQ(peer.requests().size(), 6u);
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(PipelineTest, AReadTheClientCannotMakeFailsAloneAndTheOthersStillGoTogether) {
  ScriptedPeer peer(2, [](const std::vector<Frame>& frames) { return Replies(frames, {1, 0}); });
  auto h = Connect(peer.host_key());
  ASSERT_TRUE(h);
  auto out = ReadMany(h, {{1, 3, 10, 2}, {1, 9, 0, 1}, {3, 3, 10, 4}});
  ASSERT_TRUE(out[0]) << out[0].error().text;
  ASSERT_FALSE(out[1]);
  EXPECT_EQ(out[1].error().kind, client::ErrorKind::Invalid);
  ASSERT_TRUE(out[2]) << out[2].error().text;
  EXPECT_EQ(*out[2], Expected(4));
  EXPECT_EQ(peer.requests().size(), 2u);
}

}  // namespace
}  // namespace services
