// The key that names a device connection everywhere: the host, a colon and the decimal port, the
// host in square brackets when it holds a colon ("10.0.0.5:502", "[fe80::1]:502"). Pure, and free
// of the client's I/O headers, so that the configuration code can use it alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace services {

std::string HostKey(std::string_view host, std::int64_t port);

}  // namespace services
