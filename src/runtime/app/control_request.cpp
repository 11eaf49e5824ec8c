/*
 * Implements the control channel's network-free parts: the endpoint URL, the message size cap,
 * request decoding, action dispatch to the Driver and reply encoding. Decoding errors are phrased
 * as typed unmarshal errors that name the JSON kind and the field. HandleRequest holds the driver
 * lock only around the driver call itself, so the configuration fetch and serialisation run
 * unlocked. Every failure becomes a 400 reply whose result is {"message": text}.
 */
#include <algorithm>

#include "runtime/api/bounded_json.h"
#include "runtime/api/client.h"
#include "runtime/api/encoding.h"
#include "runtime/app/control.h"

namespace driver::app {

namespace {

using json = nlohmann::json;

// All three number kinds share the name "number", so errors read the same whatever the number's
// storage. Other kinds use nlohmann's name, such as "string", "array" or "object".
std::string KindName(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return j.type_name();
  }
}

// The member named `name`: exact match first, then the first one equal without regard to case.
const json* Member(const json& obj, std::string_view name) {
  // The exact lookup comes first, so an exact key wins even over an earlier case-only match. The
  // scan then returns the first match in the object's iteration order.
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (api::iequals(it.key(), name)) return &*it;
  return nullptr;
}

// A text member: absent or null gives the empty text; any other kind is an error.
std::expected<std::string, std::string> TextMember(const json& obj, std::string_view name,
                                                   std::string_view record) {
  const json* m = Member(obj, name);
  if (!m || m->is_null()) return std::string();
  // For {"requestId": 5} this gives "json: cannot unmarshal number into field wsRequest.requestId
  // of type string".
  if (!m->is_string())
    return std::unexpected("json: cannot unmarshal " + KindName(*m) + " into field " +
                           std::string(record) + "." + std::string(name) + " of type string");
  return m->get<std::string>();
}

// dump uses the strict error handler here, so invalid UTF-8 throws; the exception's text becomes
// the error.
std::expected<std::string, std::string> Serialise(const json& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

json Message(std::string text) {
  return json{{"message", std::move(text)}};
}

Reply Fail(std::string text) {
  return Reply{400, Message(std::move(text))};
}

}  // namespace

std::string ControlUrl(std::string_view host, std::int64_t port, std::string_view driverId,
                       std::string_view driverName, std::string_view serviceId,
                       std::string_view distributed) {
  // The port is narrowed to int before JoinHostPort.
  return "ws://" + api::JoinHostPort(host, static_cast<int>(port)) +
         "/driver/ws?driverId=" + api::QueryEscape(driverId) +
         "&driverName=" + api::QueryEscape(driverName) +
         "&serviceId=" + api::QueryEscape(serviceId) +
         "&distributed=" + api::QueryEscape(distributed);
}

std::uint64_t MaxMessageBytes(std::int64_t megabytes) {
  // Zero gives 16 MB, or 16 << 20 = 16777216 bytes. A setting of 10000 is capped at 4096, which
  // gives 4294967296 bytes, hence the 64-bit result.
  if (megabytes <= 0) megabytes = kDefaultMaxMessageMB;
  return static_cast<std::uint64_t>(std::min(megabytes, kLargestMaxMessageMB)) << 20;
}

std::expected<std::optional<WsRequest>, std::string> DecodeRequestText(std::string_view text) {
  auto message = api::ParseJson(text, /*whole=*/false);
  if (!message) return std::unexpected(message.error());
  return DecodeRequest(*message);
}

std::expected<std::optional<WsRequest>, std::string> DecodeRequest(const json& message) {
  // A null message decodes to an empty optional, which RequestLoop skips without replying.
  if (message.is_null()) return std::optional<WsRequest>();
  if (!message.is_object())
    return std::unexpected("json: cannot unmarshal " + KindName(message) +
                           " into value of type wsRequest");
  WsRequest r;
  auto id = TextMember(message, "requestId", "wsRequest");
  if (!id) return std::unexpected(id.error());
  auto action = TextMember(message, "action", "wsRequest");
  if (!action) return std::unexpected(action.error());
  r.RequestId = std::move(*id);
  r.Action = std::move(*action);
  if (const json* d = Member(message, "data")) r.Data = std::move(*const_cast<json*>(d));
  return r;
}

std::string EncodeReply(std::string_view requestId, const Reply& reply) {
  // The replace handler writes invalid UTF-8 in the id or the result as U+FFFD instead of
  // throwing.
  auto text = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
  // The id is encoded as a JSON string, so quotes and control characters in it are escaped.
  return "{\"requestId\":" + text(json(std::string(requestId))) +
         ",\"data\":{\"code\":" + std::to_string(reply.code) + ",\"result\":" + text(reply.result) +
         "}}\n";
}

Reply HandleRequest(const WsRequest& request, RequestContext& ctx) {
  const std::string& action = request.Action;
  if (action == "start" || action == "reload") {
    // The flag is set before the fetch and stays set even when the fetch fails. InitialStart
    // checks it under the same lock, so it will then not start the driver.
    ctx.reloaded.store(true);
    auto config = ctx.fetch_config();
    if (!config) return Fail("查询配置错误," + config.error());
    Status s;
    {
      std::lock_guard lock(ctx.driver_mu);
      // This runs inside the lock, just before the driver call, and only once the fetch has
      // succeeded.
      if (ctx.starting) ctx.starting();
      s = action == "start" ? ctx.driver.Start(ctx.app, *config)
                            : ctx.driver.Reload(ctx.app, *config);
    }
    if (!s) return Fail(s.error());
    return Reply{200, Message(action == "start" ? "驱动启动成功" : "驱动重启成功")};
  }
  if (action == "run") {
    // data goes through its JSON text into a command record, as the platform encodes it.
    std::string nodeId;
    json command;  // null when absent
    const json& data = request.Data;
    // With absent or null data, nodeId stays empty and command stays null, which serialises to
    // "null".
    if (!data.is_null()) {
      if (!data.is_object())
        return Fail("指令转换错误,json: cannot unmarshal " + KindName(data) +
                    " into value of type command");
      auto id = TextMember(data, "nodeId", "command");
      if (!id) return Fail("指令转换错误," + id.error());
      nodeId = std::move(*id);
      // The command is copied whatever its JSON kind and is passed on as its text.
      if (const json* c = Member(data, "command")) command = *c;
    }
    auto text = Serialise(command);
    if (!text) return Fail("指令转换错误," + text.error());
    std::expected<Value, std::string> r;
    {
      std::lock_guard lock(ctx.driver_mu);
      r = ctx.driver.Run(ctx.app, nodeId, *text);
    }
    if (!r) return Fail(r.error());
    // A null result is replaced by the success message, so the reply never carries a bare null.
    if (r->is_null()) return Reply{200, Message("指令写入成功")};
    return Reply{200, ToJson(*r)};
  }
  if (action == "debug") {
    auto text = Serialise(request.Data);
    if (!text) return Fail("序列化数据错误," + text.error());
    std::expected<Value, std::string> r;
    {
      std::lock_guard lock(ctx.driver_mu);
      r = ctx.driver.Debug(ctx.app, *text);
    }
    if (!r) return Fail(r.error());
    return Reply{200, ToJson(*r)};
  }
  if (action == "schema") {
    std::expected<std::string, std::string> r;
    {
      std::lock_guard lock(ctx.driver_mu);
      r = ctx.driver.Schema(ctx.app);
    }
    if (!r) return Fail(r.error());
    // The schema text is sent as a JSON string, not parsed.
    return Reply{200, json(*r)};
  }
  // Any other action, including the empty one from an absent "action", gets a 400.
  return Fail("未找到执行动作");
}

}  // namespace driver::app
