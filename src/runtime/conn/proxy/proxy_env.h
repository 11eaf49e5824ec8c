// Proxy settings from the process environment, shared by the transports that may go through a
// proxy: the broker connection (a SOCKS5 proxy from all_proxy) and the WebSocket connection (an
// HTTP CONNECT proxy from http_proxy / https_proxy). Here: reading those variables, deciding
// whether a NO_PROXY list exempts a host, splitting "host:port" texts, and percent-decoding the
// user:password part of a proxy URL. What a proxy URL may look like stays with each transport.
//
// The two transports read these settings in slightly different ways, and each keeps its own:
// which spelling of a variable wins (CaseOrder), how a NO_PROXY entry is written and what it
// covers (NoProxyRules: kBrokerRules, kHttpRules), which escapes a percent-decoder takes
// (Escapes). Every difference is spelled out where it is chosen.
//
// Pure apart from reading the environment; any thread, as long as no thread changes the
// environment meanwhile. Nothing throws.
#pragma once

#include <string>
#include <string_view>

namespace proxy {

// `s` without the white space (std::isspace: blanks, tabs, line ends, vertical tab, form feed)
// around it, and `s` with ASCII letters in lower case: how proxy URLs and lists are read.
std::string_view Trim(std::string_view s);
std::string Lower(std::string_view s);

// Which spelling of a variable is looked at first; the other is taken when the first is unset or
// empty.
enum class CaseOrder { LowerFirst, UpperFirst };

// The value of the environment variable `lower_name` ("no_proxy", "all_proxy", ...) or of its
// upper-case spelling, in `order`; empty when neither is set to a non-empty text.
std::string Variable(std::string_view lower_name, CaseOrder order);

// "host:port", "[v6]:port", "host" or a bare "v6" address, as the broker's proxy settings write
// them. `port` is 0 when there is none and -1 when it is not a number in 1..65535; `host` is a
// part of `in`, without brackets. Text after "]" that is not ":port" is ignored.
void SplitHostPort(std::string_view in, std::string_view& host, int& port);

// "[user@]host[:port]" / "[user@][v6][:port]" as written in a URL's authority: the user part is
// dropped, `port` is the digits after the colon as written (possibly empty). False when the text
// is malformed: an unclosed or trailing-garbage bracket, a second colon outside brackets, or a
// port that is not all digits.
bool SplitAuthority(std::string_view in, std::string& host, std::string& port);

// Which "%" escapes a decoder takes.
enum class Escapes {
  Hex,  // "%" and two hex digits
  // Also "%-" and one hex digit, as the byte of that negative value ("%-1" gives 0xFF): the
  // broker's SOCKS5 credentials have always been decoded so.
  HexOrMinusHex,
};

// `s` with every escape of the kind `escapes` replaced by its byte; anything else, including a
// "%" that starts no escape (a truncated "%4" at the end, "%zz"), is kept as it is.
std::string PercentDecode(std::string_view s, Escapes escapes = Escapes::Hex);

// How a NO_PROXY list is read. Both transports: entries are separated by commas, white space
// around an entry is ignored, case is ignored; "*" exempts every host; an entry with a "/" is an
// IPv4 or IPv6 CIDR block matching addresses in it; an entry that is an IP address matches that
// address; an entry with ":port" matches that port only; "*.domain" reads as ".domain"; a name
// matches itself and its subdomains (on a label boundary).
struct NoProxyRules {
  // ".domain" also exempts the domain itself; otherwise only hosts ending in ".domain".
  bool dot_covers_domain;
  // Entries are split with SplitAuthority (the port compared as written; "host:" has no port; a
  // bare IPv6 entry such as "::1" is malformed and skipped). Otherwise with SplitHostPort (the
  // port compared as a number; an entry with a bad or empty port is skipped).
  bool authority_entries;
  // Who tells addresses from names. The entry: an IP or CIDR entry matches only addresses, and
  // any other entry is compared as a name, with an address host too, as text ("0.0.1" covers
  // 10.0.0.1). Otherwise the host: an address host is matched by IP and CIDR entries only, and a
  // name host compares every entry as a name ("10.1.2.3" covers the name "x.10.1.2.3").
  bool entry_tells_addresses;
};

// The broker connection's reading (the SOCKS5 proxy of all_proxy).
inline constexpr NoProxyRules kBrokerRules{
    .dot_covers_domain = true, .authority_entries = false, .entry_tells_addresses = true};
// The WebSocket connection's reading (the HTTP proxy of http_proxy / https_proxy).
inline constexpr NoProxyRules kHttpRules{
    .dot_covers_domain = false, .authority_entries = true, .entry_tells_addresses = false};

// Whether the NO_PROXY list `no_proxy` exempts `host` (without brackets) on `port` (decimal).
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port,
                    const NoProxyRules& rules);

}  // namespace proxy
