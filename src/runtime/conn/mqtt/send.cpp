// The client's publishing paths (see client.h for the state they share with the loop thread):
// QoS 0 packets through our writer (over plain TCP and TLS alike); QoS 1/2 through the library,
// with a token each and the in-flight window.
#include <poll.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "runtime/conn/mqtt/client.h"
#include "runtime/conn/mqtt/library.h"
#include "runtime/conn/mqtt/mqtt.h"
#include "runtime/conn/mqtt/packet.h"

namespace mqtt {

using namespace std::chrono_literals;

namespace {

// Writes (Impl::Flush) until `written()`, waiting for room in the socket without holding `mu`
// (other callers then add to the same write). A connection lost or closed meanwhile drops the
// `messages`, without error (QoS 0).
template <class Written>
driver::Status FlushUntil(Mqtt::Impl& c, std::unique_lock<std::mutex>& lk, std::size_t messages,
                          Written written) {
  for (;;) {
    if (!c.m || c.state != ConnState::Connected) {
      c.Dropped(messages);
      return {};
    }
    if (c.write_failure) return std::unexpected(*c.write_failure);
    if (written()) return {};
    if (auto r = c.Flush(); !r) return r;
    if (written()) return {};
    if (!c.AwaitRoom(lk)) return {};
  }
}

}  // namespace

// A failed write is the connection's loss: recorded for the loop thread, which is woken to
// report it.
driver::Status Mqtt::Impl::Flush() {
  auto r = raw.Flush(m);
  if (r) return {};
  std::string text =
      r.error().ours ? std::strerror(r.error().err) : Why(r.error().rc, r.error().err);
  write_failure = text;
  Wake();
  return std::unexpected(text);
}

// Queues whole packets and returns once they are written (or dropped, see FlushUntil).
driver::Status Mqtt::Impl::SendRaw(std::unique_lock<std::mutex>& lk, std::string_view packets,
                                   std::size_t messages) {
  raw.Append(packets);
  const std::uint64_t end = raw.End();
  return FlushUntil(*this, lk, messages, [&] { return raw.WrittenTo(end); });
}

// SendEncoded (`wait`) and SendEncodedOrDrop: dropped without error while reconnecting, and
// without waiting also while earlier packets still wait for room.
driver::Status Mqtt::Impl::SendPackets(std::string_view packets, std::size_t messages, bool wait) {
  if (packets.empty()) return {};
  // Over TLS the writer reads the packets' lengths to cut its writes at their boundaries.
  if (opts.Tls.enabled && !WholePublishes(packets))
    return std::unexpected(std::string("mqtt: not a QoS 0 PUBLISH packet, not sent"));
  const auto st = state.load();
  if (st == ConnState::Reconnecting || st == ConnState::Connecting) {
    Dropped(messages);
    return {};
  }
  if (st == ConnState::Closed) return std::unexpected(NotConnected());
  SenderTurn();
  std::unique_lock lk(mu);
  if (!m) return std::unexpected(NotConnected());
  if (state != ConnState::Connected || (!wait && (raw.Pending() || mosquitto_want_write(m)))) {
    Dropped(messages);
    return {};
  }
  if (!wait) return SendQueued(packets);
  return SendRaw(lk, packets, messages);
}

// SendRaw up to the first wait for room: what the socket does not take now is left to the loop
// thread, woken to wait for room.
driver::Status Mqtt::Impl::SendQueued(std::string_view packets) {
  raw.Append(packets);
  if (write_failure) return std::unexpected(*write_failure);
  if (auto r = Flush(); !r) return r;
  if (raw.Pending() || mosquitto_want_write(m)) Wake();
  return {};
}

// Waits, without holding `mu`, at most 50 ms for room in the socket; false when there is no
// socket any more.
bool Mqtt::Impl::AwaitRoom(std::unique_lock<std::mutex>& lk) {
  const int sock = mosquitto_socket(m);
  if (sock < 0) return false;
  lk.unlock();
  pollfd fd{sock, POLLOUT, 0};
  ::poll(&fd, 1, 50);
  SenderTurn();
  lk.lock();
  return true;
}

// After a library call that queued a packet: written now as far as the socket takes it, the
// rest by the loop thread (woken to wait for room).
driver::Status Mqtt::Impl::FlushQueued() {
  if (auto r = Flush(); !r) return r;
  if (mosquitto_want_write(m)) Wake();
  return {};
}

// QoS 1/2 (QoS 0 goes through SendRaw): hands the packet to the library, which writes it (see
// Flush) and resends it as the protocol asks; completed by OnPublish. At most
// `opts.MaxInflight` messages are in flight: beyond that the caller waits, without holding
// `mu`, for an acknowledgement to make room, at most keep-alive + ping time-out (by then a
// broker that answers nothing has been found gone by the watch), and gets an error instead of
// a message queued behind the window.
driver::Status Mqtt::Impl::PublishAcked(std::unique_lock<std::mutex>& lk, std::string_view topic,
                                        int qos, bool retained, std::string_view payload, int* mid,
                                        bool wait) {
  const auto deadline = Clock::now() + (wait ? opts.KeepAlive + opts.PingTimeout : 0s);
  while (InFlight() >= static_cast<std::size_t>(opts.MaxInflight)) {
    if (!m || state != ConnState::Connected) return std::unexpected(NotConnected());
    if (write_failure) return std::unexpected(*write_failure);
    if (room_cv.wait_until(lk, deadline) == std::cv_status::timeout &&
        InFlight() >= static_cast<std::size_t>(opts.MaxInflight))
      return std::unexpected(fmt::format(
          "mqtt: in-flight window full ({} messages await their acknowledgement), not published",
          InFlight()));
  }
  if (!m || state != ConnState::Connected) return std::unexpected(NotConnected());
  int rc = mosquitto_publish(m, mid, std::string(topic).c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, retained);
  int err = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    std::string text = ErrText(rc, err);
    if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_CONN_LOST) {
      write_failure = text;
      Wake();
    }
    return std::unexpected(text);
  }
  return {};
}

// ---- Mqtt -------------------------------------------------------------------------------------

driver::Status Mqtt::Send(std::string_view topic, std::string_view payload) {
  thread_local std::string packet;
  packet.clear();
  if (auto r = EncodePublish(packet, topic, payload, false); !r) return r;
  auto r = SendEncoded(packet);
  if (packet.capacity() > (1u << 20)) std::string().swap(packet);  // keep no huge scratch
  return r;
}

driver::Status Mqtt::SendEncoded(std::string_view packets, std::size_t messages) {
  return impl_->SendPackets(packets, messages, /*wait=*/true);
}

driver::Status Mqtt::SendEncodedOrDrop(std::string_view packets, std::size_t messages) {
  return impl_->SendPackets(packets, messages, /*wait=*/false);
}

Token Mqtt::Publish(std::string_view topic, int qos, bool retained, std::string_view payload) {
  return PublishWith(topic, qos, retained, payload, true);
}

Token Mqtt::PublishNow(std::string_view topic, int qos, bool retained, std::string_view payload) {
  return PublishWith(topic, qos, retained, payload, false);
}

Token Mqtt::PublishWith(std::string_view topic, int qos, bool retained, std::string_view payload,
                        bool wait) {
  if (qos < 0 || qos > 2) return Token::Done(std::unexpected(mosquitto_strerror(MOSQ_ERR_INVAL)));
  if (qos == 0) {
    std::string packet;
    if (auto r = EncodePublish(packet, topic, payload, retained); !r) return Token::Done(r);
    return Token::Done(SendEncoded(packet));
  }
  if (auto t = CheckTopic(topic); !t) return Token::Done(t);
  auto st = impl_->state.load();
  if (st != ConnState::Connected) return Token::Done(std::unexpected(NotConnected()));
  impl_->SenderTurn();
  std::unique_lock lk(impl_->mu);
  if (!impl_->m) return Token::Done(std::unexpected(NotConnected()));
  int mid = 0;
  if (auto r = impl_->PublishAcked(lk, topic, qos, retained, payload, &mid, wait); !r)
    return Token::Done(r);
  Token t;
  impl_->resent.erase(mid);  // a number the library reuses
  impl_->publishes[mid] = t;
  (void)impl_->FlushQueued();  // a failed write is the loop thread's to report
  return t;
}

std::size_t Mqtt::PublishNow(std::span<const Outgoing> msgs, int qos, std::vector<Token>& tokens) {
  if (msgs.empty()) return 0;
  const auto refused = [&](driver::Status why, std::size_t taken) {
    tokens.push_back(Token::Done(std::move(why)));
    return taken + 1;
  };
  if (qos < 1 || qos > 2) return refused(std::unexpected(mosquitto_strerror(MOSQ_ERR_INVAL)), 0);
  if (impl_->state.load() != ConnState::Connected)
    return refused(std::unexpected(NotConnected()), 0);
  impl_->SenderTurn();
  std::unique_lock lk(impl_->mu);
  if (!impl_->m) return refused(std::unexpected(NotConnected()), 0);
  std::size_t n = 0;
  for (; n < msgs.size(); ++n) {
    driver::Status r = CheckTopic(msgs[n].topic);
    int mid = 0;
    if (r) r = impl_->PublishAcked(lk, msgs[n].topic, qos, false, msgs[n].payload, &mid, false);
    if (!r) {
      if (n > 0) (void)impl_->FlushQueued();  // those before it go out as they would alone
      return refused(std::move(r), n);
    }
    Token t;
    impl_->resent.erase(mid);  // a number the library reuses
    impl_->publishes[mid] = t;
    tokens.push_back(std::move(t));
  }
  (void)impl_->FlushQueued();  // a failed write is the loop thread's to report
  return n;
}

}  // namespace mqtt
