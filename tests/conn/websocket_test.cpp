#include "runtime/conn/websocket/websocket.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/api/finite_json.h"
#include "runtime/logger/logger.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"

using namespace std::chrono_literals;
using testsupport::WsPeer;
using testsupport::WsServer;

namespace {

std::string wsUrl(int port, const std::string& tail = "/driver/ws") {
  return "ws://127.0.0.1:" + std::to_string(port) + tail;
}

using LogCapture = testsupport::DefaultLogCapture;

class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : kNames) unsetenv(n);
  }
  ~EnvGuard() {
    for (const char* n : kNames) unsetenv(n);
  }

 private:
  static constexpr const char* kNames[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};
};

TEST(WsUrl, ParsesTheForms) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* target;
    const char* authority;
  } cases[] = {
      {"ws://h/driver/ws?a=1&b=2", "h", "80", "/driver/ws?a=1&b=2", "h"},
      {"ws://h:8080", "h", "8080", "/", "h:8080"},
      {"WS://h:1?x=y", "h", "1", "/?x=y", "h:1"},
      {"wss://h/p#frag", "h", "443", "/p", "h"},
      {"ws://[::1]:9/p", "::1", "9", "/p", "[::1]:9"},
      {"ws://user:pw@h:5/p", "h", "5", "/p", "h:5"},
  };
  for (const auto& c : cases) {
    auto u = websocket::ParseWsUrl(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error();
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->authority, c.authority) << c.url;
  }
  for (const char* bad : {"http://h/", "h:80/x", "ws://", "ws://h:8x/", "ws://a:b:c/",
                          "ws://h/\r\nX: y", "ws://[::1/"}) {
    auto u = websocket::ParseWsUrl(bad);
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error(), "malformed ws or wss URL") << bad;
  }
}

TEST(WsProxy, ChosenFromTheEnvironment) {
  EnvGuard env;
  auto u = *websocket::ParseWsUrl("ws://device.plant.example:8080/x");
  EXPECT_FALSE(websocket::ProxyFromEnvironment(u)->has_value());

  setenv("http_proxy", "proxy.local:3128", 1);
  auto p = websocket::ProxyFromEnvironment(u);
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ((*p)->host, "proxy.local");
  EXPECT_EQ((*p)->port, "3128");
  EXPECT_EQ((*p)->authorization, "");

  setenv("HTTP_PROXY", "http://al%40ice:s3cret@upper.local", 1);  // upper case wins
  p = websocket::ProxyFromEnvironment(u);
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ((*p)->host, "upper.local");
  EXPECT_EQ((*p)->port, "80");
  EXPECT_EQ((*p)->authorization, "Basic YWxAaWNlOnMzY3JldA==");  // al@ice:s3cret

  struct Case {
    const char* noProxy;
    bool bypass;
  } cases[] = {
      {"*", true},
      {"example", true},  // suffix on a label boundary
      {"plant.example", true},
      {".plant.example", true},
      {"*.plant.example", true},
      {"lant.example", false},
      {"other.example, device.plant.example:8080", true},
      {"device.plant.example:9090", false},
      {"", false},
  };
  for (const auto& c : cases) {
    setenv("NO_PROXY", c.noProxy, 1);
    p = websocket::ProxyFromEnvironment(u);
    ASSERT_TRUE(p);
    EXPECT_EQ(!p->has_value(), c.bypass) << c.noProxy;
  }

  auto ip = *websocket::ParseWsUrl("ws://10.1.2.3/x");
  for (auto [noProxy, bypass] : {std::pair{"10.0.0.0/8", true}, std::pair{"10.1.2.3", true},
                                 std::pair{"11.0.0.0/8", false}}) {
    setenv("NO_PROXY", noProxy, 1);
    EXPECT_EQ(!websocket::ProxyFromEnvironment(ip)->has_value(), bypass) << noProxy;
  }

  unsetenv("NO_PROXY");
  setenv("HTTP_PROXY", "socks5://127.0.0.1:1080", 1);
  EXPECT_FALSE(websocket::ProxyFromEnvironment(u));
  // wss looks at the HTTPS variables only.
  auto s = *websocket::ParseWsUrl("wss://device.plant.example/x");
  EXPECT_FALSE(websocket::ProxyFromEnvironment(s)->has_value());
}

TEST(WsConn, ReadsAndWritesMessagesOfBothTypes) {
  EnvGuard env;
  std::promise<std::vector<std::pair<std::string, bool>>> got;
  WsServer server([&](WsPeer& peer, int) {
    peer.write("hello", true);
    peer.write(std::string("\x00\xff", 2), false);
    std::vector<std::pair<std::string, bool>> seen;
    for (int i = 0; i < 3; ++i) {
      bool text = false;
      auto m = peer.read(&text);
      if (!m) break;
      seen.emplace_back(*m, text);
    }
    got.set_value(seen);
  });
  auto c = websocket::DialWS(wsUrl(server.port(), "/driver/ws?driverId=d1&serviceId=s%201"));
  ASSERT_TRUE(c) << c.error();
  auto conn = std::move(*c);

  auto m1 = conn->Read();
  ASSERT_TRUE(m1) << m1.error();
  EXPECT_EQ(m1->type, websocket::TextMessage);
  EXPECT_EQ(m1->data, "hello");
  auto m2 = conn->ReadWithoutRedial();
  ASSERT_TRUE(m2) << m2.error();
  EXPECT_EQ(m2->type, websocket::BinaryMessage);
  EXPECT_EQ(m2->data, std::string("\x00\xff", 2));

  ASSERT_TRUE(conn->Write(websocket::BinaryMessage, "bin"));
  ASSERT_TRUE(conn->WriteJson(nlohmann::json{{"requestId", "r1"}, {"data", {{"code", 200}}}}));
  ASSERT_TRUE(conn->WriteJson(nlohmann::json("\xff")));  // invalid UTF-8 replaced, as JSON does

  auto seen = got.get_future().get();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::pair(std::string("bin"), false));
  EXPECT_EQ(seen[1],
            std::pair(std::string("{\"data\":{\"code\":200},\"requestId\":\"r1\"}\n"), true));
  EXPECT_EQ(seen[2], std::pair(std::string("\"\xEF\xBF\xBD\"\n"), true));

  auto hs = server.handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].target, "/driver/ws?driverId=d1&serviceId=s%201");
  EXPECT_EQ(hs[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(hs[0].has_header("sec-websocket-protocol"));
  EXPECT_FALSE(hs[0].has_header("sec-websocket-extensions"));
  EXPECT_FALSE(hs[0].has_header("cookie"));
  EXPECT_EQ(conn->RemoteAddr(), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_NE(conn->LocalAddr(), "");
  conn->Close();
}

TEST(WsConn, AnswersPingsWhileReading) {
  EnvGuard env;
  std::promise<std::vector<std::string>> pongs;
  WsServer server([&](WsPeer& peer, int) {
    peer.ping("are-you-there");
    peer.write("after-ping");
    peer.read();  // the pong arrives before the client's message
    pongs.set_value(peer.pongs());
  });
  auto conn = std::move(*websocket::DialWS(wsUrl(server.port())));
  auto m = conn->Read();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->data, "after-ping");
  ASSERT_TRUE(conn->Write(websocket::TextMessage, "done"));
  EXPECT_EQ(pongs.get_future().get(), std::vector<std::string>{"are-you-there"});
}

// The empty message comes on both connections: the redial's second attempt fails the same way.
TEST(WsConn, ReadJsonDecodesTheFirstValueAndRejectsAnEmptyMessage) {
  EnvGuard env;
  WsServer server([&](WsPeer& peer, int index) {
    if (index == 0) peer.write("{\"action\":\"start\",\"requestId\":\"7\"}\n");
    peer.write("");
    peer.read();
  });
  auto conn = std::move(*websocket::DialWS(wsUrl(server.port())));
  nlohmann::json v;
  ASSERT_TRUE(conn->ReadJson(v));
  EXPECT_EQ(v["action"], "start");
  auto r = conn->ReadJson(v);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("unexpected end of input"), std::string::npos) << r.error();
  EXPECT_EQ(server.accepted(), 2);
  conn->Close();
}

TEST(WsConn, CloseFrameFromPeerEndsTheReadWithACloseError) {
  EnvGuard env;
  WsServer server([&](WsPeer& peer, int) { peer.close(); });
  auto conn = std::move(*websocket::DialWS(wsUrl(server.port())));
  auto r = conn->ReadWithoutRedial();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "websocket: close 1000");
}

TEST(WsConn, ReadRedialsOnceAfterThePeerDroppedAndReadsFromTheNewConnection) {
  EnvGuard env;
  WsServer server([&](WsPeer& peer, int index) {
    if (index == 0) {
      peer.drop();
      return;
    }
    peer.write("from-second");
    peer.read();
  });
  auto conn = std::move(*websocket::DialWS(wsUrl(server.port())));
  auto m = conn->Read();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->data, "from-second");
  EXPECT_EQ(server.accepted(), 2);
  conn->Close();
}

TEST(WsConn, ReadJsonRetriesOnTheNewConnection) {
  EnvGuard env;
  WsServer server([&](WsPeer& peer, int index) {
    if (index == 0) {
      peer.write("not json");
      peer.read();
      return;
    }
    peer.write("{\"n\":2}");
    peer.read();
  });
  auto conn = std::move(*websocket::DialWS(wsUrl(server.port())));
  nlohmann::json v;
  auto r = conn->ReadJson(v);  // decode error counts as a failure: redial, read again
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(v, nlohmann::json({{"n", 2}}));
  EXPECT_EQ(server.accepted(), 2);
  conn->Close();
}

TEST(WsConn, ReadWithThePeerGoneReturnsTheReadErrorNotTheDialError) {
  EnvGuard env;
  WsServer server([&](WsPeer& peer, int) {
    peer.read();  // wait for the client's go
    server.stop_listening();
    peer.drop();
  });
  auto conn = std::move(*websocket::DialWS(wsUrl(server.port())));
  ASSERT_TRUE(conn->Write(websocket::TextMessage, "go"));
  auto m = conn->Read();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().find("dial tcp"), std::string::npos) << m.error();
  EXPECT_NE(m.error().find("read"), std::string::npos) << m.error();
  EXPECT_EQ(server.accepted(), 1);
  // The original connection is kept: another attempt fails the same way.
  EXPECT_FALSE(conn->Read());
  conn->Close();
}

TEST(WsConn, WriteJsonAfterCloseFailsWithoutSending) {
  EnvGuard env;
  std::promise<bool> received;
  WsServer server([&](WsPeer& peer, int) { received.set_value(peer.read().has_value()); });
  auto conn = std::move(*websocket::DialWS(wsUrl(server.port())));
  conn->Close();
  EXPECT_TRUE(conn->IsClosed());
  for (auto r : {conn->WriteJson(nlohmann::json{{"a", 1}}), conn->Write(1, "x")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "连接已主动关闭！");
  }
  auto rr = conn->Read();
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error(), "连接已主动关闭！");
  nlohmann::json v;
  EXPECT_EQ(conn->ReadJson(v).error(), "连接已主动关闭！");
  EXPECT_FALSE(received.get_future().get());
  EXPECT_EQ(server.accepted(), 1);  // no redial after Close
}

TEST(WsConn, SecondCloseIsLoggedAndStaysClosed) {
  EnvGuard env;
  WsServer server([&](WsPeer& peer, int) { peer.read(); });
  auto conn = std::move(*websocket::DialWS(wsUrl(server.port())));
  LogCapture log;
  conn->Close();
  EXPECT_EQ(log.Text(), "");
  conn->Close();
  EXPECT_TRUE(conn->IsClosed());
  auto text = log.Text();
  EXPECT_NE(text.find("level=error"), std::string::npos) << text;
  EXPECT_NE(text.find("关闭websocket错误 use of closed network connection"), std::string::npos)
      << text;
  // Forwarded operations act on the closed connection and fail with the client's error.
  EXPECT_FALSE(conn->WriteWithoutRedial(websocket::TextMessage, "x"));
}

TEST(WsConn, CloseFromAnotherThreadUnblocksAPendingRead) {
  EnvGuard env;
  WsServer server([&](WsPeer& peer, int) { peer.read(); });
  auto conn = std::move(*websocket::DialWS(wsUrl(server.port())));
  auto reader = std::async(std::launch::async, [&] { return conn->ReadWithoutRedial(); });
  ASSERT_TRUE(server.wait_accepted(1));
  conn->Close();
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "use of closed network connection");
}

// The reconnecting Read fails because Close ended it: it must not dial the platform again.
TEST(WsConn, CloseDuringAReconnectingReadDoesNotRedial) {
  EnvGuard env;
  WsServer server([&](WsPeer& peer, int) { peer.read(); });
  auto conn = std::move(*websocket::DialWS(wsUrl(server.port())));
  auto reader = std::async(std::launch::async, [&] { return conn->Read(); });
  ASSERT_TRUE(server.wait_accepted(1));
  conn->Close();
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "连接已主动关闭！");
  EXPECT_EQ(server.accepted(), 1);
}

TEST(WsConn, ReaderAndWriterMayRunConcurrently) {
  EnvGuard env;
  constexpr int kN = 200;
  WsServer server([&](WsPeer& peer, int) {
    std::thread echo([&] {
      for (int i = 0; i < kN; ++i) peer.write("s" + std::to_string(i));
    });
    for (int i = 0; i < kN; ++i)
      if (!peer.read()) break;
    echo.join();
  });
  auto conn = std::move(*websocket::DialWS(wsUrl(server.port())));
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kN; ++i)
      if (!conn->WriteWithoutRedial(websocket::TextMessage, "c" + std::to_string(i))) return false;
    return true;
  });
  for (int i = 0; i < kN; ++i) {
    auto m = conn->ReadWithoutRedial();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->data, "s" + std::to_string(i));
  }
  EXPECT_TRUE(writer.get());
  conn->Close();
}

TEST(WsDial, ReportsRefusedBadHandshakeTimeoutAndBadUrl) {
  EnvGuard env;
  int freePort;
  {
    WsServer gone([](WsPeer&, int) {});
    freePort = gone.port();
  }
  auto refused = websocket::DialWS(wsUrl(freePort));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("dial tcp 127.0.0.1:" + std::to_string(freePort) + ": ", 0), 0u)
      << refused.error();

  testsupport::HttpServer http([](const testsupport::HttpRequest&) {
    return testsupport::HttpResponse{.status = 404, .body = "no"};
  });
  auto bad = websocket::DialWS(wsUrl(http.port()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "websocket: bad handshake");

  testsupport::SilentServer silent;
  auto slow = websocket::DialWSTimeout(wsUrl(silent.port()), 300ms);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("i/o timeout"), std::string::npos) << slow.error();

  auto malformed = websocket::DialWS("http://127.0.0.1:1/");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error(), "malformed ws or wss URL");
}

TEST(WsDial, TunnelsThroughTheHttpProxyUnlessNoProxyMatches) {
  EnvGuard env;
  WsServer server([&](WsPeer& peer, int) {
    peer.write("via");
    peer.read();
  });
  testsupport::ConnectProxy proxy;
  setenv("HTTP_PROXY", ("http://u:p@127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  {
    auto c = websocket::DialWS(wsUrl(server.port()));
    ASSERT_TRUE(c) << c.error();
    auto m = (*c)->Read();
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->data, "via");
    (*c)->Close();
  }
  ASSERT_EQ(proxy.request_lines().size(), 1u);
  EXPECT_EQ(proxy.request_lines()[0],
            "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1");
  EXPECT_EQ(proxy.authorizations()[0], "Basic dTpw");

  setenv("no_proxy", "127.0.0.1", 1);
  {
    auto c = websocket::DialWS(wsUrl(server.port()));
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE((*c)->Read());
    (*c)->Close();
  }
  EXPECT_EQ(proxy.request_lines().size(), 1u);
}

// A URL without a port: the tunnel is asked for the scheme's default port.
TEST(WsDial, ProxyConnectNamesTheDefaultPort) {
  EnvGuard env;
  testsupport::ConnectProxy proxy;
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  // Whatever answers on port 80 here (usually nothing), only the CONNECT line matters.
  (void)websocket::DialWSTimeout("ws://127.0.0.1/driver/ws", 5s);
  ASSERT_EQ(proxy.request_lines().size(), 1u);
  EXPECT_EQ(proxy.request_lines()[0], "CONNECT 127.0.0.1:80 HTTP/1.1");
}

// The JSON text WriteJson sends.
TEST(WsJson, EncodeRejectsNonFiniteNumbers) {
  EXPECT_FALSE(api::DumpFinite(nlohmann::json{{"x", std::nan("")}}));
  EXPECT_EQ(*api::DumpFinite(nlohmann::json{{"b", 1}, {"a", 2.5}}), "{\"a\":2.5,\"b\":1}");
}

}  // namespace

TEST(WsLimits, MessagesOverTheReadLimitFailTheReadAndTheUrlStaysUsable) {
  EnvGuard env;
  WsServer server([&](WsPeer& peer, int index) {
    if (index == 0) {
      peer.write(std::string(1024, 'a'));  // exactly the limit
      peer.write(std::string(1025, 'b'));
    } else {
      peer.write("next");
    }
    peer.read();
  });
  auto conn = std::move(*websocket::DialWS(wsUrl(server.port())));
  conn->SetReadLimit(1024);
  auto fits = conn->ReadWithoutRedial();
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->data.size(), 1024u);
  auto over = conn->ReadWithoutRedial();
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().find("read: "), std::string::npos) << over.error();
  // A redial gets a connection that works, with the same limit.
  auto next = conn->Read();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->data, "next");
  conn->Close();
}

TEST(WsLimits, DefaultLimitRefusesALargerMessage) {
  EnvGuard env;
  WsServer server([&](WsPeer& peer, int) {
    peer.write(std::string(websocket::kDefaultReadLimit + 1, 'x'));
    peer.read();
  });
  auto conn = std::move(*websocket::DialWS(wsUrl(server.port())));
  EXPECT_FALSE(conn->ReadWithoutRedial());
}

// The deep document comes on both connections: the redial's second attempt refuses it too.
TEST(WsLimits, ReadJsonRefusesDeepDocumentsAsDecodingErrors) {
  EnvGuard env;
  WsServer server([&](WsPeer& peer, int index) {
    peer.write(std::string(200'000, '['));
    if (index == 1) peer.write(std::string(1000, '[') + std::string(1000, ']'));
    peer.read();
  });
  auto conn = std::move(*websocket::DialWS(wsUrl(server.port())));
  nlohmann::json v;
  auto deep = conn->ReadJson(v);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "nested deeper than 1000 levels");
  EXPECT_EQ(server.accepted(), 2);
  ASSERT_TRUE(conn->ReadJson(v));
  EXPECT_TRUE(v.is_array());
  conn->Close();
}

TEST(WsKeepAlive, APeerThatStopsAnsweringFailsTheReadAndARedialFollows) {
  EnvGuard env;
  std::promise<void> release;
  auto released = release.get_future().share();
  WsServer server([&](WsPeer& peer, int index) {
    if (index == 0) {
      released.wait();  // holds the connection open and reads nothing: no pong, no frame
      return;
    }
    peer.write("fresh");
    peer.read();
  });
  // Lets the silent session end however the test ends.
  std::shared_ptr<void> releaseAtEnd(nullptr, [&](void*) { release.set_value(); });
  auto conn = std::move(*websocket::DialWS(wsUrl(server.port())));
  conn->SetKeepAlive({std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
  auto r = conn->ReadWithoutRedial();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read: i/o timeout");
  // What the control loop does next: dial again.
  auto again = conn->Read();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->data, "fresh");
  conn->Close();
}

TEST(WsKeepAlive, PongsKeepAWaitingReadAliveBeyondTheIdleLimit) {
  EnvGuard env;
  std::mutex mu;
  std::condition_variable cv;
  int pings = 0;
  WsServer server([&](WsPeer& peer, int) {
    peer.stream().control_callback(
        [&](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
          if (kind != boost::beast::websocket::frame_type::ping) return;
          std::lock_guard lk(mu);
          ++pings;
          cv.notify_all();
        });
    auto go = peer.read();  // answers the client's pings meanwhile
    if (go) peer.write("reply:" + *go);
    peer.read();
  });
  auto conn = std::move(*websocket::DialWS(wsUrl(server.port())));
  conn->SetKeepAlive({std::chrono::milliseconds(20), std::chrono::milliseconds(100)});
  auto pending = std::async(std::launch::async, [&] { return conn->ReadWithoutRedial(); });
  {
    // Twenty pings take four idle limits at least.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return pings >= 20; }));
  }
  ASSERT_TRUE(conn->WriteWithoutRedial(websocket::TextMessage, "go"));
  auto r = pending.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->data, "reply:go");
  conn->Close();
}
