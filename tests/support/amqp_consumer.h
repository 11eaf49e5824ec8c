// The consumer side of AMQP, for tests and benchmarks: what the platform does with the records
// the driver publishes. The product only publishes; this reads back what reached the broker.
//
//   testsupport::AmqpPeer peer{.port = broker->port(), .user = "u", .password = "p"};
//   auto sub = testsupport::AmqpConsumer::Start(peer, "data", "data.#", "", handler);
//   ASSERT_TRUE(sub) << sub.error();   // deliveries now reach `handler`
//
// Each consumer has a connection of its own, dialled as the product dials (rabbit/dial.h: TCP
// or TLS, PLAIN login), and one thread that reads it with rabbitmq-c's blocking calls and runs
// the handler for each delivery, one after the other, in delivery order. Start declares the
// queue (durable, auto-delete; empty name: the broker names it), declares the exchange (topic,
// durable), binds them with the routing key, sets prefetch 1 and consumes with automatic
// acknowledgement, in that order; the first step that fails ends Start with its error (the
// broker's "server channel error <code>, message: <text>"), a failed connection with
// "创建Amqp连接错误,<reason>".
//
// The consumer ends with its link (broker stopped, connection closed by the broker): its thread
// stops and drops the handler, and it is not restarted; start a new one. The destructor stops
// the thread and closes the connection; it returns within a few seconds even when the broker
// does not answer.
#pragma once

#include <amqp.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/conn/rabbit/dial.h"
#include "runtime/conn/tls.h"

namespace testsupport {

// Called on the consumer's thread with each delivery's routing key and body.
using DeliveryHandler = std::function<void(std::string_view routing_key, std::string_view body)>;

// Where a consumer connects, and as whom.
struct AmqpPeer {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user, password, vhost = "/";
  conn::TlsOptions tls;
};

class AmqpConsumer {
 public:
  static std::expected<std::unique_ptr<AmqpConsumer>, std::string> Start(
      AmqpPeer peer, std::string_view exchange, std::string_view routing_key,
      std::string_view queue, DeliveryHandler handler);
  ~AmqpConsumer();
  AmqpConsumer(const AmqpConsumer&) = delete;
  AmqpConsumer& operator=(const AmqpConsumer&) = delete;

  // True once its link has ended and the handler is dropped.
  bool Ended() const { return ended_; }
  // "ip:port" of our end of its connection.
  const std::string& LocalAddr() const { return local_addr_; }

 private:
  explicit AmqpConsumer(AmqpPeer peer);
  void Run();

  // Declared first, destroyed last: OpenSSL's callbacks of a TLS link report into it.
  rabbit::Dialer dialer_;
  amqp_connection_state_t state_ = nullptr;
  DeliveryHandler handler_;
  std::string local_addr_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  bool link_lost_ = false;  // the consumer thread's; read after it is joined
  std::thread thread_;
};

}  // namespace testsupport
