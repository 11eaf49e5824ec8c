// Feeds arbitrary bytes to the control channel as one message: decodes it as a request and acts
// on it against a fake driver, as the request loop does, and encodes the reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "runtime/app/control.h"

namespace {

class FakeApp final : public driver::App {
 public:
  logger::Logger& GetLogger() override { std::abort(); }  // never reached from a request
  void LogDebug(std::string_view, const driver::Value&) override {}
  void LogError(std::string_view, const driver::Value&) override {}
  void LogInfo(std::string_view, const driver::Value&) override {}
  void LogWarn(std::string_view, const driver::Value&) override {}
  [[noreturn]] void Start(driver::Driver&, const std::vector<driver::Handler*>&) override {
    std::abort();
  }
  driver::Status WritePoints(driver::Point) override { return {}; }
};

// Echoes what it is handed, so that the reply path sees the request's values.
class FakeDriver final : public driver::Driver {
 public:
  std::expected<driver::Value, std::string> Debug(driver::App&, std::string_view data) override {
    return driver::Value(std::string(data));
  }
  driver::Status Reload(driver::App&, std::string_view) override { return {}; }
  std::expected<driver::Value, std::string> Run(driver::App&, std::string_view id,
                                                std::string_view command) override {
    if (id.empty()) return driver::Value();
    if (command.size() % 2) return std::unexpected(std::string(command));
    return driver::Value(std::string(id));
  }
  std::expected<std::string, std::string> Schema(driver::App&) override {
    return std::string("{}");
  }
  driver::Status Start(driver::App&, std::string_view config) override {
    if (config.empty()) return std::unexpected(std::string("empty"));
    return {};
  }
  driver::Status Stop(driver::App&) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FakeApp app;
  static FakeDriver drv;
  static std::mutex mu;
  static std::atomic<bool> reloaded{false};
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  driver::app::RequestContext ctx{app, drv, mu, reloaded,
                                  [bytes]() -> std::expected<std::string, std::string> {
                                    if (bytes.size() % 3 == 0)
                                      return std::unexpected(std::string("down"));
                                    return std::string(bytes.substr(0, 16));
                                  }};
  auto request = driver::app::DecodeRequestText(bytes);
  if (!request || !*request) return 0;
  auto reply = driver::app::HandleRequest(**request, ctx);
  (void)driver::app::EncodeReply((*request)->RequestId, reply);
  return 0;
}
