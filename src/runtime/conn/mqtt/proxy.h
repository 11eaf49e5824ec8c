// Proxy selection from the environment for the broker connection. Pure apart from reading the
// environment; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mqtt {

struct Socks5Proxy {
  std::string host;
  int port = 1080;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
};

// "socks5://[user[:password]@]host[:port]" (also "socks5h://"); anything else, or an empty
// text, gives nothing (a direct connection).
std::optional<Socks5Proxy> ParseSocks5(std::string_view url);

// Whether `no_proxy` (comma-separated: "*", host names matching themselves and their
// subdomains, ".domain" / "*.domain" zones, IP addresses, CIDR blocks, each optionally with
// ":port") exempts `host`:`port`.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port);

// The proxy the connection to `host` goes through: the all_proxy / ALL_PROXY value when set and
// `host` is not matched by no_proxy / NO_PROXY ("*", exact names, ".domain" / "domain" suffixes,
// IP addresses, optional ":port"), else empty.
std::string ProxyFor(std::string_view host, int port);

}  // namespace mqtt
