// Where a record goes, decided from the broker setting and the device uid alone.
#include "runtime/outbound/route.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using outbound::Broker;

// Only the exact word "rabbit" selects AMQP, so "Rabbit" and an empty setting both mean MQTT. The
// key is "data." plus the uid for AMQP and "data/" plus the uid for MQTT.
TEST(Route, OnlyRabbitMeansAmqpAndTheKeyCarriesTheUidAfterItsPrefix) {
  struct Case {
    std::string send_method;
    Broker broker;
    std::string key;
  } cases[] = {
      {"rabbit", Broker::Amqp, "data.dev-1"},
      {"", Broker::Mqtt, "data/dev-1"},
      {"mqtt", Broker::Mqtt, "data/dev-1"},
      {"Rabbit", Broker::Mqtt, "data/dev-1"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the send method being tried.
    SCOPED_TRACE(c.send_method);
    EXPECT_EQ(outbound::BrokerOf(c.send_method), c.broker);
    EXPECT_EQ(outbound::RecordKey(c.broker, "dev-1"), c.key);
  }
}

// MQTT refuses a '+' wildcard, a NUL byte, invalid UTF-8, and a body that cannot fit under MQTT's
// 268435455-byte remaining-length limit. AMQP limits the routing key to 255 bytes and treats '+'
// as an ordinary character.
TEST(Route, ARecordTheBrokerCanNeverTakeIsRefusedWithoutEncodingIt) {
  struct Case {
    const char* name;
    Broker broker;
    std::string key;
    std::size_t body;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"plain mqtt", Broker::Mqtt, "data/a", 100, nullptr},
      {"mqtt wildcard", Broker::Mqtt, "data/a+b", 10, "holds a wildcard"},
      {"mqtt NUL", Broker::Mqtt, std::string("data/a\0b", 8), 10, "holds a NUL byte"},
      {"mqtt bad UTF-8", Broker::Mqtt, "data/\xff", 10, "is not valid UTF-8"},
      {"mqtt over the packet limit", Broker::Mqtt, "data/a", 268435455, "too large"},
      {"amqp 255 bytes", Broker::Amqp, std::string(255, 'k'), 10, nullptr},
      {"amqp 256 bytes", Broker::Amqp, std::string(256, 'k'), 10, "more than 255"},
      {"amqp wildcard is only a key", Broker::Amqp, "data.a+b", 10, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = outbound::CheckRecord(c.broker, c.key, c.body);
    if (!c.error) {
      EXPECT_TRUE(ok) << ok.error();
    } else {
      ASSERT_FALSE(ok);
      // Only a part of the error text is required, so its wording can grow.
      EXPECT_NE(ok.error().find(c.error), std::string::npos) << ok.error();
    }
  }
}

}  // namespace
