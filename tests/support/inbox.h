// Collects the MQTT messages a test receives, from the product's subscriptions (`mqtt::Mqtt`'s
// Message, Subscribe, AddRoute) or from the tests' own subscriber (MqttSubscriber) alike.
//
// Handler() gives a callable that both kinds of handler take; it may be called from any number
// of threads at once (the product runs its handlers concurrently). The inbox must outlive the
// clients that feed it (declare it before them): the product's handlers may run until its
// client is destroyed, Close or not.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include "tests/support/mqtt_subscriber.h"

namespace testsupport {

class Inbox {
 public:
  // Takes any message with Topic, Payload, Qos and Retained members.
  template <class M>
  void Add(const M& m) {
    std::lock_guard lk(mu_);
    msgs_.push_back({m.Topic, m.Payload, m.Qos, m.Retained});
    cv_.notify_all();  // under the lock: a test that saw the message may destroy the inbox
  }

  // A handler for MqttSubscriber (message) and for the product (client, message).
  struct Sink {
    Inbox* in;
    template <class M>
    void operator()(const M& m) const {
      in->Add(m);
    }
    template <class C, class M>
    void operator()(C&, const M& m) const {
      in->Add(m);
    }
  };
  Sink Handler() { return Sink{this}; }

  std::size_t Count() {
    std::lock_guard lk(mu_);
    return msgs_.size();
  }
  bool Has(std::string_view topic, std::string_view payload) {
    std::lock_guard lk(mu_);
    for (auto& m : msgs_)
      if (m.Topic == topic && m.Payload == payload) return true;
    return false;
  }
  // What arrived so far, in the order the handlers ran.
  std::vector<MqttMessage> Messages() {
    std::lock_guard lk(mu_);
    return msgs_;
  }
  // Waits up to `deadline` for at least `n` messages; what arrived by then.
  std::vector<MqttMessage> WaitFor(std::size_t n,
                                   std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, deadline, [&] { return msgs_.size() >= n; });
    return msgs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MqttMessage> msgs_;
};

}  // namespace testsupport
