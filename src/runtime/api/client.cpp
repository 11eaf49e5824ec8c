/*
 * A REST client for the platform that sends every request through perform on a fresh libcurl
 * handle and decodes JSON answers into the caller's Out. The client class builds each Url from its
 * protocol, its host and a path, encodes the request body, and adds the current token as the
 * Authorization header. The token and its expiry are shared state, guarded by tokenMu_. checkToken
 * runs before every authorized request and renews a due token, with fetchMu_ letting only one
 * fetch run at a time. Answer bodies that go into error texts are trimmed, have their secrets
 * masked, and are cut by echo.
 */
#include "runtime/api/client.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "runtime/api/bounded_json.h"
#include "runtime/logger/logger.h"

namespace api {

namespace {

// Whole-transfer limits for ordinary requests and for the token fetch, plus a separate limit on
// connecting.
constexpr long kRequestTimeoutMs = 60'000;
constexpr long kTokenTimeoutMs = 30'000;
constexpr long kConnectTimeoutMs = 30'000;
// The token's Expires is divided by this to give seconds, e.g. 36'000'000'000'000 / 10'000'000'000
// = 3600 seconds added to the current Unix time.
constexpr std::int64_t kExpiresDivisor = 10'000'000'000;

// Strips C white space from both ends, e.g. "  ab \n" gives "ab"; text that is all white space
// gives an empty string.
std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Whole seconds since the Unix epoch; tokenDue and findToken compare expires_ against this.
std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The upper-case name wins, and a variable that is set but empty counts as unset.
std::string getenvAny(const char* upper, const char* lowerName) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lowerName); v && *v) return v;
  return {};
}

// curl_global_init must run once before any handle exists; call_once makes the first perform do
// it, whichever thread gets there first.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Answering more than the cap ends the transfer (libcurl reports a write error).
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // size * n is the byte count of this chunk. The check runs before appending, so the body never
  // grows past kMaxAnswerBytes, and returning 0 instead of size * n aborts the transfer.
  if (body->size() + size * n > kMaxAnswerBytes) return 0;
  body->append(data, size * n);
  return size * n;
}

// status stays 0 unless the transfer completes.
struct Answer {
  long status = 0;
  std::string body;
  std::string contentType;
};

// Borrowed pointers that must outlive the perform call. With authorization false no Authorization
// header is sent at all, as in DriverConfig and the token fetch.
struct Exchange {
  std::string_view method;  // "GET", "POST", ...
  const Url* url = nullptr;
  const std::optional<std::string>* body = nullptr;
  long timeoutMs = kRequestTimeoutMs;
  bool authorization = false;
  std::string_view token;
};

// Go-style method word for error texts.
std::string methodWord(std::string_view m) {
  // Keeps the first letter and lowers the rest, e.g. "DELETE" gives "Delete".
  std::string w(m);
  for (std::size_t i = 1; i < w.size(); ++i)
    w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

// One request on a fresh handle. Error texts name the URL without its query, which may hold
// credentials.
std::expected<Answer, std::string> perform(const Exchange& x) {
  globalInit();
  const std::string target = x.url->String();
  Url shown = *x.url;
  shown.rawQuery.clear();
  // libcurl messages may repeat the full URL, so every occurrence of the raw query in the message
  // is replaced by "...".
  auto fail = [&](std::string_view what) {
    std::string msg(what);
    if (!x.url->rawQuery.empty())
      for (auto p = msg.find(x.url->rawQuery); p != std::string::npos;
           p = msg.find(x.url->rawQuery))
        msg.replace(p, x.url->rawQuery.size(), "...");
    return std::unexpected(methodWord(x.method) + " \"" + shown.String() + "\": " + msg);
  };

  // The handle is cleaned up on every return path, including each fail().
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return fail("cannot create an HTTP handle");
  CURL* c = h.get();
  // libcurl writes detail text here during perform, so the buffer must stay alive until perform
  // returns.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Answer ans;

  struct curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Accept: application/json");
  // An empty "Expect:" drops the Expect: 100-continue header that libcurl would otherwise add to
  // requests with bodies.
  headers = curl_slist_append(headers, "Expect:");
  std::string auth;
  if (x.authorization) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    auth =
        x.token.empty() ? std::string("Authorization;") : "Authorization: " + std::string(x.token);
    headers = curl_slist_append(headers, auth.c_str());
  }
  // The handle keeps only a pointer to this list, so the list is freed after perform, when this
  // function returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hl(headers, curl_slist_free_all);

  const bool https = x.url->scheme == "https";
  // The proxy variable is chosen by the target's scheme; when none is set the empty string is
  // passed, which turns off libcurl's own lookup.
  std::string proxy =
      https ? getenvAny("HTTPS_PROXY", "https_proxy") : getenvAny("HTTP_PROXY", "http_proxy");
  std::string noProxy = getenvAny("NO_PROXY", "no_proxy");

  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, x.timeoutMs);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // Redirects are followed up to 10 hops, only over http or https, and paths are sent as they
  // stand, without resolving dot segments.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" = direct; we pick the variables
  if (!noProxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ans.body);

  // A body counts only when both the pointer and the optional are set.
  const bool hasBody = x.body && x.body->has_value();
  if (x.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (x.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    // libcurl copies string options, so the temporary string may be destroyed right after this
    // call.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(x.method).c_str());
  }
  // A POST without a body still sends an explicit empty body of size 0; COPYPOSTFIELDS copies the
  // bytes.
  if (x.method == "POST" || hasBody) {
    const std::string& b = hasBody ? **x.body : std::string();
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, b.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  // collect returning 0 surfaces here as a write error, which is reported as the size cap being
  // exceeded.
  if (rc == CURLE_WRITE_ERROR)
    return fail("answer body larger than " + std::to_string(kMaxAnswerBytes) + " bytes");
  if (rc != CURLE_OK) return fail(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  // Every HTTP status, including 4xx and 5xx, is a successful Answer here; the callers decide what
  // a status means.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ans.status);
  char* ct = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
  if (ct) ans.contentType = ct;
  return ans;
}

// Implements Client; the connection settings are fixed at construction, and only the token pair
// changes afterwards.
class client final : public Client {
 public:
  client(std::string protocol, std::string host, std::string ak, std::string sk)
      : protocol_(std::move(protocol)),
        host_(std::move(host)),
        ak_(std::move(ak)),
        sk_(std::move(sk)) {}

  std::string Host() const override { return host_; }
  std::string AK() const override { return ak_; }
  std::string SK() const override { return sk_; }

  Status Get(const Url& u, Out r) override { return request("GET", u, nullptr, r); }
  Status Delete(const Url& u, Out r) override { return request("DELETE", u, nullptr, r); }
  Status Post(const Url& u, const Body& d, Out r) override { return request("POST", u, &d, r); }
  Status Put(const Url& u, const Body& d, Out r) override { return request("PUT", u, &d, r); }
  Status Patch(const Url& u, const Body& d, Out r) override { return request("PATCH", u, &d, r); }

  // Skips checkToken and sends no Authorization header; only status 200 counts, and its body is
  // returned raw, without decoding.
  std::expected<std::string, std::string> DriverConfig(std::string_view driverId,
                                                       std::string_view serviceId) override {
    Url u =
        url("driver/driver/" + std::string(driverId) + "/" + std::string(serviceId) + "/config");
    std::optional<std::string> none;
    auto ans = perform({.method = "GET", .url = &u, .body = &none, .timeoutMs = kRequestTimeoutMs});
    if (!ans) return std::unexpected(ans.error());
    if (ans->status == 200) return std::move(ans->body);
    return std::unexpected(fmt::format("请求状态:{},响应:{}", ans->status, echo(ans->body)));
  }

  // The query is encoded as JSON text and sent as the "query" URL parameter of a GET.
  std::expected<std::vector<RealTimeData>, std::string> GetLatest(
      const nlohmann::json& query) override {
    auto q = EncodeJson(query);
    if (!q) return std::unexpected(q.error());
    std::vector<RealTimeData> out;
    if (auto r = Get(url("core/data/latest", EncodeQuery({{"query", *q}})), &out); !r)
      return std::unexpected(r.error());
    return out;
  }

  std::expected<std::vector<RealTimeData>, std::string> PostLatest(const Body& query) override {
    std::vector<RealTimeData> out;
    if (auto r = Post(url("core/data/latest"), query, &out); !r) return std::unexpected(r.error());
    return out;
  }

  // out starts engaged so that queryOut can fill it; a JSON null answer resets it to empty, and an
  // answer that is not decoded (204 or not JSON) leaves a default QueryData.
  std::expected<std::optional<QueryData>, std::string> GetQuery(
      const nlohmann::json& query) override {
    auto q = EncodeJson(query);
    if (!q) return std::unexpected(q.error());
    std::optional<QueryData> out = QueryData{};
    if (auto r = Get(url("core/data/query", EncodeQuery({{"query", *q}})), queryOut(out)); !r)
      return std::unexpected(r.error());
    return out;
  }

  std::expected<std::optional<QueryData>, std::string> PostQuery(const Body& query) override {
    std::optional<QueryData> out = QueryData{};
    if (auto r = Post(url("core/data/query"), query, queryOut(out)); !r)
      return std::unexpected(r.error());
    return out;
  }

  Status ChangeCommand(std::string_view id, const Body& data, Out r) override {
    return Post(url("driver/driver/" + std::string(id) + "/command"), data, r);
  }

  // Ext
  Status FindExtQuery(std::string_view t, const nlohmann::json& q, Out r) override {
    return findQuery(ext(t), q, {}, r);
  }
  Status FindExtById(std::string_view t, std::string_view id, Out r) override {
    return Get(url(ext(t) + "/" + std::string(id)), r);
  }
  Status SaveExt(std::string_view t, const Body& d, Out r) override {
    return Post(url(ext(t)), d, r);
  }
  Status SaveManyExt(std::string_view t, const Body& d, Out r) override {
    return Post(url(ext(t) + "/many"), d, r);
  }
  Status DelExtById(std::string_view t, std::string_view id, Out r) override {
    return Delete(url(ext(t) + "/" + std::string(id)), r);
  }
  Status UpdateExtById(std::string_view t, std::string_view id, const Body& d, Out r) override {
    return Patch(url(ext(t) + "/" + std::string(id)), d, r);
  }
  Status ReplaceExtById(std::string_view t, std::string_view id, const Body& d, Out r) override {
    return Put(url(ext(t) + "/" + std::string(id)), d, r);
  }

// Defines the six record methods of one family over the REST path base; DRIVER_API_RECORD_FAMILIES
// expands it once for each family.
#define API_FAMILY(Name, base)                                                       \
  Status Find##Name##Query(const nlohmann::json& q, Out r) override {                \
    return findQuery(base, q, {}, r);                                                \
  }                                                                                  \
  Status Find##Name##ById(std::string_view id, Out r) override {                     \
    return Get(url(byId(base, id)), r);                                              \
  }                                                                                  \
  Status Save##Name(const Body& d, Out r) override { return Post(url(base), d, r); } \
  Status Del##Name##ById(std::string_view id, Out r) override {                      \
    return Delete(url(byId(base, id)), r);                                           \
  }                                                                                  \
  Status Update##Name##ById(std::string_view id, const Body& d, Out r) override {    \
    return Patch(url(byId(base, id)), d, r);                                         \
  }                                                                                  \
  Status Replace##Name##ById(std::string_view id, const Body& d, Out r) override {   \
    return Put(url(byId(base, id)), d, r);                                           \
  }

  DRIVER_API_RECORD_FAMILIES(API_FAMILY)
#undef API_FAMILY

  // Warn
  Status FindWarnQuery(bool archive, const nlohmann::json& q, Out r) override {
    // Every warning call carries archive=true or archive=false in its query.
    return findQuery(kWarn, q, archiveParam(archive), r);
  }
  Status FindWarnById(std::string_view id, bool archive, Out r) override {
    return Get(url(byId(kWarn, id), EncodeQuery(archiveParam(archive))), r);
  }
  Status SaveWarn(const Body& d, bool archive, Out r) override {
    return Post(url(kWarn, EncodeQuery(archiveParam(archive))), d, r);
  }
  Status DelWarnById(std::string_view id, bool archive, Out r) override {
    return Delete(url(byId(kWarn, id), EncodeQuery(archiveParam(archive))), r);
  }
  Status UpdateWarnById(std::string_view id, bool archive, const Body& d, Out r) override {
    return Patch(url(byId(kWarn, id), EncodeQuery(archiveParam(archive))), d, r);
  }
  Status ReplaceWarnById(std::string_view id, bool archive, const Body& d, Out r) override {
    return Put(url(byId(kWarn, id), EncodeQuery(archiveParam(archive))), d, r);
  }

 private:
  static constexpr std::string_view kWarn = "warning/warning";

  static std::string ext(std::string_view table) { return "core/ext/" + std::string(table); }
  static std::string byId(std::string_view base, std::string_view id) {
    return std::string(base) + "/" + std::string(id);
  }
  static Params archiveParam(bool archive) { return {{"archive", archive ? "true" : "false"}}; }

  // The const char* overload stops a string literal from being ambiguous between the std::string
  // and std::string_view overloads.
  Url url(std::string path, std::string rawQuery = {}) const {
    return Url{protocol_, host_, std::move(path), std::move(rawQuery)};
  }
  Url url(std::string_view path, std::string rawQuery = {}) const {
    return url(std::string(path), std::move(rawQuery));
  }
  Url url(const char* path, std::string rawQuery = {}) const {
    return url(std::string(path), std::move(rawQuery));
  }

  // Captures out by reference, so the returned Out must be used before out goes out of scope, as
  // GetQuery and PostQuery do.
  static Out queryOut(std::optional<QueryData>& out) {
    return Out::With([&out](const nlohmann::json& j) -> Status {
      if (j.is_null()) {
        out.reset();
      } else {
        from_json(j, *out);
      }
      return {};
    });
  }

  // params is taken by value; an existing "query" key in it is overwritten by the encoded query.
  Status findQuery(std::string_view base, const nlohmann::json& query, Params params, Out r) {
    auto q = EncodeJson(query);
    if (!q) return std::unexpected(q.error());
    params["query"] = *q;
    return Get(url(base, EncodeQuery(params)), std::move(r));
  }

  // The token is checked first, and a body that fails to encode returns before any network use.
  // The token is copied under the lock so that a renewal running at the same time cannot change it
  // mid-request.
  Status request(std::string_view method, const Url& u, const Body* data, const Out& result) {
    checkToken();
    std::optional<std::string> body;
    if (data) {
      auto b = data->Encode();
      if (!b) return std::unexpected(b.error());
      body = std::move(*b);
    }
    std::string token;
    {
      std::lock_guard lk(tokenMu_);
      token = Token_;
    }
    auto ans = perform({.method = method,
                        .url = &u,
                        .body = &body,
                        .timeoutMs = kRequestTimeoutMs,
                        .authorization = true,
                        .token = token});
    if (!ans) return std::unexpected(ans.error());
    // Decoding happens only for 2xx other than 204, and only when result is set and the content
    // type is JSON; a decode failure is returned even though the status was a success.
    if (ans->status >= 200 && ans->status <= 299 && ans->status != 204 && result &&
        IsJsonContentType(ans->contentType)) {
      if (auto d = result.Decode(ans->body); !d) return d;
    }
    // Only 200 to 204 count as success; 205 to 299 are still decoded above but then return the
    // echoed body as an error.
    if (ans->status >= 200 && ans->status <= 204) return {};
    return std::unexpected(echo(ans->body));
  }

  // An answer body as it may be echoed: trimmed, secrets masked, cut to its first bytes.
  std::string echo(std::string_view body) {
    // MaskToken hides "token" members, then the literal current token and sk_ are replaced
    // wherever they appear; the search resumes 3 bytes on, past the inserted "***". The total size
    // reported by CutEcho is the size of the trimmed body.
    const std::string trimmed = trimSpace(body);
    std::string text = MaskToken(trimmed);
    std::string token;
    {
      std::lock_guard lk(tokenMu_);
      token = Token_;
    }
    for (const std::string* secret : {static_cast<const std::string*>(&token), &sk_})
      if (!secret->empty())
        for (auto p = text.find(*secret); p != std::string::npos; p = text.find(*secret, p + 3))
          text.replace(p, secret->size(), "***");
    return CutEcho(text, trimmed.size());
  }

  // A token is due 5 seconds before it expires; expires_ starts at 0, so the first request always
  // fetches one.
  bool tokenDue() {
    std::lock_guard lk(tokenMu_);
    return unixNow() > expires_ - 5;
  }

  // The second tokenDue check after taking fetchMu_ keeps threads that waited from fetching again
  // once the first fetch has succeeded.
  void checkToken() {
    if (!tokenDue()) return;
    // One fetch at a time; whoever waited re-checks, as the pair may have been renewed.
    std::lock_guard fetching(fetchMu_);
    if (!tokenDue()) return;
    findToken();
  }

  // The credentials travel as query parameters, with no Authorization header. On any failure,
  // Token_ and expires_ are left unchanged, so the next request tries again.
  void findToken() {
    Url u = url("core/auth/token", EncodeQuery({{"appkey", ak_}, {"appsecret", sk_}}));
    std::optional<std::string> none;
    auto ans = perform({.method = "GET", .url = &u, .body = &none, .timeoutMs = kTokenTimeoutMs});
    if (!ans) {
      logger::Default().Errorf("token查询错误:{}", ans.error());
      return;
    }
    AuthToken t;
    if (ans->status >= 200 && ans->status <= 299 && ans->status != 204 &&
        IsJsonContentType(ans->contentType)) {
      if (auto d = Out(&t).Decode(ans->body); !d) {
        logger::Default().Errorf("token查询错误:{}", d.error());
        return;
      }
    }
    // A 200 answer that is not JSON leaves t empty, so an empty token is stored with no lifetime
    // and is due again at once.
    if (ans->status != 200) {
      logger::Default().Warnf("token查询错误,状态:{},信息:{}", ans->status, echo(ans->body));
      return;
    }
    std::lock_guard lk(tokenMu_);
    Token_ = std::move(t.Token);
    // With Expires 36'000'000'000'000, the new token expires 3600 seconds from now.
    expires_ = unixNow() + t.Expires / kExpiresDivisor;
  }

  const std::string protocol_;
  const std::string host_;
  const std::string ak_;
  const std::string sk_;
  // Token_ is read by request and echo and written only by findToken, each time under this mutex.
  std::mutex tokenMu_;  // guards Token_ and expires_
  std::string Token_;
  std::int64_t expires_ = 0;
  std::mutex fetchMu_;  // one token fetch at a time
};

}  // namespace

// A fullSize of 0 means the text is the full body. The loop backs end off UTF-8 continuation bytes
// (10xxxxxx), so the cut falls before a multi-byte character rather than inside it.
std::string CutEcho(std::string_view text, std::size_t fullSize) {
  if (text.size() <= kMaxEchoBytes) return std::string(text);
  if (fullSize == 0) fullSize = text.size();
  std::size_t end = kMaxEchoBytes;
  // Never end inside a UTF-8 sequence.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...(cut, " + std::to_string(fullSize) +
         " bytes in all)";
}

// Finds each "token" key without regard to case and masks its string value, e.g. {"Token": "abc"}
// gives {"Token": "***"}. Backslash escapes are skipped two bytes at a time, an unterminated
// string is masked to the end, and values that are not strings are left as they are. lower gets
// the same replacement so that its positions stay aligned with out.
std::string MaskToken(std::string_view text) {
  std::string out(text);
  std::string lower(out);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto p = lower.find("\"token\""); p != std::string::npos;
       p = lower.find("\"token\"", p + 1)) {
    auto q = out.find_first_not_of(" \t\r\n", p + 7);
    if (q == std::string::npos || out[q] != ':') continue;
    q = out.find_first_not_of(" \t\r\n", q + 1);
    if (q == std::string::npos || out[q] != '"') continue;
    auto e = q + 1;
    while (e < out.size() && out[e] != '"') e += out[e] == '\\' ? 2 : 1;
    if (e >= out.size()) e = out.size();
    out.replace(q + 1, e - q - 1, "***");
    lower.replace(q + 1, e - q - 1, "***");
  }
  return out;
}

// host and port are joined into one authority by JoinHostPort, and every request URL uses that
// joined form.
std::unique_ptr<Client> NewClient(std::string protocol, std::string_view host, int port,
                                  std::string ak, std::string sk) {
  return std::make_unique<client>(std::move(protocol), JoinHostPort(host, port), std::move(ak),
                                  std::move(sk));
}

}  // namespace api
