// platform-sim: a small stand-in for the IoT platform, for development, tests and the demo.
//
// One TCP port on loopback serves what the driver talks to on the platform gateway:
//   - the WebSocket control endpoint "/driver/ws" (the driver dials it; we send requests and
//     print its replies),
//   - GET "/driver/driver/<driverId>/<serviceId>/config": the configuration document, read from
//     a file on every request (with --split: the share of it that belongs to <serviceId>),
//   - GET "/core/auth/token?appkey=..&appsecret=..": an access token valid for one hour.
// Every HTTP request, every WebSocket message and every reply is logged on standard output.
//
// Usage:
//   platform-sim [--host 127.0.0.1] [--port N] [--admin-port N] [--config FILE]
//                [--port-file FILE] [--ak KEY --sk SECRET] [--token PREFIX] [--split]
//   --port 0 (the default) and --admin-port 0 pick free ports; --port-file receives
//   "<port> <admin-port>\n" once both listen. --ak/--sk make the token endpoint check the
//   credentials (otherwise any pair is accepted; the secret is never logged). --token sets the
//   prefix of the tokens handed out (default "sim-token-"; a number follows), so that tests can
//   look for a distinctive token in outputs.
//
// --split: several processes of one driver share its devices. Every open control connection
//   is one process, known by the `serviceId` of its URL (the driver draws a random one at
//   every process start and keeps it across reconnections). Each device of the document (keyed
//   by its "uid", else its "id") belongs to exactly one connected process, chosen by rendezvous
//   hashing: the process whose hash of (serviceId, device key) is highest. The choice depends
//   only on the set of serviceIds: when a process joins, only the devices it wins move to it;
//   when one departs, only its own devices move, spread over the others; a process that
//   reconnects gets the same share back. Shares are as even as hashing makes them (1,000
//   devices over two processes come out about 480 to 520 each). The configuration endpoint
//   answers each serviceId with the document cut down to its devices (models left without
//   devices are left out; a process that is not connected gets "[]"; a document that is not an
//   array is served whole). Whenever a process connects or its control connection closes,
//   every connected process whose share changed (and the newcomer) is sent a "reload" request,
//   so that it fetches its new share. The `distributed` value of the URL is logged, not
//   consulted. Admin commands (start, reload, run, ...) still go to the newest connection only.
//   Without --split the whole document goes to every request, and a new connection simply
//   takes the requests over from the previous one.
//   A demo by hand: platform-sim --split --config devices.json, then two modbus-driver
//   processes, each in a working directory of its own whose etc/config.yaml names the same
//   driver.id and this platform-sim's host and port; "shares" shows who polls what, and
//   stopping either process hands its devices to the other.
//
// Commands, one per line, from standard input or from a TCP client of the admin port
// (127.0.0.1 only); each command gets exactly one answer line:
//   start                      send a "start" request and wait for the reply
//   reload [FILE]              (serve FILE from now on, then) send a "reload" request
//   run NODEID COMMAND-JSON    send a "run" request: data {"nodeId":..,"command":..}
//   debug [JSON]               send a "debug" request with JSON as its data
//   schema                     send a "schema" request
//   send JSON                  send this request object as it stands (a requestId is added
//                              when missing) and wait for the reply
//   raw TEXT                   send TEXT as one text message; no reply is awaited
//   rawsize N                  send one text message of N bytes (a "debug" request padded
//                              with a long string; shorter than its frame: N 'x's); no wait
//   nested N                   send {"requestId":"nested","action":"run","data":[[...]]} with
//                              the array N deep; no reply is awaited
//   blackhole                  stop reading and writing the current control connection
//                              without closing it: pings go unanswered, replies unread
//   config FILE                serve FILE as the configuration document
//   config-status CODE         answer the configuration request with CODE (200: the file)
//   config-delay MS            hold every configuration answer MS milliseconds (0: none)
//   config-hang                never answer configuration requests (config-delay 0 ends it
//                              for later requests; the held ones stay unanswered)
//   ws on|off                  accept or refuse (503) control-channel connections
//   drop                       close the current control-channel connection
//   stats                      counters as one JSON object
//   shares                     (--split) the connected processes in connection order with
//                              their devices: [{"serviceId":..,"devices":[uid,..]},..]
//   wait KEY N [SECONDS]       wait until stats[KEY] >= N (default 10 s)
//   quit                       exit
// Answers: "reply <JSON>" (the driver's reply), "ok [...]", or "error <reason>".
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using net::awaitable;
using net::use_awaitable;

namespace {

void Log(std::string_view text) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms));
  std::string line = std::string("[platform-sim ") + stamp + "] " + std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string Trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// First word and the rest of the line.
std::pair<std::string, std::string> SplitWord(std::string_view s) {
  std::string t = Trim(s);
  auto sp = t.find_first_of(" \t");
  if (sp == std::string::npos) return {t, ""};
  return {t.substr(0, sp), Trim(std::string_view(t).substr(sp + 1))};
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> m;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    if (eq == std::string_view::npos)
      m[PercentDecode(part)] = "";
    else
      m[PercentDecode(part.substr(0, eq))] = PercentDecode(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return m;
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- Sharing the devices among processes (--split): pure functions over the document ----------

// A device's key: its uid, else its id, else its place in the document.
std::string DeviceKey(const json& device, std::size_t model, std::size_t index) {
  for (const char* k : {"uid", "id"})
    if (auto it = device.find(k); it != device.end() && it->is_string() && !it->empty())
      return it->get<std::string>();
  return "#" + std::to_string(model) + "." + std::to_string(index);
}

// FNV-1a with a final avalanche (splitmix64), so that near-equal keys score unrelatedly.
std::uint64_t Score(std::string_view service, std::string_view key) {
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  };
  mix(service);
  mix(std::string_view("\0", 1));
  mix(key);
  h += 0x9e3779b97f4a7c15ULL;
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}

// The process that owns `key`: the highest score, ties to the smaller serviceId; "" when none.
std::string Owner(const std::vector<std::string>& services, std::string_view key) {
  std::string best;
  std::uint64_t best_score = 0;
  bool any = false;
  for (const auto& s : services) {
    const std::uint64_t v = Score(s, key);
    if (!any || v > best_score || (v == best_score && s < best)) {
      best = s;
      best_score = v;
      any = true;
    }
  }
  return best;
}

template <class Visit>
void ForEachDevice(const json& doc, Visit visit) {
  if (!doc.is_array()) return;
  for (std::size_t m = 0; m < doc.size(); ++m) {
    if (!doc[m].is_object()) continue;
    auto devices = doc[m].find("devices");
    if (devices == doc[m].end() || !devices->is_array()) continue;
    for (std::size_t d = 0; d < devices->size(); ++d) visit(m, d, (*devices)[d]);
  }
}

// Device keys by owning process, every process of `services` present (possibly empty).
std::map<std::string, std::vector<std::string>> Shares(const json& doc,
                                                       const std::vector<std::string>& services) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& s : services) out[s];
  ForEachDevice(doc, [&](std::size_t m, std::size_t d, const json& device) {
    std::string key = DeviceKey(device, m, d);
    out[Owner(services, key)].push_back(std::move(key));
  });
  if (services.empty()) out.clear();
  return out;
}

// The document cut down to the devices `service` owns; models left without devices go.
json ShareOf(const json& doc, const std::vector<std::string>& services,
             const std::string& service) {
  if (!doc.is_array()) return doc;
  json out = json::array();
  for (std::size_t m = 0; m < doc.size(); ++m) {
    const json& model = doc[m];
    auto devices = model.is_object() ? model.find("devices") : model.end();
    if (!model.is_object() || devices == model.end() || !devices->is_array()) continue;
    json mine = json::array();
    for (std::size_t d = 0; d < devices->size(); ++d)
      if (Owner(services, DeviceKey((*devices)[d], m, d)) == service) mine.push_back((*devices)[d]);
    if (mine.empty()) continue;
    json copy = model;
    copy["devices"] = std::move(mine);
    out.push_back(std::move(copy));
  }
  return out;
}

class WsSession;

// All state lives on the single network thread; the stdin reader posts its lines there.
struct Sim {
  net::io_context& io;
  std::string config_path;
  unsigned config_status = 200;
  long config_delay_ms = 0;  // -1: never answer
  std::string token_prefix = "sim-token-";
  // Black-holed control connections, kept open and ignored until the process ends.
  std::vector<std::shared_ptr<WsSession>> holes;
  bool ws_enabled = true;
  std::string ak, sk;
  std::shared_ptr<WsSession> current;
  std::string current_query;
  std::uint64_t next_id = 1;
  // --split: the connected processes by serviceId, in connection order (a process that
  // reconnects moves to the end with its new connection).
  bool split = false;
  std::vector<std::pair<std::string, std::shared_ptr<WsSession>>> members;

  struct Pending {
    std::function<void(std::string)> respond;
    std::shared_ptr<net::steady_timer> timer;
    std::weak_ptr<WsSession> session;
  };
  std::map<std::string, Pending> pending;

  std::map<std::string, std::uint64_t> stats{
      {"connections", 0}, {"disconnects", 0},  {"configFetches", 0}, {"tokenFetches", 0},
      {"replies", 0},     {"httpRequests", 0}, {"refused", 0},       {"blackholed", 0}};

  explicit Sim(net::io_context& c) : io(c) {}

  void Exec(const std::string& line, std::function<void(std::string)> respond);
  void SendRequest(json request, std::function<void(std::string)> respond);
  void SendRequestTo(const std::shared_ptr<WsSession>& to, json request,
                     std::function<void(std::string)> respond);
  std::vector<std::string> MemberIds() const;
  // Reads the document again; null when it cannot be read or parsed.
  json LoadDocument() const;
  // After a change of `members` from `before`: a "reload" to every process whose share
  // changed and to `newcomer` (when set).
  void Rebalance(const std::vector<std::string>& before, const std::string* newcomer);
  void Join(const std::shared_ptr<WsSession>& s, const std::string& query);
  void Depart(const std::shared_ptr<WsSession>& s);
  void OnOpened(const std::shared_ptr<WsSession>& s, const std::string& query);
  void OnMessage(const std::shared_ptr<WsSession>& from, const std::string& text);
  void OnClosed(const std::shared_ptr<WsSession>& s);
  void FailPending(const std::shared_ptr<WsSession>& s, const std::string& why);
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(Sim& sim, websocket::stream<beast::tcp_stream> ws, std::string query)
      : sim_(sim), ws_(std::move(ws)), query_(std::move(query)) {}

  awaitable<void> Run(http::request<http::string_body> req) {
    auto self = shared_from_this();
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                   websocket::stream_base::none(), false});
    try {
      co_await ws_.async_accept(req, use_awaitable);
    } catch (const std::exception& e) {
      Log(std::string("WS handshake failed: ") + e.what());
      co_return;
    }
    sim_.OnOpened(self, query_);
    beast::flat_buffer buf;
    std::string reason;
    for (;;) {
      try {
        co_await ws_.async_read(buf, use_awaitable);
      } catch (const boost::system::system_error& e) {
        reason = e.code().message();
        break;
      }
      if (blackholed_) break;
      std::string text = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      sim_.OnMessage(self, text);
    }
    closed_ = true;
    if (blackholed_) {
      // The socket stays open: the peer must find out by itself that nobody listens.
      Log("WS connection black-holed");
      sim_.holes.push_back(self);
      sim_.FailPending(self, "error control connection black-holed");
      if (sim_.current == self) sim_.current.reset();
      if (sim_.split) sim_.Depart(self);
      co_return;
    }
    Log("WS connection closed: " + reason);
    sim_.OnClosed(self);
  }

  // Ends the pending read (so Beast answers no more pings) and every later read and write.
  void Blackhole() {
    blackholed_ = true;
    closed_ = true;
    out_.clear();
    beast::get_lowest_layer(ws_).cancel();
  }

  void Send(std::string text) {
    if (closed_) return;
    out_.push_back(std::move(text));
    if (!writing_) {
      writing_ = true;
      net::co_spawn(ws_.get_executor(), Writer(shared_from_this()), net::detached);
    }
  }

  void Drop() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  bool closed() const { return closed_; }

 private:
  awaitable<void> Writer(std::shared_ptr<WsSession> keep_alive) {
    (void)keep_alive;
    while (!out_.empty() && !closed_) {
      std::string text = std::move(out_.front());
      out_.pop_front();
      ws_.text(true);
      try {
        co_await ws_.async_write(net::buffer(text), use_awaitable);
        Log("WS -> " +
            (text.size() <= 4096 ? Trim(text) : "(" + std::to_string(text.size()) + " bytes)"));
      } catch (const boost::system::system_error& e) {
        Log("WS write failed: " + e.code().message());
        out_.clear();
      }
    }
    writing_ = false;
  }

  Sim& sim_;
  websocket::stream<beast::tcp_stream> ws_;
  std::deque<std::string> out_;
  std::string query_;
  bool writing_ = false;
  bool closed_ = false;
  bool blackholed_ = false;
};

}  // namespace

void Sim::OnOpened(const std::shared_ptr<WsSession>& s, const std::string& query) {
  if (current && !current->closed() && !split)
    Log("a second driver connected; the newest connection takes the requests");
  current = s;
  current_query = query;
  ++stats["connections"];
  if (split) Join(s, query);
}

std::vector<std::string> Sim::MemberIds() const {
  std::vector<std::string> ids;
  ids.reserve(members.size());
  for (const auto& m : members) ids.push_back(m.first);
  return ids;
}

json Sim::LoadDocument() const {
  auto text = ReadFile(config_path);
  if (!text) return nullptr;
  json doc = json::parse(*text, nullptr, false);
  return doc.is_discarded() ? json(nullptr) : doc;
}

void Sim::Join(const std::shared_ptr<WsSession>& s, const std::string& query) {
  auto q = ParseQuery(query);
  const std::string id = q["serviceId"];
  const auto before = MemberIds();
  std::erase_if(members, [&](const auto& m) { return m.first == id; });
  members.emplace_back(id, s);
  Log("split: process " + id + " joined (distributed=" + q["distributed"] + "), " +
      std::to_string(members.size()) + " connected");
  Rebalance(before, &id);
}

void Sim::Depart(const std::shared_ptr<WsSession>& s) {
  auto it =
      std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.second == s; });
  if (it == members.end()) return;  // replaced by a newer connection of the same process
  const auto before = MemberIds();
  const std::string id = it->first;
  members.erase(it);
  Log("split: process " + id + " departed, " + std::to_string(members.size()) + " connected");
  Rebalance(before, nullptr);
}

void Sim::Rebalance(const std::vector<std::string>& before, const std::string* newcomer) {
  ++stats["rebalances"];
  const json doc = LoadDocument();
  const auto old_shares = Shares(doc, before);
  const auto new_shares = Shares(doc, MemberIds());
  std::string summary;
  for (const auto& [id, session] : members) {
    const auto& now = new_shares.at(id);
    summary += " ";
    summary += id;
    summary += "=";
    summary += std::to_string(now.size());
    auto was = old_shares.find(id);
    const bool changed = was == old_shares.end() || was->second != now;
    if (!changed && !(newcomer && *newcomer == id)) continue;
    SendRequestTo(session, json{{"action", "reload"}}, [id](const std::string& a) {
      std::string line = "=> reload of " + id;
      line += ": ";
      line += a;
      Log(line);
    });
  }
  Log("split: devices per process:" + (summary.empty() ? std::string(" none") : summary));
}

void Sim::OnMessage(const std::shared_ptr<WsSession>& from, const std::string& text) {
  Log("WS <- " + Trim(text));
  (void)from;
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    Log("reply is not a JSON object");
    return;
  }
  ++stats["replies"];
  std::string id;
  if (auto it = j.find("requestId"); it != j.end() && it->is_string()) id = it->get<std::string>();
  auto p = pending.find(id);
  if (p == pending.end()) {
    Log("reply to an unknown request id \"" + id + "\"");
    return;
  }
  auto respond = std::move(p->second.respond);
  p->second.timer->cancel();
  pending.erase(p);
  respond("reply " + j.dump());
}

void Sim::OnClosed(const std::shared_ptr<WsSession>& s) {
  ++stats["disconnects"];
  if (current == s) current.reset();
  FailPending(s, "error control connection closed before the reply");
  if (split) Depart(s);
}

void Sim::FailPending(const std::shared_ptr<WsSession>& s, const std::string& why) {
  for (auto it = pending.begin(); it != pending.end();) {
    auto owner = it->second.session.lock();
    if (!owner || owner == s) {
      auto respond = std::move(it->second.respond);
      it->second.timer->cancel();
      it = pending.erase(it);
      respond(why);
    } else {
      ++it;
    }
  }
}

void Sim::SendRequest(json request, std::function<void(std::string)> respond) {
  SendRequestTo(current, std::move(request), std::move(respond));
}

void Sim::SendRequestTo(const std::shared_ptr<WsSession>& to, json request,
                        std::function<void(std::string)> respond) {
  if (!to || to->closed()) {
    respond("error no driver connected");
    return;
  }
  if (!request.contains("requestId")) request["requestId"] = "sim-" + std::to_string(next_id++);
  std::string id = request["requestId"].is_string() ? request["requestId"].get<std::string>() : "";
  auto timer = std::make_shared<net::steady_timer>(io, std::chrono::seconds(60));
  if (!id.empty() && !pending.contains(id)) {
    pending[id] = Pending{std::move(respond), timer, to};
    timer->async_wait([this, id](const boost::system::error_code& ec) {
      if (ec) return;
      auto p = pending.find(id);
      if (p == pending.end()) return;
      auto r = std::move(p->second.respond);
      pending.erase(p);
      r("error no reply within 60 s");
    });
  } else {
    respond("ok sent (no reply awaited: request id missing or already pending)");
  }
  to->Send(request.dump() + "\n");
}

void Sim::Exec(const std::string& line, std::function<void(std::string)> respond) {
  auto [cmd, rest] = SplitWord(line);
  if (cmd.empty()) {
    respond("error empty command");
    return;
  }
  Log("command: " + Trim(line));
  auto parse = [](const std::string& text, json& out) {
    out = json::parse(text, nullptr, false);
    return !out.is_discarded();
  };
  if (cmd == "start" || cmd == "schema") {
    SendRequest(json{{"action", cmd}}, std::move(respond));
  } else if (cmd == "reload") {
    if (!rest.empty()) {
      if (!std::filesystem::exists(rest)) return respond("error no such file: " + rest);
      config_path = rest;
      Log("serving configuration " + config_path);
    }
    SendRequest(json{{"action", "reload"}}, std::move(respond));
  } else if (cmd == "run") {
    auto [node, command_text] = SplitWord(rest);
    json command;
    if (node.empty() || !parse(command_text, command))
      return respond("error usage: run NODEID COMMAND-JSON");
    SendRequest(json{{"action", "run"}, {"data", {{"nodeId", node}, {"command", command}}}},
                std::move(respond));
  } else if (cmd == "debug") {
    json data;
    if (rest.empty())
      data = nullptr;
    else if (!parse(rest, data))
      return respond("error debug data is not JSON");
    SendRequest(json{{"action", "debug"}, {"data", data}}, std::move(respond));
  } else if (cmd == "send") {
    json req;
    if (!parse(rest, req) || !req.is_object()) return respond("error send needs a JSON object");
    SendRequest(std::move(req), std::move(respond));
  } else if (cmd == "raw") {
    if (!current || current->closed()) return respond("error no driver connected");
    current->Send(rest);
    respond("ok sent");
  } else if (cmd == "rawsize" || cmd == "nested") {
    if (!current || current->closed()) return respond("error no driver connected");
    const long long n = std::atoll(rest.c_str());
    if (n < 1 || n > (1LL << 31)) return respond("error usage: " + cmd + " N (1..2^31)");
    std::string text;
    const auto size = static_cast<std::size_t>(n);
    if (cmd == "nested") {
      // Built as text: a JSON library would recurse as deep as the document.
      text = R"({"requestId":"nested","action":"run","data":)";
      text.reserve(text.size() + 2 * size + 1);
      text.append(size, '[');
      text.append(size, ']');
      text += "}";
    } else {
      const std::string head = R"({"requestId":"big","action":"debug","data":")", tail = "\"}";
      if (size < head.size() + tail.size()) {
        text.assign(size, 'x');
      } else {
        text = head;
        text.append(size - head.size() - tail.size(), 'x');
        text += tail;
      }
    }
    current->Send(std::move(text));
    respond("ok sent " + std::to_string(n));
  } else if (cmd == "blackhole") {
    if (!current || current->closed()) return respond("error no driver connected");
    ++stats["blackholed"];
    current->Blackhole();
    respond("ok blackholed");
  } else if (cmd == "config-delay") {
    char* end = nullptr;
    const long ms = std::strtol(rest.c_str(), &end, 10);
    if (rest.empty() || *end != '\0' || ms < 0) return respond("error usage: config-delay MS");
    config_delay_ms = ms;
    respond("ok config-delay " + std::to_string(ms));
  } else if (cmd == "config-hang") {
    config_delay_ms = -1;
    respond("ok config-hang");
  } else if (cmd == "config") {
    if (rest.empty() || !std::filesystem::exists(rest))
      return respond("error no such file: " + rest);
    config_path = rest;
    respond("ok serving " + rest);
  } else if (cmd == "config-status") {
    int code = std::atoi(rest.c_str());
    if (code < 100 || code > 599) return respond("error status must be 100..599");
    config_status = static_cast<unsigned>(code);
    respond("ok " + std::to_string(code));
  } else if (cmd == "ws") {
    if (rest != "on" && rest != "off") return respond("error usage: ws on|off");
    ws_enabled = rest == "on";
    respond("ok ws " + rest);
  } else if (cmd == "drop") {
    if (!current) return respond("error no driver connected");
    current->Drop();
    respond("ok dropped");
  } else if (cmd == "stats") {
    json j = stats;
    j["connected"] = current && !current->closed();
    j["query"] = current_query;
    if (split) j["processes"] = members.size();
    respond(j.dump());
  } else if (cmd == "shares") {
    if (!split) return respond("error shares needs --split");
    const auto shares = Shares(LoadDocument(), MemberIds());
    json out = json::array();
    for (const auto& [id, session] : members)
      out.push_back(json{{"serviceId", id}, {"devices", shares.at(id)}});
    respond(out.dump());
  } else if (cmd == "wait") {
    std::istringstream in(rest);
    std::string key;
    std::uint64_t n = 0;
    double seconds = 10;
    in >> key >> n;
    if (!in) return respond("error usage: wait KEY N [SECONDS]");
    in >> seconds;
    if (!stats.contains(key)) return respond("error unknown counter " + key);
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    auto timer = std::make_shared<net::steady_timer>(io);
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [this, key, n, deadline, timer, poll, respond = std::move(respond)]() mutable {
      if (stats[key] >= n) {
        respond("ok " + key + "=" + std::to_string(stats[key]));
        *poll = nullptr;  // break the self-reference
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        respond("error timeout: " + key + "=" + std::to_string(stats[key]));
        *poll = nullptr;
        return;
      }
      timer->expires_after(std::chrono::milliseconds(20));
      timer->async_wait([poll](const boost::system::error_code&) {
        if (*poll) (*poll)();
      });
    };
    (*poll)();
  } else if (cmd == "quit" || cmd == "exit") {
    respond("ok bye");
    Log("quitting");
    std::fflush(stdout);
    std::_Exit(0);
  } else if (cmd == "help") {
    respond(
        "ok commands: start | reload [FILE] | run NODEID JSON | debug [JSON] | schema | send JSON"
        " | raw TEXT | rawsize N | nested N | blackhole | config FILE | config-status CODE"
        " | config-delay MS | config-hang | ws on|off | drop | stats | shares"
        " | wait KEY N [S] | quit");
  } else {
    respond("error unknown command " + cmd + " (try help)");
  }
}

namespace {

// The token query carries the secret: never log it.
std::string Redacted(std::string_view target) {
  std::string t(target);
  auto p = t.find("appsecret=");
  if (p != std::string::npos) {
    auto end = t.find('&', p);
    t.replace(p + 10, (end == std::string::npos ? t.size() : end) - (p + 10), "***");
  }
  return t;
}

http::response<http::string_body> Handle(Sim& sim, const http::request<http::string_body>& req) {
  ++sim.stats["httpRequests"];
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  std::string query =
      target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  http::response<http::string_body> res{http::status::not_found, req.version()};
  res.set(http::field::server, "platform-sim");
  res.set(http::field::content_type, "application/json");
  res.keep_alive(req.keep_alive());

  std::vector<std::string> seg;
  {
    std::string_view p = path;
    while (!p.empty()) {
      if (p.front() == '/') {
        p.remove_prefix(1);
        continue;
      }
      auto slash = p.find('/');
      seg.push_back(PercentDecode(std::string(p.substr(0, slash))));
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash);
    }
  }
  std::string auth(req[http::field::authorization]);

  if (req.method() == http::verb::get && seg.size() == 5 && seg[0] == "driver" &&
      seg[1] == "driver" && seg[4] == "config") {
    ++sim.stats["configFetches"];
    if (!req[http::field::authorization].empty())
      Log("note: configuration request carries an Authorization header");
    if (sim.config_status != 200) {
      res.result(sim.config_status);
      res.body() = "{\"message\":\"configuration unavailable (simulated)\"}";
    } else if (auto body = ReadFile(sim.config_path); body) {
      res.result(http::status::ok);
      res.body() = *body;
      if (sim.split) {
        const json doc = json::parse(*body, nullptr, false);
        if (!doc.is_discarded() && doc.is_array())
          res.body() = ShareOf(doc, sim.MemberIds(), seg[3]).dump();
      }
    } else {
      res.result(http::status::not_found);
      res.body() = "{\"message\":\"no configuration file\"}";
    }
  } else if (req.method() == http::verb::get && seg.size() == 3 && seg[0] == "core" &&
             seg[1] == "auth" && seg[2] == "token") {
    ++sim.stats["tokenFetches"];
    auto q = ParseQuery(query);
    if (!sim.ak.empty() && (q["appkey"] != sim.ak || q["appsecret"] != sim.sk)) {
      res.result(http::status::unauthorized);
      res.body() = "{\"message\":\"bad credentials\"}";
    } else {
      // The driver adds expires / 10^10 seconds to the current time: one hour of validity.
      std::int64_t expires = 3600LL * 10'000'000'000LL;
      res.result(http::status::ok);
      res.body() = json{
          {"token", sim.token_prefix + std::to_string(sim.stats["tokenFetches"])},
          {"expires",
           expires}}.dump();
    }
  } else {
    res.body() = "{\"message\":\"not found\"}";
  }
  res.prepare_payload();
  std::string body_note =
      res.body().size() <= 200 && req.target().find("token") == std::string_view::npos
          ? " " + Trim(res.body())
          : " (" + std::to_string(res.body().size()) + " bytes)";
  Log("HTTP " + std::string(req.method_string()) + " " + Redacted(target) + " -> " +
      std::to_string(res.result_int()) + body_note);
  return res;
}

awaitable<void> HttpSession(Sim& sim, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  try {
    for (;;) {
      stream.expires_after(std::chrono::seconds(120));
      http::request<http::string_body> req;
      co_await http::async_read(stream, buf, req, use_awaitable);
      if (websocket::is_upgrade(req)) {
        std::string target(req.target());
        std::string path = target.substr(0, target.find('?'));
        std::string query =
            target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
        if (path != "/driver/ws" || !sim.ws_enabled) {
          ++sim.stats["refused"];
          http::response<http::string_body> res{
              path != "/driver/ws" ? http::status::not_found : http::status::service_unavailable,
              req.version()};
          res.body() = path != "/driver/ws" ? "not found" : "control channel refused (simulated)";
          res.prepare_payload();
          res.keep_alive(false);
          Log("WS upgrade " + target + " refused with " + std::to_string(res.result_int()));
          co_await http::async_write(stream, res, use_awaitable);
          co_return;
        }
        Log("WS connect " + target);
        auto session = std::make_shared<WsSession>(
            sim, websocket::stream<beast::tcp_stream>(std::move(stream)), query);
        co_await session->Run(std::move(req));
        co_return;
      }
      auto res = Handle(sim, req);
      bool keep = res.keep_alive();
      const std::string target(req.target());
      if (sim.config_delay_ms != 0 && target.starts_with("/driver/driver/") &&
          target.substr(0, target.find('?')).ends_with("/config")) {
        net::steady_timer hold(co_await net::this_coro::executor);
        if (sim.config_delay_ms < 0)
          hold.expires_at(std::chrono::steady_clock::time_point::max());
        else
          hold.expires_after(std::chrono::milliseconds(sim.config_delay_ms));
        Log(sim.config_delay_ms < 0 ? "holding the configuration answer for ever"
                                    : "holding the configuration answer " +
                                          std::to_string(sim.config_delay_ms) + " ms");
        boost::system::error_code ec;
        co_await hold.async_wait(net::redirect_error(use_awaitable, ec));
      }
      co_await http::async_write(stream, res, use_awaitable);
      if (!keep) break;
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != http::error::end_of_stream && e.code() != net::error::eof &&
        e.code() != beast::error::timeout && e.code() != net::error::connection_reset)
      Log(std::string("HTTP session ended: ") + e.code().message());
  }
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<void> AdminSession(Sim& sim, tcp::socket socket) {
  std::string buf;
  try {
    for (;;) {
      std::size_t n =
          co_await net::async_read_until(socket, net::dynamic_buffer(buf), '\n', use_awaitable);
      std::string line = buf.substr(0, n);
      buf.erase(0, n);
      auto answer = std::make_shared<std::optional<std::string>>();
      auto done =
          std::make_shared<net::steady_timer>(sim.io, std::chrono::steady_clock::time_point::max());
      sim.Exec(line, [answer, done](std::string a) {
        *answer = std::move(a);
        done->cancel();
      });
      if (!*answer) {
        boost::system::error_code ec;
        co_await done->async_wait(net::redirect_error(use_awaitable, ec));
      }
      std::string out = answer->value_or("error internal") + "\n";
      Log("=> " + Trim(out));
      co_await net::async_write(socket, net::buffer(out), use_awaitable);
    }
  } catch (const boost::system::system_error&) {
  }
}

awaitable<void> Accept(Sim& sim, tcp::acceptor& acc, bool admin) {
  for (;;) {
    tcp::socket s = co_await acc.async_accept(use_awaitable);
    if (admin)
      net::co_spawn(acc.get_executor(), AdminSession(sim, std::move(s)), net::detached);
    else
      net::co_spawn(acc.get_executor(), HttpSession(sim, std::move(s)), net::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", port_file;
  unsigned short port = 0, admin_port = 0;
  std::string config_path, ak, sk, token = "sim-token-";
  bool split = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "platform-sim: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--host")
      host = value();
    else if (a == "--port")
      port = static_cast<unsigned short>(std::atoi(value().c_str()));
    else if (a == "--admin-port")
      admin_port = static_cast<unsigned short>(std::atoi(value().c_str()));
    else if (a == "--config")
      config_path = value();
    else if (a == "--port-file")
      port_file = value();
    else if (a == "--ak")
      ak = value();
    else if (a == "--sk")
      sk = value();
    else if (a == "--token")
      token = value();
    else if (a == "--split")
      split = true;
    else {
      std::fprintf(stderr,
                   "usage: platform-sim [--host H] [--port N] [--admin-port N] [--config FILE]"
                   " [--port-file FILE] [--ak KEY --sk SECRET] [--token PREFIX] [--split]\n");
      return 2;
    }
  }

  net::io_context io(1);
  Sim sim(io);
  sim.config_path = config_path;
  sim.ak = ak;
  sim.sk = sk;
  sim.token_prefix = token;
  sim.split = split;
  if (split) sim.stats["rebalances"] = 0;

  tcp::acceptor acc(io), admin(io);
  try {
    tcp::endpoint ep(net::ip::make_address(host), port);
    acc.open(ep.protocol());
    acc.set_option(net::socket_base::reuse_address(true));
    acc.bind(ep);
    acc.listen();
    tcp::endpoint aep(net::ip::make_address("127.0.0.1"), admin_port);
    admin.open(aep.protocol());
    admin.set_option(net::socket_base::reuse_address(true));
    admin.bind(aep);
    admin.listen();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "platform-sim: cannot listen: %s\n", e.what());
    return 1;
  }
  port = acc.local_endpoint().port();
  admin_port = admin.local_endpoint().port();
  Log("listening on " + host + ":" + std::to_string(port) +
      " (control /driver/ws, REST), admin on 127.0.0.1:" + std::to_string(admin_port) +
      (config_path.empty() ? "" : ", configuration " + config_path) +
      (split ? ", devices split among the connected processes" : ""));
  if (!port_file.empty()) {
    std::string tmp = port_file + ".tmp";
    {
      std::ofstream out(tmp);
      out << port << " " << admin_port << "\n";
    }
    std::filesystem::rename(tmp, port_file);
  }

  net::co_spawn(io, Accept(sim, acc, false), net::detached);
  net::co_spawn(io, Accept(sim, admin, true), net::detached);

  // Standard input commands; end of input just stops reading (tests run us with /dev/null).
  std::thread([&io, &sim] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (Trim(line).empty()) continue;
      net::post(io, [&sim, line] {
        sim.Exec(line, [](const std::string& answer) { Log("=> " + answer); });
      });
    }
  }).detach();

  auto guard = net::make_work_guard(io);
  io.run();
  return 0;
}
