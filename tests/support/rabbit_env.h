// One RabbitMQ broker for a whole test binary (a start takes 12-30 s): the environment starts it
// before the first test and stops it after the last.
//
//   testsupport::RabbitMq* g_broker = nullptr;   // null when the broker did not start
//   [[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
//       new testsupport::RabbitMqEnvironment("user", "password", &g_broker));
//
// RabbitMqTlsEnvironment does the same for a broker with a TLS listener besides the plain one:
// it makes the test certificates first (certs.h), then starts the broker with server.pem and
// server.key, checking clients' certificates against ca.pem; after the last test the broker goes
// first, then the certificates.
//
//   std::unique_ptr<testsupport::TestPki> g_pki;   // null when openssl failed (no broker then)
//   testsupport::RabbitMq* g_broker = nullptr;
//   [[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
//       new testsupport::RabbitMqTlsEnvironment("user", "password",
//                                               {.require_certificate = true}, &g_pki, &g_broker));
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/brokers.h"
#include "tests/support/certs.h"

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

class RabbitMqTlsEnvironment : public ::testing::Environment {
 public:
  struct Options {
    bool require_certificate = false;  // clients must show a certificate signed by ca.pem
  };
  RabbitMqTlsEnvironment(std::string user, std::string password, Options options,
                         std::unique_ptr<TestPki>* pki, RabbitMq** out)
      : user_(std::move(user)),
        password_(std::move(password)),
        options_(options),
        pki_(pki),
        out_(out) {}
  void SetUp() override {
    *pki_ = TestPki::Make();
    if (!*pki_) return;
    broker_ = RabbitMq::Start(user_, password_,
                              {.cafile = (*pki_)->Path("ca.pem"),
                               .certfile = (*pki_)->Path("server.pem"),
                               .keyfile = (*pki_)->Path("server.key"),
                               .require_certificate = options_.require_certificate});
    *out_ = broker_.get();
  }
  void TearDown() override {
    *out_ = nullptr;
    broker_.reset();
    pki_->reset();
  }

 private:
  std::string user_, password_;
  Options options_;
  std::unique_ptr<TestPki>* pki_;
  RabbitMq** out_;
  std::unique_ptr<RabbitMq> broker_;
};

}  // namespace testsupport
