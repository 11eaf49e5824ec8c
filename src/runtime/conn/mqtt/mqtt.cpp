#include "runtime/conn/mqtt/mqtt.h"

#include <condition_variable>
#include <mutex>

namespace mqtt {

struct Token::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  driver::Status result;
};
Token::Token() : st_(std::make_shared<State>()) {}
Token Token::Done(driver::Status r) { Token t; t.Complete(std::move(r)); return t; }
driver::Status Token::Wait() const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->done; });
  return st_->result;
}
bool Token::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->done; });
}
driver::Status Token::Error() const { std::lock_guard lk(st_->mu); return st_->result; }
void Token::Complete(driver::Status r) const {
  { std::lock_guard lk(st_->mu); if (st_->done) return; st_->done = true; st_->result = std::move(r); }
  st_->cv.notify_all();
}

struct Mqtt::Impl {};
Mqtt::Mqtt(ClientOptions opts) : opts_(std::move(opts)) {}
Mqtt::~Mqtt() = default;
std::expected<std::unique_ptr<Mqtt>, std::string> Mqtt::NewMqtt(std::string, int, std::string, std::string) {
  return std::unexpected("消息队列连接错误,not implemented");
}
driver::Status Mqtt::Send(std::string_view, std::string_view) { return std::unexpected("not connected"); }
driver::Status Mqtt::Message(std::string_view, MessageHandler) { return std::unexpected("not connected"); }
void Mqtt::Close() {}
void Mqtt::AddRoute(std::string_view, MessageHandler) {}
Token Mqtt::Connect() { return Token::Done(std::unexpected("not connected")); }
void Mqtt::Disconnect(unsigned) {}
bool Mqtt::IsConnected() const { return false; }
bool Mqtt::IsConnectionOpen() const { return false; }
Token Mqtt::Publish(std::string_view, int, bool, std::string_view) { return Token::Done(std::unexpected("not connected")); }
Token Mqtt::Subscribe(std::string_view, int, MessageHandler) { return Token::Done(std::unexpected("not connected")); }
Token Mqtt::SubscribeMultiple(const std::map<std::string, int>&, MessageHandler) { return Token::Done(std::unexpected("not connected")); }
Token Mqtt::Unsubscribe(const std::vector<std::string>&) { return Token::Done(std::unexpected("not connected")); }
std::string ProxyFor(std::string_view, int) { return {}; }

}  // namespace mqtt
