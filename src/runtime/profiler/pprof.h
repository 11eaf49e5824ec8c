// The optional profiling endpoint: an HTTP server under "/debug/pprof/".
//
// The entry point starts it on port 10002 of every interface when the setting `pprof` is true
// (StartProfiling). It runs on a thread of its own, shares nothing with the rest of the process,
// and ends that thread when its listener fails; the failure is written at error level to the
// process-wide default logger and the process carries on.
//
// What it serves, as far as this platform offers it (the index page says the same):
//   /debug/pprof/                 index page (HTML)
//   /debug/pprof/cmdline          the process's command line, arguments separated by NUL
//   /debug/pprof/profile?seconds=N  a CPU profile sampled for N seconds (default 30) by
//                                 gperftools, in its pprof CPU profile format; one at a time
//                                 (a second concurrent request gets 500)
//   /debug/pprof/symbol           address-to-name lookup (GET: "num_symbols: 1"; POST or query:
//                                 "0xADDR+0xADDR..." -> "0xADDR name" lines); names come from
//                                 the dynamic symbol table (dladdr)
//   /debug/pprof/goroutine        the process's threads (id, name, state); no stacks
//   /debug/pprof/threadcreate     the number of threads now; creation stacks are not recorded
//   /debug/pprof/{heap,allocs,block,mutex}, /debug/pprof/trace
//                                 501: not available in this build (see the index)
// Every other path answers 404.
#pragma once

#include <optional>
#include <string_view>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace profiler {

class ProfilingServer {
 public:
  // Binds `host`:`port` (port 0: any free port) and listens. The error is the listener's text,
  // e.g. "listen tcp :10002: Address already in use".
  static std::expected<std::unique_ptr<ProfilingServer>, std::string> Listen(std::string_view host,
                                                                             std::uint16_t port);
  ~ProfilingServer();
  ProfilingServer(const ProfilingServer&) = delete;
  ProfilingServer& operator=(const ProfilingServer&) = delete;

  std::uint16_t port() const;
  // Serves on the calling thread until Stop(). Returns the reason the listener stopped (empty
  // after Stop()).
  std::string Run();
  // From any thread: makes Run() return soon. A CPU profile in progress is stopped.
  void Stop();

 private:
  struct Impl;
  explicit ProfilingServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts the server on every interface at `port` on a detached thread and returns at once.
// Listener failures go to the default logger at error level; the thread then ends.
void StartProfiling(std::uint16_t port = 10002);

// Longest CPU profile that "/debug/pprof/profile?seconds=N" takes.
inline constexpr std::int64_t kMaxProfileSeconds = 3600;
// The profile's length from the `seconds` query value: 30 when absent, not a decimal integer or
// not positive; nothing (answered 400) when longer than kMaxProfileSeconds.
std::optional<std::int64_t> ProfileSeconds(std::string_view text);

}  // namespace profiler
