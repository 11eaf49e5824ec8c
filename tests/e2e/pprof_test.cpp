// The profiling endpoint, served on a free loopback port.
#include "runtime/profiler/pprof.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstring>
#include <thread>

#include "http_client.h"

namespace {

class ProfilingServerTest : public ::testing::Test {
 protected:
  // Port 0 makes Listen pick a free loopback port. Run blocks on its own thread until Stop, and
  // its return value is kept in reason_ so that TearDown can check it.
  void SetUp() override {
    auto s = profiler::ProfilingServer::Listen("127.0.0.1", 0);
    ASSERT_TRUE(s.has_value()) << s.error();
    server_ = std::move(*s);
    thread_ = std::thread([this] { reason_ = server_->Run(); });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
    // An empty reason means Run ended only because Stop was called. Reading reason_ after join is
    // ordered after the thread's write.
    EXPECT_EQ(reason_, "");
  }
  e2e::HttpAnswer Get(const std::string& target) {
    return e2e::HttpRequest(server_->port(), target);
  }

  std::unique_ptr<profiler::ProfilingServer> server_;
  std::thread thread_;
  std::string reason_;
};

TEST_F(ProfilingServerTest, IndexListsWhatIsAndIsNotAvailable) {
  auto a = Get("/debug/pprof/");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.content_type.find("text/html"), std::string::npos);
  for (const char* name :
       {"profile", "cmdline", "symbol", "goroutine", "threadcreate", "heap", "trace"})
    EXPECT_NE(a.body.find(name), std::string::npos) << name;
  EXPECT_NE(a.body.find("Not available"), std::string::npos);
}

// Unknown paths, including "/debug/pprof" without its trailing slash, answer 404. Profile names
// the server knows but cannot serve answer 501 instead.
TEST_F(ProfilingServerTest, PathsOutsideTheProfilesAnswer404) {
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/", 404},
      {"/debug/pprof", 404},
      {"/debug/other", 404},
      {"/debug/pprof/nosuchprofile", 404},
      {"/debug/pprof/heap", 501},
      {"/debug/pprof/allocs", 501},
      {"/debug/pprof/block", 501},
      {"/debug/pprof/mutex", 501},
      {"/debug/pprof/trace", 501},
      {"/debug/pprof/goroutine", 200},
      {"/debug/pprof/threadcreate", 200},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.target).status, c.status) << c.target;
}

TEST_F(ProfilingServerTest, CmdlineIsTheProcessCommandLine) {
  auto a = Get("/debug/pprof/cmdline");
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("pprof_tests"), std::string::npos) << a.body;
}

TEST_F(ProfilingServerTest, ThreadListNamesEveryThread) {
  auto a = Get("/debug/pprof/goroutine");
  ASSERT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("threads: "), std::string::npos);
  EXPECT_NE(a.body.find("thread "), std::string::npos);
  // rfind with position 0 only matches at the start, so this checks that the threadcreate body
  // begins with "threads: ".
  EXPECT_EQ(Get("/debug/pprof/threadcreate").body.rfind("threads: ", 0), 0u);
}

TEST_F(ProfilingServerTest, SymbolLooksUpExportedNames) {
  // A GET with no query only reports the symbol count line.
  EXPECT_EQ(Get("/debug/pprof/symbol").body, "num_symbols: 1\n");
  // A symbol of the C library is always in a dynamic symbol table.
  auto addr = reinterpret_cast<std::uintptr_t>(&::getpid);
  char text[64];
  // The address is written as hexadecimal text, for example "0x7f...", and sent as the POST body
  // for lookup.
  std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(addr));
  auto post = e2e::HttpRequest(server_->port(), "/debug/pprof/symbol", "POST", text);
  ASSERT_EQ(post.status, 200);
  EXPECT_NE(post.body.find("getpid"), std::string::npos) << post.body;
  // In the GET form the query holds '+'-separated addresses. The zero address and the non-hex "zz"
  // must not stop getpid from being resolved.
  auto get = Get(std::string("/debug/pprof/symbol?") + text + "+0x0+zz");
  EXPECT_NE(get.body.find("getpid"), std::string::npos) << get.body;
}

TEST_F(ProfilingServerTest, CpuProfileIsAGperftoolsProfileAndOneAtATime) {
  std::atomic<bool> stop{false};
  // A busy loop keeps the CPU occupied, so the one-second profile collects samples.
  std::thread burn([&] {
    volatile unsigned long x = 0;
    while (!stop) x = x + 1;
  });
  e2e::HttpAnswer second;
  std::thread other([&] {
    // The 300 ms delay makes the second request start while the first one-second run is still in
    // progress, so it must be refused with 500.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    second = Get("/debug/pprof/profile?seconds=1");
  });
  auto a = Get("/debug/pprof/profile?seconds=1");
  other.join();
  stop = true;
  burn.join();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.content_type, "application/octet-stream");
  // Legacy CPU profile header: words 0, 3, 0, sampling period, 0 (machine words).
  ASSERT_GE(a.body.size(), 5 * sizeof(std::uintptr_t));
  std::uintptr_t hdr[5];
  std::memcpy(hdr, a.body.data(), sizeof hdr);
  EXPECT_EQ(hdr[0], 0u);
  EXPECT_EQ(hdr[1], 3u);
  EXPECT_EQ(hdr[2], 0u);
  EXPECT_GT(hdr[3], 0u);
  // The profile ends with the process's memory map, which names this binary.
  EXPECT_NE(a.body.find("pprof_tests"), std::string::npos);
  EXPECT_EQ(second.status, 500) << second.body;
  // After the first run ends, a new one may start.
  EXPECT_EQ(Get("/debug/pprof/profile?seconds=1").status, 200);
}

// Every address means IPv6 and IPv4 peers alike (where the host has IPv6 at all).
TEST(ProfilingListen, EveryAddressServesIPv4AndIPv6) {
  auto s = profiler::ProfilingServer::Listen("", 0);
  ASSERT_TRUE(s.has_value()) << s.error();
  // Run's return value is ignored here, because this test only checks reachability.
  std::thread t([&] { (*s)->Run(); });
  EXPECT_EQ(
      e2e::HttpRequest((*s)->port(), "/debug/pprof/", "GET", "", std::chrono::seconds(10)).status,
      200);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket probe(io);
  boost::system::error_code ec;
  // Binding a socket to ::1 probes whether the host supports IPv6. If the open or the bind fails,
  // the IPv6 request is skipped.
  probe.open(boost::asio::ip::tcp::v6(), ec);
  if (!ec) probe.bind({boost::asio::ip::address_v6::loopback(), 0}, ec);
  if (!ec) {
    EXPECT_EQ(
        e2e::HttpRequest((*s)->port(), "/debug/pprof/", "GET", "", std::chrono::seconds(10), "::1")
            .status,
        200);
  }
  (*s)->Stop();
  t.join();
}

TEST(ProfilingListen, PortInUseFailsWithTheListenerError) {
  auto first = profiler::ProfilingServer::Listen("127.0.0.1", 0);
  ASSERT_TRUE(first.has_value());
  // reuse_address does not allow two listeners on one port.
  auto second = profiler::ProfilingServer::Listen("127.0.0.1", (*first)->port());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("listen tcp"), std::string::npos) << second.error();
}

}  // namespace

TEST(ProfileSeconds, DefaultCapAndNoOverflow) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  // Empty, non-numeric, zero, negative or junk-suffixed text falls back to 30 seconds. Values from
  // 1 to 3600 are taken as given. Anything above 3600, including a value too large for int64,
  // gives nullopt, while an overflowing negative still gives 30.
  for (auto c :
       {Case{"", 30}, Case{"abc", 30}, Case{"0", 30}, Case{"-5", 30}, Case{"5x", 30}, Case{"1", 1},
        Case{"3600", 3600}, Case{"3601", std::nullopt}, Case{"9223372036854775807", std::nullopt},
        Case{"99999999999999999999", std::nullopt}, Case{"-99999999999999999999", 30}}) {
    EXPECT_EQ(profiler::ProfileSeconds(c.text), c.want) << c.text;
  }
}

TEST_F(ProfilingServerTest, ProfileLongerThanTheCapIsRefusedAtOnce) {
  // Seconds that ProfileSeconds rejects turn into 400 at once, without starting a profile or
  // waiting for its duration.
  for (const char* q : {"3601", "9223372036854775807"}) {
    auto r = Get(std::string("/debug/pprof/profile?seconds=") + q);
    EXPECT_EQ(r.status, 400) << q;
  }
}
