#include "runtime/conn/rabbit/rabbit.h"

namespace rabbit {

struct Channel::Impl {};
Channel::~Channel() = default;
driver::Status Channel::Close() { return {}; }
std::expected<std::unique_ptr<Amqp>, std::string> Amqp::NewAmqp(std::string, int, std::string, std::string, std::string) {
  return std::unexpected("创建Amqp连接错误,not implemented");
}
Amqp::~Amqp() = default;
driver::Status Amqp::Send(std::string_view, std::string_view, std::string_view) { return std::unexpected("打开Channel错误,not implemented"); }
driver::Status Amqp::Message(std::string_view, std::string_view, std::string_view, DeliveryHandler) { return std::unexpected("打开Channel错误,not implemented"); }
void Amqp::Close() {}
std::expected<std::unique_ptr<Channel>, std::string> Amqp::OpenChannel() { return std::unexpected("打开Channel错误,not implemented"); }
bool Amqp::IsClosed() const { return true; }
std::string Amqp::LocalAddr() const { return {}; }
void Amqp::NotifyClose(std::function<void(std::string)>) {}
void Amqp::NotifyBlocked(std::function<void(bool, std::string)>) {}

}  // namespace rabbit
