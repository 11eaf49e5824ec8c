/*
 * Tests ModbusHandler, the client that connects to one device and reads or writes its four tables.
 * The tests check how each failure on the wire reaches the caller and whether the connection is
 * then closed, reopened or kept. A ScriptedPeer on loopback plays the device: it answers each
 * request frame as a script says and counts connections, requests, in-flight requests and
 * overlaps. The HandlerTest fixture runs an io_context on two threads and drives each coroutine to
 * completion through a future. Other tests cover serialising requests to one host, the Guard lock,
 * idle close, frame tracing, Abort, and how configured time limits are normalised.
 */
#include "services/client/handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "services/client/trace.h"
#include "support/log_capture.h"
#include "support/modbus_peer.h"
#include "support/wait.h"

namespace services {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::ScriptedPeer;
using B = std::vector<std::uint8_t>;

// Handlers run on an io_context served by two threads, as in the driver.
class HandlerTest : public ::testing::Test {
 protected:
  // Two threads run io_, so handler code and test coroutines can resume concurrently. The work
  // guard in work_ keeps run() from returning while nothing is queued.
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Dropping the guard and stopping io_ makes both run() calls return, so join does not block;
  // handler work still queued is abandoned.
  void TearDown() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Spawns the coroutine on io_ and blocks the test thread on its future. If the coroutine hangs,
  // f.get() would block forever, so the test records a failure and aborts the binary instead.
  template <class T>
  T Run(asio::awaitable<T> a, std::chrono::seconds limit = 10s) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return f.get();
  }

  // When the first connection fails, records the error text and returns nullptr, which is why
  // callers follow with ASSERT_TRUE.
  std::shared_ptr<ModbusHandler> Connect(const std::string& key, HandlerOptions opts) {
    auto h = Run(ModbusHandler::NewModbusHandler(io_.get_executor(), key, opts));
    if (!h) {
      ADD_FAILURE() << h.error();
      return nullptr;
    }
    return *h;
  }

  // Defaults to a 2 s request timeout, no idle close (0) and tracing off. Tests that trace turn it
  // on and set trace_out.
  static HandlerOptions Opts(std::chrono::milliseconds timeout = 2s,
                             std::chrono::milliseconds idle = 0ms) {
    HandlerOptions o;
    o.timeout = timeout;
    o.idle = idle;
    o.frame_trace = false;
    return o;
  }

  // `area` numbers the tables as these tests use them: 1 coils, 2 discrete inputs, 3 holding
  // registers, 4 input registers. Any other number is refused without sending.
  std::expected<Bytes, client::Error> Read(const std::shared_ptr<ModbusHandler>& h, int area,
                                           std::uint16_t begin, std::uint16_t qty,
                                           std::uint8_t unit = 1) {
    return Run(h->Read(unit, area, begin, qty));
  }

  // Declared before work_, so the guard built from its executor is destroyed first.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
};

// A script whose first `bad` requests get `hostile`, and every later one a correct answer.
ScriptedPeer::Script FirstThen(ScriptedPeer::Step hostile, int bad = 1) {
  // The counter lives on the heap and is shared by every copy of the returned function, so the
  // count runs across all calls however the peer copies the script. Calls 0 to bad - 1 get
  // `hostile`.
  auto n = std::make_shared<std::atomic<int>>(0);
  return [=](const ScriptedPeer::Frame& f) {
    if ((*n)++ < bad) return hostile;
    return ScriptedPeer::Answer(f);
  };
}

using testsupport::ReadAll;

// IPv6 literals are bracketed so that the port separator stays unambiguous. Names and IPv4
// addresses are joined to the port with a plain colon.
TEST(HostKeyTest, BracketsIpv6) {
  EXPECT_EQ(HostKey("10.0.0.5", 502), "10.0.0.5:502");
  EXPECT_EQ(HostKey("fe80::1", 502), "[fe80::1]:502");
  EXPECT_EQ(HostKey("plc.local", 1502), "plc.local:1502");
}

// Only a timeout closes the socket before reconnecting. Aborted, reset and broken-pipe connections
// reconnect at once. Every other kind, including end of stream and refused, takes no action.
TEST(ClassifyTest, ByErrorKind) {
  using client::ErrorKind;
  EXPECT_EQ(ClassifyFailure(ErrorKind::Timeout), FailureAction::CloseAndReconnect);
  EXPECT_EQ(ClassifyFailure(ErrorKind::Aborted), FailureAction::Reconnect);
  EXPECT_EQ(ClassifyFailure(ErrorKind::Reset), FailureAction::Reconnect);
  EXPECT_EQ(ClassifyFailure(ErrorKind::BrokenPipe), FailureAction::Reconnect);
  for (auto k : {ErrorKind::Eof, ErrorKind::Refused, ErrorKind::Exception, ErrorKind::Mismatch,
                 ErrorKind::Malformed, ErrorKind::Invalid, ErrorKind::Closed, ErrorKind::Other}) {
    EXPECT_EQ(ClassifyFailure(k), FailureAction::None);
  }
}

// The scripted peer's batch mode, driven by a raw socket client that sends three requests
// before reading: the peer answers a batch out of order with a stray id, then stays silent for
// one, then answers only the first of the next. The first reply after the silent batch must
// belong to the third batch, so nothing of the second was written.
TEST(ScriptedPeerBatch, GathersRequestsAndAnswersThemAsScripted) {
  // Counts calls of the batch script; each call receives one gathered batch of three requests.
  std::atomic<int> calls{0};
  ScriptedPeer peer(3, [&](const std::vector<ScriptedPeer::Frame>& reqs) {
    ScriptedPeer::Step s;
    switch (calls++) {
      case 0: {
        // Batch 1, 2, 3 is answered in reverse. A copy of request 1 with transaction id 0xBEEF is
        // also answered, giving four replies.
        for (int i : {2, 1, 0}) ScriptedPeer::Append(s.reply, ScriptedPeer::Answer(reqs[i]));
        auto stray = reqs[0];
        stray[0] = 0xBE;
        stray[1] = 0xEF;
        ScriptedPeer::Append(s.reply, ScriptedPeer::Answer(stray));
        break;
      }
      // Batch 4, 5, 6 gets nothing, and the default case answers only request 7 of batch 7, 8, 9.
      case 1:
        s.silent = true;
        break;
      default:
        s.reply = ScriptedPeer::Answer(reqs[0]).reply;
    }
    return s;
  });
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), peer.port()});
  const auto read = MakeReadRequest(FunctionCode::ReadHoldingRegisters, 4, 2);
  ASSERT_TRUE(read);
  // Every request in a write of its own: the peer gathers across reads.
  auto send = [&](std::uint16_t tid) {
    B out;
    EncodeRequest(*read, tid, 1, out);
    asio::write(sock, asio::buffer(out));
  };
  // The transaction ids of the next `n` reply frames, or fewer when 10 s pass first.
  auto replies = [&](std::size_t n) {
    std::vector<std::uint16_t> tids;
    // Holds the 7-byte header, then grows to the whole frame. The length field counts the unit id,
    // which is already in the header, hence the - 1.
    B frame(7);
    // Reads frames one after another until n have arrived. Each completed frame records its
    // transaction id and starts the next read.
    std::function<void()> next = [&] {
      if (tids.size() == n) return;
      asio::async_read(sock, asio::buffer(frame.data(), 7), [&](auto ec, std::size_t) {
        if (ec) return;
        frame.resize(7 + ((frame[4] << 8) | frame[5]) - 1);
        asio::async_read(sock, asio::buffer(frame.data() + 7, frame.size() - 7),
                         [&](auto ec2, std::size_t) {
                           if (ec2) return;
                           tids.push_back(static_cast<std::uint16_t>((frame[0] << 8) | frame[1]));
                           frame.resize(7);
                           next();
                         });
      });
    };
    next();
    // run_for bounds the wait at 10 s. If replies are missing, the pending read is cancelled and
    // io is run out, so no handler touching these locals is still queued when the lambda returns.
    io.restart();
    io.run_for(10s);
    if (tids.size() < n) {
      sock.cancel();
      io.restart();
      io.run();
    }
    return tids;
  };
  for (std::uint16_t t : {1, 2, 3}) send(t);
  EXPECT_THAT(replies(4), ::testing::ElementsAre(3, 2, 1, 0xBEEF));
  for (std::uint16_t t : {4, 5, 6, 7, 8, 9}) send(t);
  // Any reply written for batch 4, 5, 6 would arrive before the reply to 7.
  EXPECT_THAT(replies(1), ::testing::ElementsAre(7));
  EXPECT_EQ(calls.load(), 3);
  // Nine requests reached the script, and no more than three were outstanding at once.
  EXPECT_EQ(peer.requests().size(), 9u);
  EXPECT_EQ(peer.max_in_flight(), 3);
}

TEST_F(HandlerTest, FirstConnectionFailureGivesNoHandler) {
  // ClosedPort gives a port with no listener, so the dial is refused and NewModbusHandler returns
  // error text instead of a handler.
  const auto key = "127.0.0.1:" + std::to_string(ScriptedPeer::ClosedPort());
  auto h = Run(ModbusHandler::NewModbusHandler(io_.get_executor(), key, Opts()));
  ASSERT_FALSE(h);
  EXPECT_THAT(h.error(), StartsWith("创建modbus连接失败,dial tcp " + key + ": "));
  EXPECT_THAT(h.error(), HasSubstr("refused"));
}

TEST_F(HandlerTest, ConnectAttemptIsBoundedByTimeout) {
  // A listener that never accepts, its backlog already full: the handshake gets no answer.
  asio::ip::tcp::acceptor acceptor(io_);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.bind(ep);
  // Backlog 0 and no accept: the two filler connects below occupy the queue, so the handler's
  // handshake gets no answer and only its own timeout ends the attempt.
  acceptor.listen(0);
  const auto port = acceptor.local_endpoint().port();
  // Non-blocking connects fill the accept queue (asio's own connect would wait for them).
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(fd);
  }
  // Closes the filler sockets however the test returns, including through a failed ASSERT.
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } close_all{fillers};
  const auto key = "127.0.0.1:" + std::to_string(port);
  // With a 300 ms limit, the error must be exactly the dial prefix followed by "i/o timeout".
  auto h = Run(ModbusHandler::NewModbusHandler(io_.get_executor(), key, Opts(300ms)));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "创建modbus连接失败,dial tcp " + key + ": i/o timeout");
}

TEST_F(HandlerTest, ReadsEveryAreaWithTheRequestedUnit) {
  // Answer replies correctly to every request, so these reads show how the peer's tables are
  // filled.
  ScriptedPeer peer(ScriptedPeer::Answer);
  auto h = Connect(peer.host_key(), Opts());
  ASSERT_TRUE(h);
  auto coils = Read(h, 1, 0, 10, 7);
  ASSERT_TRUE(coils) << coils.error().text;
  EXPECT_EQ(*coils, (B{0b01001001, 0b10}));  // on at 0, 3, 6, 9
  auto inputs = Read(h, 2, 1, 3, 8);
  ASSERT_TRUE(inputs) << inputs.error().text;
  EXPECT_EQ(*inputs, (B{0b100}));  // on at 3
  auto holding = Read(h, 3, 0x0102, 2, 9);
  ASSERT_TRUE(holding) << holding.error().text;
  // Holding register n holds n, so addresses 0x0102 and 0x0103 read back as those numbers.
  EXPECT_EQ(*holding, (B{0x01, 0x02, 0x01, 0x03}));
  auto input = Read(h, 4, 5, 1, 10);
  ASSERT_TRUE(input) << input.error().text;
  // Input register 5 reads 0x1005.
  EXPECT_EQ(*input, (B{0x10, 0x05}));

  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 4u);
  const std::uint8_t fns[] = {1, 2, 3, 4};
  // Byte 6 of each request is the unit id and byte 7 the function. Transaction ids count up from
  // 1, one per request on the connection.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reqs[i][6], 7 + i);
    EXPECT_EQ(reqs[i][7], fns[i]);
    EXPECT_EQ((reqs[i][0] << 8) | reqs[i][1], static_cast<int>(i + 1)) << "transaction id";
  }
  EXPECT_EQ(peer.connections(), 1);
}

// An io_context run by one thread, handed in as serial: the handler runs on it as it is, so its
// callers there need no hop, while callers elsewhere still hop onto it. Requests from both sides
// share the one connection without overlapping.
TEST_F(HandlerTest, SerialExecutorIsUsedAsItIs) {
  ScriptedPeer peer(ScriptedPeer::Answer);
  asio::io_context one(1);
  auto guard = asio::make_work_guard(one);
  std::thread runner([&one] { one.run(); });
  auto opts = Opts();
  opts.serial_executor = true;
  const asio::any_io_executor serial = one.get_executor();
  auto made = Run(ModbusHandler::NewModbusHandler(serial, peer.host_key(), opts));
  ASSERT_TRUE(made) << made.error();
  auto h = *made;
  EXPECT_TRUE(h->executor() == serial);

  constexpr int kCallers = 10, kReads = 5;
  std::atomic<int> ok{0}, here{0};
  auto caller = [&](std::uint8_t unit) -> asio::awaitable<void> {
    // `here` counts callers spawned on the serial executor: 10 of the 20, since OnExecutor is
    // false for callers on io_.
    if (h->OnExecutor(co_await asio::this_coro::executor)) ++here;
    for (int i = 0; i < kReads; ++i) {
      // Holding registers 0 and 1 hold 0 and 1, which is what `ok` compares against.
      auto r = co_await h->Read(unit, 3, 0, 2);
      if (r && *r == B{0, 0, 0, 1}) ++ok;
    }
  };
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(serial, caller(1), asio::detached);
    asio::co_spawn(io_, caller(2), asio::detached);
  }
  // 2 × 10 callers × 5 reads = 100 successful reads, all over one connection.
  ASSERT_TRUE(testsupport::WaitFor([&] { return ok.load() == 2 * kCallers * kReads; }));
  EXPECT_EQ(here.load(), kCallers);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(peer.requests().size(), std::size_t{2 * kCallers * kReads});
  // Stopping `one` before joining lets its run() return despite the work guard.
  one.stop();
  runner.join();
}

TEST_F(HandlerTest, WritesPackedCoilsAndRegisterBytes) {
  ScriptedPeer peer(ScriptedPeer::Answer);
  auto h = Connect(peer.host_key(), Opts());
  ASSERT_TRUE(h);
  // Nine coil values pack low bit first: 1, 1, 0, 1 give 0x0B, and the ninth coil becomes bit 0 of
  // a second byte, 0x01.
  const B coils{1, 1, 0, 1, 0, 0, 0, 0, 1};
  auto w = Run(h->Write(2, "coil", 100, 9, coils));
  ASSERT_TRUE(w) << w.error().text;
  // A write returns the quantity the device echoed.
  EXPECT_EQ(*w, (B{0, 9}));
  const B regs{0x12, 0x34, 0x56, 0x78};
  auto r = Run(h->Write(3, "register", 7, 2, regs));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (B{0, 2}));
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Bytes 6 onward hold unit, function, address, quantity, byte count and data; the MBAP header
  // before them is not compared.
  EXPECT_EQ(B(reqs[0].begin() + 6, reqs[0].end()), (B{2, 0x0F, 0, 100, 0, 9, 2, 0x0B, 0x01}));
  EXPECT_EQ(B(reqs[1].begin() + 6, reqs[1].end()),
            (B{3, 0x10, 0, 7, 0, 2, 4, 0x12, 0x34, 0x56, 0x78}));
}

TEST_F(HandlerTest, UnknownAreaOrBadQuantitySendsNothing) {
  ScriptedPeer peer(ScriptedPeer::Answer);
  auto h = Connect(peer.host_key(), Opts());
  ASSERT_TRUE(h);
  // Areas are matched exactly: only 1 to 4 for reads, and only "coil" or "register" for writes.
  // Other case or plural forms get the same fixed text.
  for (int area : {0, 5, -1}) EXPECT_EQ(Read(h, area, 0, 1).error().text, "未找到相关函数");
  const B one{1, 0};
  for (const char* area : {"Coil", "registers", "", "REGISTER"}) {
    EXPECT_EQ(Run(h->Write(1, area, 0, 1, one)).error().text, "未找到相关函数") << area;
  }
  // Quantity limits come from the same builders as in frame_test, checked before any I/O, with the
  // read or write prefix put before the builder's message.
  EXPECT_EQ(Read(h, 3, 0, 126).error().text,
            "设备数据读取失败,modbus: quantity '126' must be between '1' and '125'");
  EXPECT_EQ(Read(h, 1, 0, 0).error().text,
            "设备数据读取失败,modbus: quantity '0' must be between '1' and '2000'");
  EXPECT_THAT(Run(h->Write(1, "register", 0, 124, B(248, 0))).error().text,
              StartsWith("设备数据写入失败,modbus: quantity '124'"));
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(HandlerTest, ExceptionReplyKeepsTheConnection) {
  // Every request gets exception code 2, echoing its transaction, unit and function.
  ScriptedPeer peer([](const ScriptedPeer::Frame& f) {
    ScriptedPeer::Step s;
    EncodeException((f[0] << 8) | f[1], f[6], f[7], kIllegalDataAddress, s.reply);
    return s;
  });
  auto h = Connect(peer.host_key(), Opts());
  ASSERT_TRUE(h);
  // An exception reply is a valid answer, so the connection stays open and both requests go over
  // it.
  EXPECT_EQ(Read(h, 3, 0, 1).error().text,
            "设备数据读取失败,modbus: exception '2' (illegal data address), function '3'");
  EXPECT_EQ(Run(h->Write(1, "register", 0, 1, B{0, 1})).error().text,
            "设备数据写入失败,modbus: exception '2' (illegal data address), function '16'");
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(peer.requests().size(), 2u);
}

TEST_F(HandlerTest, TimeoutClosesReconnectsAndNextReadSucceeds) {
  // Only the first request goes unanswered, and Opts(200ms) times it out.
  ScriptedPeer peer(FirstThen({.silent = true}));
  auto h = Connect(peer.host_key(), Opts(200ms));
  ASSERT_TRUE(h);
  auto r = Read(h, 3, 0, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "设备数据读取失败,read tcp " + peer.host_key() + ": i/o timeout");
  // A timeout closes the socket and dials again at once, so a second connection appears and the
  // first is gone before the next request.
  EXPECT_TRUE(peer.Wait([&] { return peer.connections() == 2; }));
  EXPECT_TRUE(peer.Wait([&] { return peer.open_connections() == 1; }));
  auto ok = Read(h, 3, 0, 1);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(peer.connections(), 2);
}

TEST_F(HandlerTest, TimeoutWithDeviceGoneReportsThreePrefixes) {
  ScriptedPeer* self = nullptr;
  // On the first request the peer stops accepting and stays silent, so the reconnect after the
  // timeout is refused.
  ScriptedPeer peer([&](const ScriptedPeer::Frame&) {
    self->StopAccepting();
    return ScriptedPeer::Step{.silent = true};
  });
  // The script runs only when a request arrives, which is after this assignment.
  self = &peer;
  auto h = Connect(peer.host_key(), Opts(200ms));
  ASSERT_TRUE(h);
  auto r = Read(h, 3, 0, 1);
  ASSERT_FALSE(r);
  // The refused reconnect is wrapped in three prefixes, which take the place of the read prefix.
  EXPECT_THAT(r.error().text,
              StartsWith("设备重连失败,modbus重新连接失败,创建modbus连接失败,dial tcp " +
                         peer.host_key() + ": "));
  EXPECT_THAT(r.error().text, HasSubstr("refused"));
}

TEST_F(HandlerTest, ResetByPeerReconnectsWithoutClosing) {
  ScriptedPeer peer(FirstThen({.close = true, .reset = true}));
  auto h = Connect(peer.host_key(), Opts());
  ASSERT_TRUE(h);
  auto r = Read(h, 4, 0, 2);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, StartsWith("设备数据读取失败,read tcp " + peer.host_key() + ": "));
  EXPECT_THAT(r.error().text, HasSubstr("reset"));
  // A reset reconnects straight away, without waiting for the next request.
  EXPECT_TRUE(peer.Wait([&] { return peer.connections() == 2; }));  // reconnected right away
  auto ok = Read(h, 4, 0, 2);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(peer.connections(), 2);
}

TEST_F(HandlerTest, EndOfStreamDoesNotReconnectButNextRequestReopens) {
  ScriptedPeer peer(FirstThen({.close = true}));
  auto h = Connect(peer.host_key(), Opts());
  ASSERT_TRUE(h);
  auto r = Read(h, 3, 0, 1);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, StartsWith("设备数据读取失败,read tcp " + peer.host_key() + ": "));
  // End of stream leaves the connection count at 1; the next request opens the second connection
  // itself.
  EXPECT_EQ(peer.connections(), 1);
  auto ok = Read(h, 3, 0, 1);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(peer.connections(), 2);
}

TEST_F(HandlerTest, ConnectionClosedByDeviceBetweenRequestsIsReopened) {
  ScriptedPeer peer(ScriptedPeer::Answer);
  auto h = Connect(peer.host_key(), Opts());
  ASSERT_TRUE(h);
  ASSERT_TRUE(Read(h, 3, 0, 1));
  // DropAll closes every open connection from the peer side while the handler is idle.
  peer.DropAll();
  ASSERT_TRUE(peer.Wait([&] { return peer.open_connections() == 0; }));
  // The first request notices the dead connection; the one after works again.
  auto first = Read(h, 3, 0, 1);
  // Whether this read fails depends on whether the closure is noticed before the request is
  // written, so its text is only checked when it fails.
  if (!first) {
    EXPECT_THAT(first.error().text, StartsWith("设备数据"));
  }
  auto second = Read(h, 3, 0, 1);
  ASSERT_TRUE(second) << second.error().text;
}

struct HostileCase {
  const char* name;
  ScriptedPeer::Step step;
  const char* text;  // substring of the error
};

class HostileDevice : public HandlerTest, public ::testing::WithParamInterface<HostileCase> {};

// Every reply below answers the first request "read 2 holding registers at 0, unit 1,
// transaction 1"; the request after it gets a correct reply.
TEST_P(HostileDevice, EndsInAnErrorAndTheNextRequestWorks) {
  const auto& c = GetParam();
  // Opts(300ms) makes the cases that stall end quickly by timeout.
  ScriptedPeer peer(FirstThen(c.step));
  auto h = Connect(peer.host_key(), Opts(300ms));
  ASSERT_TRUE(h);
  auto r = Read(h, 3, 0, 2);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, HasSubstr(c.text));
  EXPECT_THAT(r.error().text, StartsWith("设备"));
  // The second reply must parse cleanly, so nothing the hostile step left behind, such as a
  // partial frame or the rest of a flood, may be taken as part of it.
  auto ok = Read(h, 3, 0, 2);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, (B{0, 0, 0, 1}));
}

// A step that writes `bytes` as the reply and, when `close` is set, closes the connection after
// it.
ScriptedPeer::Step Reply(B bytes, bool close = false) {
  return ScriptedPeer::Step{.reply = std::move(bytes), .close = close};
}

// wrongLength's byte count 4 matches two registers but six data bytes follow. garbageHeader and
// flood fail on the protocol id (0xBEEF, 0xA5A5) although the transaction id is also wrong in
// garbageHeader. byteCount 2 is half of the 4 needed. Both half-frame cases promise 6 bytes after
// the header but send 2; one then waits for the 300 ms timeout and the other is closed.
// slowerThanTimeout answers after 600 ms, twice the limit.
INSTANTIATE_TEST_SUITE_P(
    Handler, HostileDevice,
    ::testing::Values(
        HostileCase{"wrongLength", Reply({0, 1, 0, 0, 0, 9, 1, 3, 4, 0, 0, 0, 1, 0, 0}),
                    "data size"},
        HostileCase{"garbageHeader", Reply({0xDE, 0xAD, 0xBE, 0xEF, 0xFF, 0xFF, 1, 3}),
                    "protocol id"},
        HostileCase{"hugeLength", Reply({0, 1, 0, 0, 0xFF, 0xFF, 1, 3}),
                    "length in response header '65535'"},
        HostileCase{"byteCount", Reply({0, 1, 0, 0, 0, 5, 1, 3, 2, 0, 0}), "byte count '2'"},
        HostileCase{"otherTransaction", Reply({0, 7, 0, 0, 0, 7, 1, 3, 4, 0, 0, 0, 1}),
                    "transaction id '7'"},
        HostileCase{"otherUnit", Reply({0, 1, 0, 0, 0, 7, 9, 3, 4, 0, 0, 0, 1}), "unit id '9'"},
        HostileCase{"halfFrameThenSilence", Reply({0, 1, 0, 0, 0, 7, 1, 3}), "i/o timeout"},
        HostileCase{"halfFrameThenClose", Reply({0, 1, 0, 0, 0, 7, 1, 3}, true), "read tcp"},
        HostileCase{"neverAnswers", {.silent = true}, "i/o timeout"},
        HostileCase{"slowerThanTimeout",
                    {.reply = {0, 1, 0, 0, 0, 7, 1, 3, 4, 0, 0, 0, 1}, .delay = 600ms},
                    "i/o timeout"},
        HostileCase{"flood", Reply(B(64 * 1024, 0xA5)), "protocol id"},
        HostileCase{"floodOfZeros", Reply(B(64 * 1024, 0)), "length in response header '0'"}),
    [](const auto& p) { return std::string(p.param.name); });

// Each failure on the wire reaches the caller with its kind (and the device's exception code),
// whichever way the request was made: the handler's own Read, and a read and a write under a
// held lock (the poll's and the commands' way). The text stays the system's.
struct KindCase {
  const char* name;
  ScriptedPeer::Script script;  // answers every request
  client::ErrorKind kind;
  std::uint8_t exception;
  const char* text;  // substring of the error's text
};
// Gives gtest the case name to print instead of a byte dump of the struct with its script.
void PrintTo(const KindCase& c, std::ostream* os) {
  *os << c.name;
}

// An exception reply with `code` to whatever was asked.
ScriptedPeer::Script ExceptionTo(std::uint8_t code) {
  // Echoes transaction (bytes 0–1), unit (byte 6) and function (byte 7), so the reply passes every
  // id check and only the exception code decides the result.
  return [code](const ScriptedPeer::Frame& f) {
    ScriptedPeer::Step s;
    EncodeException((f[0] << 8) | f[1], f[6], f[7], code, s.reply);
    return s;
  };
}

ScriptedPeer::Script Always(ScriptedPeer::Step step) {
  return [step](const ScriptedPeer::Frame&) { return step; };
}

// A read and a write under one held lock.
asio::awaitable<std::pair<std::expected<Bytes, client::Error>, std::expected<Bytes, client::Error>>>
GuardedReadAndWrite(std::shared_ptr<ModbusHandler> h) {
  // The guard holds the host for both requests, which go through it rather than through h.
  auto guard = co_await h->Lock();
  const B value{0, 1};
  auto r = co_await guard.Read(1, 4, 0, 2);
  auto w = co_await guard.Write(1, "register", 0, 1, value);
  co_return std::pair(std::move(r), std::move(w));
}

class FailureKind : public HandlerTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(FailureKind, ReachesTheCallerWithItsKind) {
  const auto& c = GetParam();
  ScriptedPeer peer(c.script);
  auto h = Connect(peer.host_key(), Opts(300ms));
  ASSERT_TRUE(h);
  // Checks one route's error: kind, exception code, the read or write prefix, and the case's text
  // fragment.
  const auto check = [&](const std::expected<Bytes, client::Error>& r, const char* how,
                         std::string_view prefix) {
    SCOPED_TRACE(how);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    EXPECT_EQ(r.error().exception, c.exception) << r.error().text;
    EXPECT_THAT(r.error().text, StartsWith(std::string(prefix)));
    EXPECT_THAT(r.error().text, HasSubstr(c.text));
  };
  // Each case is tested three ways: the handler's Read, then Guard::Read and Guard::Write inside
  // one held lock.
  check(Read(h, 3, 0, 2), "Read", "设备数据读取失败,");
  auto both = Run(GuardedReadAndWrite(h));
  check(both.first, "Guard::Read", "设备数据读取失败,");
  check(both.second, "Guard::Write", "设备数据写入失败,");
}

INSTANTIATE_TEST_SUITE_P(
    Handler, FailureKind,
    ::testing::Values(KindCase{"timeout", Always({.silent = true}), client::ErrorKind::Timeout, 0,
                               ": i/o timeout"},
                      KindCase{"exception02", ExceptionTo(kIllegalDataAddress),
                               client::ErrorKind::Exception, 0x02,
                               "exception '2' (illegal data address)"},
                      KindCase{"exception0B", ExceptionTo(kGatewayTargetFailed),
                               client::ErrorKind::Exception, 0x0B, "exception '11'"},
                      KindCase{"connectionLost", Always({.close = true}), client::ErrorKind::Eof, 0,
                               "read tcp 127.0.0.1:"},
                      KindCase{"connectionReset", Always({.close = true, .reset = true}),
                               client::ErrorKind::Reset, 0, "read tcp 127.0.0.1:"},
                      KindCase{"transactionMismatch",
                               [](const ScriptedPeer::Frame& f) {
                                 // Adds 7 to the low byte of the echoed transaction id, so every
                                 // reply names another transaction than its request.
                                 auto s = ScriptedPeer::Answer(f);
                                 s.reply[1] = static_cast<std::uint8_t>(s.reply[1] + 7);
                                 return s;
                               },
                               client::ErrorKind::Mismatch, 0, "response transaction id"},
                      KindCase{"malformed",
                               Always(Reply({0xDE, 0xAD, 0xBE, 0xEF, 0xFF, 0xFF, 1, 3})),
                               client::ErrorKind::Malformed, 0, "protocol id"}),
    [](const auto& p) { return std::string(p.param.name); });

// Failures that never reach the wire, and a time-out whose reconnection failed, keep a kind too:
// the reconnection's failure shows in the text only, the request stays a time-out.
TEST_F(HandlerTest, FailuresOffTheWireCarryTheirKind) {
  ScriptedPeer* self = nullptr;
  ScriptedPeer peer([&](const ScriptedPeer::Frame& f) {
    // Only a request for input registers makes the device vanish; every other request is answered.
    if (f[7] == 0x04) {  // input registers: the device goes away
      self->StopAccepting();
      return ScriptedPeer::Step{.silent = true};
    }
    return ScriptedPeer::Answer(f);
  });
  self = &peer;
  auto h = Connect(peer.host_key(), Opts(300ms));
  ASSERT_TRUE(h);
  using K = client::ErrorKind;
  // Area 7 is refused as Invalid before anything is sent.
  auto area = Read(h, 7, 0, 1);
  ASSERT_FALSE(area);
  EXPECT_EQ(area.error().kind, K::Invalid);
  EXPECT_EQ(area.error().text, "未找到相关函数");
  auto many = Read(h, 3, 0, 126);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().kind, K::Invalid);
  EXPECT_THAT(many.error().text, StartsWith("设备数据读取失败,modbus: quantity '126'"));
  auto empty = Run([]() -> asio::awaitable<std::expected<Bytes, client::Error>> {
    // A default-constructed Guard holds no connection. Its Read returns Closed with a fixed text
    // and sends nothing.
    ModbusHandler::Guard none;
    co_return co_await none.Read(1, 3, 0, 1);
  }());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, K::Closed);
  EXPECT_EQ(empty.error().text, "连接为空");
  EXPECT_TRUE(peer.requests().empty());

  // This read times out and the reconnect is refused; the kind stays Timeout and only the text
  // shows the reconnect failure.
  auto gone = Read(h, 4, 0, 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, K::Timeout);
  EXPECT_THAT(gone.error().text, StartsWith("设备重连失败,modbus重新连接失败,"));

  // After Abort every request fails at once as Closed, quoting "use of closed network connection".
  h->Abort();
  auto after = Read(h, 3, 0, 1);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, K::Closed);
  EXPECT_THAT(after.error().text, HasSubstr("use of closed network connection"));
}

TEST_F(HandlerTest, IdleConnectionIsClosedWithATraceNote) {
  ScriptedPeer peer(ScriptedPeer::Answer);
  // tmpfile gives an anonymous file that is removed on close, and the trace is written there.
  std::FILE* trace = std::tmpfile();
  ASSERT_NE(trace, nullptr);
  auto o = Opts(2s, 150ms);
  o.frame_trace = true;
  o.trace_out = trace;
  auto h = Connect(peer.host_key(), o);
  ASSERT_TRUE(h);
  ASSERT_TRUE(Read(h, 3, 0, 1));
  // After 150 ms without requests the handler closes the connection itself, and the next read
  // opens a second one.
  ASSERT_TRUE(peer.Wait([&] { return peer.open_connections() == 0; }));
  ASSERT_TRUE(Read(h, 3, 0, 1));
  EXPECT_EQ(peer.connections(), 2);
  // Releasing the handler and flushing the trace put its lines in the file before it is read.
  h.reset();
  FlushFrameTrace();
  const std::string text = ReadAll(trace);
  std::fclose(trace);
  EXPECT_THAT(text, HasSubstr("modbus: closing connection due to idle timeout: 150ms\n"));
}

TEST_F(HandlerTest, TraceLinesCarryPrefixDateAndFrames) {
  ScriptedPeer peer(FirstThen({.silent = true}));
  std::FILE* trace = std::tmpfile();
  ASSERT_NE(trace, nullptr);
  auto o = Opts(200ms);
  o.frame_trace = true;
  o.trace_out = trace;
  auto h = Connect(peer.host_key(), o);
  ASSERT_TRUE(h);
  ASSERT_FALSE(Read(h, 3, 0, 1));  // times out: a new transport replaces the first
  ASSERT_TRUE(Read(h, 3, 0, 1));
  h.reset();
  FlushFrameTrace();
  const std::string text = ReadAll(trace);
  std::fclose(trace);
  // Each line starts with the host prefix, then the transport id in hex, a date and time, and the
  // message.
  const std::string host = "链接 host=" + peer.host_key() + ": ";
  // The first transport has id 0x0. The frame is transaction 1, unit 1, read holding registers at
  // 0, quantity 1.
  const std::regex first("^" + host + R"(0x0  \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" +
                         "modbus: sending 00 01 00 00 00 06 01 03 00 00 00 01$");
  const std::regex second("^" + host + R"(0x[0-9a-f]+  \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" +
                          "modbus: received 00 01 00 00 00 05 01 03 02 00 00$");
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  // Three lines: the timed-out send has no received line, followed by the retry's send and its
  // reply.
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  // The retry again carries transaction 1, so ids start over on the new transport, whose id
  // differs from 0x0.
  EXPECT_THAT(lines[1], HasSubstr("modbus: sending 00 01 00 00 00 06 01 03 00 00 00 01"));
  EXPECT_THAT(lines[1], ::testing::Not(HasSubstr(": 0x0  "))) << "names the replaced transport";
  EXPECT_TRUE(std::regex_match(lines[2], second)) << lines[2];
}

asio::awaitable<std::expected<Bytes, client::Error>> ReadOn(std::shared_ptr<ModbusHandler> h,
                                                            std::uint8_t unit, std::uint16_t at) {
  // Reading holding register `at` returns {0, at}.
  co_return co_await h->Read(unit, 3, at, 1);
}

TEST_F(HandlerTest, RequestsToOneHostNeverOverlap) {
  ScriptedPeer peer([](const ScriptedPeer::Frame& f) {
    auto s = ScriptedPeer::Answer(f);
    s.delay = 2ms;
    return s;
  });
  auto h = Connect(peer.host_key(), Opts());
  ASSERT_TRUE(h);
  constexpr int kCount = 24;
  std::vector<std::future<std::expected<Bytes, client::Error>>> results;
  for (int i = 0; i < kCount; ++i) {
    // Units alternate 1, 2, so 12 of the 24 requests go to unit 1.
    const auto unit = static_cast<std::uint8_t>(1 + i % 2);
    const auto at = static_cast<std::uint16_t>(i);
    // Half from the io_context at large, half from the handler's own strand (no hop).
    if (i % 4 < 2) {
      results.push_back(asio::co_spawn(io_, h->Read(unit, 3, at, 1), asio::use_future));
    } else {
      results.push_back(asio::co_spawn(h->executor(), ReadOn(h, unit, at), asio::use_future));
    }
  }
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(results[i].wait_for(10s), std::future_status::ready);
    auto r = results[i].get();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, (B{0, static_cast<std::uint8_t>(i)}));
  }
  // With a 2 ms delay per reply, requests that were not serialised would show up in overlaps. All
  // 24 also share one connection.
  EXPECT_EQ(peer.overlaps(), 0);
  EXPECT_EQ(peer.connections(), 1);
  int unit1 = 0;
  for (const auto& f : peer.requests()) unit1 += f[6] == 1;
  EXPECT_EQ(unit1, kCount / 2);
}

TEST_F(HandlerTest, CloseLetsTheRequestInProgressFinish) {
  ScriptedPeer peer([](const ScriptedPeer::Frame& f) {
    auto s = ScriptedPeer::Answer(f);
    s.delay = 200ms;
    return s;
  });
  auto h = Connect(peer.host_key(), Opts());
  ASSERT_TRUE(h);
  // The read is under way, its reply 200 ms away, when Close is called.
  auto pending = asio::co_spawn(io_, h->Read(1, 3, 4, 1), asio::use_future);
  ASSERT_TRUE(peer.Wait([&] { return peer.requests().size() == 1; }));
  // Close waits for the request in flight: the pending read still returns register 4's value.
  auto closed = Run(h->Close());
  ASSERT_TRUE(closed) << closed.error();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (B{0, 4}));
  EXPECT_TRUE(peer.Wait([&] { return peer.open_connections() == 0; }));
  // The handler stays usable after Close, and this read dials a second connection.
  ASSERT_TRUE(Read(h, 3, 0, 1));  // reopens on the same transport
  EXPECT_EQ(peer.connections(), 2);
}

TEST_F(HandlerTest, ZeroTimeoutPlacesNoLimit) {
  ScriptedPeer peer([](const ScriptedPeer::Frame& f) {
    auto s = ScriptedPeer::Answer(f);
    s.delay = 400ms;
    return s;
  });
  // A timeout of 0 means no limit, so a reply 400 ms late still succeeds.
  auto h = Connect(peer.host_key(), Opts(0ms, 0ms));
  ASSERT_TRUE(h);
  auto r = Read(h, 3, 0, 1);
  ASSERT_TRUE(r) << r.error().text;
}

// Holds the guard for a read and a write; a read started meanwhile must wait for the guard.
asio::awaitable<std::vector<int>> GuardedPair(std::shared_ptr<ModbusHandler> h) {
  auto guard = co_await h->Lock();
  auto ex = co_await asio::this_coro::executor;
  // Spawned while the guard is held, this unit-9 read must queue behind both guarded requests.
  auto other = asio::co_spawn(ex, h->Read(9, 3, 99, 1), asio::use_future);
  const B value{0, 8};
  auto a = co_await guard.Read(1, 3, 10, 1);
  auto b = co_await guard.Write(1, "register", 10, 1, value);
  std::vector<int> seen;
  seen.push_back(a.has_value());
  seen.push_back(b.has_value());
  // Assigning an empty Guard releases the host so the queued read can run. Its future is left
  // unread, and its request is checked at the peer instead.
  guard = ModbusHandler::Guard();  // release
  (void)other;
  co_return seen;
}

TEST_F(HandlerTest, GuardHoldsTheHostAcrossRequests) {
  ScriptedPeer peer(ScriptedPeer::Answer);
  auto h = Connect(peer.host_key(), Opts());
  ASSERT_TRUE(h);
  auto order = Run(GuardedPair(h));
  EXPECT_EQ(order, std::vector<int>({1, 1}));
  ASSERT_TRUE(peer.Wait([&] { return peer.requests().size() == 3; }));
  const auto reqs = peer.requests();
  EXPECT_EQ(reqs[0][6], 1);
  EXPECT_EQ(reqs[1][6], 1);
  // The unit-9 read came third, after both guarded requests.
  EXPECT_EQ(reqs[2][6], 9);
}

namespace limits {

// kNoLimitBeyond in whole seconds: the first configured value treated as no limit.
constexpr std::int64_t kMaxS =
    std::chrono::duration_cast<std::chrono::seconds>(kNoLimitBeyond).count();

struct SecondsCase {
  std::int64_t seconds;
  std::chrono::milliseconds want;
};

TEST(LimitTest, ConfiguredSecondsSaturateToNoLimit) {
  // Negative seconds map to 0. Values at or past kMaxS map to 0 (no limit), and smaller ones
  // become milliseconds. INT64_MAX seconds cannot be multiplied by 1000 in int64, so the cut must
  // come before converting.
  const SecondsCase cases[] = {
      {0, 0ms},
      {1, 1000ms},
      {-1, 0ms},
      {INT64_MIN, 0ms},
      {86400, 86'400'000ms},
      {kMaxS - 1, std::chrono::seconds(kMaxS - 1)},
      {kMaxS, 0ms},
      {10'000'000'000, 0ms},  // an operator's "forever"
      {INT64_MAX / 1000, 0ms},
      {INT64_MAX, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(LimitFromSeconds(c.seconds), c.want);
  }
}

TEST(LimitTest, DurationsBeyondAHundredYearsAreNoLimit) {
  // NormaliseLimit applies the same rule to durations. Negative values and values at or past
  // kNoLimitBeyond become 0; everything between passes unchanged, including the extremes of
  // milliseconds.
  const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> cases[] = {
      {0ms, 0ms},
      {1ms, 1ms},
      {-5ms, 0ms},
      {kNoLimitBeyond - 1ms, kNoLimitBeyond - 1ms},
      {kNoLimitBeyond, 0ms},
      {std::chrono::milliseconds::max(), 0ms},
      {std::chrono::milliseconds::min(), 0ms},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in.count());
    EXPECT_EQ(NormaliseLimit(in), want);
  }
  // The largest limit kept still leaves room on the clock.
  const auto far = std::chrono::steady_clock::now() + (kNoLimitBeyond - 1ms);
  EXPECT_GT(far, std::chrono::steady_clock::now());
}

}  // namespace limits

// Limits an operator meant as "forever" neither expire at once nor spin the watcher.
TEST_F(HandlerTest, HugeTimeoutAndIdleAreNoLimit) {
  // 10^10 seconds as milliseconds, and the largest milliseconds value. Both must behave as no
  // limit for the request timeout and for idle close.
  const std::chrono::milliseconds huge[] = {
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(10'000'000'000)),
      std::chrono::milliseconds::max()};
  for (const auto limit : huge) {
    SCOPED_TRACE(limit.count());
    ScriptedPeer peer([](const ScriptedPeer::Frame& f) {
      auto s = ScriptedPeer::Answer(f);
      s.delay = 50ms;
      return s;
    });
    auto h = Connect(peer.host_key(), Opts(limit, limit));
    ASSERT_TRUE(h);
    for (int i = 0; i < 3; ++i) {
      auto r = Read(h, 3, 4, 1);
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, (B{0, 4}));
    }
    // One connection across three slow reads: neither limit closed or replaced it.
    EXPECT_EQ(peer.connections(), 1);
  }
}

// Abort is how an owner lets go of a device that never answers (no time limit): the request
// in progress ends, and no later request opens a new connection.
TEST_F(HandlerTest, AbortEndsARequestToASilentDeviceAndLaterOnesFailAtOnce) {
  ScriptedPeer peer([](const ScriptedPeer::Frame&) {
    ScriptedPeer::Step s;
    s.silent = true;
    return s;
  });
  // No timeout and no idle limit, so only Abort can end the silent request.
  auto h = Connect(peer.host_key(), Opts(0ms, 0ms));
  ASSERT_TRUE(h);
  auto pending = asio::co_spawn(io_, h->Read(1, 3, 4, 1), asio::use_future);
  // The write queues behind the read, which never gets an answer.
  auto queued = asio::co_spawn(io_, h->Write(1, "register", 4, 1, B{0, 1}), asio::use_future);
  ASSERT_TRUE(peer.Wait([&] { return peer.requests().size() == 1; }));
  // Abort ends both the blocked read and the queued write.
  h->Abort();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(queued.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, StartsWith("设备数据读取失败,"));
  EXPECT_THAT(r.error().text, HasSubstr("use of closed network connection"));
  auto w = queued.get();
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().text, StartsWith("设备数据写入失败,"));
  // Later requests fail at once without dialling. The connection count stays 1, and the write
  // never reached the peer.
  auto again = Read(h, 3, 0, 1);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().text, HasSubstr("use of closed network connection"));
  EXPECT_TRUE(peer.Wait([&] { return peer.open_connections() == 0; }));
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_EQ(peer.requests().size(), 1u);
}

}  // namespace
}  // namespace services
