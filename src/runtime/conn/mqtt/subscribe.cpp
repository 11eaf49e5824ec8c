// The client's receiving side (see client.h for the state it shares with the loop thread):
// SUBSCRIBE and UNSUBSCRIBE through the library with a token each, the handlers' routes, and the
// pool of handler threads that received messages are handed to, so that a slow handler never
// holds up the loop thread (its reading, pings and watch) nor the other handlers.
#include <algorithm>
#include <cerrno>

#include "runtime/conn/mqtt/client.h"
#include "runtime/conn/mqtt/library.h"
#include "runtime/conn/mqtt/mqtt.h"

namespace mqtt {

namespace {

// Enough for handlers that publish or wait a little to run side by side; made at the first
// message, so a client that subscribes to nothing (the runtime's) has none.
constexpr int kHandlerThreads = 4;

}  // namespace

// ---- Impl: library callbacks (run under mu, on the loop thread) -------------------------------

void Mqtt::Impl::OnSubscribe(mosquitto*, void* ud, int mid, int count, const int* granted) {
  auto* s = Self(ud);
  auto it = s->subscribes.find(mid);
  if (it == s->subscribes.end()) return;
  const bool refused = std::any_of(granted, granted + count, [](int q) { return q >= 0x80; });
  auto acked = it->second;
  s->subscribes.erase(it);
  if (refused) {
    acked.token.Complete(std::unexpected(std::string("subscription refused by the broker")));
  } else if (!acked.remaining || --*acked.remaining == 0) {
    acked.token.Complete({});
  }
}

void Mqtt::Impl::OnUnsubscribe(mosquitto*, void* ud, int mid) {
  auto* s = Self(ud);
  if (auto it = s->unsubscribes.find(mid); it != s->unsubscribes.end()) {
    it->second.token.Complete({});
    s->unsubscribes.erase(it);
  }
}

// The library has acknowledged the message as its QoS asks; every matching handler gets it on
// a handler thread.
void Mqtt::Impl::OnMessage(mosquitto*, void* ud, const mosquitto_message* msg) {
  auto* s = Self(ud);
  std::vector<MessageHandler> targets;
  for (auto& [filter, h] : s->routes) {
    bool match = false;
    if (mosquitto_topic_matches_sub(filter.c_str(), msg->topic, &match) == MOSQ_ERR_SUCCESS &&
        match)
      targets.push_back(h);
  }
  if (targets.empty()) return;
  auto m = std::make_shared<mqtt::Message>();
  m->Topic = msg->topic;
  if (msg->payloadlen > 0)
    m->Payload.assign(static_cast<const char*>(msg->payload),
                      static_cast<std::size_t>(msg->payloadlen));
  m->Qos = msg->qos;
  m->Retained = msg->retain;
  m->MessageID = msg->mid;
  for (auto& h : targets) s->Post([s, h, m] { h(*s->owner, *m); });
}

// ---- Impl: handler threads --------------------------------------------------------------------

void Mqtt::Impl::Post(std::function<void()> fn) {
  {
    std::lock_guard lk(pool_mu);
    if (pool_stop) return;
    pool_q.push_back(std::move(fn));
    if (pool.empty())
      for (int i = 0; i < kHandlerThreads; ++i) pool.emplace_back([this] { PoolRun(); });
  }
  pool_cv.notify_one();
}

void Mqtt::Impl::PoolRun() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(pool_mu);
      pool_cv.wait(lk, [&] { return pool_stop || !pool_q.empty(); });
      if (pool_stop) return;
      fn = std::move(pool_q.front());
      pool_q.pop_front();
    }
    fn();
  }
}

// Messages still queued are dropped; the handlers running finish first.
void Mqtt::Impl::StopPool() {
  {
    std::lock_guard lk(pool_mu);
    pool_stop = true;
  }
  pool_cv.notify_all();
  for (auto& t : pool) t.join();
  pool.clear();
}

void Mqtt::Impl::SetRoute(const std::string& filter, MessageHandler handler) {
  std::erase_if(routes, [&](auto& r) { return r.first == filter; });
  routes.emplace_back(filter, std::move(handler));
}

// ---- Mqtt -------------------------------------------------------------------------------------

Token Mqtt::Subscribe(std::string_view filter, int qos, const MessageHandler& handler) {
  return SubscribeMultiple({{std::string(filter), qos}}, handler);
}

// One SUBSCRIBE per QoS (the library takes one QoS per packet), completed together.
Token Mqtt::SubscribeMultiple(const std::map<std::string, int>& filters,
                              const MessageHandler& handler) {
  if (filters.empty()) return Token::Done(std::unexpected(mosquitto_strerror(MOSQ_ERR_INVAL)));
  if (impl_->state != ConnState::Connected) return Token::Done(std::unexpected(NotConnected()));
  std::map<int, std::vector<const char*>> by_qos;
  for (auto& [f, q] : filters) by_qos[q].push_back(f.c_str());
  impl_->SenderTurn();
  std::unique_lock lk(impl_->mu);
  if (!impl_->m) return Token::Done(std::unexpected(NotConnected()));
  if (handler)
    for (auto& [f, q] : filters) impl_->SetRoute(f, handler);
  Token t;
  auto remaining = std::make_shared<int>(static_cast<int>(by_qos.size()));
  for (auto& [q, list] : by_qos) {
    int mid = 0;
    int rc = mosquitto_subscribe_multiple(impl_->m, &mid, static_cast<int>(list.size()),
                                          const_cast<char* const*>(list.data()), q, 0, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      t.Complete(std::unexpected(ErrText(rc, errno)));
      break;
    }
    impl_->subscribes[mid] = {t, remaining};
  }
  (void)impl_->FlushQueued();  // a failed write is the loop thread's to report
  return t;
}

Token Mqtt::Unsubscribe(const std::vector<std::string>& filters) {
  if (filters.empty()) return Token::Done(std::unexpected(mosquitto_strerror(MOSQ_ERR_INVAL)));
  if (impl_->state != ConnState::Connected) return Token::Done(std::unexpected(NotConnected()));
  std::vector<const char*> list;
  list.reserve(filters.size());
  for (auto& f : filters) list.push_back(f.c_str());
  impl_->SenderTurn();
  std::unique_lock lk(impl_->mu);
  if (!impl_->m) return Token::Done(std::unexpected(NotConnected()));
  for (auto& f : filters) std::erase_if(impl_->routes, [&](auto& r) { return r.first == f; });
  int mid = 0;
  int rc = mosquitto_unsubscribe_multiple(impl_->m, &mid, static_cast<int>(list.size()),
                                          const_cast<char* const*>(list.data()), nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return Token::Done(std::unexpected(ErrText(rc, errno)));
  Token t;
  impl_->unsubscribes[mid] = {t, nullptr};
  (void)impl_->FlushQueued();
  return t;
}

driver::Status Mqtt::Message(std::string_view filter, const MessageHandler& handler) {
  return Subscribe(filter, 0, handler).Wait();
}

void Mqtt::AddRoute(std::string_view filter, MessageHandler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->SetRoute(std::string(filter), std::move(handler));
}

}  // namespace mqtt
