// The settings file as the process reads it: any text either loads into a store whose keys read
// back without failing, or is refused with a reason; nothing else (no crash, no unbounded
// recursion or memory through deep nesting or aliases).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/app/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = settings::Store::Parse(text, [](const std::string&) { return std::nullopt; });
  if (!s) {
    if (s.error().empty()) __builtin_trap();  // a refusal always says why
    return 0;
  }
  for (const char* key : {"driver.id", "mqtt.port", "mqtt.password", "driver.timeout", "log.level",
                          "driver.maxMessageMB", "pprof"}) {
    (void)s->GetString(key);
    (void)s->GetInt(key);
    (void)s->GetBool(key);
    (void)s->IsSet(key);
  }
  return 0;
}
