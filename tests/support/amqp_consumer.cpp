/*
 * Opens one AMQP connection through rabbit::Dialer, sets up a queue bound to a topic exchange on a
 * single channel, and hands each delivery to a handler on a background thread. Start does all the
 * setup on the calling thread and starts the thread only after every step succeeded. Run loops on
 * the connection until stop_ is set or the link ends, and records whether the link was lost. The
 * destructor sets stop_, joins the thread, and sends a connection close only when the link was not
 * lost.
 */
#include "tests/support/amqp_consumer.h"

#include <amqp_framing.h>

#include <optional>
#include <string>

#include "runtime/conn/rabbit/wire.h"

namespace testsupport {

namespace {

// Every call in Start and the read loop in Run use this one channel.
constexpr int kChannel = 1;

}  // namespace

AmqpConsumer::AmqpConsumer(AmqpPeer peer)
    : dialer_(rabbit::DialTarget{std::move(peer.host), peer.port, std::move(peer.user),
                                 std::move(peer.password), std::move(peer.vhost),
                                 std::move(peer.tls)}) {}

std::expected<std::unique_ptr<AmqpConsumer>, std::string> AmqpConsumer::Start(
    AmqpPeer peer, std::string_view exchange, std::string_view routing_key, std::string_view queue,
    DeliveryHandler handler) {
  std::unique_ptr<AmqpConsumer> c(new AmqpConsumer(std::move(peer)));
  auto dialed = c->dialer_.Dial(-1, c->stop_);
  if (!dialed) return std::unexpected(std::string(rabbit::kCreateError) + dialed.error());
  c->dialer_.Release();
  // state_ is set before any step that can fail, so an early return still lets the destructor
  // close and destroy the connection.
  amqp_connection_state_t st = c->state_ = dialed->state;
  c->local_addr_ = rabbit::LocalAddrOf(amqp_get_sockfd(st));
  timeval rpc{30, 0};  // the broker's answers during the setup, and the close at the end
  amqp_set_rpc_timeout(st, &rpc);
  // The first step that fails ends Start with the broker's reason (or rabbitmq-c's).
  auto failed = [&]() -> std::optional<std::string> {
    // amqp_get_rpc_reply reports only the outcome of the last synchronous call on st, so failed()
    // has to run right after each call.
    const amqp_rpc_reply_t r = amqp_get_rpc_reply(st);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return std::nullopt;
    return rabbit::Describe(r);
  };
  amqp_channel_open(st, kChannel);
  if (auto e = failed()) return std::unexpected(std::string(rabbit::kChannelError) + *e);
  auto* declared =
      amqp_queue_declare(st, kChannel, rabbit::Bytes(queue), /*passive=*/0,
                         /*durable=*/1, /*exclusive=*/0, /*auto_delete=*/1, amqp_empty_table);
  if (auto e = failed()) return std::unexpected(*e);
  // With an empty queue name this is the name the broker chose, and bind and consume must use it.
  const std::string qname = rabbit::Str(declared->queue);
  amqp_exchange_declare(st, kChannel, rabbit::Bytes(exchange), amqp_cstring_bytes("topic"),
                        /*passive=*/0, /*durable=*/1, /*auto_delete=*/0, /*internal=*/0,
                        amqp_empty_table);
  if (auto e = failed()) return std::unexpected(*e);
  amqp_queue_bind(st, kChannel, rabbit::Bytes(qname), rabbit::Bytes(exchange),
                  rabbit::Bytes(routing_key), amqp_empty_table);
  if (auto e = failed()) return std::unexpected(*e);
  // Prefetch count 1 with no size limit, for this channel only.
  amqp_basic_qos(st, kChannel, 0, 1, 0);
  if (auto e = failed()) return std::unexpected(*e);
  // With no_ack=1 the broker treats each message as acknowledged once it is sent, so Run never
  // sends an ack.
  amqp_basic_consume(st, kChannel, rabbit::Bytes(qname), amqp_empty_bytes, /*no_local=*/0,
                     /*no_ack=*/1, /*exclusive=*/0, amqp_empty_table);
  if (auto e = failed()) return std::unexpected(*e);
  c->handler_ = std::move(handler);
  // The handler is stored before the thread starts, so Run always sees it; the destructor joins
  // the thread before any member is destroyed.
  c->thread_ = std::thread([raw = c.get()] { raw->Run(); });
  return c;
}

void AmqpConsumer::Run() {
  while (!stop_) {
    // Frees the connection's decoding memory left from the previous envelope when no frames are
    // pending.
    amqp_maybe_release_buffers(state_);
    amqp_envelope_t env;
    // A stop set by the destructor is noticed within about 200 ms.
    timeval tv{0, 200000};  // how soon a stop is seen
    const amqp_rpc_reply_t r = amqp_consume_message(state_, &env, &tv, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      handler_(rabbit::Str(env.routing_key), rabbit::Str(env.message.body));
      amqp_destroy_envelope(&env);
      continue;
    }
    // A timeout only sends the loop back to check stop_.
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT)
      continue;
    // Another frame arrived in place of a delivery; it is read here and dropped unless it closes
    // the channel or the connection.
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
        r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      // Something other than a delivery: a close of the channel or the connection ends us.
      amqp_frame_t f;
      if (amqp_simple_wait_frame_noblock(state_, &f, &tv) != AMQP_STATUS_OK) break;
      if (f.frame_type == AMQP_FRAME_METHOD &&
          (f.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD ||
           f.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD))
        break;
      continue;
    }
    // Any other reply ends the link.
    break;
  }
  // link_lost_ is true only when the loop ended by itself, which tells the destructor to skip the
  // close handshake.
  if (!stop_) link_lost_ = true;
  handler_ = nullptr;  // whatever the handler holds is released when the consumer ends
  // Set after the handler is dropped, so Ended() returning true means the handler is already
  // released.
  ended_ = true;
}

AmqpConsumer::~AmqpConsumer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // Still null when Dial failed, as there is then no connection to close.
  if (!state_) return;
  if (!link_lost_) {
    // The 2 s limit bounds the close when the broker does not answer.
    timeval close{2, 0};
    amqp_set_rpc_timeout(state_, &close);
    amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  }
  amqp_destroy_connection(state_);
}

}  // namespace testsupport
