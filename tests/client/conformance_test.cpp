// Our client against Modbus peers written by others (a pymodbus server, a libmodbus server), and
// clients written by others (pymodbus, libmodbus) against modbus-sim, so that neither side of
// our own is its only judge. Also the time-out and reconnection paths of the handler against
// modbus-sim's run-time faults.
#include <utility>

#include <modbus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <future>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "services/client/handler.h"
#include "support/modbus_peer.h"
#include "support/modbus_sim.h"

// Declared here so posix_spawn can hand the test's own environment to the Python child process.
extern char** environ;

namespace services {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using B = std::vector<std::uint8_t>;

// Packs the pattern "bit i on when i % 3 == 0" for `n` bits from `begin`.
B PatternBits(unsigned begin, unsigned n) {
  // Packs bits least significant first within each byte, the order Modbus uses for coil and input
  // replies, in ceil(n / 8) bytes. For example, begin 3 and n 11 turn on offsets 0, 3, 6 and 9
  // (addresses 3, 6, 9, 12), giving bytes 0x49 and 0x02.
  B v((n + 7) / 8, 0);
  for (unsigned i = 0; i < n; ++i) {
    if ((begin + i) % 3 == 0) v[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return v;
}

// Each register becomes two bytes, high byte first, as registers travel on the wire; {0x1005}
// gives 0x10, 0x05.
B Registers(std::initializer_list<unsigned> regs) {
  B v;
  for (unsigned r : regs) {
    v.push_back(static_cast<std::uint8_t>(r >> 8));
    v.push_back(static_cast<std::uint8_t>(r & 0xFF));
  }
  return v;
}

// One io_context with two threads, as in the driver.
class Loop {
 public:
  // Runs by construction: work_ is already built before the body starts, so run() on both threads
  // does not return while the context has nothing queued.
  Loop() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The guard is dropped and the context stopped so both run() calls return even with handlers
  // still pending. The threads are joined here, before io_ itself is destroyed as a member.
  ~Loop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  template <class T>
  T Run(asio::awaitable<T> a) {
    // Blocks the calling thread on the coroutine's future, so it must not be called from one of
    // the loop's own threads. After 20 s it aborts the whole binary, since there is no T to return
    // and waiting on f.get() could hang forever.
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      std::abort();
    }
    return f.get();
  }
  std::shared_ptr<ModbusHandler> Connect(const std::string& key, std::chrono::milliseconds timeout,
                                         Framing framing = Framing::Tcp) {
    // Frame tracing is off to keep test output short. On failure the error is recorded and nullptr
    // returned, so every caller asserts on the result.
    HandlerOptions o;
    o.timeout = timeout;
    o.frame_trace = false;
    o.framing = framing;
    auto h = Run(ModbusHandler::NewModbusHandler(io_.get_executor(), key, o));
    if (!h) {
      ADD_FAILURE() << h.error();
      return nullptr;
    }
    return *h;
  }
  asio::io_context io_;

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::vector<std::thread> threads_;
};

// Tries a fresh loopback TCP connect every 20 ms until one succeeds or `limit` passes. This is how
// the tests learn that a spawned server is listening.
bool WaitConnectable(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  asio::io_context io;
  while (std::chrono::steady_clock::now() < end) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The pymodbus server script as a child process.
class PymodbusServer {
 public:
  // `framing` RtuOverTcp: the server frames as a serial gateway does.
  explicit PymodbusServer(std::uint16_t port, Framing framing = Framing::Tcp) : port_(port) {
    // The child gets the port and "rtu" or "tcp" as arguments. posix_spawn is given a full path
    // and does no PATH search. A failed spawn leaves pid_ at -1, and ready_ is false then or when
    // the port never accepts within 20 s.
    std::string py = "/usr/bin/python3", script = PYMODBUS_SERVER_PY, p = std::to_string(port),
                mode = framing == Framing::RtuOverTcp ? "rtu" : "tcp";
    char* argv[] = {py.data(), script.data(), p.data(), mode.data(), nullptr};
    if (posix_spawn(&pid_, py.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    ready_ = pid_ > 0 && WaitConnectable(port, 20s);
  }
  ~PymodbusServer() { Kill(); }
  // SIGKILL is followed by waitpid to reap the child. pid_ is reset so a later call, such as the
  // destructor's after an explicit Kill, does nothing.
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  bool ready() const { return ready_; }
  std::string key() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The same table for both framings: plain Modbus TCP, and RTU frames over TCP as serial
// gateways pass them (pymodbus's TCP server with its RTU framer).
class AgainstPymodbus : public ::testing::TestWithParam<Framing> {
 protected:
  // Both servers start once for the whole suite, one per framing, each on a port from ClosedPort.
  // Every parameterized test shares them, and TearDownTestSuite deletes them.
  static void SetUpTestSuite() {
    servers_[0] = new PymodbusServer(testsupport::ScriptedPeer::ClosedPort(), Framing::Tcp);
    servers_[1] = new PymodbusServer(testsupport::ScriptedPeer::ClosedPort(), Framing::RtuOverTcp);
  }
  static void TearDownTestSuite() {
    for (auto*& s : servers_) {
      delete s;
      s = nullptr;
    }
  }
  void SetUp() override {
    // Index 1 for RtuOverTcp and 0 otherwise, matching the order the servers were created in
    // SetUpTestSuite.
    server_ = servers_[GetParam() == Framing::RtuOverTcp ? 1 : 0];
    ASSERT_TRUE(server_->ready()) << "pymodbus server did not start";
    h_ = loop_.Connect(server_->key(), 2s, GetParam());
    ASSERT_TRUE(h_);
  }
  std::expected<Bytes, client::Error> Read(std::uint8_t unit, int area, std::uint16_t at,
                                           std::uint16_t n) {
    return loop_.Run(h_->Read(unit, area, at, n));
  }
  std::expected<Bytes, client::Error> Write(std::uint8_t unit, const char* area, std::uint16_t at,
                                            std::uint16_t n, const B& v) {
    return loop_.Run(h_->Write(unit, area, at, n, v));
  }

  static PymodbusServer* servers_[2];
  PymodbusServer* server_ = nullptr;
  Loop loop_;
  std::shared_ptr<ModbusHandler> h_;
};
PymodbusServer* AgainstPymodbus::servers_[2] = {nullptr, nullptr};

// Test names come from FramingName, so each instance is reported under its framing.
INSTANTIATE_TEST_SUITE_P(Framing, AgainstPymodbus,
                         ::testing::Values(Framing::Tcp, Framing::RtuOverTcp),
                         [](const auto& p) { return std::string(FramingName(p.param)); });

TEST_P(AgainstPymodbus, ReadsEveryArea) {
  // The arguments are unit, area, start and count. Against the libmodbus table below, areas 1 and
  // 2 read the bit tables (on when the address % 3 == 0). Area 3 reads registers equal to their
  // address, and area 4 reads 0x1000 plus the address.
  auto coils = Read(1, 1, 3, 11);
  ASSERT_TRUE(coils) << coils.error().text;
  EXPECT_EQ(*coils, PatternBits(3, 11));
  auto inputs = Read(2, 2, 0, 8);
  ASSERT_TRUE(inputs) << inputs.error().text;
  EXPECT_EQ(*inputs, PatternBits(0, 8));
  // 125 registers come back as 250 bytes. Only the first two are checked; they equal their
  // addresses, 75 and 76.
  auto holding = Read(1, 3, 75, 125);
  ASSERT_TRUE(holding) << holding.error().text;
  ASSERT_EQ(holding->size(), 250u);
  EXPECT_EQ(B(holding->begin(), holding->begin() + 4), Registers({75, 76}));
  auto input = Read(2, 4, 5, 2);
  ASSERT_TRUE(input) << input.error().text;
  EXPECT_EQ(*input, Registers({0x1005, 0x1006}));
}

TEST_P(AgainstPymodbus, WritesPackedCoilsAndRegisters) {
  // Coil values are given one byte each. Read back packed, values 1,0,0,1,1,0,1,0 set bits 0, 3, 4
  // and 6 (0b01011001), and the last three, 1,1,0, give 0b011. The write's result echoes the
  // quantity high byte first: {0, 11}.
  const B coils{1, 0, 0, 1, 1, 0, 1, 0, 1, 1, 0};
  auto w = Write(2, "coil", 120, 11, coils);
  ASSERT_TRUE(w) << w.error().text;
  EXPECT_EQ(*w, (B{0, 11}));
  auto back = Read(2, 1, 120, 11);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, (B{0b01011001, 0b011}));

  // 123 registers, 246 bytes of 0xA5, are written and read back unchanged.
  const B regs(2 * 123, 0xA5);
  auto wr = Write(1, "register", 10, 123, regs);
  ASSERT_TRUE(wr) << wr.error().text;
  EXPECT_EQ(*wr, (B{0, 123}));
  auto rb = Read(1, 3, 10, 123);
  ASSERT_TRUE(rb) << rb.error().text;
  EXPECT_EQ(*rb, regs);
}

TEST_P(AgainstPymodbus, ExceptionReplyAndLimits) {
  auto r = Read(1, 3, 190, 20);  // beyond the 200 registers
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "设备数据读取失败,modbus: exception '2' (illegal data address), function '3'");
  // 126 is one more than the 125 registers a single read may carry, and the error text names the
  // rejected quantity.
  EXPECT_THAT(Read(1, 3, 0, 126).error().text, HasSubstr("quantity '126'"));
  auto ok = Read(1, 3, 0, 1);  // the connection survived
  ASSERT_TRUE(ok) << ok.error().text;
}

TEST(AgainstPymodbusRestart, DeviceGoneAndBackIsReachedAgain) {
  // One port is reused, so the restarted server is reached at the same key the handler already
  // holds.
  const auto port = testsupport::ScriptedPeer::ClosedPort();
  Loop loop;
  std::shared_ptr<ModbusHandler> h;
  {
    PymodbusServer server(port);
    ASSERT_TRUE(server.ready());
    h = loop.Connect(server.key(), 1s);
    ASSERT_TRUE(h);
    ASSERT_TRUE(loop.Run(h->Read(1, 3, 0, 1)));
  }
  // The first server was killed when its scope ended, so this read fails with an error text under
  // the device prefix.
  auto gone = loop.Run(h->Read(1, 3, 0, 1));
  ASSERT_FALSE(gone);
  EXPECT_THAT(gone.error().text, StartsWith("设备"));
  PymodbusServer again(port);
  ASSERT_TRUE(again.ready());
  auto back = loop.Run(h->Read(1, 3, 0, 1));
  if (!back) back = loop.Run(h->Read(1, 3, 0, 1));  // at most one request sees the old socket
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, Registers({0}));
}

// A libmodbus server on its own thread, one connection at a time.
class LibmodbusServer {
 public:
  // Each of the four tables holds 300 entries: bits on when i % 3 == 0, holding registers equal to
  // i, input registers 0x1000 + i. The accept loop serves one connection until modbus_receive
  // returns -1. A return of 0 only loops again.
  LibmodbusServer() {
    port_ = testsupport::ScriptedPeer::ClosedPort();
    ctx_ = modbus_new_tcp("127.0.0.1", port_);
    map_ = modbus_mapping_new(300, 300, 300, 300);
    for (int i = 0; i < 300; ++i) {
      map_->tab_bits[i] = map_->tab_input_bits[i] = i % 3 == 0;
      map_->tab_registers[i] = static_cast<std::uint16_t>(i);
      map_->tab_input_registers[i] = static_cast<std::uint16_t>(0x1000 + i);
    }
    listen_ = modbus_tcp_listen(ctx_, 1);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = modbus_tcp_accept(ctx_, &listen_);
        // stop_ is checked after accept, so the destructor's shutdown of the listening socket ends
        // the loop instead of serving another client.
        if (fd < 0 || stop_) break;
        // Published so the destructor can shut down a live connection and wake a modbus_receive
        // blocked on it.
        conn_ = fd;
        std::uint8_t q[MODBUS_TCP_MAX_ADU_LENGTH];
        for (;;) {
          const int rc = modbus_receive(ctx_, q);
          if (rc > 0)
            modbus_reply(ctx_, q, rc, map_);
          else if (rc == -1)
            break;
        }
        conn_ = -1;
        ::close(fd);
      }
    });
  }
  // The order matters. stop_ is set first, then the listener and any open connection are shut down
  // to wake the thread, and the thread is joined. Only then are the socket closed and the context
  // and mapping freed, since the thread still uses ctx_ and map_ until it exits.
  ~LibmodbusServer() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    if (int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    modbus_mapping_free(map_);
    modbus_free(ctx_);
  }
  std::string key() const { return "127.0.0.1:" + std::to_string(port_); }
  modbus_mapping_t* map() { return map_; }
  bool ok() const { return ctx_ && map_ && listen_ >= 0; }

 private:
  std::uint16_t port_;
  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  int listen_ = -1;
  std::atomic<int> conn_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// 300 coils in one read, holding registers 175..299 ending at the table's last entry, then packed
// coil and register writes. Last comes an exception reply after which the connection still
// answers.
TEST(AgainstLibmodbus, EveryFunctionAndAnException) {
  LibmodbusServer server;
  ASSERT_TRUE(server.ok());
  Loop loop;
  auto h = loop.Connect(server.key(), 2s);
  ASSERT_TRUE(h);
  auto coils = loop.Run(h->Read(1, 1, 0, 300));
  ASSERT_TRUE(coils) << coils.error().text;
  EXPECT_EQ(*coils, PatternBits(0, 300));
  auto inputs = loop.Run(h->Read(1, 2, 7, 9));
  ASSERT_TRUE(inputs) << inputs.error().text;
  EXPECT_EQ(*inputs, PatternBits(7, 9));
  auto holding = loop.Run(h->Read(1, 3, 175, 125));
  ASSERT_TRUE(holding) << holding.error().text;
  EXPECT_EQ(B(holding->end() - 2, holding->end()), Registers({299}));
  auto input = loop.Run(h->Read(1, 4, 1, 1));
  ASSERT_TRUE(input) << input.error().text;
  EXPECT_EQ(*input, Registers({0x1001}));

  const B coil_values{0, 1, 1, 1, 0, 0, 0, 0, 1};
  auto wc = loop.Run(h->Write(1, "coil", 200, 9, coil_values));
  ASSERT_TRUE(wc) << wc.error().text;
  EXPECT_EQ(*wc, (B{0, 9}));
  auto wr = loop.Run(h->Write(1, "register", 250, 2, Registers({0xBEEF, 0x0102})));
  ASSERT_TRUE(wr) << wr.error().text;
  // The device's own tables (read after the acknowledged writes).
  for (int i = 0; i < 9; ++i) EXPECT_EQ(server.map()->tab_bits[200 + i], coil_values[i]) << i;
  EXPECT_EQ(server.map()->tab_registers[250], 0xBEEF);
  EXPECT_EQ(server.map()->tab_registers[251], 0x0102);

  // Input registers 299..300 run one past the 300-entry table, so the server answers exception 2
  // for function 4.
  auto ex = loop.Run(h->Read(1, 4, 299, 2));
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().text,
            "设备数据读取失败,modbus: exception '2' (illegal data address), function '4'");
  auto ok = loop.Run(h->Read(1, 4, 0, 1));
  ASSERT_TRUE(ok) << ok.error().text;
}

class AgainstSim : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two loopback hosts with port 0 let the simulator pick ports. Units 1 and 2 each have 2000
    // entries per table. hosts() returns "host:port" strings, which the tests split at the last
    // colon.
    sim_.emplace(MODBUS_SIM_PATH,
                 std::vector<std::string>{"--hosts", "127.0.9.1-127.0.9.2", "--port", "0",
                                          "--units", "1-2", "--size", "2000"});
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    ASSERT_EQ(sim_->hosts().size(), 2u);
  }
  std::optional<testsupport::ModbusSim> sim_;
};

TEST_F(AgainstSim, PymodbusClientAgreesWithTheSimulator) {
  // The client script runs against the first host with stderr merged into its output. Success
  // needs exit status 0, no "fail" in the output and the script's "ok coils read back" line. Coils
  // 100..109 of unit 1 are then checked in the simulator's own state.
  const auto& hp = sim_->hosts()[0];
  const auto colon = hp.rfind(':');
  const std::string cmd = std::string("/usr/bin/python3 ") + PYMODBUS_CLIENT_PY + " " +
                          hp.substr(0, colon) + " " + hp.substr(colon + 1) + " 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns the child's wait status, which is 0 only for a normal exit with code 0.
  const int st = ::pclose(p);
  EXPECT_EQ(st, 0) << out;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("fail"))) << out;
  EXPECT_THAT(out, HasSubstr("ok coils read back"));
  EXPECT_EQ(sim_->Control("get " + hp + " 1 coil 100 10"), "ok 1 0 1 1 0 0 1 0 1 1");
}

// modbus-sim speaking RTU over TCP, judged by pymodbus's RTU framer and by our own handler.
TEST(AgainstSimRtu, PymodbusRtuClientAndOursAgreeWithTheSimulator) {
  // A single host framing RTU over TCP. The pymodbus client runs with its "rtu" argument, then our
  // handler reads the same simulator with the matching framing.
  testsupport::ModbusSim sim(MODBUS_SIM_PATH, {"--hosts", "127.0.9.3", "--port", "0", "--units",
                                               "1-2", "--size", "2000", "--framing", "rtuovertcp"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto& hp = sim.hosts()[0];
  const auto colon = hp.rfind(':');
  const std::string cmd = std::string("/usr/bin/python3 ") + PYMODBUS_CLIENT_PY + " " +
                          hp.substr(0, colon) + " " + hp.substr(colon + 1) + " rtu 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);
  EXPECT_EQ(st, 0) << out;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("fail"))) << out;
  EXPECT_THAT(out, HasSubstr("ok coils read back"));

  Loop loop;
  auto h = loop.Connect(hp, 2s, Framing::RtuOverTcp);
  ASSERT_TRUE(h);
  // Registers 1875..1999 are the last full 125-register block of a 2000-entry table.
  auto regs = loop.Run(h->Read(1, 3, 1875, 125));
  ASSERT_TRUE(regs) << regs.error().text;
  EXPECT_EQ(B(regs->begin(), regs->begin() + 4), Registers({1875, 1876}));
  // 1999 plus a count of 2 runs past the table's end, so the reply is exception 2.
  auto ex = loop.Run(h->Read(1, 3, 1999, 2));
  ASSERT_FALSE(ex);
  EXPECT_THAT(ex.error().text, HasSubstr("exception '2'"));
  auto back = loop.Run(h->Read(2, 3, 200, 3));  // written by pymodbus above
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, Registers({0x1234, 0xFFFF, 0}));
}

TEST_F(AgainstSim, LibmodbusClientAgreesWithTheSimulator) {
  const auto& hp = sim_->hosts()[1];
  const auto colon = hp.rfind(':');
  // Response timeout of 0 s plus 300000 µs, i.e. 300 ms, and slave id 2 for every request on this
  // context.
  modbus_t* ctx = modbus_new_tcp(hp.substr(0, colon).c_str(), std::stoi(hp.substr(colon + 1)));
  ASSERT_NE(ctx, nullptr);
  modbus_set_response_timeout(ctx, 0, 300000);
  modbus_set_slave(ctx, 2);
  ASSERT_EQ(modbus_connect(ctx), 0) << modbus_strerror(errno);

  std::uint8_t bits[2000];
  // libmodbus returns one byte per bit, so all 2000 are compared against the i % 3 pattern.
  ASSERT_EQ(modbus_read_bits(ctx, 0, 2000, bits), 2000) << modbus_strerror(errno);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(bits[i], i % 3 == 0) << i;
  // Inputs 5, 6 and 7: 5 is off and 6 is on.
  ASSERT_EQ(modbus_read_input_bits(ctx, 5, 3, bits), 3);
  EXPECT_EQ(bits[0], 0);
  EXPECT_EQ(bits[1], 1);
  std::uint16_t regs[125];
  ASSERT_EQ(modbus_read_registers(ctx, 1000, 125, regs), 125);
  EXPECT_EQ(regs[124], 1124);
  ASSERT_EQ(modbus_read_input_registers(ctx, 3, 1, regs), 1);
  EXPECT_EQ(regs[0], 0x1003);

  const std::uint8_t on[10] = {1, 1, 0, 0, 1, 0, 1, 0, 0, 1};
  ASSERT_EQ(modbus_write_bits(ctx, 40, 10, on), 10) << modbus_strerror(errno);
  EXPECT_EQ(sim_->Control("get " + hp + " 2 coil 40 10"), "ok 1 1 0 0 1 0 1 0 0 1");
  const std::uint16_t w[2] = {0xCAFE, 7};
  ASSERT_EQ(modbus_write_registers(ctx, 60, 2, w), 2);
  // The simulator prints registers in decimal: 0xCAFE is 51966.
  EXPECT_EQ(sim_->Control("get " + hp + " 2 holding 60 2"), "ok 51966 7");

  // libmodbus reports exception replies through errno. Illegal address for the read past the end,
  // then server failure while the simulator is told to answer exception 4; "none" clears the
  // fault.
  EXPECT_EQ(modbus_read_registers(ctx, 1999, 2, regs), -1);
  EXPECT_EQ(errno, EMBXILADD);
  EXPECT_EQ(sim_->Control("fault " + hp + " exception 4"), "ok");
  EXPECT_EQ(modbus_read_registers(ctx, 0, 1, regs), -1);
  EXPECT_EQ(errno, EMBXSFAIL);
  EXPECT_EQ(sim_->Control("fault " + hp + " none"), "ok");
  EXPECT_EQ(modbus_read_registers(ctx, 0, 1, regs), 1);
  modbus_close(ctx);
  modbus_free(ctx);
}

TEST_F(AgainstSim, HandlerTimeoutFailureAndRecovery) {
  const auto& hp = sim_->hosts()[0];
  Loop loop;
  // The 300 ms time-out is well under the 1000 ms delay injected below, so the slow read must time
  // out.
  auto h = loop.Connect(hp, 300ms);
  ASSERT_TRUE(h);
  // Two devices, one host: one connection, each request with its own unit.
  ASSERT_TRUE(loop.Run(h->Read(1, 3, 0, 1)));
  ASSERT_TRUE(loop.Run(h->Read(2, 3, 0, 1)));
  // Two units on one host share one connection: two requests, one connection, still open.
  EXPECT_EQ(sim_->Control("stats " + hp), "ok requests=2 connections=1 open=1");

  // Slow device: time-out, the connection is replaced, the device recovers.
  ASSERT_EQ(sim_->Control("fault " + hp + " delay 1000"), "ok");
  auto slow = loop.Run(h->Read(1, 3, 0, 1));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().text, "设备数据读取失败,read tcp " + hp + ": i/o timeout");
  ASSERT_EQ(sim_->Control("fault " + hp + " none"), "ok");
  auto ok = loop.Run(h->Read(1, 3, 7, 1));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(*ok, Registers({7}));

  // Device stops answering and refuses new connections: the time-out's reconnection fails
  // (three prefixes); once it is back, the next request reopens the connection.
  ASSERT_EQ(sim_->Control("fault " + hp + " drop"), "ok");
  ASSERT_EQ(sim_->Control("fault " + hp + " refuse"), "ok");
  // With "drop" the request times out. With "refuse" the reconnection that follows fails, so the
  // error text chains three prefixes before the dial error.
  auto down = loop.Run(h->Read(1, 3, 0, 1));
  ASSERT_FALSE(down);
  EXPECT_THAT(
      down.error().text,
      StartsWith("设备重连失败,modbus重新连接失败,创建modbus连接失败,dial tcp " + hp + ": "));
  EXPECT_THAT(down.error().text, HasSubstr("refused"));
  ASSERT_EQ(sim_->Control("fault " + hp + " none"), "ok");
  auto back = loop.Run(h->Read(1, 3, 0, 1));
  ASSERT_TRUE(back) << back.error().text;

  // Close in the middle of a reply: an error, then the next request works.
  ASSERT_EQ(sim_->Control("fault " + hp + " close-mid"), "ok");
  // "close-mid" makes the simulator close the connection partway through this reply.
  auto mid = loop.Run(h->Read(1, 4, 0, 10));
  ASSERT_FALSE(mid);
  EXPECT_THAT(mid.error().text, StartsWith("设备数据读取失败,read tcp "));
  ASSERT_EQ(sim_->Control("fault " + hp + " none"), "ok");
  auto after = loop.Run(h->Read(1, 4, 0, 1));
  ASSERT_TRUE(after) << after.error().text;

  // Exception replies keep the connection.
  const auto before = sim_->Control("stats " + hp);
  ASSERT_EQ(sim_->Control("fault " + hp + " exception 6"), "ok");
  EXPECT_EQ(loop.Run(h->Read(1, 3, 0, 1)).error().text,
            "设备数据读取失败,modbus: exception '6' (server device busy), function '3'");
  ASSERT_EQ(sim_->Control("fault " + hp + " none"), "ok");
  ASSERT_TRUE(loop.Run(h->Read(1, 3, 0, 1)));
  const auto stats = sim_->Control("stats " + hp);
  EXPECT_EQ(stats.substr(stats.find("connections=")), before.substr(before.find("connections=")));
}

}  // namespace
}  // namespace services
