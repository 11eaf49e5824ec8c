// One RabbitMQ broker for a whole test binary (a start takes 12-30 s): the environment starts it
// before the first test and stops it after the last.
//
//   testsupport::RabbitMq* g_broker = nullptr;   // null when the broker did not start
//   [[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
//       new testsupport::RabbitMqEnvironment("user", "password", &g_broker));
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/brokers.h"

namespace testsupport {

class RabbitMqEnvironment : public ::testing::Environment {
 public:
  RabbitMqEnvironment(std::string user, std::string password, RabbitMq** out)
      : user_(std::move(user)), password_(std::move(password)), out_(out) {}
  void SetUp() override {
    broker_ = RabbitMq::Start(user_, password_);
    *out_ = broker_.get();
  }
  void TearDown() override {
    *out_ = nullptr;
    broker_.reset();
  }

 private:
  std::string user_, password_;
  RabbitMq** out_;
  std::unique_ptr<RabbitMq> broker_;
};

}  // namespace testsupport
