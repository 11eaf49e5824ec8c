// impair-proxy: the impairment proxy as a program, for benchmarks and by-hand runs.
//
//   impair-proxy --target HOST:PORT [--listen HOST:PORT] [--max-queued BYTES] [--buffer BYTES]
//
// It prints "port N" (the port it listens on; --listen defaults to 127.0.0.1:0, a free one) and
// then reads commands on standard input, one per line, answering each with "ok" or
// "error: ..." on standard output:
//
//   delay up|down|both MS          latency added each way
//   rate up|down|both BYTES_PER_S  bandwidth cap each way, per connection (0: none)
//   stall up|down|both on|off      stop reading that side (back-pressure) / resume
//   blackhole on|off [all]         new connections swallowed (all: current ones go silent too)
//   cut [reset]                    close every current connection (reset: with a reset)
//   refuse on|off                  reset new connections at accept
//   target HOST:PORT               later connections go there
//   clear                          every switch off
//   stats                          "accepted N refused N open N up N down N swallowed N"
//
// End of input stops it; so does SIGTERM or SIGINT.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "tests/support/impairment_proxy.h"

namespace {

using testsupport::ImpairmentProxy;

std::optional<std::pair<std::string, std::uint16_t>> HostPort(const std::string& s) {
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const char* b = s.data() + colon + 1;
  const char* e = s.data() + s.size();
  auto [p, ec] = std::from_chars(b, e, port);
  if (ec != std::errc{} || p != e || b == e || port > 65535 || host.empty()) return std::nullopt;
  return std::pair{host, static_cast<std::uint16_t>(port)};
}

template <class T>
std::optional<T> Number(const std::string& s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<ImpairmentProxy::Direction> Way(const std::string& s) {
  if (s == "up") return ImpairmentProxy::kUp;
  if (s == "down") return ImpairmentProxy::kDown;
  if (s == "both") return ImpairmentProxy::kBoth;
  return std::nullopt;
}

std::optional<bool> OnOff(const std::string& s) {
  if (s == "on") return true;
  if (s == "off") return false;
  return std::nullopt;
}

// Runs one command line; an empty string when it went well, else what was wrong.
std::string Command(ImpairmentProxy& proxy, const std::string& line) {
  std::istringstream in(line);
  std::string verb, a, b, extra;
  in >> verb >> a >> b >> extra;
  if (!extra.empty()) return "too many words";
  if (verb == "delay" || verb == "rate" || verb == "stall") {
    const auto way = Way(a);
    if (!way) return "expected up, down or both";
    if (verb == "delay") {
      const auto ms = Number<std::int64_t>(b);
      if (!ms || *ms < 0) return "expected milliseconds";
      proxy.SetDelay(*way, std::chrono::milliseconds(*ms));
    } else if (verb == "rate") {
      const auto r = Number<std::uint64_t>(b);
      if (!r) return "expected bytes per second";
      proxy.SetRate(*way, *r);
    } else {
      const auto on = OnOff(b);
      if (!on) return "expected on or off";
      proxy.SetStall(*way, *on);
    }
    return "";
  }
  if (verb == "blackhole") {
    const auto on = OnOff(a);
    if (!on || !(b.empty() || b == "all")) return "expected on or off, then optionally all";
    proxy.SetBlackHole(*on, b == "all");
    return "";
  }
  if (verb == "refuse") {
    const auto on = OnOff(a);
    if (!on || !b.empty()) return "expected on or off";
    proxy.SetRefuse(*on);
    return "";
  }
  if (verb == "cut") {
    if (!(a.empty() || a == "reset") || !b.empty()) return "expected nothing or reset";
    proxy.Cut(a == "reset");
    return "";
  }
  if (verb == "target") {
    const auto hp = HostPort(a);
    if (!hp || !b.empty()) return "expected HOST:PORT";
    try {
      proxy.SetTarget(hp->first, hp->second);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  if (verb == "clear" && a.empty()) {
    proxy.Clear();
    return "";
  }
  if (verb == "stats" && a.empty()) {
    const auto s = proxy.stats();
    std::printf("accepted %llu refused %llu open %llu up %llu down %llu swallowed %llu\n",
                static_cast<unsigned long long>(s.accepted),
                static_cast<unsigned long long>(s.refused), static_cast<unsigned long long>(s.open),
                static_cast<unsigned long long>(s.bytes_up),
                static_cast<unsigned long long>(s.bytes_down),
                static_cast<unsigned long long>(s.swallowed));
    return "";
  }
  return "unknown command: " + line;
}

int Usage() {
  std::fprintf(stderr,
               "usage: impair-proxy --target HOST:PORT [--listen HOST:PORT] "
               "[--max-queued BYTES] [--buffer BYTES]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ImpairmentProxy::Options options;
  bool have_target = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--target" || arg == "--listen") {
      const auto hp = HostPort(value);
      if (!hp) return Usage();
      if (arg == "--target") {
        options.target_host = hp->first;
        options.target_port = hp->second;
        have_target = true;
      } else {
        options.listen_host = hp->first;
        options.listen_port = hp->second;
      }
    } else if (arg == "--max-queued") {
      const auto n = Number<std::size_t>(value);
      if (!n || *n == 0) return Usage();
      options.max_queued = *n;
    } else if (arg == "--buffer") {
      const auto n = Number<int>(value);
      if (!n || *n < 0) return Usage();
      options.socket_buffer = *n;
    } else {
      return Usage();
    }
  }
  if (!have_target) return Usage();

  std::optional<ImpairmentProxy> proxy;
  try {
    proxy.emplace(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "impair-proxy: %s\n", e.what());
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(proxy->port()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty() || line.front() == '#') continue;
    const std::string err = Command(*proxy, line);
    if (err.empty()) {
      std::puts("ok");
    } else {
      std::printf("error: %s\n", err.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
