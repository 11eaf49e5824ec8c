// Feeds arbitrary bytes to the REST client's answer decoding as a token answer, a query answer
// and a latest-values answer, as a 2xx JSON answer would be decoded.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/api/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  api::AuthToken token;
  (void)api::Out(&token).Decode(bytes);
  api::QueryData query;
  (void)api::Out(&query).Decode(bytes);
  std::vector<api::RealTimeData> latest;
  if (api::Out(&latest).Decode(bytes)) (void)api::EncodeJson(nlohmann::json(latest));
  nlohmann::json any;
  if (api::Out(&any).Decode(bytes)) (void)api::EncodeJson(any);
  return 0;
}
