/*
 * Chooses the broker connection's proxy from the environment and parses a SOCKS5 URL into host,
 * port and decoded credentials. ProxyFor returns the all_proxy text unparsed. The text helpers and
 * no_proxy matching come from the shared proxy code, run here with the broker's rules.
 */
#include "runtime/conn/mqtt/proxy.h"

#include <algorithm>
#include <cctype>

#include "runtime/conn/proxy/proxy_env.h"

namespace mqtt {

std::optional<Socks5Proxy> ParseSocks5(std::string_view url) {
  url = proxy::Trim(url);
  std::string_view rest;
  const std::string lower = proxy::Lower(url.substr(0, std::min<std::size_t>(url.size(), 10)));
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
    p.user = proxy::PercentDecode(info.substr(0, colon), proxy::Escapes::HexOrMinusHex);
    if (colon != std::string_view::npos)
      p.password = proxy::PercentDecode(info.substr(colon + 1), proxy::Escapes::HexOrMinusHex);
  }
  std::string_view host;
  int port = 0;
  proxy::SplitHostPort(rest, host, port);
  if (host.empty() || port < 0) return std::nullopt;
  p.host = std::string(host);
  // A port of 0 keeps the default 1080.
  if (port > 0) p.port = port;
  return p;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port) {
  return proxy::NoProxyMatches(no_proxy, host, std::to_string(port), proxy::kBrokerRules);
}

std::string ProxyFor(std::string_view host, int port) {
  std::string all = proxy::Variable("all_proxy", proxy::CaseOrder::LowerFirst);
  if (all.empty()) return {};
  if (NoProxyMatches(proxy::Variable("no_proxy", proxy::CaseOrder::LowerFirst), host, port))
    return {};
  return all;
}

}  // namespace mqtt
