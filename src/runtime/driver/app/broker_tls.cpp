/*
 * Reads one broker's TLS settings from keys prefixed with its name, such as "<broker>.tls" and
 * "<broker>.caFile", and checks them before use. verifyHost must read as true or false, each named
 * file must open for reading, and a client certificate and key must be given as a pair.
 */
#include "runtime/driver/app/broker_tls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace driver::app {

std::expected<BrokerTls, std::string> ReadBrokerTls(const settings::Store& s,
                                                    std::string_view broker) {
  auto key = [&](std::string_view name) { return fmt::format("{}.{}", broker, name); };
  BrokerTls t;
  t.enabled = s.GetBool(key("tls"));
  // With tls off, no other key is read and every other field keeps BrokerTls's default.
  if (!t.enabled) return t;
  t.caFile = s.GetString(key("caFile"));
  t.certFile = s.GetString(key("certFile"));
  t.keyFile = s.GetString(key("keyFile"));
  t.keyPassword = s.GetString(key("keyPassword"));
  // Only an explicit false turns the check off; a value that is neither is refused.
  const std::string verify = s.GetString(key("verifyHost"));
  if (verify == "0" || verify == "f" || verify == "F" || verify == "false" || verify == "FALSE" ||
      verify == "False")
    t.verifyHost = false;
  else if (!verify.empty() && !settings::ToBool(verify))
    return std::unexpected(
        fmt::format("{}: \"{}\" is neither true nor false", key("verifyHost"), verify));
  for (auto [name, path] : {std::pair{"caFile", &t.caFile}, std::pair{"certFile", &t.certFile},
                            std::pair{"keyFile", &t.keyFile}}) {
    if (path->empty()) continue;
    // The file is only opened and closed again, so that a missing or unreadable path is reported
    // here with errno's text.
    std::FILE* f = std::fopen(path->c_str(), "r");
    if (!f)
      return std::unexpected(
          fmt::format("{}: cannot read \"{}\": {}", key(name), *path, std::strerror(errno)));
    std::fclose(f);
  }
  // caFile alone is allowed; only the certificate and key depend on each other.
  if (t.certFile.empty() != t.keyFile.empty())
    return std::unexpected(
        fmt::format("{} and {} go together: set both or neither", key("certFile"), key("keyFile")));
  return t;
}

}  // namespace driver::app
