// REST client of the platform.
//
// `Client` gives typed access to the platform's REST interface: the driver's configuration
// document, real-time data and queries, command reports, and create/read/update/delete on nine
// resource families. The application object makes one with NewClient("http", host, port, ak, sk)
// and keeps it for the life of the process; drivers may use the same object.
//
// Every request except DriverConfig first makes sure an access token is held: when the current
// Unix time is past `expires` - 5 the token is fetched from "core/auth/token" (query appkey,
// appsecret; 30 s time-out). A failed fetch is logged on the process-wide default logger
// ("token查询错误:%s" or "token查询错误,状态:%d,信息:%s") and the request goes on with the token
// held before (possibly empty). The token is sent verbatim in `Authorization` (also when empty).
// Credentials and the token never appear in a log line or an error text.
//
// Requests: one libcurl handle per request (no connection, cookie or setting carries over), 60 s
// overall time-out, 30 s connect time-out, up to 10 redirects, proxies from HTTP_PROXY /
// HTTPS_PROXY / NO_PROXY (upper or lower case), headers Content-Type and Accept
// "application/json". Status 200-204 is success; any other status is an error whose text is the
// trimmed answer body. A 2xx answer with a JSON content type (application/json, text/json,
// */*+json, */json-*) is decoded into the caller's destination, except a 204.
//
// Threads: every operation may be called from any thread at the same time; the token pair is
// guarded by a lock, and one thread at a time fetches a new token while the others wait for it.
// Each call blocks its thread until the answer is in (at most the time-outs above). Nothing
// throws; errors are texts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace api {

using Status = std::expected<void, std::string>;

// Query parameters; a std::map keeps them in ascending byte order of their keys.
using Params = std::map<std::string, std::string>;

// Path escaping: letters, digits, - _ . ~ and $ & + , / : ; = @ stay, every other byte becomes
// %XX (upper-case hex). A "/" inside an identifier therefore adds path segments.
std::string PathEscape(std::string_view s);
// Form escaping of one key or value: letters, digits, - _ . ~ stay, a space becomes "+", every
// other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// key=value pairs, form-escaped, in ascending key order, joined with "&".
std::string EncodeQuery(const Params& params);

// host:port, with the host in square brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, int port);

// Input limits. An answer body larger than kMaxAnswerBytes fails the request ("answer body
// larger than ... bytes"); answer bodies are parsed with the nesting bound of bounded_json.h.
// A body echoed into an error text or a log line is cut at kMaxEchoBytes with a note of its full
// size, and the value of every "token" member in it, the held token and the secret key are
// replaced by "***".
inline constexpr std::size_t kMaxAnswerBytes = 256u << 20;
inline constexpr std::size_t kMaxEchoBytes = 4096;
// `text` cut at kMaxEchoBytes (at a UTF-8 boundary) followed by "...(cut, N bytes in all)", N
// being `fullSize` (the size of the body before masking) or, when 0, the size of `text`.
std::string CutEcho(std::string_view text, std::size_t fullSize = 0);
// `text` with the string value of every "token" member (name in any case) replaced by "***".
std::string MaskToken(std::string_view text);

// A request URL: scheme, host (joined with the port), path without leading slash, and an
// already encoded query (possibly empty).
struct Url {
  std::string scheme;
  std::string host;
  std::string path;
  std::string rawQuery;
  // scheme://host/escaped-path[?rawQuery]
  std::string String() const;
};

// True for application/json, text/json, any */...+json and */json-... (case-insensitive,
// parameters after ";" allowed).
bool IsJsonContentType(std::string_view contentType);

// Go-style JSON text: invalid UTF-8 replaced by U+FFFD; an error for NaN or infinite numbers,
// which have no JSON form.
std::expected<std::string, std::string> EncodeJson(const nlohmann::json& v);

// Request body of Post, Put and Patch. Absent (default, or JSON null): no body. Text or bytes:
// sent unchanged. A JSON object or array: encoded. A JSON string: sent as its text. A bare JSON
// number or boolean is refused with an error and nothing is sent.
class Body {
 public:
  Body() = default;
  Body(std::nullptr_t) {}
  Body(std::string text) : v_(std::move(text)) {}
  Body(std::string_view text) : v_(std::string(text)) {}
  Body(const char* text) : v_(std::string(text)) {}
  Body(const std::vector<std::uint8_t>& bytes) : v_(std::string(bytes.begin(), bytes.end())) {}
  Body(nlohmann::json value) : v_(std::move(value)) {}

  // The bytes to send, nothing for no body, or the error for a kind that cannot be a body.
  std::expected<std::optional<std::string>, std::string> Encode() const;

 private:
  std::variant<std::monostate, std::string, nlohmann::json> v_;
};

// Where a decoded answer goes. Empty: the answer is not decoded. From a pointer to a
// nlohmann::json or to any type with a nlohmann from_json: the body is parsed and converted; a
// JSON null answer leaves a typed destination unchanged (a nlohmann::json becomes null). Or a
// function that receives the parsed document.
class Out {
 public:
  using Fn = std::function<Status(const nlohmann::json&)>;
  Out() = default;
  Out(std::nullptr_t) {}
  template <class T>
  Out(T* dst) {
    if (!dst) return;
    fn_ = [dst](const nlohmann::json& j) -> Status {
      try {
        if constexpr (std::is_same_v<T, nlohmann::json>) {
          *dst = j;
        } else {
          if (!j.is_null()) j.get_to(*dst);
        }
        return {};
      } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
      }
    };
  }
  static Out With(Fn fn) {
    Out o;
    o.fn_ = std::move(fn);
    return o;
  }
  explicit operator bool() const noexcept { return static_cast<bool>(fn_); }
  // Parses the body (an empty body is an unexpected-end error) and hands it on.
  Status Decode(std::string_view body) const;

 private:
  Fn fn_;
};

// Answer of the token endpoint.
struct AuthToken {
  std::int64_t Expires = 0;  // "expires"
  std::string Token;         // "token"
};

// One element of the answer of GetLatest and PostLatest.
struct RealTimeData {
  std::string TagId;      // "tagId"
  std::string Uid;        // "uid"
  std::int64_t Time = 0;  // "time"
  nlohmann::json Value;   // "value", any JSON value
};

struct Series {
  std::string Name;                                 // "name"
  std::vector<std::string> Columns;                 // "columns"
  std::vector<std::vector<nlohmann::json>> Values;  // "values"
};
struct Results {
  std::vector<Series> series;  // "series"
};
// Answer of GetQuery and PostQuery.
struct QueryData {
  std::vector<Results> results;  // "results"
};

// Member names match exactly first, then without regard to case; null is absent; unknown
// members are ignored; a member of the wrong JSON kind throws nlohmann::json::type_error (caught
// by Out).
void from_json(const nlohmann::json& j, AuthToken& v);
void from_json(const nlohmann::json& j, RealTimeData& v);
void from_json(const nlohmann::json& j, Series& v);
void from_json(const nlohmann::json& j, Results& v);
void from_json(const nlohmann::json& j, QueryData& v);
void to_json(nlohmann::json& j, const RealTimeData& v);
void to_json(nlohmann::json& j, const Series& v);
void to_json(nlohmann::json& j, const Results& v);
void to_json(nlohmann::json& j, const QueryData& v);

// The record families that share one shape of requests, as X(Name, path): Client declares and
// the implementation defines their six operations from this one list.
#define DRIVER_API_RECORD_FAMILIES(X) \
  X(Event, "event/event")             \
  X(Handler, "event/eventHandler")    \
  X(Model, "core/model")              \
  X(Node, "core/node")                \
  X(Setting, "core/setting")          \
  X(Table, "core/table")              \
  X(User, "core/user")

class Client {
 public:
  virtual ~Client() = default;

  virtual std::string Host() const = 0;
  virtual std::string AK() const = 0;
  virtual std::string SK() const = 0;

  // Generic requests (token check first). `result` receives a decoded JSON answer.
  virtual Status Get(const Url& url, Out result = {}) = 0;
  virtual Status Delete(const Url& url, Out result = {}) = 0;
  virtual Status Post(const Url& url, const Body& data, Out result = {}) = 0;
  virtual Status Put(const Url& url, const Body& data, Out result = {}) = 0;
  virtual Status Patch(const Url& url, const Body& data, Out result = {}) = 0;

  // GET driver/driver/<driverId>/<serviceId>/config without token: the body of a 200 answer byte
  // for byte; any other status gives "请求状态:<code>,响应:<trimmed body>".
  virtual std::expected<std::string, std::string> DriverConfig(std::string_view driverId,
                                                               std::string_view serviceId) = 0;
  // core/data/latest; GET sends the query as JSON in the parameter "query", POST as the body.
  virtual std::expected<std::vector<RealTimeData>, std::string> GetLatest(
      const nlohmann::json& query) = 0;
  virtual std::expected<std::vector<RealTimeData>, std::string> PostLatest(const Body& query) = 0;
  // core/data/query; nothing (no error) when the answer is JSON null.
  virtual std::expected<std::optional<QueryData>, std::string> GetQuery(
      const nlohmann::json& query) = 0;
  virtual std::expected<std::optional<QueryData>, std::string> PostQuery(const Body& query) = 0;
  // POST driver/driver/<id>/command.
  virtual Status ChangeCommand(std::string_view id, const Body& data, Out result = {}) = 0;

  // Records of a table: core/ext/<tableName>[/<id>].
  virtual Status FindExtQuery(std::string_view tableName, const nlohmann::json& query,
                              Out result = {}) = 0;
  virtual Status FindExtById(std::string_view tableName, std::string_view id, Out result = {}) = 0;
  virtual Status SaveExt(std::string_view tableName, const Body& data, Out result = {}) = 0;
  // POST core/ext/<tableName>/many.
  virtual Status SaveManyExt(std::string_view tableName, const Body& data, Out result = {}) = 0;
  virtual Status DelExtById(std::string_view tableName, std::string_view id, Out result = {}) = 0;
  virtual Status UpdateExtById(std::string_view tableName, std::string_view id, const Body& data,
                               Out result = {}) = 0;
  virtual Status ReplaceExtById(std::string_view tableName, std::string_view id, const Body& data,
                                Out result = {}) = 0;

  // The record families of DRIVER_API_RECORD_FAMILIES: for each, Find<Name>Query (GET with the
  // query), Find<Name>ById (GET <path>/<id>), Save<Name> (POST), Del<Name>ById (DELETE),
  // Update<Name>ById (PATCH) and Replace<Name>ById (PUT).
#define DRIVER_API_DECLARE_FAMILY(Name, path)                                                    \
  virtual Status Find##Name##Query(const nlohmann::json& query, Out result = {}) = 0;            \
  virtual Status Find##Name##ById(std::string_view id, Out result = {}) = 0;                     \
  virtual Status Save##Name(const Body& data, Out result = {}) = 0;                              \
  virtual Status Del##Name##ById(std::string_view id, Out result = {}) = 0;                      \
  virtual Status Update##Name##ById(std::string_view id, const Body& data, Out result = {}) = 0; \
  virtual Status Replace##Name##ById(std::string_view id, const Body& data, Out result = {}) = 0;
  DRIVER_API_RECORD_FAMILIES(DRIVER_API_DECLARE_FAMILY)
#undef DRIVER_API_DECLARE_FAMILY

  // warning/warning; every request carries the parameter archive=true|false.
  virtual Status FindWarnQuery(bool archive, const nlohmann::json& query, Out result = {}) = 0;
  virtual Status FindWarnById(std::string_view id, bool archive, Out result = {}) = 0;
  virtual Status SaveWarn(const Body& data, bool archive, Out result = {}) = 0;
  virtual Status DelWarnById(std::string_view id, bool archive, Out result = {}) = 0;
  virtual Status UpdateWarnById(std::string_view id, bool archive, const Body& data,
                                Out result = {}) = 0;
  virtual Status ReplaceWarnById(std::string_view id, bool archive, const Body& data,
                                 Out result = {}) = 0;
};

// Stores the settings; no network contact, no check. The token is fetched by the first request.
std::unique_ptr<Client> NewClient(std::string protocol, std::string_view host, int port,
                                  std::string ak, std::string sk);

}  // namespace api
