// Feeds arbitrary bytes to the configuration decoder as a whole document and as a single
// command, and derives every device of what decodes, as a start would.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/decode.h"
#include "services/modbus/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto models = models::DecodeModels(bytes)) {
    for (const auto& m : *models) {
      for (const auto& d : m.Devices) {
        auto eff = services::DeriveDevice(m, d);
        if (!eff) continue;
        for (const auto& t : eff->DeviceConfig.Tags) {
          (void)driver::Dump(t.Fixed);
          if (t.TagValue) (void)driver::Dump(driver::Value(*t.TagValue));
        }
      }
    }
  }
  if (auto cmd = models::DecodeCommand(bytes)) {
    (void)driver::Dump(driver::Value(cmd->Params));
  }
  return 0;
}
