/*
 * Builds the connection key from host and port, bracketing any host that contains a colon.
 */
#include "services/client/host_key.h"

namespace services {

std::string HostKey(std::string_view host, std::int64_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  std::string key;
  key.reserve(host.size() + 8);
  if (v6) key += '[';
  key += host;
  if (v6) key += ']';
  key += ':';
  key += std::to_string(port);
  return key;
}

}  // namespace services
