// One file (about 600 lines): the socket (plain TCP, direct or through an HTTP CONNECT proxy) and
// the connection that reads and writes its messages share one set of deadlines and error texts.
#include <utility>  // before asio: Boost 1.74's awaitable.hpp misses it

// g++ 12 wrongly reports asio's coroutine frame allocator (its own operator new/delete pair) as
// mismatched once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/conn/websocket/websocket.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <future>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "runtime/api/bounded_json.h"
#include "runtime/api/finite_json.h"
#include "runtime/conn/proxy/proxy_env.h"
#include "runtime/logger/logger.h"

namespace websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Limit for the whole dial (resolve, connect, proxy CONNECT, handshake) used by DialWS; Conn keeps
// it and applies it to every redial too.
constexpr std::chrono::milliseconds kHandshakeTimeout = std::chrono::seconds(45);
constexpr std::string_view kMalformedUrl = "malformed ws or wss URL";
// Reported when an operation fails because the socket was closed or cancelled under it, by ioError
// and closeNetwork.
constexpr std::string_view kUseOfClosed = "use of closed network connection";
// What a read returns when the idle timer, not the peer, closed the socket.
constexpr std::string_view kIdleTimeout = "read: i/o timeout";
// Bytes asked of one read_some; the message grows by at most this much per frame chunk.
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;

// Brackets a host containing ':' so an IPv6 literal stays apart from the port: ("::1","80") gives
// "[::1]:80", ("broker","80") gives "broker:80".
std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += port;
  return out;
}

// Formats a connected endpoint the same way, so an IPv6 address prints as [addr]:port.
std::string endpointText(const tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

}  // namespace

std::expected<WsUrl, std::string> ParseWsUrl(std::string_view url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return std::unexpected(std::string(kMalformedUrl));
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(std::string(kMalformedUrl));
  WsUrl u;
  u.scheme = proxy::Lower(url.substr(0, sep));
  if (u.scheme != "ws" && u.scheme != "wss") return std::unexpected(std::string(kMalformedUrl));
  auto rest = url.substr(sep + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto end = rest.find_first_of("/?");
  u.authority = std::string(rest.substr(0, end));
  if (auto at = u.authority.rfind('@'); at != std::string::npos) u.authority.erase(0, at + 1);
  u.target = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
  if (u.target.empty() || u.target.front() == '?') u.target.insert(0, "/");
  if (!proxy::SplitAuthority(u.authority, u.host, u.port) || u.host.empty())
    return std::unexpected(std::string(kMalformedUrl));
  // Without an explicit port the scheme's default is used: 80 for ws, 443 for wss.
  if (u.port.empty()) u.port = u.scheme == "ws" ? "80" : "443";
  return u;
}

std::expected<std::optional<Proxy>, std::string> ProxyFromEnvironment(const WsUrl& url) {
  std::string raw = proxy::Variable(url.scheme == "wss" ? "https_proxy" : "http_proxy",
                                    proxy::CaseOrder::UpperFirst);
  if (raw.empty()) return std::nullopt;
  if (proxy::NoProxyMatches(proxy::Variable("no_proxy", proxy::CaseOrder::UpperFirst), url.host,
                            url.port, proxy::kHttpRules))
    return std::nullopt;
  std::string_view p = raw;
  std::string scheme = "http";
  if (auto sep = p.find("://"); sep != std::string_view::npos) {
    scheme = proxy::Lower(p.substr(0, sep));
    p = p.substr(sep + 3);
  }
  if (scheme != "http") return std::unexpected("proxy: unknown scheme: " + scheme);
  // Anything after the proxy's authority (path, query, fragment) is ignored.
  p = p.substr(0, p.find_first_of("/?#"));
  Proxy out;
  // User info up to the last '@' is percent-decoded and sent as HTTP Basic credentials:
  // "u%40x:p@proxy:3128" gives "Basic " followed by the base64 of "u@x:p".
  if (auto at = p.rfind('@'); at != std::string_view::npos) {
    std::string cred = proxy::PercentDecode(p.substr(0, at));
    std::string enc(beast::detail::base64::encoded_size(cred.size()), '\0');
    enc.resize(beast::detail::base64::encode(enc.data(), cred.data(), cred.size()));
    out.authorization = "Basic " + enc;
    p = p.substr(at + 1);
  }
  if (!proxy::SplitAuthority(p, out.host, out.port) || out.host.empty())
    return std::unexpected(std::string("proxy: invalid proxy address"));
  // A proxy address without a port defaults to 80.
  if (out.port.empty()) out.port = "80";
  return out;
}

// One live connection: the Beast stream and the thread that runs every operation on it.
class Socket {
 public:
  // The work guard keeps ioc_.run() from returning while nothing is pending, so the single I/O
  // thread, started last, lives until the destructor drops the guard; every member is built before
  // that thread can touch it.
  Socket()
      : guard_(asio::make_work_guard(ioc_)),
        ws_(ioc_),
        resolver_(ioc_),
        timer_(ioc_),
        pingTimer_(ioc_),
        idleTimer_(ioc_) {
    // Starts at kDefaultReadLimit; setReadLimit changes it later.
    ws_.read_message_max(kDefaultReadLimit);
    // Every control frame (ping, pong, close) counts as received traffic for the idle limit and is
    // then passed to the user's handler as PingMessage, PongMessage or CloseMessage; it runs on
    // the I/O thread.
    ws_.control_callback([this](bws::frame_type kind, beast::string_view payload) {
      lastRx_ = std::chrono::steady_clock::now();
      if (!control_) return;
      int type = kind == bws::frame_type::ping   ? PingMessage
                 : kind == bws::frame_type::pong ? PongMessage
                                                 : CloseMessage;
      control_(type, std::string_view(payload.data(), payload.size()));
    });
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Cancels the resolver and every timer and closes the socket on the I/O thread, blocking until
  // that is done, so pending handlers finish with errors; only then is the guard dropped, letting
  // run() return, and the thread joined.
  ~Socket() {
    call<int>([this](std::promise<int>& p) {
      error_code ec;
      resolver_.cancel();
      timer_.cancel();
      pingTimer_.cancel();
      idleTimer_.cancel();
      // Zero periods stop a ping handler that already fired from rescheduling itself.
      keepAlive_ = {};
      auto& s = beast::get_lowest_layer(ws_);
      if (s.is_open()) s.close(ec);
      p.set_value(0);
    });
    guard_.reset();
    thread_.join();
  }

  // Runs dialSteps on the I/O thread under one deadline: if timer_ fires while dialing_ is still
  // set it marks timedOut_, cancels the resolver and closes the socket, so the pending step fails
  // and dialSteps reports a timeout. The completion clears dialing_ and cancels the timer before
  // answering, so a late timer does nothing; an exception becomes a generic dial failure, and an
  // empty string means success.
  Status dial(const WsUrl& u, const std::optional<Proxy>& proxy, std::chrono::milliseconds limit) {
    return call<Status>([&](std::promise<Status>& p) {
      timedOut_ = false;
      dialing_ = true;
      timer_.expires_after(limit);
      timer_.async_wait([this](error_code ec) {
        if (ec || !dialing_) return;
        timedOut_ = true;
        resolver_.cancel();
        error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
      });
      asio::co_spawn(ioc_, dialSteps(u, proxy),
                     [this, &p](const std::exception_ptr& e, std::string err) {
                       dialing_ = false;
                       timer_.cancel();
                       if (e) err = "websocket: dial failed";
                       if (err.empty())
                         p.set_value({});
                       else
                         p.set_value(std::unexpected(std::move(err)));
                     });
    });
  }

  // Reads the next data message frame by frame into one string, so that the message is held once
  // and every frame counts as activity for the idle limit.
  std::expected<Message, std::string> read() {
    using R = std::expected<Message, std::string>;
    // Empties the buffer, clears the idle state, arms the idle timer from now and starts the
    // chunked read; readMore's final handler answers the promise.
    return call<R>([this](std::promise<R>& p) {
      rdata_.clear();
      reading_ = true;
      idleExpired_ = false;
      lastRx_ = std::chrono::steady_clock::now();
      armIdle();
      readMore(p);
    });
  }

  // Grows rdata_ by kReadChunk, reads into the new tail, then trims it to what arrived: for a 100
  // 000-byte message one read may bring 65 536 bytes and the next 34 464, ending at 100 000. Each
  // chunk refreshes lastRx_, and reads repeat until Beast reports the message done or an error.
  void readMore(std::promise<std::expected<Message, std::string>>& p) {
    const std::size_t old = rdata_.size();
    rdata_.resize(old + kReadChunk);
    ws_.async_read_some(asio::buffer(rdata_.data() + old, kReadChunk),
                        [this, &p, old](error_code ec, std::size_t n) {
                          rdata_.resize(old + n);
                          lastRx_ = std::chrono::steady_clock::now();
                          if (!ec && !ws_.is_message_done()) {
                            readMore(p);
                            return;
                          }
                          // The idle timer stops with the read; a read that failed because armIdle
                          // closed the socket reports kIdleTimeout instead of the socket error.
                          reading_ = false;
                          idleTimer_.cancel();
                          if (ec) {
                            // Assigning a new string releases the partial message's memory, not
                            // just its length.
                            rdata_ = std::string();
                            p.set_value(std::unexpected(idleExpired_ ? std::string(kIdleTimeout)
                                                                     : ioError("read", ec)));
                            return;
                          }
                          p.set_value(Message{ws_.got_text() ? TextMessage : BinaryMessage,
                                              std::exchange(rdata_, std::string())});
                        });
  }

  // Control types go to control(); text and binary are sent as one whole message each. `data`
  // needs to stay valid only for the call, since call() blocks until the write finishes.
  Status write(int type, std::string_view data) {
    if (type == PingMessage || type == PongMessage || type == CloseMessage)
      return control(type, data);
    if (type != TextMessage && type != BinaryMessage)
      return std::unexpected(std::string("websocket: bad write message type"));
    return call<Status>([&](std::promise<Status>& p) {
      ws_.text(type == TextMessage);
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [this, &p](error_code ec, std::size_t) {
                        if (ec)
                          p.set_value(std::unexpected(ioError("write", ec)));
                        else
                          p.set_value({});
                      });
    });
  }

  // Refuses payloads over 125 bytes, the WebSocket limit for a control frame. For a close, the
  // first two payload bytes are the status code, big-endian, and the rest the reason: bytes 0x03
  // 0xE8 then "bye" give code 1000 with reason "bye"; a shorter payload sends a default
  // close_reason.
  Status control(int type, std::string_view payload) {
    if (payload.size() > 125)
      return std::unexpected(std::string("websocket: invalid control frame"));
    return call<Status>([&](std::promise<Status>& p) {
      auto done = [this, &p](error_code ec) {
        if (ec)
          p.set_value(std::unexpected(ioError("write", ec)));
        else
          p.set_value({});
      };
      if (type == PingMessage) {
        ws_.async_ping(bws::ping_data(payload.data(), payload.size()), done);
      } else if (type == PongMessage) {
        ws_.async_pong(bws::ping_data(payload.data(), payload.size()), done);
      } else {
        bws::close_reason cr;
        if (payload.size() >= 2) {
          cr.code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                               static_cast<unsigned char>(payload[1]));
          cr.reason = std::string(payload.substr(2));
        }
        ws_.async_close(cr, done);
      }
    });
  }

  // Closes the TCP connection without a close frame; a pending read or write fails.
  Status closeNetwork() {
    // On a socket already closed it answers kUseOfClosed, so a second Close gets that text.
    return call<Status>([this](std::promise<Status>& p) {
      auto& s = beast::get_lowest_layer(ws_);
      if (!s.is_open()) {
        p.set_value(std::unexpected(std::string(kUseOfClosed)));
        return;
      }
      error_code ec;
      s.close(ec);
      if (ec)
        p.set_value(std::unexpected(ec.message()));
      else
        p.set_value({});
    });
  }

  // Assigned on the I/O thread, where the control callback reads it.
  void setControlHandler(std::function<void(int, std::string_view)> h) {
    call<int>([&](std::promise<int>& p) {
      control_ = std::move(h);
      p.set_value(0);
    });
  }

  // Stores the periods and restarts pinging: the old ping timer is cancelled, and with a positive
  // ping period on an open socket TCP keepalive is switched on and a new ping cycle starts. A read
  // already waiting re-arms its idle timer with the new idle period.
  void setKeepAlive(KeepAlive ka) {
    call<int>([&](std::promise<int>& p) {
      keepAlive_ = ka;
      pingTimer_.cancel();
      auto& s = beast::get_lowest_layer(ws_);
      if (s.is_open() && ka.ping.count() > 0) {
        // The kernel's probes also notice a peer that is gone while nothing is being read.
        const int on = 1;
        // Kernel probes start after the ping period rounded up to whole seconds, at least 1, and
        // repeat at that interval three times: a 1500 ms period gives 2 s idle and 2 s interval.
        const int secs = static_cast<int>(
            std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(ka.ping).count()));
        const int probes = 3;
        const int fd = s.native_handle();
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
        schedulePing();
      }
      if (reading_) armIdle();
      p.set_value(0);
    });
  }

  void setReadLimit(std::uint64_t limit) {
    call<int>([&](std::promise<int>& p) {
      ws_.read_message_max(limit);
      p.set_value(0);
    });
  }

  // Empty when the endpoint cannot be obtained; otherwise host:port as endpointText formats it.
  std::string address(bool local) {
    return call<std::string>([&](std::promise<std::string>& p) {
      error_code ec;
      auto& s = beast::get_lowest_layer(ws_);
      auto ep = local ? s.local_endpoint(ec) : s.remote_endpoint(ec);
      p.set_value(ec ? std::string() : endpointText(ep));
    });
  }

 private:
  // Runs f on the I/O thread and waits for the value it puts into the promise.
  template <class T, class F>
  T call(F&& f) {
    // The promise lives on this stack frame and the posted lambda takes it and f by reference;
    // that holds only because fut.get() blocks until a value is set. f must set the promise, now
    // or in a completion handler, and call() must not run on the I/O thread, which would then wait
    // on itself.
    std::promise<T> p;
    auto fut = p.get_future();
    asio::post(ioc_, [&] { f(p); });
    return fut.get();
  }

  // I/O thread only.
  void schedulePing() {
    // Fires every ping period and stops once the timer is cancelled, the period is zero or the
    // socket is closed. A tick while the previous ping is still being written sends nothing but
    // still schedules the next.
    pingTimer_.expires_after(keepAlive_.ping);
    pingTimer_.async_wait([this](error_code ec) {
      if (ec || keepAlive_.ping.count() <= 0 || !beast::get_lowest_layer(ws_).is_open()) return;
      // One ping at a time: a peer that does not read would otherwise pile them up.
      if (!pingBusy_) {
        pingBusy_ = true;
        ws_.async_ping({}, [this](error_code) { pingBusy_ = false; });
      }
      schedulePing();
    });
  }

  // I/O thread only. The idle limit runs only while a read waits: a loop busy with a request
  // does not read, so the peer's pongs cannot be seen then.
  void armIdle() {
    // The timer expires at the last receipt plus the idle period; if traffic came in since, it
    // re-arms from the newer lastRx_ instead of closing. With a 30 s idle period and a frame at 20
    // s, the wake at 30 s sees 10 s of silence and re-arms for 50 s. Only a full period of silence
    // closes the socket, failing the waiting read with kIdleTimeout.
    if (keepAlive_.idle.count() <= 0) return;
    idleTimer_.expires_at(lastRx_ + keepAlive_.idle);
    idleTimer_.async_wait([this](error_code ec) {
      if (ec || !reading_) return;
      if (std::chrono::steady_clock::now() - lastRx_ < keepAlive_.idle) {
        armIdle();
        return;
      }
      idleExpired_ = true;
      error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
    });
  }

  // Cancellation and a bad descriptor both come from a local close, so they map to kUseOfClosed; a
  // close from the peer becomes "websocket: close <code> <reason>", as in "websocket: close 1000
  // bye"; anything else is "<op>: <message>".
  std::string ioError(std::string_view op, error_code ec) const {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
      return std::string(kUseOfClosed);
    if (ec == bws::error::closed) {
      auto r = ws_.reason();
      return "websocket: close " + std::to_string(r.code) +
             (r.reason.empty() ? std::string()
                               : " " + std::string(r.reason.data(), r.reason.size()));
    }
    return std::string(op) + ": " + ec.message();
  }

  // Each step's error lands in ec instead of throwing, and timedOut_ is checked after each await,
  // because the deadline works by closing the socket, which shows up as an ordinary error. Returns
  // an empty string on success, else the error text.
  asio::awaitable<std::string> dialSteps(WsUrl u, std::optional<Proxy> proxy) {
    error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    // With a proxy, TCP goes to the proxy, and the target is reached through CONNECT.
    const std::string& host = proxy ? proxy->host : u.host;
    const std::string& port = proxy ? proxy->port : u.port;
    const std::string addr = joinHostPort(host, port);
    auto timeoutOr = [this](std::string prefix, error_code e) {
      return std::move(prefix) + (timedOut_ ? std::string("i/o timeout") : e.message());
    };

    auto results = co_await resolver_.async_resolve(host, port, tok);
    if (ec || timedOut_) co_return timeoutOr("dial tcp " + addr + ": ", ec);
    auto& sock = beast::get_lowest_layer(ws_);
    co_await asio::async_connect(sock, results, tok);
    if (ec || timedOut_) co_return timeoutOr("dial tcp " + addr + ": ", ec);
    // TCP_NODELAY is best effort: a failure to set it is cleared and not reported.
    sock.set_option(tcp::no_delay(true), ec);
    ec.clear();

    if (proxy) {
      // CONNECT names a port always: the scheme's default when the URL has none.
      const std::string target = joinHostPort(u.host, u.port);
      http::request<http::empty_body> req{http::verb::connect, target, 11};
      req.set(http::field::host, target);
      if (!proxy->authorization.empty())
        req.set(http::field::proxy_authorization, proxy->authorization);
      co_await http::async_write(sock, req, tok);
      if (ec || timedOut_) co_return timeoutOr("proxyconnect tcp: ", ec);
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> parser;
      parser.skip(true);  // a CONNECT answer has no body
      co_await http::async_read_header(sock, buf, parser, tok);
      if (ec || timedOut_) co_return timeoutOr("proxyconnect tcp: ", ec);
      const auto& res = parser.get();
      // Any status but 200 fails the dial with the proxy's status line, such as "407 Proxy
      // Authentication Required".
      if (res.result_int() != 200) {
        co_return std::to_string(res.result_int()) + " " +
            std::string(res.reason().data(), res.reason().size());
      }
    }

    // The Host header is the URL's authority as written, with the port only if the URL gave one.
    co_await ws_.async_handshake(u.authority, u.target, tok);
    if (timedOut_) co_return std::string("websocket: handshake i/o timeout");
    if (ec) {
      // Errors in Beast's websocket or HTTP categories mean the server answered without a valid
      // upgrade, and they share one text; other errors keep their own message.
      const error_code wsErr = bws::error::closed, httpErr = http::error::bad_version;
      if (ec.category() == wsErr.category() || ec.category() == httpErr.category())
        co_return std::string("websocket: bad handshake");
      co_return ec.message();
    }
    co_return std::string();
  }

  // Declared first so it is destroyed last, after every I/O object bound to it.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  bws::stream<tcp::socket> ws_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  asio::steady_timer pingTimer_;
  asio::steady_timer idleTimer_;
  std::string rdata_;  // the message being read
  // Called from the control callback on the I/O thread; while empty, control frames only count as
  // activity.
  std::function<void(int, std::string_view)> control_;
  KeepAlive keepAlive_{};                           // I/O thread only; zero periods: off
  std::chrono::steady_clock::time_point lastRx_{};  // I/O thread only
  bool reading_ = false;                            // I/O thread only
  bool idleExpired_ = false;                        // I/O thread only
  bool pingBusy_ = false;                           // I/O thread only
  bool dialing_ = false;                            // I/O thread only
  bool timedOut_ = false;                           // I/O thread only
  // Started at the end of the constructor and joined in the destructor.
  std::thread thread_;
};

namespace {

// Parses the URL, refuses wss, reads the proxy settings for this URL on every call and dials a
// fresh Socket; if the dial fails the Socket is destroyed, which stops its thread.
std::expected<std::unique_ptr<Socket>, std::string> dialSocket(std::string_view url,
                                                               std::chrono::milliseconds limit) {
  auto u = ParseWsUrl(url);
  if (!u) return std::unexpected(u.error());
  if (u->scheme == "wss") return std::unexpected(std::string("websocket: wss is not supported"));
  auto proxy = ProxyFromEnvironment(*u);
  if (!proxy) return std::unexpected(proxy.error());
  auto s = std::make_unique<Socket>();
  if (auto r = s->dial(*u, *proxy, limit); !r) return std::unexpected(r.error());
  return s;
}

// v is assigned only when parsing succeeds; on an error it keeps its old value.
Status decodeFirstJson(std::string_view data, nlohmann::json& v) {
  auto parsed = api::ParseJson(data, /*whole=*/false);
  if (!parsed) return std::unexpected(parsed.error());
  v = std::move(*parsed);
  return {};
}

}  // namespace

// kHandshakeTimeout, 45 s, then bounds the first dial and every redial.
std::expected<std::unique_ptr<Conn>, std::string> DialWS(std::string_view url) {
  return DialWSTimeout(url, kHandshakeTimeout);
}

std::expected<std::unique_ptr<Conn>, std::string> DialWSTimeout(
    std::string_view url, std::chrono::milliseconds handshakeTimeout) {
  auto s = dialSocket(url, handshakeTimeout);
  if (!s) return std::unexpected(s.error());
  return std::unique_ptr<Conn>(new Conn(std::move(*s), std::string(url), handshakeTimeout));
}

// timeout_ is kept for redials; the read limit and keepalive are applied afresh to each new Socket
// by reConnect.
Conn::Conn(std::unique_ptr<Socket> s, std::string url, std::chrono::milliseconds timeout)
    : conn_(std::move(s)), url_(std::move(url)), timeout_(timeout) {}

Conn::~Conn() = default;

// Dials outside the lock, since a dial can take the whole timeout, gives the new Socket the saved
// read limit and keepalive, then swaps it in under swapMu_ unless Close ran meanwhile, in which
// case the new Socket is dropped.
Status Conn::reConnect() {
  // Closed for good while the failed call was blocked: dialling would only show the platform a
  // connection that comes and goes.
  if (IsClosed()) return std::unexpected(std::string(kClosedError));
  auto s = dialSocket(url_, timeout_);
  if (!s) return std::unexpected(s.error());
  (*s)->setReadLimit(readLimit_.load());
  (*s)->setKeepAlive(KeepAlive{std::chrono::milliseconds(pingMs_.load()),
                               std::chrono::milliseconds(idleMs_.load())});
  // Declared outside the lock so the old Socket, whose destructor joins its thread, is torn down
  // after swapMu_ is released.
  std::unique_ptr<Socket> old;
  {
    std::lock_guard lk(swapMu_);
    // Closed for good meanwhile: never reopen behind Close's back.
    if (isClose_.load(std::memory_order_acquire)) return std::unexpected(std::string(kClosedError));
    old = std::exchange(conn_, std::move(*s));
  }
  return {};  // `old` is dropped without a closing handshake
}

// One retry: a failed read leads to a redial and a single read on the new socket, and the partial
// message is lost. If the redial fails, the first read's error is returned, unless Close happened
// meanwhile.
std::expected<Message, std::string> Conn::Read() {
  if (IsClosed()) return std::unexpected(std::string(kClosedError));
  auto r = conn_->read();
  if (r) return r;
  if (!reConnect()) {
    if (IsClosed()) return std::unexpected(std::string(kClosedError));
    return r;
  }
  return conn_->read();
}

// Same retry as Read: a failed read or parse leads to one redial and one more attempt.
Status Conn::ReadJson(nlohmann::json& v) {
  if (IsClosed()) return std::unexpected(std::string(kClosedError));
  auto r = readJsonOnce(v);
  if (r) return r;
  if (!reConnect()) {
    if (IsClosed()) return std::unexpected(std::string(kClosedError));
    return r;
  }
  return readJsonOnce(v);
}

// After a successful redial the failed message is sent again, whole, on the new socket.
Status Conn::Write(int messageType, std::string_view data) {
  if (IsClosed()) return std::unexpected(std::string(kClosedError));
  auto r = conn_->write(messageType, data);
  if (r) return r;
  if (!reConnect()) {
    if (IsClosed()) return std::unexpected(std::string(kClosedError));
    return r;
  }
  return conn_->write(messageType, data);
}

Status Conn::WriteJson(const nlohmann::json& v) {
  if (IsClosed()) return std::unexpected(std::string(kClosedError));
  auto r = writeJsonOnce(v);
  if (r) return r;
  if (!reConnect()) {
    if (IsClosed()) return std::unexpected(std::string(kClosedError));
    return r;
  }
  return writeJsonOnce(v);
}

// Marks the connection closed and closes the TCP socket under swapMu_, so no reConnect can swap a
// new socket in afterwards; an error from the close, such as an already closed socket, is only
// logged.
void Conn::Close() {
  Status r;
  {
    std::lock_guard lk(swapMu_);
    isClose_.store(true, std::memory_order_release);
    r = conn_->closeNetwork();
  }
  if (!r) logger::Default().Error(logger::Join("关闭websocket错误", r.error()));
}

// No closed check and no redial: a failure is returned as it is.
std::expected<Message, std::string> Conn::ReadWithoutRedial() {
  return conn_->read();
}

Status Conn::WriteWithoutRedial(int messageType, std::string_view data) {
  return conn_->write(messageType, data);
}

// Reads one whole message of any type and parses JSON from its data.
Status Conn::readJsonOnce(nlohmann::json& v) {
  auto m = conn_->read();
  if (!m) return std::unexpected(m.error());
  return decodeFirstJson(m->data, v);
}

// Serializes with api::DumpFinite, which can refuse the value, and sends the result as one text
// message ending in a newline.
Status Conn::writeJsonOnce(const nlohmann::json& v) {
  auto text = api::DumpFinite(v);
  if (!text) return std::unexpected(text.error());
  *text += '\n';
  return conn_->write(TextMessage, *text);
}

void Conn::SetControlHandler(std::function<void(int, std::string_view)> handler) {
  conn_->setControlHandler(std::move(handler));
}

// Saved so that reConnect applies the same limit to a redialed socket.
void Conn::SetReadLimit(std::uint64_t limit) {
  readLimit_.store(limit);
  conn_->setReadLimit(limit);
}

// The periods are saved as millisecond counts for reConnect, then applied to the live socket.
void Conn::SetKeepAlive(KeepAlive ka) {
  pingMs_.store(ka.ping.count());
  idleMs_.store(ka.idle.count());
  conn_->setKeepAlive(ka);
}

std::string Conn::LocalAddr() const {
  return conn_->address(true);
}
std::string Conn::RemoteAddr() const {
  return conn_->address(false);
}

}  // namespace websocket
