// A small MQTT client for tests and benchmarks, on libmosquitto: it subscribes and collects
// what the broker hands it, and can publish a message of its own. The product's client
// publishes only; this is the other end, which tests use to see what arrived.
//
// Threads: libmosquitto's own network thread (mosquitto_loop_start) reads and calls the
// handlers, one message at a time; every method may be called from any thread. Close (or the
// destructor) disconnects and joins that thread: no handler runs after it returns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace testsupport {

// One received message.
struct MqttMessage {
  std::string Topic;
  std::string Payload;
  int Qos = 0;
  bool Retained = false;
};

class MqttSubscriber {
 public:
  using Handler = std::function<void(const MqttMessage&)>;

  // Connects to a plain-TCP listener and waits (up to 10 s) for the CONNACK; nothing on failure.
  static std::unique_ptr<MqttSubscriber> Connect(int port, const std::string& host = "127.0.0.1");
  ~MqttSubscriber();
  MqttSubscriber(const MqttSubscriber&) = delete;
  MqttSubscriber& operator=(const MqttSubscriber&) = delete;

  // Subscribes to `filter` at QoS 0 and waits (up to 10 s) for the SUBACK; `handler` gets every
  // message matching it from then on. False when the subscription failed or was refused.
  bool Message(std::string_view filter, Handler handler);
  // Publishes at QoS 0 and waits (up to 10 s) until the library has written it.
  bool Send(std::string_view topic, std::string_view payload);
  void Close();

  struct State;

 private:
  MqttSubscriber() = default;
  std::unique_ptr<State> st_;
};

}  // namespace testsupport
