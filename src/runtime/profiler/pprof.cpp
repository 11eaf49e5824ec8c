/*
 * Serves a pprof-style debug HTTP endpoint under /debug/pprof/: Accept spawns one Session
 * coroutine per connection, Session reads requests and Route answers each one by its path.
 * Everything runs on the single thread that calls Run, so sessions never run in parallel. A CPU
 * profile holds the process-wide g_profiling flag for its whole run, and ProfileRun stops the
 * profiler and removes its file on every way out. Stop closes the acceptor from the io thread, and
 * Run then returns the reason the server stopped, empty when it was asked to.
 */
#include "runtime/profiler/pprof.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/logger/logger.h"

namespace profiler {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// gperftools keeps one profiler per process.
std::atomic<bool> g_profiling{false};

constexpr const char* kIndex = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
/debug/pprof/<br>
<br>
Profiles served by this process:<br>
<table>
<tr><td><a href="profile?seconds=30">profile</a></td><td>CPU profile sampled for <code>seconds</code> (default 30) by gperftools, in its pprof CPU profile format. One at a time.</td></tr>
<tr><td><a href="cmdline">cmdline</a></td><td>The process's command line, arguments separated by NUL bytes.</td></tr>
<tr><td><a href="symbol">symbol</a></td><td>Address to function name lookup; POST or query "0xADDR+0xADDR". Only names of the dynamic symbol table are known.</td></tr>
<tr><td><a href="goroutine">goroutine</a></td><td>The process's threads (id, name, state) as text. No stacks: this platform cannot sample other threads' stacks on request.</td></tr>
<tr><td><a href="threadcreate">threadcreate</a></td><td>The number of threads now. Thread creation stacks are not recorded.</td></tr>
</table>
<br>
Not available in this build (answered with 501):<br>
<table>
<tr><td>heap, allocs</td><td>need the tcmalloc heap profiler, which would replace the process's memory allocator.</td></tr>
<tr><td>block, mutex</td><td>no blocking or lock contention profiler exists for this runtime.</td></tr>
<tr><td>trace</td><td>no execution tracer exists for this runtime.</td></tr>
</table>
</body>
</html>
)";

// Echoes the request's HTTP version and keep-alive, so Session knows whether to read another
// request; prepare_payload sets the content length from the body.
Response Text(const Request& req, http::status s, std::string body,
              std::string_view type = "text/plain; charset=utf-8") {
  Response res{s, req.version()};
  res.set(http::field::content_type, beast::string_view(type.data(), type.size()));
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// Streams the file to its end rather than sizing it first; a file that cannot be opened yields an
// empty string.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the first value whose key matches exactly, without percent-decoding: in "a=1&seconds=5"
// the key "seconds" gives "5"; a bare "seconds" or a missing key gives "".
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto part = query.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == key)
      return eq == std::string_view::npos ? "" : std::string(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "";
}

std::string Cmdline() {
  std::string s = ReadWhole("/proc/self/cmdline");
  // Each argument ends with a NUL, so dropping the last one leaves NULs only between arguments.
  if (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::string Threads(bool count_only) {
  std::vector<std::string> lines;
  std::error_code ec;
  // With the error_code overload, a directory that cannot be read ends the loop at once and the
  // result reports zero threads.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string tid = e.path().filename().string();
    std::string name = ReadWhole(e.path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    std::string stat = ReadWhole(e.path().string() + "/stat");
    // The state follows the parenthesised name, which may itself hold blanks or parentheses.
    char state = '?';
    // The stat line reads "tid (comm) S ...". The last ')' closes the name even when the name
    // itself holds ')', and the state sits two characters after it.
    if (auto p = stat.rfind(')'); p != std::string::npos && p + 2 < stat.size())
      state = stat[p + 2];
    lines.push_back(fmt::format("thread {} [{}] state {}", tid, name, state));
  }
  if (count_only) return fmt::format("threads: {}\n", lines.size());
  std::string out = fmt::format("threads: {} (no stacks available)\n", lines.size());
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Takes '+'-separated hex addresses, with or without 0x. An entry that does not parse whole, is
// zero, or has no dynamic symbol is skipped silently; each one found gives a line "0xaddr name".
std::string Symbols(std::string_view list) {
  std::string out;
  while (!list.empty()) {
    auto plus = list.find('+');
    std::string_view a = list.substr(0, plus);
    if (a.starts_with("0x") || a.starts_with("0X")) a.remove_prefix(2);
    std::uintptr_t addr = 0;
    auto [p, err] = std::from_chars(a.data(), a.data() + a.size(), addr, 16);
    if (err == std::errc() && p == a.data() + a.size() && addr != 0) {
      Dl_info info{};
      // The address arrives as text; dladdr only takes it as a pointer.
      // NOLINTNEXTLINE(performance-no-int-to-ptr)
      if (dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_sname != nullptr) {
        int status = 0;
        // The demangled name is malloc'd, or null on failure, and is used only when status is 0;
        // otherwise the raw symbol is printed.
        char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        out += fmt::format("{:#x} {}\n", addr, status == 0 && dem ? dem : info.dli_sname);
        std::free(dem);
      }
    }
    if (plus == std::string_view::npos) break;
    list.remove_prefix(plus + 1);
  }
  return out;
}

// One CPU profile run; stopping and cleaning up also happen when the server is torn down while
// the run waits.
struct ProfileRun {
  // mkstemp rewrites the six X's in place, so the template must live in a writable array.
  char path[32] = "/tmp/driver-cpu-XXXXXX";
  bool file = false;
  bool started = false;
  // Stops the profiler before removing its file and clears the flag on every exit, including the
  // early returns and a coroutine destroyed mid-wait.
  ~ProfileRun() {
    if (started) ProfilerStop();
    if (file) ::unlink(path);
    g_profiling = false;
  }
};

awaitable<Response> CpuProfile(const Request& req, std::string_view query) {
  auto seconds = ProfileSeconds(QueryValue(query, "seconds"));
  if (!seconds)
    co_return Text(req, http::status::bad_request,
                   "Bad Request: profile duration exceeds " + std::to_string(kMaxProfileSeconds) +
                       " seconds\n");
  bool expected = false;
  // Only one run can hold the flag; a concurrent request gets a 500 rather than waiting.
  if (!g_profiling.compare_exchange_strong(expected, true))
    co_return Text(req, http::status::internal_server_error,
                   "Could not enable CPU profiling: cpu profiling already in use\n");
  // Declared only after the flag is taken, so its destructor releases the flag only for the run
  // that took it.
  ProfileRun run;
  int fd = mkstemp(run.path);
  if (fd < 0)
    co_return Text(req, http::status::internal_server_error,
                   "Could not enable CPU profiling: no temporary file\n");
  ::close(fd);
  run.file = true;
  if (ProfilerStart(run.path) == 0)
    co_return Text(req, http::status::internal_server_error,
                   "Could not enable CPU profiling: profiler refused to start\n");
  run.started = true;
  net::steady_timer t(co_await net::this_coro::executor, std::chrono::seconds(*seconds));
  boost::system::error_code ec;
  // A failed or cancelled wait is not reported: the profile gathered so far is still returned.
  co_await t.async_wait(net::redirect_error(use_awaitable, ec));
  // Stopping flushes the profile to the file before it is read; clearing started keeps the
  // destructor from stopping twice, while it still unlinks the file.
  ProfilerStop();
  run.started = false;
  Response res = Text(req, http::status::ok, ReadWhole(run.path), "application/octet-stream");
  res.set(http::field::content_disposition, "attachment; filename=\"profile\"");
  co_return res;
}

awaitable<Response> Route(const Request& req) {
  std::string_view target(req.target().data(), req.target().size());
  // Splits the target at its first '?': "/debug/pprof/profile?seconds=5" gives the name "profile"
  // and the query "seconds=5".
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = target.find('?') == std::string_view::npos
                               ? std::string_view{}
                               : target.substr(target.find('?') + 1);
  constexpr std::string_view prefix = "/debug/pprof/";
  if (!path.starts_with(prefix))
    co_return Text(req, http::status::not_found, "404 page not found\n");
  std::string_view name = path.substr(prefix.size());
  if (name.empty()) co_return Text(req, http::status::ok, kIndex, "text/html; charset=utf-8");
  if (name == "cmdline") co_return Text(req, http::status::ok, Cmdline());
  if (name == "profile") co_return co_await CpuProfile(req, query);
  if (name == "symbol") {
    // A bare GET is the probe for symbol support; otherwise the addresses come from the body for a
    // POST and from the query for anything else.
    if (req.method() == http::verb::get && query.empty())
      co_return Text(req, http::status::ok, "num_symbols: 1\n");
    std::string_view list = req.method() == http::verb::post ? std::string_view(req.body()) : query;
    co_return Text(req, http::status::ok, Symbols(list));
  }
  if (name == "goroutine") co_return Text(req, http::status::ok, Threads(false));
  if (name == "threadcreate") co_return Text(req, http::status::ok, Threads(true));
  if (name == "heap" || name == "allocs" || name == "block" || name == "mutex" || name == "trace")
    co_return Text(
        req, http::status::not_implemented,
        fmt::format("profile {} is not available in this build; see /debug/pprof/\n", name));
  co_return Text(req, http::status::not_found, "Unknown profile\n");
}

awaitable<void> Session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;
  try {
    for (;;) {
      // Sixty seconds bound the wait for a request and the writing of its answer; an idle or
      // stalled peer ends the session through the exception below.
      stream.expires_after(std::chrono::seconds(60));
      Request req;
      co_await http::async_read(stream, buf, req, use_awaitable);
      // No deadline while answering, since a CPU profile may run far longer than the read timeout.
      stream.expires_never();
      Response res = co_await Route(req);
      bool keep = res.keep_alive();
      stream.expires_after(std::chrono::seconds(60));
      co_await http::async_write(stream, res, use_awaitable);
      if (!keep) break;
    }
  } catch (const boost::system::system_error&) {
    // The peer went away or timed out: nothing to report.
  }
  beast::error_code ec;
  // Only the sending half is shut down, after the last answer is written; its error is ignored.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

// An empty, unparsable, zero or negative value (or a huge negative one) means 30 seconds; a value
// above kMaxProfileSeconds, including one too big for int64, is refused with nullopt. Trailing
// characters such as "5s" also give 30.
std::optional<std::int64_t> ProfileSeconds(std::string_view text) {
  std::int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range && r.ptr == text.data() + text.size())
    return text.starts_with("-") ? std::optional<std::int64_t>(30) : std::nullopt;
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v <= 0) return 30;
  if (v > kMaxProfileSeconds) return std::nullopt;
  return v;
}

struct ProfilingServer::Impl {
  // The hint of one thread matches the single thread that runs io in Run.
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::string stop_reason;

  awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(net::redirect_error(use_awaitable, ec));
      // operation_aborted comes from Stop closing the acceptor and leaves stop_reason empty; any
      // other accept error is kept and also stops the server.
      if (ec) {
        if (ec != net::error::operation_aborted)
          stop_reason = fmt::format("accept: {}", ec.message());
        io.stop();
        co_return;
      }
      net::co_spawn(io, Session(std::move(s)), net::detached);
    }
  }
};

ProfilingServer::ProfilingServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ProfilingServer::~ProfilingServer() = default;

std::expected<std::unique_ptr<ProfilingServer>, std::string> ProfilingServer::Listen(
    std::string_view host, std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  auto fail = [&](std::string_view what) {
    return std::unexpected(fmt::format("listen tcp {}:{}: {}: {}", host, port, what, ec.message()));
  };
  // An empty host means every address: an IPv6 socket that also accepts v4-mapped peers, falling
  // back to IPv4 when that setup fails for another reason than a taken port.
  if (host.empty()) {
    // Every address: IPv6 any taking v4-mapped peers too, IPv4 any where the host has no IPv6.
    tcp::endpoint ep6(net::ip::address_v6::any(), port);
    impl->acceptor.open(ep6.protocol(), ec);
    if (!ec) {
      impl->acceptor.set_option(net::ip::v6_only(false), ec);
      if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
      if (!ec) impl->acceptor.bind(ep6, ec);
      if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
      if (!ec) return std::unique_ptr<ProfilingServer>(new ProfilingServer(std::move(impl)));
      // A port taken on IPv6 is taken on IPv4 too: report it rather than try again.
      if (ec == net::error::address_in_use) return fail("bind");
      boost::system::error_code ignored;
      impl->acceptor.close(ignored);
    }
    ec.clear();
  }
  // The IPv4 fallback for an empty host; otherwise the host must be a literal address, since
  // make_address does not resolve names.
  auto addr = net::ip::make_address(host.empty() ? "0.0.0.0" : std::string(host), ec);
  if (ec) return std::unexpected(fmt::format("listen tcp {}:{}: {}", host, port, ec.message()));
  tcp::endpoint ep(addr, port);
  if (impl->acceptor.open(ep.protocol(), ec); ec) return fail("socket");
  if (impl->acceptor.set_option(net::socket_base::reuse_address(true), ec); ec)
    return fail("setsockopt");
  if (impl->acceptor.bind(ep, ec); ec) return fail("bind");
  if (impl->acceptor.listen(net::socket_base::max_listen_connections, ec); ec)
    return fail("listen");
  return std::unique_ptr<ProfilingServer>(new ProfilingServer(std::move(impl)));
}

std::uint16_t ProfilingServer::port() const {
  boost::system::error_code ec;
  // On error the endpoint is the default one, so the port reads 0; after a successful bind to port
  // 0 this gives the port actually chosen.
  return impl_->acceptor.local_endpoint(ec).port();
}

// Blocks the calling thread until io stops, either through Stop or through a failed accept.
std::string ProfilingServer::Run() {
  net::co_spawn(impl_->io, impl_->Accept(), net::detached);
  impl_->io.run();
  return impl_->stop_reason;
}

void ProfilingServer::Stop() {
  // Posted so that the acceptor is closed on the io thread and Stop can be called from any thread;
  // the handler runs only while Run is running.
  net::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->io.stop();
  });
}

void StartProfiling(std::uint16_t port) {
  // The thread owns the server until Run returns; a failure to listen or to accept only goes to
  // the default logger.
  std::thread([port] {
    auto server = ProfilingServer::Listen("", port);
    if (!server) {
      logger::Default().Error(server.error());
      return;
    }
    std::string reason = (*server)->Run();
    if (!reason.empty()) logger::Default().Error(reason);
  }).detach();
}

}  // namespace profiler
