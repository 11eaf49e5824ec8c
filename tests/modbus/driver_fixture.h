// Shared set-up of the Modbus driver tests: configuration documents, a driver with short
// scheduling seconds and supervision period, and the recording App.
#pragma once

#include <utility>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/metrics/metrics.h"
#include "services/modbus/modbus_driver.h"
#include "sim_device.h"
#include "support/recording_app.h"

namespace drvtest {

using json = nlohmann::json;
using namespace std::chrono_literals;
using logger::Level;

inline json Tag(std::string id, int area, int offset, std::string type,
                json extra = json::object()) {
  json t = {
      {"id", id}, {"name", id + "-name"}, {"area", area}, {"offset", offset}, {"dataType", type}};
  for (auto& [k, v] : extra.items()) t[k] = v;
  return t;
}

inline json Settings(std::uint16_t port, int interval = 1, int unit = 1, bool autoAddr = false) {
  return {{"ip", "127.0.0.1"},
          {"port", port},
          {"unit", unit},
          {"interval", interval},
          {"autoAddr", autoAddr}};
}

// One model "m1" whose devices take the model's tags and settings unless given their own.
inline json Model(json tags, json settings, json devices, json commands = json::array()) {
  return {{"id", "m1"},
          {"device", {{"tags", tags}, {"settings", settings}, {"commands", commands}}},
          {"devices", devices}};
}

inline json Dev(std::string id, std::string uid, json device = json::object()) {
  return {{"id", id}, {"uid", uid}, {"device", device}};
}

class DriverTest : public ::testing::Test {
 protected:
  // Scheduling second of the tests: "@every 10s" takes half a real second.
  static constexpr auto kSecond = 50ms;

  void MakeDriver(std::chrono::nanoseconds second = kSecond,
                  std::chrono::milliseconds supervision = 150ms,
                  std::chrono::milliseconds timeout = 2s) {
    services::ModbusDriverOptions o;
    o.second = second;
    o.supervision_period = supervision;
    o.frame_trace = false;
    o.settings = [timeout] { return services::ConnectionSettings{timeout, 0ms}; };
    o.metrics = metrics_.get();
    drv_ = services::ModbusDriver::NewModbusDriver(std::move(o));
  }
  void TearDown() override {
    if (drv_) (void)drv_->Stop(app_);
    drv_.reset();
  }
  driver::Status Start(const json& doc) { return drv_->Start(app_, doc.dump()); }
  driver::Status Reload(const json& doc) { return drv_->Reload(app_, doc.dump()); }

  template <class P>
  static bool WaitFor(P pred, std::chrono::milliseconds d = 10s) {
    return testsupport::RecordingApp::WaitFor(pred, d);
  }

  std::unique_ptr<metrics::Metrics> metrics_;  // set before MakeDriver to count; outlives it
  testsupport::RecordingApp app_;              // outlives the driver
  std::unique_ptr<services::ModbusDriver> drv_;
};

}  // namespace drvtest
