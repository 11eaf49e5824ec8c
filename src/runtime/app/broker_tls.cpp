/*
 * Reads one broker's TLS settings from keys prefixed with the broker name, and checks the switches
 * of both brokers at start. Both switches are validated before the TLS switch decides anything,
 * and the file settings are read and checked only with TLS on.
 */
#include "runtime/app/broker_tls.h"

#include <fmt/format.h>

namespace driver::app {

std::expected<conn::TlsOptions, std::string> ReadBrokerTls(const settings::Store& s,
                                                           std::string_view broker) {
  // For broker "rabbit", key("caFile") is "rabbit.caFile".
  auto key = [&](std::string_view name) { return fmt::format("{}.{}", broker, name); };
  conn::TlsOptions t;
  // Both switches are read strictly even with TLS off: "yes" must not mean plain TCP.
  auto enabled = s.GetSwitch(key("tls"));
  if (!enabled) return std::unexpected(enabled.error());
  auto verify = s.GetSwitch(key("verifyHost"));
  if (!verify) return std::unexpected(verify.error());
  t.enabled = *enabled;
  t.verifyHost = *verify;
  // With TLS off the file fields keep their defaults and CheckTlsFiles is not called.
  if (!t.enabled) return t;
  t.caFile = s.GetString(key("caFile"));
  t.certFile = s.GetString(key("certFile"));
  t.keyFile = s.GetString(key("keyFile"));
  t.keyPassword = s.GetString(key("keyPassword"));
  if (auto ok = conn::CheckTlsFiles(t, broker); !ok) return std::unexpected(ok.error());
  return t;
}

std::expected<void, std::string> CheckBrokerSwitches(const settings::Store& s) {
  // The loop stops at the first switch that fails, so the error names only that key.
  for (const char* key : {"mqtt.tls", "mqtt.verifyHost", "rabbit.tls", "rabbit.verifyHost"})
    if (auto v = s.GetSwitch(key); !v) return std::unexpected(v.error());
  return {};
}

}  // namespace driver::app
