// HostKey stands alone: the configuration code uses it without the rest of the client.
#include <cstdint>
#include <string>
#include <string_view>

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
