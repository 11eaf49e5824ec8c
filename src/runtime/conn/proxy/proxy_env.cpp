/*
 * Implements the proxy helpers: reading a variable in either spelling, splitting host and port
 * texts, percent-decoding, and matching a NO_PROXY list. NoProxyMatches walks the comma-separated
 * list, lowering and trimming each entry. It then tries the entry as "*", as a CIDR block (InCidr
 * over the bytes ParseIp fills), as an exact address, or as a name (EntryHost, then NameMatches).
 * The NoProxyRules passed in decide how entries are split and which side tells addresses from
 * names. Nothing is shared between calls; only the environment is read.
 */
#include "runtime/conn/proxy/proxy_env.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace proxy {

std::string Lower(std::string_view s) {
  std::string r(s);
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
  std::ranges::transform(r, r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The whole text must be consumed and lie in 1..65535: "80x", "0" and "65536" fail, as does "-1"
// by the range test.
bool ParsePort(std::string_view s, int& port) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  return ec == std::errc() && p == s.data() + s.size() && port > 0 && port < 65536;
}

// Callers check std::isxdigit first; letters go through tolower, so 'B' gives 'b' - 'a' + 10 = 11.
int HexValue(unsigned char c) {
  return IsDigit(static_cast<char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
}

struct Ip {
  int family = 0;
  // Sized for IPv6; an IPv4 address fills the first 4 bytes and leaves the rest zero, which the
  // 16-byte memcmp in NoProxyMatches relies on.
  unsigned char bytes[16] = {};
};

std::optional<Ip> ParseIp(std::string_view s) {
  // inet_pton needs a NUL-terminated text, hence the copy.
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
  // The digit check rejects a sign, which from_chars would otherwise accept.
  if (len.empty() || !std::ranges::all_of(len, IsDigit)) return false;
  int bits = -1;
  auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (ec != std::errc() || p != len.data() + len.size() || bits > (ip.family == AF_INET ? 32 : 128))
    return false;
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, mask = 0x80 >> (i % 8);
    if ((ip.bytes[byte] & mask) != (net->bytes[byte] & mask)) return false;
  }
  return true;
}

// The entry's host, or nothing when the entry is malformed or names another port.
std::optional<std::string> EntryHost(const std::string& entry, std::string_view port,
                                     const NoProxyRules& rules) {
  if (rules.authority_entries) {
    std::string host, e_port;
    if (!SplitAuthority(entry, host, e_port)) return std::nullopt;
    if (!e_port.empty() && e_port != port) return std::nullopt;
    return host;
  }
  std::string_view host;
  int e_port = 0, want = 0;
  SplitHostPort(entry, host, e_port);
  // A port text that is not a number leaves `want` at 0, so any entry with a port fails against
  // it.
  std::from_chars(port.data(), port.data() + port.size(), want);
  // -1 is a bad entry port and the entry is skipped; 0 means no port, so the entry applies to
  // every port.
  if (e_port < 0 || (e_port > 0 && e_port != want)) return std::nullopt;
  return std::string(host);
}

// With dot_covers_domain, ".example.com" matches "example.com" and "a.example.com" but not
// "badexample.com", because the byte before the suffix must be '.'. Without it, the same entry
// matches only by suffix, so "example.com" itself is not covered.
bool NameMatches(const std::string& host, std::string e_host, const NoProxyRules& rules) {
  if (e_host.starts_with("*.")) e_host.erase(0, 1);
  if (rules.dot_covers_domain) {
    if (e_host.starts_with(".")) e_host.erase(0, 1);
    // An entry of "." or "*." leaves nothing and matches no host.
    if (e_host.empty()) return false;
    return host == e_host || (host.size() > e_host.size() && host.ends_with(e_host) &&
                              host[host.size() - e_host.size() - 1] == '.');
  }
  if (e_host.starts_with(".")) return host.ends_with(e_host);
  return host == e_host || host.ends_with("." + e_host);
}

}  // namespace

std::string Variable(std::string_view lower_name, CaseOrder order) {
  std::string lower(lower_name), upper(lower_name);
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::string& first = order == CaseOrder::LowerFirst ? lower : upper;
  const std::string& second = order == CaseOrder::LowerFirst ? upper : lower;
  // A variable that is set but empty counts as unset.
  if (const char* v = std::getenv(first.c_str()); v && *v) return v;
  if (const char* v = std::getenv(second.c_str()); v && *v) return v;
  return {};
}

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
  // More than one colon means a bare IPv6 address such as "::1": all of it is the host, and the
  // port stays 0.
  if (colon == std::string_view::npos || in.find(':') != colon) return;  // none, or bare v6
  host = in.substr(0, colon);
  if (!ParsePort(in.substr(colon + 1), port)) port = -1;
}

bool SplitAuthority(std::string_view a, std::string& host, std::string& port) {
  // Cutting at the last '@' drops a user part even when it holds an '@' itself.
  if (auto at = a.rfind('@'); at != std::string_view::npos) a = a.substr(at + 1);
  port.clear();
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(a.substr(1, close - 1));
    auto rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = std::string(rest.substr(1));
    }
  } else {
    auto colon = a.find(':');
    if (colon != std::string_view::npos) {
      if (a.find(':', colon + 1) != std::string_view::npos) return false;
      host = std::string(a.substr(0, colon));
      port = std::string(a.substr(colon + 1));
    } else {
      host = std::string(a);
    }
  }
  // An empty port passes, since all_of over nothing is true.
  return std::ranges::all_of(port, IsDigit);
}

std::string PercentDecode(std::string_view s, Escapes escapes) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs two characters after '%'; a shorter tail is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      const auto a = static_cast<unsigned char>(s[i + 1]);
      const auto b = static_cast<unsigned char>(s[i + 2]);
      if (std::isxdigit(a) && std::isxdigit(b)) {
        out += static_cast<char>(HexValue(a) * 16 + HexValue(b));
        i += 2;
        continue;
      }
      if (escapes == Escapes::HexOrMinusHex && a == '-' && std::isxdigit(b)) {
        out += static_cast<char>(-HexValue(b));
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host_in, std::string_view port,
                    const NoProxyRules& rules) {
  // The host is lowered and parsed once, not once per entry.
  const std::string host = Lower(host_in);
  const auto host_ip = ParseIp(host);
  std::string_view list = no_proxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    const std::string entry = Lower(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // With kHttpRules and a name host, a '/' entry falls through to the name comparison; with
    // kBrokerRules it can only match an address.
    if (entry.find('/') != std::string::npos && (rules.entry_tells_addresses || host_ip)) {
      if (host_ip && InCidr(*host_ip, entry)) return true;
      continue;
    }
    const auto e_host = EntryHost(entry, port, rules);
    if (!e_host) continue;
    const auto e_ip = ParseIp(*e_host);
    if (rules.entry_tells_addresses ? e_ip.has_value() : host_ip.has_value()) {
      // memcmp over all 16 bytes is correct for IPv4 too, because both tails are zero.
      if (host_ip && e_ip && host_ip->family == e_ip->family &&
          std::memcmp(host_ip->bytes, e_ip->bytes, 16) == 0)
        return true;
      continue;
    }
    if (NameMatches(host, *e_host, rules)) return true;
  }
  return false;
}

}  // namespace proxy
