// Feeds arbitrary bytes to the configuration decoder as a whole document and as a single
// command, derives every device of what decodes, and orders the results, as a start would.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/decode.h"
#include "services/modbus/config.h"
#include "utils/ops_sort.h"
#include "utils/tags_sort.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto models = models::DecodeModels(bytes)) {
    for (const auto& m : *models) {
      for (const auto& d : m.Devices) {
        auto eff = services::DeriveDevice(m, d);
        if (!eff) continue;
        auto tags = utils::SortTagByOffset(eff->DeviceConfig.Tags);
        for (const auto& t : tags) {
          (void)driver::Dump(t.Fixed);
          if (t.TagValue) (void)driver::Dump(driver::Value(*t.TagValue));
        }
        for (const auto& c : eff->DeviceConfig.Commands) (void)utils::SortOpByOffset(c.Ops);
      }
    }
  }
  if (auto cmd = models::DecodeCommand(bytes)) {
    (void)utils::SortOpByOffset(cmd->Ops);
    (void)driver::Dump(driver::Value(cmd->Params));
  }
  return 0;
}
