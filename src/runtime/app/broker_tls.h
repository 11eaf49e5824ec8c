// The TLS settings of a broker connection, read at start-up: `<broker>.tls` (default false: plain
// TCP, as before), `<broker>.caFile`, `<broker>.certFile`, `<broker>.keyFile`,
// `<broker>.keyPassword` and `<broker>.verifyHost` (default true), for broker "mqtt" and
// "rabbit".
//
// `tls` and `verifyHost` are switches (settings::Store::GetSwitch): true or false in the store's
// spellings, anything else an error naming the key, whether TLS is on or not.
//
// With TLS on, every file named must be readable now; one that is not, or a certificate without
// its key (or the reverse), is an error naming the setting and the path, which the caller logs
// before it ends the process: a mistake in the configuration, found at start. The key's
// passphrase is never part of an error. Without TLS the file settings are not looked at.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "runtime/app/settings.h"
#include "runtime/conn/tls.h"

namespace driver::app {

std::expected<conn::TlsOptions, std::string> ReadBrokerTls(const settings::Store& s,
                                                           std::string_view broker);

// The switches of both brokers (`mqtt.tls`, `mqtt.verifyHost`, `rabbit.tls`,
// `rabbit.verifyHost`), checked at start whichever broker is used; the error names the key.
std::expected<void, std::string> CheckBrokerSwitches(const settings::Store& s);

}  // namespace driver::app
