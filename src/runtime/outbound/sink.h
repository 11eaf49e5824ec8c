// Where records and platform log records leave the process.
//
// The application object (runtime/app) hands every message to a Sink: NewApp installs the
// BrokerSink over the real broker connections (broker_sink.h), tests a recording one. A Sink is
// safe for concurrent use; its calls return once the connection has finished with the message
// (written, taken by store-and-forward, or for AMQP with confirms without store-and-forward,
// acknowledged by the broker).
#pragma once

#include <span>
#include <string_view>

#include "runtime/driver/driver.h"

namespace outbound {

using driver::Status;

class Sink {
 public:
  // `device`: the device uid of a record (data point); empty for a platform log record. A sink
  // with store-and-forward keeps records (only) while the broker is away.
  struct MqttMessage {
    std::string_view topic, payload;
    std::string_view device = {};
  };
  struct AmqpMessage {
    std::string_view exchange, routing_key, body;
    std::string_view device = {};
  };

  virtual ~Sink() = default;
  // MQTT, QoS 0, not retained; returns once the client has finished with the message.
  virtual Status Mqtt(std::string_view topic, std::string_view payload) = 0;
  // AMQP publish to `exchange` with `routing_key`.
  virtual Status Amqp(std::string_view exchange, std::string_view routing_key,
                      std::string_view body) = 0;
  // Mqtt for every message, in order, as one write where the connection allows; results[i] is
  // the outcome of msgs[i]. Returns once the client has finished with all of them.
  virtual void MqttBatch(std::span<const MqttMessage> msgs, std::span<Status> results) {
    for (std::size_t i = 0; i < msgs.size(); ++i) results[i] = Mqtt(msgs[i].topic, msgs[i].payload);
  }
  // Amqp for every message, all in flight together where the connection allows.
  virtual void AmqpBatch(std::span<const AmqpMessage> msgs, std::span<Status> results) {
    for (std::size_t i = 0; i < msgs.size(); ++i)
      results[i] = Amqp(msgs[i].exchange, msgs[i].routing_key, msgs[i].body);
  }
  // True when an AMQP record makes its caller wait for the broker's answer (a round trip, not
  // only a write); false when the sink keeps records itself until the broker acknowledges them
  // (store-and-forward).
  virtual bool AmqpWaitsForBroker() const { return true; }
  // Closes the connections (MQTT with its 250 ms quiesce, then AMQP when open).
  virtual void Close() = 0;
};

}  // namespace outbound
