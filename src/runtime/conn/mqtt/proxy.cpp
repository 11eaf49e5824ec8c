#include "runtime/conn/mqtt/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "runtime/conn/mqtt/mqtt.h"

namespace mqtt {

namespace {

std::string Lower(std::string_view s) {
  std::string r(s);
  std::ranges::transform(r, r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string PercentDecode(std::string_view s) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    int v = 0;
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr == s.data() + i + 3) {
      r += static_cast<char>(v);
      i += 2;
    } else {
      r += s[i];
    }
  }
  return r;
}

bool ParsePort(std::string_view s, int& port) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  return ec == std::errc() && p == s.data() + s.size() && port > 0 && port < 65536;
}

// Splits "host:port" / "[v6]:port" / "host" / "v6"; port 0 when absent.
void SplitHostPort(std::string_view in, std::string_view& host, int& port) {
  port = 0;
  host = in;
  if (!in.empty() && in.front() == '[') {
    auto close = in.find(']');
    if (close == std::string_view::npos) return;
    host = in.substr(1, close - 1);
    auto rest = in.substr(close + 1);
    if (rest.size() > 1 && rest.front() == ':' && !ParsePort(rest.substr(1), port)) port = -1;
    return;
  }
  auto colon = in.rfind(':');
  if (colon == std::string_view::npos || in.find(':') != colon) return;  // none, or bare v6
  host = in.substr(0, colon);
  if (!ParsePort(in.substr(colon + 1), port)) port = -1;
}

struct Ip {
  int family = 0;
  unsigned char bytes[16] = {};
};

std::optional<Ip> ParseIp(std::string_view s) {
  std::string z(s);
  Ip ip;
  if (inet_pton(AF_INET, z.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, z.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool InCidr(const Ip& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  auto net = ParseIp(cidr.substr(0, slash));
  if (!net || net->family != ip.family) return false;
  auto len = cidr.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || p != len.data() + len.size() || bits < 0 ||
      bits > (ip.family == AF_INET ? 32 : 128))
    return false;
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, mask = 0x80 >> (i % 8);
    if ((ip.bytes[byte] & mask) != (net->bytes[byte] & mask)) return false;
  }
  return true;
}

}  // namespace

std::optional<Socks5Proxy> ParseSocks5(std::string_view url) {
  url = Trim(url);
  std::string_view rest;
  const std::string lower = Lower(url.substr(0, std::min<std::size_t>(url.size(), 10)));
  if (lower.starts_with("socks5://"))
    rest = url.substr(9);
  else if (lower.starts_with("socks5h://"))
    rest = url.substr(10);
  else
    return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("/?#"));
  Socks5Proxy p;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    auto info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = info.find(':');
    p.user = PercentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) p.password = PercentDecode(info.substr(colon + 1));
  }
  std::string_view host;
  int port = 0;
  SplitHostPort(rest, host, port);
  if (host.empty() || port < 0) return std::nullopt;
  p.host = std::string(host);
  if (port > 0) p.port = port;
  return p;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host_in, int port) {
  const std::string host = Lower(host_in);
  const auto host_ip = ParseIp(host);
  std::string_view list = no_proxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = Lower(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (host_ip && InCidr(*host_ip, entry)) return true;
      continue;
    }
    std::string_view e_host;
    int e_port = 0;
    SplitHostPort(entry, e_host, e_port);
    if (e_port < 0 || (e_port > 0 && e_port != port)) continue;
    if (auto e_ip = ParseIp(e_host)) {
      if (host_ip && host_ip->family == e_ip->family &&
          std::memcmp(host_ip->bytes, e_ip->bytes, 16) == 0)
        return true;
      continue;
    }
    if (e_host.starts_with("*.")) e_host.remove_prefix(1);
    if (e_host.starts_with(".")) e_host.remove_prefix(1);
    if (e_host.empty()) continue;
    if (host == e_host) return true;
    if (host.size() > e_host.size() && host.ends_with(e_host) &&
        host[host.size() - e_host.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string ProxyFor(std::string_view host, int port) {
  auto env = [](const char* a, const char* b) -> std::string_view {
    const char* v = std::getenv(a);
    if (!v || !*v) v = std::getenv(b);
    return v ? std::string_view(v) : std::string_view{};
  };
  const auto all = env("all_proxy", "ALL_PROXY");
  if (all.empty()) return {};
  if (NoProxyMatches(env("no_proxy", "NO_PROXY"), host, port)) return {};
  return std::string(all);
}

}  // namespace mqtt
