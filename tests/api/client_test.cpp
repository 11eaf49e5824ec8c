/*
 * Exercises the platform client against a local HTTP server whose fixture routes the token
 * endpoint and every other path to two replaceable handlers and records each request it receives.
 * The cases cover token fetching and reuse, status and decoding rules, body encoding, the path and
 * query of every resource family, logging of token failures, proxy use, and cutting of error
 * bodies. Handlers run on server threads, so tests swap them through a locked wrapper. Each test
 * then reads what was sent from the server's request log, keeping token fetches apart from the
 * other requests.
 */
#include "runtime/api/client.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/logger/logger.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"

using testsupport::HttpRequest;
using testsupport::HttpResponse;
using testsupport::HttpServer;

namespace {

constexpr const char* kAk = "the-app-key";
// Contains an ampersand and a space, so the token query shows both escaped (%26 and +), and the
// log checks can search for its prefix to show the secret never appears.
constexpr const char* kSk = "s3cr&t sk";
// With this lifetime the token from the default handler is fetched once and then reused by later
// requests in the same test.
constexpr std::int64_t kHour = 3600LL * 10'000'000'000LL;  // an hour in the token's units

using LogCapture = testsupport::DefaultLogCapture;

// A handler that tests replace between requests while server threads call it.
class Handler {
 public:
  using F = std::function<HttpResponse(const HttpRequest&)>;
  explicit Handler(F f) : f_(std::move(f)) {}
  template <class L>
  Handler& operator=(L f) {
    // Locked because server threads may be copying f_ in operator() at the same moment a test
    // replaces it.
    std::lock_guard lk(mu_);
    f_ = F(std::move(f));
    return *this;
  }
  HttpResponse operator()(const HttpRequest& r) {
    // Copies the function under the lock and calls it outside, so a slow handler never holds the
    // mutex and a replacement made mid-call does not destroy the function that is still running.
    F f;
    {
      std::lock_guard lk(mu_);
      f = f_;
    }
    return f(r);
  }

 private:
  std::mutex mu_;
  F f_;
};

// A platform: the token endpoint answers with `token`, every other path with `answer`.
class Platform : public ::testing::Test {
 protected:
  // Clears the proxy variables so the client reaches the local server directly; this also undoes
  // whatever the proxy case leaves set if it stops at a failed assertion.
  Platform() {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) unsetenv(n);
  }

  // Members initialize in declaration order: both handlers exist before the server that calls
  // them, and the server and its port exist before the client built from them; destruction runs in
  // reverse, so the client goes first.
  Handler token{[](const HttpRequest&) {
    return HttpResponse{.body = R"({"expires":)" + std::to_string(kHour) + R"(,"token":"tok-1"})"};
  }};
  Handler answer{[](const HttpRequest&) { return HttpResponse{.body = R"({"ok":true})"}; }};
  HttpServer server{
      [this](const HttpRequest& r) { return r.path == "/core/auth/token" ? token(r) : answer(r); }};
  std::unique_ptr<api::Client> client =
      api::NewClient("http", "127.0.0.1", server.port(), kAk, kSk);

  // Paths are given without a leading slash; the sent target gains one, as the first case shows
  // for core/model/m1.
  api::Url url(std::string path, std::string query = {}) {
    return {"http", "127.0.0.1:" + std::to_string(server.port()), std::move(path),
            std::move(query)};
  }
  // Requests other than token fetches, in the order the server recorded them.
  std::vector<HttpRequest> nonToken() {
    std::vector<HttpRequest> out;
    for (auto& r : server.requests())
      if (r.path != "/core/auth/token") out.push_back(r);
    return out;
  }
  std::size_t tokenFetches() {
    std::size_t n = 0;
    // Adds the comparison's bool, one for each token request.
    for (auto& r : server.requests()) n += r.path == "/core/auth/token";
    return n;
  }
};

// The token fetch is a GET that carries the app key and secret form-encoded in the query, with
// JSON headers, no body and no authorization. The real request then carries the token text
// unchanged in the authorization header.
TEST_F(Platform, FirstRequestFetchesTheTokenThenSendsIt) {
  nlohmann::json result;
  ASSERT_TRUE(client->Get(url("core/model/m1"), &result));
  EXPECT_EQ(result, nlohmann::json({{"ok", true}}));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/core/auth/token?appkey=the-app-key&appsecret=s3cr%26t+sk");
  EXPECT_FALSE(reqs[0].has_header("authorization"));
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].target, "/core/model/m1");
  EXPECT_EQ(reqs[1].header("authorization"), "tok-1");
  EXPECT_EQ(reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].header("accept"), "application/json");

  // Still valid: no second fetch.
  ASSERT_TRUE(client->Delete(url("core/model/m1")));
  // A second request within the token's lifetime reuses the token, so the count stays at one.
  EXPECT_EQ(tokenFetches(), 1u);
  EXPECT_EQ(server.requests().back().method, "DELETE");
}

// An expires value of 9999999999 leaves the token already due on the next call, so each of the
// three requests fetches anew and each carries the fresh token.
TEST_F(Platform, ShortLifetimeAddsNothingSoEveryRequestFetchesAgain) {
  token = [](const HttpRequest&) {
    return HttpResponse{.body = R"({"expires":9999999999,"token":"short"})"};
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Get(url("core/node")));
  EXPECT_EQ(tokenFetches(), 3u);
  for (auto& r : nonToken()) EXPECT_EQ(r.header("authorization"), "short");
}

// A token answer not marked as JSON is not decoded: the client stores an empty token, still sends
// an empty authorization header, and fetches again on the next request.
TEST_F(Platform, TokenAnswerWithoutJsonTypeStoresAnEmptyTokenThatIsDueAtOnce) {
  token = [](const HttpRequest&) {
    return HttpResponse{.body = R"({"expires":1,"token":"ignored"})", .contentType = "text/plain"};
  };
  ASSERT_TRUE(client->Get(url("core/node")));
  ASSERT_TRUE(client->Get(url("core/node")));
  EXPECT_EQ(tokenFetches(), 2u);
  for (auto& r : nonToken()) {
    EXPECT_TRUE(r.has_header("authorization"));
    EXPECT_EQ(r.header("authorization"), "");
  }
}

// A refused or undecodable fetch does not stop the request, which goes on with an empty token; a
// failed fetch after a good one keeps the earlier token.
TEST_F(Platform, FailedTokenFetchesAreLoggedWithoutCredentialsAndTheRequestGoesOn) {
  LogCapture log;
  // Padding the body with spaces and a newline shows that the logged message trims them.
  token = [](const HttpRequest&) { return HttpResponse{.status = 401, .body = "  denied \n"}; };
  ASSERT_TRUE(client->Get(url("core/node")));
  EXPECT_EQ(nonToken().at(0).header("authorization"), "");
  EXPECT_TRUE(nonToken().at(0).has_header("authorization"));

  // A body that is not valid JSON is logged at error level, not as a status warning.
  token = [](const HttpRequest&) { return HttpResponse{.body = "{broken"}; };
  ASSERT_TRUE(client->Get(url("core/node")));

  // A good fetch, then a failing one: the previous pair stays in use.
  token = [](const HttpRequest&) {
    return HttpResponse{.body = R"({"expires":9999999999,"token":"kept"})"};
  };
  ASSERT_TRUE(client->Get(url("core/node")));
  // The short lifetime makes this request fetch again, so the 500 is actually received and the
  // held token has to survive it.
  token = [](const HttpRequest&) { return HttpResponse{.status = 500, .body = "down"}; };
  ASSERT_TRUE(client->Get(url("core/node")));
  EXPECT_EQ(nonToken().back().header("authorization"), "kept");

  auto text = log.Text();
  EXPECT_NE(text.find("level=warning msg=\"token查询错误,状态:401,信息:denied\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("level=error msg=\"token查询错误:"), std::string::npos) << text;
  EXPECT_NE(text.find("token查询错误,状态:500,信息:down"), std::string::npos) << text;
  // None of the app key, the secret or the held token may reach the log.
  EXPECT_EQ(text.find("the-app-key"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
  EXPECT_EQ(text.find("kept"), std::string::npos) << text;
}

TEST_F(Platform, TransportFailureIsReturnedAndTheTokenErrorLoggedWithoutQuery) {
  // Binding a server and destroying it gives a port on which nothing listens once the server is
  // gone.
  int deadPort;
  {
    HttpServer gone([](const HttpRequest&) { return HttpResponse{}; });
    deadPort = gone.port();
  }
  auto dead = api::NewClient("http", "127.0.0.1", deadPort, kAk, kSk);
  LogCapture log;
  // The token fetch fails first, then the request itself fails with an error naming the host; the
  // query lets the checks below show that logged token errors carry no query string.
  auto r = dead->Get({"http", "127.0.0.1:" + std::to_string(deadPort), "core/node", "a=b"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("127.0.0.1"), std::string::npos) << r.error();
  auto text = log.Text();
  EXPECT_NE(text.find("level=error msg=\"token查询错误:"), std::string::npos) << text;
  // The token URL holds appkey in its query, so its absence shows the query was dropped from the
  // logged error.
  EXPECT_EQ(text.find("appkey"), std::string::npos) << text;
  EXPECT_EQ(text.find("the-app-key"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
}

// Each row gives the status and body served, whether the call succeeds, its error text, and
// whether the destination was written.
TEST_F(Platform, StatusRules) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string error;
    bool decoded;
  } cases[] = {
      {200, R"({"n":1})", true, "", true},
      {201, R"({"n":1})", true, "", true},
      {202, R"({"n":1})", true, "", true},
      {204, "", true, "", false},
      {206, R"({"n":1})", false, R"({"n":1})", true},
      {299, R"({"n":1})", false, R"({"n":1})", true},
      {404, "  not found \n", false, "not found", false},
      {500, "", false, "", false},
      {302, "moved", false, "moved", false},  // a redirect without Location is an answer
  };
  // Statuses 200, 201 and 202 succeed with a decoded body, and 204 succeeds without writing
  // anything. Other 2xx codes such as 206 fail with the body as the error yet still decode it.
  // Non-2xx codes fail with the trimmed body and decode nothing.
  for (const auto& c : cases) {
    // Captures the current row by reference; each Get returns before the next iteration rebinds c.
    answer = [&](const HttpRequest&) { return HttpResponse{.status = c.status, .body = c.body}; };
    // A sentinel value shows whether decoding touched the destination.
    nlohmann::json result = "untouched";
    auto r = client->Get(url("core/node"), &result);
    EXPECT_EQ(r.has_value(), c.ok) << c.status;
    if (!r) {
      EXPECT_EQ(r.error(), c.error) << c.status;
    }
    EXPECT_EQ(result != "untouched", c.decoded) << c.status;
  }

  // Not decoded without a JSON content type; a decoding failure is an error.
  answer = [](const HttpRequest&) { return HttpResponse{.body = "{", .contentType = "text/html"}; };
  nlohmann::json result = "untouched";
  // A text/html answer is left undecoded, so a broken body still succeeds.
  EXPECT_TRUE(client->Get(url("core/node"), &result));
  EXPECT_EQ(result, "untouched");
  // With the server's default content type the same broken body is decoded and fails.
  answer = [](const HttpRequest&) { return HttpResponse{.body = "{"}; };
  EXPECT_FALSE(client->Get(url("core/node"), &result));
  EXPECT_TRUE(client->Get(url("core/node")));  // no destination: nothing decoded
  answer = [](const HttpRequest&) { return HttpResponse{.body = R"({"n":"x"})"}; };
  // The answer's shape does not fit a list of rows, so decoding it fails.
  std::vector<api::RealTimeData> wrongShape;
  EXPECT_FALSE(client->Get(url("core/node"), &wrongShape));
}

TEST_F(Platform, FollowsRedirects) {
  // The redirect is followed to the same server, and the decoded body comes from the second
  // answer.
  answer = [&](const HttpRequest& r) {
    if (r.path == "/old")
      return HttpResponse{.status = 302, .body = "", .headers = {{"Location", "/new"}}};
    return HttpResponse{.body = R"({"where":"new"})"};
  };
  nlohmann::json result;
  ASSERT_TRUE(client->Get(url("old"), &result));
  EXPECT_EQ(result["where"], "new");
}

TEST_F(Platform, BodiesAreSentByKind) {
  // A string body goes out verbatim; JSON is serialized with sorted keys and non-ASCII text kept
  // as raw UTF-8; bytes go out unchanged; an empty Body sends nothing.
  ASSERT_TRUE(client->Post(url("core/model"), api::Body("{\"ready\":1}")));
  ASSERT_TRUE(client->Put(url("core/model/1"), nlohmann::json{{"b", 2}, {"a", "é"}}));
  ASSERT_TRUE(client->Patch(url("core/model/1"), std::vector<std::uint8_t>{0x7b, 0x7d}));
  ASSERT_TRUE(client->Post(url("core/model"), {}));
  auto reqs = nonToken();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "{\"ready\":1}");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, "{\"a\":\"é\",\"b\":2}");
  EXPECT_EQ(reqs[2].method, "PATCH");
  EXPECT_EQ(reqs[2].body, "{}");
  EXPECT_EQ(reqs[3].body, "");

  // A JSON number is not an accepted body, and it is refused before any request is sent.
  auto r = client->Post(url("core/model"), nlohmann::json(42));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsupported 'Body' type/value");
  EXPECT_EQ(nonToken().size(), 4u);  // nothing sent
}

TEST_F(Platform, DriverConfigSkipsTheTokenAndReturnsTheBodyByteForByte) {
  // The explicit length keeps the embedded NUL; the bytes are not valid JSON despite the JSON
  // content type, and must still come back intact.
  const std::string doc("not json \x00\xff\r\n", 14);
  answer = [&](const HttpRequest&) {
    return HttpResponse{.body = doc, .contentType = "application/json"};
  };
  // The driver id is path-escaped (its space becomes %20) while the slash in the service name
  // stays, and no token is fetched or sent.
  auto r = client->DriverConfig("drv 1", "svc/2");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, doc);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/driver/driver/drv%201/svc/2/config");
  EXPECT_FALSE(reqs[0].has_header("authorization"));
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");

  // Statuses 201, 204 and 500 are all errors here, unlike for Get, and each error text carries the
  // status and the trimmed body.
  for (auto [status, body, want] : {std::tuple{204, "", "请求状态:204,响应:"},
                                    std::tuple{500, " boom \n", "请求状态:500,响应:boom"},
                                    std::tuple{201, "{}", "请求状态:201,响应:{}"}}) {
    answer = [&](const HttpRequest&) { return HttpResponse{.status = status, .body = body}; };
    auto e = client->DriverConfig("d", "s");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), want);
  }
  // None of the driver config calls caused a token fetch.
  EXPECT_EQ(tokenFetches(), 0u);
}

TEST_F(Platform, LatestAndQuery) {
  answer = [](const HttpRequest& r) {
    if (r.path == "/core/data/latest")
      return HttpResponse{.body = R"([{"tagId":"t","uid":"u","time":3,"value":1.5}])"};
    return HttpResponse{.body = R"({"results":[{"series":[{"name":"s"}]}]})"};
  };
  // The filter is dumped to JSON and form-encoded into the query parameter; a null filter becomes
  // query=null.
  auto latest = client->GetLatest(nlohmann::json{{"a", 1}});
  ASSERT_TRUE(latest) << latest.error();
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ((*latest)[0].Value, 1.5);
  EXPECT_EQ(nonToken().back().target, "/core/data/latest?query=%7B%22a%22%3A1%7D");
  EXPECT_EQ(nonToken().back().method, "GET");

  ASSERT_TRUE(client->GetLatest(nullptr));
  EXPECT_EQ(nonToken().back().query, "query=null");

  // PostLatest sends the filter as the body, with no query.
  auto posted = client->PostLatest(nlohmann::json{{"uid", "u"}});
  ASSERT_TRUE(posted);
  EXPECT_EQ(nonToken().back().target, "/core/data/latest");
  EXPECT_EQ(nonToken().back().body, "{\"uid\":\"u\"}");

  // GetQuery yields an optional result, and PostQuery sends a string body verbatim.
  auto q = client->GetQuery(nlohmann::json::array());
  ASSERT_TRUE(q && q->has_value());
  EXPECT_EQ((*q)->results.at(0).series.at(0).Name, "s");
  EXPECT_EQ(nonToken().back().target, "/core/data/query?query=%5B%5D");
  auto pq = client->PostQuery("select 1");
  ASSERT_TRUE(pq && pq->has_value());
  EXPECT_EQ(nonToken().back().body, "select 1");

  // A literal null answer gives an empty list for latest data and no result for queries.
  answer = [](const HttpRequest&) { return HttpResponse{.body = "null"}; };
  EXPECT_EQ(client->GetLatest(nullptr)->size(), 0u);
  EXPECT_FALSE(client->GetQuery(nullptr)->has_value());
  EXPECT_FALSE(client->PostQuery(nlohmann::json::object())->has_value());

  // When the answer is not marked as JSON, latest data comes back empty while queries yield an
  // empty result rather than none.
  answer = [](const HttpRequest&) {
    return HttpResponse{.body = R"([{"tagId":"t"}])", .contentType = "text/plain"};
  };
  EXPECT_EQ(client->GetLatest(nullptr)->size(), 0u);
  auto notJson = client->GetQuery(nullptr);
  ASSERT_TRUE(notJson && notJson->has_value());
  EXPECT_TRUE((*notJson)->results.empty());

  // The error text is the answer's body.
  answer = [](const HttpRequest&) { return HttpResponse{.status = 400, .body = "bad query"}; };
  EXPECT_EQ(client->GetLatest(nullptr).error(), "bad query");
  EXPECT_EQ(client->PostQuery("x").error(), "bad query");

  // NaN and infinities cannot be serialized to JSON, so these calls fail without sending anything,
  // which the unchanged request count shows.
  auto before = server.request_count();
  EXPECT_FALSE(client->GetLatest(nlohmann::json{{"x", std::nan("")}}));
  EXPECT_FALSE(client->GetQuery(nlohmann::json(INFINITY)));
  EXPECT_FALSE(client->FindNodeQuery(nlohmann::json(-INFINITY)));
  EXPECT_EQ(server.request_count(), before);
}

TEST_F(Platform, ChangeCommandPostsAndDecodesWhenAsked) {
  answer = [](const HttpRequest&) { return HttpResponse{.body = R"({"accepted":1})"}; };
  nlohmann::json result;
  // The command id keeps its slash in the path, the JSON is posted, and the answer is decoded into
  // result because a destination is given.
  ASSERT_TRUE(client->ChangeCommand("cmd/7", nlohmann::json{{"status", "done"}}, &result));
  EXPECT_EQ(result["accepted"], 1);
  EXPECT_EQ(nonToken().back().method, "POST");
  EXPECT_EQ(nonToken().back().target, "/driver/driver/cmd/7/command");
  EXPECT_EQ(nonToken().back().body, "{\"status\":\"done\"}");
  // A string body with no destination succeeds as well.
  ASSERT_TRUE(client->ChangeCommand("c", "{}"));
}

TEST_F(Platform, ResourceFamiliesUseTheirMethodsPathsAndQueries) {
  using C = api::Client;
  // The space in the filter shows up as + once the dumped JSON is form-encoded into qs.
  const nlohmann::json q = {{"name", "x y"}};
  const std::string qs = "query=%7B%22name%22%3A%22x+y%22%7D";
  const api::Body d = nlohmann::json{{"k", 1}};
  struct Case {
    std::function<api::Status(C&)> call;
    std::string method, target;
  };
  // Every family follows one pattern. Query is GET on the collection with query=..., and by-id is
  // GET on the collection plus the path-escaped id. Save is POST, with many appending /many;
  // delete is DELETE, update PATCH and replace PUT. Warnings add an archive flag, sorted ahead of
  // query.
  std::vector<Case> cases = {
      {[&](C& c) { return c.FindExtQuery("alarms", q); }, "GET", "/core/ext/alarms?" + qs},
      {[&](C& c) { return c.FindExtById("alarms", "1"); }, "GET", "/core/ext/alarms/1"},
      {[&](C& c) { return c.SaveExt("alarms", d); }, "POST", "/core/ext/alarms"},
      {[&](C& c) { return c.SaveManyExt("alarms", d); }, "POST", "/core/ext/alarms/many"},
      {[&](C& c) { return c.DelExtById("alarms", "1"); }, "DELETE", "/core/ext/alarms/1"},
      {[&](C& c) { return c.UpdateExtById("alarms", "1", d); }, "PATCH", "/core/ext/alarms/1"},
      {[&](C& c) { return c.ReplaceExtById("alarms", "1", d); }, "PUT", "/core/ext/alarms/1"},
      {[&](C& c) { return c.FindEventQuery(q); }, "GET", "/event/event?" + qs},
      {[&](C& c) { return c.FindEventById("a b"); }, "GET", "/event/event/a%20b"},
      {[&](C& c) { return c.SaveEvent(d); }, "POST", "/event/event"},
      {[&](C& c) { return c.DelEventById("e"); }, "DELETE", "/event/event/e"},
      {[&](C& c) { return c.UpdateEventById("e", d); }, "PATCH", "/event/event/e"},
      {[&](C& c) { return c.ReplaceEventById("e", d); }, "PUT", "/event/event/e"},
      {[&](C& c) { return c.FindHandlerQuery(q); }, "GET", "/event/eventHandler?" + qs},
      {[&](C& c) { return c.FindHandlerById("h"); }, "GET", "/event/eventHandler/h"},
      {[&](C& c) { return c.SaveHandler(d); }, "POST", "/event/eventHandler"},
      {[&](C& c) { return c.DelHandlerById("h"); }, "DELETE", "/event/eventHandler/h"},
      {[&](C& c) { return c.UpdateHandlerById("h", d); }, "PATCH", "/event/eventHandler/h"},
      {[&](C& c) { return c.ReplaceHandlerById("h", d); }, "PUT", "/event/eventHandler/h"},
      {[&](C& c) { return c.FindModelQuery(q); }, "GET", "/core/model?" + qs},
      {[&](C& c) { return c.FindModelById("m"); }, "GET", "/core/model/m"},
      {[&](C& c) { return c.SaveModel(d); }, "POST", "/core/model"},
      {[&](C& c) { return c.DelModelById("m"); }, "DELETE", "/core/model/m"},
      {[&](C& c) { return c.UpdateModelById("m", d); }, "PATCH", "/core/model/m"},
      {[&](C& c) { return c.ReplaceModelById("m", d); }, "PUT", "/core/model/m"},
      {[&](C& c) { return c.FindNodeQuery(q); }, "GET", "/core/node?" + qs},
      {[&](C& c) { return c.FindNodeById("n"); }, "GET", "/core/node/n"},
      {[&](C& c) { return c.SaveNode(d); }, "POST", "/core/node"},
      {[&](C& c) { return c.DelNodeById("n"); }, "DELETE", "/core/node/n"},
      {[&](C& c) { return c.UpdateNodeById("n", d); }, "PATCH", "/core/node/n"},
      {[&](C& c) { return c.ReplaceNodeById("n", d); }, "PUT", "/core/node/n"},
      {[&](C& c) { return c.FindSettingQuery(q); }, "GET", "/core/setting?" + qs},
      {[&](C& c) { return c.FindSettingById("s"); }, "GET", "/core/setting/s"},
      {[&](C& c) { return c.SaveSetting(d); }, "POST", "/core/setting"},
      {[&](C& c) { return c.DelSettingById("s"); }, "DELETE", "/core/setting/s"},
      {[&](C& c) { return c.UpdateSettingById("s", d); }, "PATCH", "/core/setting/s"},
      {[&](C& c) { return c.ReplaceSettingById("s", d); }, "PUT", "/core/setting/s"},
      {[&](C& c) { return c.FindTableQuery(q); }, "GET", "/core/table?" + qs},
      {[&](C& c) { return c.FindTableById("t"); }, "GET", "/core/table/t"},
      {[&](C& c) { return c.SaveTable(d); }, "POST", "/core/table"},
      {[&](C& c) { return c.DelTableById("t"); }, "DELETE", "/core/table/t"},
      {[&](C& c) { return c.UpdateTableById("t", d); }, "PATCH", "/core/table/t"},
      {[&](C& c) { return c.ReplaceTableById("t", d); }, "PUT", "/core/table/t"},
      {[&](C& c) { return c.FindUserQuery(q); }, "GET", "/core/user?" + qs},
      {[&](C& c) { return c.FindUserById("u"); }, "GET", "/core/user/u"},
      {[&](C& c) { return c.SaveUser(d); }, "POST", "/core/user"},
      {[&](C& c) { return c.DelUserById("u"); }, "DELETE", "/core/user/u"},
      {[&](C& c) { return c.UpdateUserById("u", d); }, "PATCH", "/core/user/u"},
      {[&](C& c) { return c.ReplaceUserById("u", d); }, "PUT", "/core/user/u"},
      {[&](C& c) { return c.FindWarnQuery(true, nlohmann::json::object()); }, "GET",
       "/warning/warning?archive=true&query=%7B%7D"},
      {[&](C& c) { return c.FindWarnQuery(false, nullptr); }, "GET",
       "/warning/warning?archive=false&query=null"},
      {[&](C& c) { return c.FindWarnById("w", true); }, "GET", "/warning/warning/w?archive=true"},
      {[&](C& c) { return c.SaveWarn(d, false); }, "POST", "/warning/warning?archive=false"},
      {[&](C& c) { return c.DelWarnById("x", false); }, "DELETE",
       "/warning/warning/x?archive=false"},
      {[&](C& c) { return c.UpdateWarnById("w", true, d); }, "PATCH",
       "/warning/warning/w?archive=true"},
      {[&](C& c) { return c.ReplaceWarnById("w", false, d); }, "PUT",
       "/warning/warning/w?archive=false"},
  };
  // Only POST, PUT and PATCH carry the body, and every call presents the token from the single
  // fetch.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.call(*client)) << c.target;
    auto last = nonToken().back();
    EXPECT_EQ(last.method, c.method) << c.target;
    EXPECT_EQ(last.target, c.target);
    bool sendsBody = c.method == "POST" || c.method == "PUT" || c.method == "PATCH";
    EXPECT_EQ(last.body, sendsBody ? "{\"k\":1}" : "") << c.target;
    EXPECT_EQ(last.header("authorization"), "tok-1") << c.target;
  }
  // One fetch covered all the calls above, since the default token stays valid for the whole test.
  EXPECT_EQ(tokenFetches(), 1u);

  nlohmann::json result;
  // Passing a destination decodes the default answer into it.
  ASSERT_TRUE(client->FindModelById("m", &result));
  EXPECT_EQ(result["ok"], true);
}

TEST_F(Platform, ConcurrentRequestsShareOneTokenFetch) {
  // Atomic because the token handler runs on server threads.
  std::atomic<int> fetching{0};
  token = [&](const HttpRequest&) {
    ++fetching;
    return HttpResponse{.body = R"({"expires":)" + std::to_string(kHour) + R"(,"token":"shared"})"};
  };
  // Six threads each start five requests with no token held; one fetch must serve all thirty, so
  // callers racing for the first token share a single fetch.
  constexpr int kThreads = 6, kEach = 5;
  std::vector<std::future<bool>> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < kEach; ++i)
        if (!client->Get(url("core/node"))) return false;
      return true;
    }));
  for (auto& w : workers) EXPECT_TRUE(w.get());
  EXPECT_EQ(fetching.load(), 1);
  auto reqs = nonToken();
  ASSERT_EQ(reqs.size(), static_cast<std::size_t>(kThreads * kEach));
  for (auto& r : reqs) EXPECT_EQ(r.header("authorization"), "shared");
}

TEST_F(Platform, RequestsGoThroughTheProxyFromTheEnvironment) {
  // The proxy answers everything with a token body, and because that body is JSON it also answers
  // the Get.
  HttpServer proxy([](const HttpRequest&) {
    return HttpResponse{.body = R"({"expires":1,"token":"via-proxy"})"};
  });
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  // A name under .invalid cannot resolve, so success shows the request went through the proxy,
  // which receives the absolute URL as its target.
  auto viaProxy = api::NewClient("http", "platform.invalid", 8080, kAk, kSk);
  auto r = viaProxy->Get({"http", "platform.invalid:8080", "core/node", ""});
  ASSERT_TRUE(r) << r.error();
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "http://platform.invalid:8080/core/node");

  // The lowercase no_proxy entry exempts the local address, so the fixture client goes direct and
  // the proxy's count stays at two.
  setenv("no_proxy", "127.0.0.1", 1);
  ASSERT_TRUE(client->Get(url("core/node")));
  EXPECT_EQ(proxy.request_count(), 2u);
  // Cleared here so later tests are unaffected; the fixture constructor clears them as well.
  unsetenv("HTTP_PROXY");
  unsetenv("no_proxy");
}

}  // namespace

namespace {

// Values under token-like keys, the held token and the secret are all masked as ***, and the
// logged body is cut at 4096 bytes.
TEST_F(Platform, TokenErrorBodiesAreMaskedAndCut) {
  LogCapture log;
  // Held token "kept-token-value", then a refusal whose body names tokens and the secret.
  token = [](const HttpRequest&) {
    return HttpResponse{.body = R"({"expires":9999999999,"token":"kept-token-value"})"};
  };
  ASSERT_TRUE(client->Get(url("core/node")));
  token = [](const HttpRequest&) {
    // The raw body is a 76-byte prefix, 10000 padding bytes and a closing quote and brace, 10078
    // in all; that is the count the cut note reports, so the size is measured before masking.
    return HttpResponse{
        .status = 403,
        .body = R"({"Token" : "fresh-\"token","old":"kept-token-value","sk":"s3cr&t sk","pad":")" +
                std::string(10'000, 'p') + "\"}"};
  };
  ASSERT_TRUE(client->Get(url("core/node")));
  auto text = log.Text();
  // Quotes appear backslash-escaped because the logger quotes its msg field.
  EXPECT_NE(
      text.find(
          R"(token查询错误,状态:403,信息:{\"Token\" : \"***\",\"old\":\"***\",\"sk\":\"***\")"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("fresh-"), std::string::npos);
  EXPECT_EQ(text.find("kept-token-value"), std::string::npos);
  EXPECT_EQ(text.find("s3cr"), std::string::npos);
  EXPECT_NE(text.find("...(cut, 10078 bytes in all)"), std::string::npos) << text.size();
  // A 4096-byte cut plus the rest of the log line stays under this bound.
  EXPECT_LT(text.size(), 4096u + 300u);
}

TEST_F(Platform, ErrorBodiesAreCutAndDeepAnswersAreDecodingErrors) {
  answer = [](const HttpRequest&) {
    // 5000 bytes are cut to their first 4096, followed by a note of the full size.
    return HttpResponse{.status = 500, .body = std::string(5000, 'e')};
  };
  auto r = client->Get(url("core/node"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(4096, 'e') + "...(cut, 5000 bytes in all)");

  answer = [](const HttpRequest&) { return HttpResponse{.status = 500, .body = "  short  "}; };
  EXPECT_EQ(client->Get(url("core/node")).error(), "short");

  answer = [](const HttpRequest&) {
    // 100000 nested arrays exceed the 1000-level limit, so decoding fails with that message.
    return HttpResponse{.body = std::string(100'000, '[') + std::string(100'000, ']')};
  };
  nlohmann::json v;
  auto deep = client->Get(url("core/node"), &v);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "nested deeper than 1000 levels");
}

// The 4095 ASCII bytes are followed by a 3-byte UTF-8 character that a cut at 4096 would split, so
// the cut backs off to 4095 and reports the full 4101 bytes.
TEST(CutEcho, KeepsWholeUtf8Characters) {
  std::string body = std::string(4095, 'a') + "中文";
  auto cut = api::CutEcho(body);
  EXPECT_EQ(cut,
            std::string(4095, 'a') + "...(cut, " + std::to_string(body.size()) + " bytes in all)");
  // A body shorter than the limit is returned unchanged.
  EXPECT_EQ(api::CutEcho("abc"), "abc");
}

}  // namespace
