/*
 * Implements MqttSubscriber on libmosquitto. Connect creates a State and hands its address to the
 * library as user data. The library's network thread then runs the callbacks below, which record
 * the CONNACK code, SUBACK grants and finished publishes under `mu` and wake the waiters. Callers
 * block in WaitFor for at most 10 s. Incoming messages are matched against the stored filter
 * routes.
 */
#include "tests/support/mqtt_subscriber.h"

#include <mosquitto.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace testsupport {

// Held through a unique_ptr, so the address given to libmosquitto as user data never moves.
struct MqttSubscriber::State {
  mosquitto* m = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  int connack = -1;
  std::map<int, bool> subacks;  // message id -> granted
  std::map<int, bool> published;
  std::vector<std::pair<std::string, Handler>> routes;
  bool looping = false;

  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), pred);
  }
};

namespace {

using State = MqttSubscriber::State;

State* Self(void* ud) {
  return static_cast<State*>(ud);
}

void OnConnect(mosquitto*, void* ud, int rc) {
  auto* s = Self(ud);
  std::lock_guard lk(s->mu);
  s->connack = rc;
  s->cv.notify_all();
}

void OnSubscribe(mosquitto*, void* ud, int mid, int count, const int* granted) {
  auto* s = Self(ud);
  bool ok = true;
  // Granted codes of 0x80 and above are refusals; one refused filter marks the whole SUBACK as
  // failed.
  for (int i = 0; i < count; ++i) ok = ok && granted[i] < 0x80;
  std::lock_guard lk(s->mu);
  s->subacks[mid] = ok;
  s->cv.notify_all();
}

void OnPublish(mosquitto*, void* ud, int mid) {
  auto* s = Self(ud);
  std::lock_guard lk(s->mu);
  s->published[mid] = true;
  s->cv.notify_all();
}

void OnMessage(mosquitto*, void* ud, const mosquitto_message* msg) {
  auto* s = Self(ud);
  MqttMessage m;
  m.Topic = msg->topic;
  if (msg->payloadlen > 0)
    m.Payload.assign(static_cast<const char*>(msg->payload),
                     static_cast<std::size_t>(msg->payloadlen));
  m.Qos = msg->qos;
  m.Retained = msg->retain;
  // Matching handlers are copied out and run after unlocking, so no handler code runs while `mu`
  // is held.
  std::vector<MqttSubscriber::Handler> targets;
  {
    std::lock_guard lk(s->mu);
    for (auto& [filter, h] : s->routes) {
      bool match = false;
      if (mosquitto_topic_matches_sub(filter.c_str(), msg->topic, &match) == MOSQ_ERR_SUCCESS &&
          match)
        targets.push_back(h);
    }
  }
  for (auto& h : targets) h(m);
}

}  // namespace

std::unique_ptr<MqttSubscriber> MqttSubscriber::Connect(int port, const std::string& host) {
  // The function-local static makes mosquitto_lib_init run once per process, even with concurrent
  // first calls.
  static const int init = mosquitto_lib_init();
  (void)init;
  std::unique_ptr<MqttSubscriber> c(new MqttSubscriber());
  c->st_ = std::make_unique<State>();
  State* s = c->st_.get();
  s->m = mosquitto_new(nullptr, true, s);
  if (!s->m) return nullptr;
  mosquitto_int_option(s->m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(s->m, &OnConnect);
  mosquitto_subscribe_callback_set(s->m, &OnSubscribe);
  mosquitto_publish_callback_set(s->m, &OnPublish);
  mosquitto_message_callback_set(s->m, &OnMessage);
  if (mosquitto_connect_async(s->m, host.c_str(), port, 60) != MOSQ_ERR_SUCCESS) return nullptr;
  if (mosquitto_loop_start(s->m) != MOSQ_ERR_SUCCESS) return nullptr;
  s->looping = true;
  // `connack` starts at -1, so any code the broker returns ends the wait; only 0 counts as
  // accepted.
  if (!s->WaitFor([&] { return s->connack >= 0; }) || s->connack != 0) return nullptr;
  return c;
}

MqttSubscriber::~MqttSubscriber() {
  Close();
}

bool MqttSubscriber::Message(std::string_view filter, Handler handler) {
  State* s = st_.get();
  const std::string f(filter);
  {
    std::lock_guard lk(s->mu);
    if (!s->m) return false;
    // The route is stored before subscribing, so messages that follow the SUBACK straight away
    // already find their handler.
    s->routes.emplace_back(f, std::move(handler));
  }
  int mid = 0;
  if (mosquitto_subscribe(s->m, &mid, f.c_str(), 0) != MOSQ_ERR_SUCCESS) return false;
  // The map keeps the SUBACK even if the callback fires before this wait begins.
  if (!s->WaitFor([&] { return s->subacks.contains(mid); })) return false;
  std::lock_guard lk(s->mu);
  return s->subacks[mid];
}

bool MqttSubscriber::Send(std::string_view topic, std::string_view payload) {
  State* s = st_.get();
  int mid = 0;
  if (!s->m ||
      mosquitto_publish(s->m, &mid, std::string(topic).c_str(), static_cast<int>(payload.size()),
                        payload.data(), 0, false) != MOSQ_ERR_SUCCESS)
    return false;
  return s->WaitFor([&] { return s->published.contains(mid); });
}

void MqttSubscriber::Close() {
  State* s = st_.get();
  if (!s || !s->m) return;
  mosquitto_disconnect(s->m);
  // With force false, loop_stop waits for the network thread, which exits once the disconnect is
  // done.
  if (s->looping) mosquitto_loop_stop(s->m, false);
  mosquitto_destroy(s->m);
  // A null handle makes Message and Send return false and a second Close do nothing.
  s->m = nullptr;
}

}  // namespace testsupport
