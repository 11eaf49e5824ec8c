/*
 * Checks a broker's TLS settings once at start: each named file is opened for reading and closed
 * at once, then a certificate without its key, or a key without its certificate, is refused; the
 * first problem found is the error returned.
 */
#include "runtime/conn/tls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace conn {

std::expected<void, std::string> CheckTlsFiles(const TlsOptions& t, std::string_view prefix) {
  if (!t.enabled) return {};
  auto key = [&](std::string_view name) { return fmt::format("{}.{}", prefix, name); };
  for (auto [name, path] : {std::pair{"caFile", &t.caFile}, std::pair{"certFile", &t.certFile},
                            std::pair{"keyFile", &t.keyFile}}) {
    // An empty path is skipped; for caFile it means the system's CA certificates.
    if (path->empty()) continue;
    std::FILE* f = std::fopen(path->c_str(), "r");
    if (!f)
      return std::unexpected(
          fmt::format("{}: cannot read \"{}\": {}", key(name), *path, std::strerror(errno)));
    std::fclose(f);
  }
  if (t.certFile.empty() != t.keyFile.empty())
    return std::unexpected(
        fmt::format("{} and {} go together: set both or neither", key("certFile"), key("keyFile")));
  return {};
}

}  // namespace conn
