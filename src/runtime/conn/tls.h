// TLS for a broker connection, one description for MQTT and AMQP.
//
// Off by default: plain TCP. With TLS the broker's certificate must chain to `caFile` (PEM; empty:
// the system's CA certificates, /etc/ssl/certs) and, unless `verifyHost` is false, name the host
// connected to (a DNS name or an IP address). `certFile`/`keyFile` give a client certificate for
// brokers that require one; `keyPassword` decrypts an encrypted key and is never logged or put in
// an error text.
//
// The application reads these from its settings once at start (app/broker_tls.h) and
// checks them there with CheckTlsFiles; the clients take them as they are.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace conn {

struct TlsOptions {
  bool enabled = false;
  std::string caFile;  // empty: the system's CA certificates
  std::string certFile;
  std::string keyFile;
  std::string keyPassword;
  bool verifyHost = true;
};

// With TLS on: every file named must be readable now, and a certificate needs its key (and the
// reverse). The error names the setting `<prefix>.<field>` and the path; never the passphrase.
// Without TLS nothing is looked at.
std::expected<void, std::string> CheckTlsFiles(const TlsOptions& tls, std::string_view prefix);

}  // namespace conn
