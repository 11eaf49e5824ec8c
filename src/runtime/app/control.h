// The control channel's request handling, apart from its connection and its tasks.
//
// App::Start (control.cpp) keeps a WebSocket open to the platform's "/driver/ws" endpoint; the
// platform sends one JSON request per message ({"requestId", "action", "data"}) and gets one
// reply per request ({"requestId", "data": {"code", "result"}}), in arrival order. This header
// holds the parts of that exchange that need no network: the endpoint URL, the decoding of a
// request and the table of actions, each turned into a code (200 or 400) and a result.
//
// Threads: HandleRequest runs on the control connection's task. Every call into the Driver is
// made while holding `driver_mu`, the lock that the initial start task also takes for its Start,
// so that no two driver calls overlap. The configuration fetch happens outside that lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/driver/driver.h"

namespace driver::app {

// "ws://host:port/driver/ws?driverId=..&driverName=..&serviceId=..&distributed=..". The query
// values are percent-encoded (form encoding): values made only of letters, digits and - _ . ~
// come out unchanged. A host containing a colon is written in brackets.
std::string ControlUrl(std::string_view host, std::int64_t port, std::string_view driverId,
                       std::string_view driverName, std::string_view serviceId,
                       std::string_view distributed);

// One request as decoded from a message. Members are matched by name exactly, then without
// regard to letter case; unknown members are ignored; null counts as absent.
struct WsRequest {
  std::string RequestId;
  std::string Action;
  nlohmann::json Data;  // null when absent
};

// The request in `message`, nothing for the JSON literal null (no request to act on), or the
// decoding error (a message that is not an object, or a member of the wrong JSON kind).
std::expected<std::optional<WsRequest>, std::string> DecodeRequest(const nlohmann::json& message);

// The same from a message's text: its first JSON value, parsed with the nesting bound of
// api::ParseJson (1000 levels), so a deeper message is a decoding error like text that is not
// JSON, and no deep value is ever built.
std::expected<std::optional<WsRequest>, std::string> DecodeRequestText(std::string_view text);

// Largest control message, from the setting driver.maxMessageMB (megabytes of 2^20 bytes); a
// value that is not positive gives the default, a larger one than kLargestMaxMessageMB that.
inline constexpr std::int64_t kDefaultMaxMessageMB = 16;
inline constexpr std::int64_t kLargestMaxMessageMB = 4096;
std::uint64_t MaxMessageBytes(std::int64_t megabytes);

struct Reply {
  int code = 200;
  nlohmann::json result;
};

// The reply message for a request: {"requestId":..,"data":{"code":..,"result":..}} and a line
// feed, members in that order.
std::string EncodeReply(std::string_view requestId, const Reply& reply);

// What a request needs besides itself.
struct RequestContext {
  driver::App& app;
  driver::Driver& driver;
  std::mutex& driver_mu;        // held around every driver call
  std::atomic<bool>& reloaded;  // set by every "start" and "reload", before the fetch
  // DriverConfig(driverId, serviceId) of the REST client.
  std::function<std::expected<std::string, std::string>()> fetch_config;
  // Called before every start and reload reaches the driver (counts them); may be empty.
  std::function<void()> starting;
};

// Acts on one request as the action table says and returns the reply's code and result.
Reply HandleRequest(const WsRequest& request, RequestContext& ctx);

}  // namespace driver::app
