// Consumers and pass-through channels of the broker connection, and `Amqp::Message`,
// `Amqp::OpenChannel`, `Amqp::ConnectionState` and `Channel` on top of them.
#include "runtime/conn/rabbit/consumers.h"

#include <algorithm>

#include "runtime/conn/rabbit/connection.h"

namespace rabbit {

namespace {

using namespace std::chrono_literals;

// While the broker blocks the connection, a request that has waited this long gives up alone
// (the link stays), as publications do.
constexpr auto kBlockedGiveUp = 3s;
// When the broker closes a channel whose close of ours is already on its way, RabbitMQ mostly
// still answers ours with a close-ok, but not always. The channel is done at once; its number
// rests this long (or until that close-ok comes) so a late close-ok cannot land on its next user.
constexpr auto kCrossedCloseRest = 10s;

void Finish(ChannelRequest* r, driver::Status s) {
  r->status = std::move(s);
  r->waiter->Done();
}

// A request that never reached the broker.
void FailUnsent(ChannelRequest* r, const std::string& why) {
  switch (r->kind) {
    case ChannelRequest::Kind::kOpen:
      return Finish(r, std::unexpected(std::string(kChannelError) + why));
    case ChannelRequest::Kind::kMethod:
      return Finish(r, std::unexpected(why));
    case ChannelRequest::Kind::kClose:  // the channel goes with its link
      return Finish(r, {});
  }
}

// Why nothing can be handed over now, or nothing.
std::optional<std::string> Unavailable(const Connection& c, bool allow_blocked) {
  const LinkState l = c.link.load();
  if (l == LinkState::kUp && !c.closing && (allow_blocked || !c.blocked)) return std::nullopt;
  std::lock_guard lk(c.why_mu);
  if (c.closing || l == LinkState::kClosed) return std::string(kClosedReason);
  if (l == LinkState::kDown) return c.down_why;
  return c.blocked_why;
}

}  // namespace

std::optional<std::string> Perform(Connection& c, ChannelRequest& r, bool allow_blocked) {
  if (auto e = Unavailable(c, allow_blocked)) return e;
  Waiter w;
  w.left = 1;
  r.waiter = &w;
  r.deadline = Clock::now() + kBlockedGiveUp;
  {
    std::lock_guard lk(c.q_mu);
    if (auto e = Unavailable(c, allow_blocked)) return e;
    c.consumers.queue.push_back(&r);
  }
  if (!c.wake_pending.exchange(true)) c.Wake();
  w.Wait();
  return std::nullopt;
}

// ---- Consumer ---------------------------------------------------------------------------------

void Consumer::Start(std::shared_ptr<Consumer> self) {
  thread_ = std::thread([self = std::move(self)] { self->Run(); });
}

void Consumer::Run() {
  for (;;) {
    std::pair<std::string, std::string> d;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return ended_ || !queue_.empty(); });
      if (queue_.empty()) break;
      d = std::move(queue_.front());
      queue_.pop_front();
    }
    handler_(d.first, d.second);
  }
  handler_ = nullptr;  // whatever the handler holds is released when the consumer ends
  done_ = true;
}

void Consumer::Push(std::string key, std::string body) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    queue_.emplace_back(std::move(key), std::move(body));
  }
  cv_.notify_one();
}

void Consumer::End() {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  cv_.notify_one();
}

void Consumer::Join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // the thread holds its consumer: it finishes on its own
  else
    thread_.join();
}

// ---- any thread -------------------------------------------------------------------------------

Consumers::~Consumers() {
  {
    std::lock_guard lk(all_mu_);
    if (line_) {
      std::lock_guard line_lk(line_->mu);
      line_->conn = nullptr;
    }
  }
  JoinAll();
}

std::string Consumers::TlsState() const {
  std::lock_guard lk(tls_mu_);
  return tls_state_;
}

void Consumers::Keep(std::shared_ptr<Consumer> consumer) {
  std::vector<std::shared_ptr<Consumer>> ended;
  {
    std::lock_guard lk(all_mu_);
    // Consumers of closed channels and earlier links: their threads are joined here.
    auto done = std::partition(all_.begin(), all_.end(),
                               [](const std::shared_ptr<Consumer>& e) { return !e->Done(); });
    ended.assign(done, all_.end());
    all_.erase(done, all_.end());
    all_.push_back(std::move(consumer));
  }
  for (auto& e : ended) e->Join();
}

void Consumers::JoinAll() {
  std::vector<std::shared_ptr<Consumer>> all;
  {
    std::lock_guard lk(all_mu_);
    all.swap(all_);
  }
  for (auto& e : all) {
    e->End();
    e->Join();
  }
}

std::shared_ptr<ChannelLine> Consumers::Line() {
  std::lock_guard lk(all_mu_);
  if (!line_) {
    line_ = std::make_shared<ChannelLine>();
    line_->conn = &c_;
  }
  return line_;
}

// ---- everything below runs on the owner -------------------------------------------------------

void Consumers::Start(SSL* ssl) {
  std::string state;
  if (ssl) {
    state = SSL_get_version(ssl);
    if (const char* cipher = SSL_get_cipher_name(ssl)) state += std::string(" ") + cipher;
  }
  std::lock_guard lk(tls_mu_);
  tls_state_ = std::move(state);
}

Consumers::Chan* Consumers::Find(int ch, std::uint64_t epoch) {
  auto it = chans_.find(ch);
  return it != chans_.end() && it->second.epoch == epoch ? &it->second : nullptr;
}

// Gives an open a number and writes channel.open; false when no number is free.
bool Consumers::Assign(ChannelRequest* r) {
  const int ch = c_.channels.TakeOtherNumber();
  if (ch == 0) return false;
  Chan& c = chans_[ch];
  c = Chan{};
  c.epoch = ++epochs_;
  c.req = r;
  r->channel = ch;
  r->epoch = c.epoch;
  AppendFixed(c_.out, Fixed().open, ch);
  return true;
}

void Consumers::Accept(ChannelRequest* r) {
  using K = ChannelRequest::Kind;
  if (c_.closing) return FailUnsent(r, std::string(kClosedReason));
  switch (r->kind) {
    case K::kOpen:
      if (c_.blocked) {
        std::lock_guard lk(c_.why_mu);
        return FailUnsent(r, c_.blocked_why);
      }
      // Later opens queue up behind earlier ones.
      if (!backlog_.empty() || !Assign(r)) backlog_.push_back(r);
      return;
    case K::kMethod: {
      Chan* c = Find(r->channel, r->epoch);
      if (!c || c->close_sent) return FailUnsent(r, std::string(kClosedReason));
      if (!AppendMethod(c_.out, r->channel, r->method, r->args))
        return Finish(r,
                      std::unexpected(std::string(amqp_error_string2(AMQP_STATUS_BAD_AMQP_DATA))));
      c->req = r;
      if (r->consumer) c->consumer = r->consumer;
      return;
    }
    case K::kClose: {
      Chan* c = Find(r->channel, r->epoch);
      if (!c || c->close_sent) return Finish(r, {});
      amqp_channel_close_t close{};
      close.reply_code = AMQP_REPLY_SUCCESS;
      close.reply_text = amqp_cstring_bytes("200");
      AppendMethod(c_.out, r->channel, AMQP_CHANNEL_CLOSE_METHOD, &close);
      c->close_sent = true;
      c->req = r;
      return;
    }
  }
}

void Consumers::Take() {
  {
    std::lock_guard lk(c_.q_mu);
    taken_.swap(queue);
  }
  for (ChannelRequest* r : taken_) Accept(r);
  taken_.clear();
  Serve();
}

void Consumers::Serve() {
  while (!backlog_.empty() && Assign(backlog_.front())) backlog_.pop_front();
}

bool Consumers::OnFrame(const amqp_frame_t& f) {
  auto it = chans_.find(f.channel);
  if (it == chans_.end()) return false;
  Chan& c = it->second;
  switch (f.frame_type) {
    case AMQP_FRAME_METHOD:
      OnMethod(f.channel, c, f.payload.method);
      break;
    case AMQP_FRAME_HEADER:
      if (c.incoming.active) {
        c.incoming.size = f.payload.properties.body_size;
        c.incoming.header = true;
        MaybeDeliver(c);
      }
      break;
    case AMQP_FRAME_BODY:
      if (c.incoming.active && c.incoming.header) {
        c.incoming.body.append(static_cast<const char*>(f.payload.body_fragment.bytes),
                               f.payload.body_fragment.len);
        MaybeDeliver(c);
      }
      break;
    default:
      break;
  }
  return true;
}

void Consumers::MaybeDeliver(Chan& c) {
  Incoming& in = c.incoming;
  if (!in.header || in.body.size() < in.size) return;
  if (c.consumer) c.consumer->Push(std::move(in.key), std::move(in.body));
  in = Incoming{};
}

// Ends the request of a channel whose close is complete.
void Consumers::FinishClosed(Chan& c) {
  ChannelRequest* r = c.req;
  if (!r) return;
  c.req = nullptr;
  Finish(r, {});
}

void Consumers::Free(int ch) {
  auto it = chans_.find(ch);
  if (it == chans_.end()) return;
  if (it->second.consumer) it->second.consumer->End();
  chans_.erase(it);
  c_.channels.GiveBackNumber(ch);
}

void Consumers::OnMethod(int ch, Chan& c, const amqp_method_t& m) {
  using K = ChannelRequest::Kind;
  ChannelRequest* r = c.req;
  switch (m.id) {
    case AMQP_CHANNEL_OPEN_OK_METHOD:
      c.opened = true;
      if (r && r->kind == K::kOpen) {
        c.req = nullptr;
        Finish(r, {});
      }
      return;
    case AMQP_CHANNEL_CLOSE_METHOD: {
      const std::string why = DescribeClose(m);
      AppendFixed(c_.out, Fixed().close_ok, ch);
      if (!c.opened && c.refused.empty()) c.refused = why;
      if (c.consumer) {
        c.consumer->End();
        c.consumer.reset();
      }
      if (r && r->kind == K::kOpen) {
        c.req = nullptr;
        Finish(r, std::unexpected(std::string(kChannelError) + why));
      } else if (r && r->kind == K::kMethod) {
        c.req = nullptr;
        Finish(r, std::unexpected(why));
      }
      // Without a close of ours the number is free once our close-ok is on its way. With one,
      // the closes crossed: the channel is closed for both sides now, and the close-ok the
      // broker may still send for ours is awaited only as long as the number rests.
      if (!c.close_sent) {
        Free(ch);
      } else {
        FinishClosed(c);
        c.rest_until = Clock::now() + kCrossedCloseRest;
      }
      return;
    }
    case AMQP_CHANNEL_CLOSE_OK_METHOD:
      if (!c.close_sent) return;
      FinishClosed(c);
      Free(ch);
      return;
    case AMQP_BASIC_DELIVER_METHOD:
      if (c.consumer) {
        c.incoming = Incoming{};
        c.incoming.active = true;
        c.incoming.key = Str(static_cast<amqp_basic_deliver_t*>(m.decoded)->routing_key);
      }
      return;
    default:
      if (r && r->kind == K::kMethod && m.id == r->reply) {
        c.req = nullptr;
        if (r->on_reply) r->on_reply(m);
        Finish(r, {});
      }
      return;
  }
}

void Consumers::OnBlocked(const std::string& why) {
  using K = ChannelRequest::Kind;
  for (auto& [ch, c] : chans_) {
    ChannelRequest* r = c.req;
    if (!r) continue;
    switch (r->kind) {
      case K::kOpen: {  // opened for nobody: closed as soon as the broker reads again
        amqp_channel_close_t close{};
        close.reply_code = AMQP_REPLY_SUCCESS;
        close.reply_text = amqp_cstring_bytes("200");
        AppendMethod(c_.out, ch, AMQP_CHANNEL_CLOSE_METHOD, &close);
        c.close_sent = true;
        c.req = nullptr;
        Finish(r, std::unexpected(std::string(kChannelError) + why));
        break;
      }
      case K::kClose:
        c.req = nullptr;
        Finish(r, {});
        break;
      case K::kMethod:  // left to its reply, or to give up after a while
        break;
    }
  }
  for (ChannelRequest* r : backlog_) FailUnsent(r, why);
  backlog_.clear();
}

bool Consumers::Expire(Clock::time_point now, bool blocked) {
  bool waiting = !backlog_.empty();
  for (auto it = chans_.begin(); it != chans_.end();) {
    const int ch = it->first;
    Chan& c = it->second;
    ++it;  // Free below erases this entry only
    if (c.rest_until != Clock::time_point{}) {
      if (now >= c.rest_until) Free(ch);
      continue;
    }
    if (!c.req && !c.close_sent) continue;
    waiting = true;
    if (!blocked || !c.req || c.req->deadline > now) continue;
    // While blocked the broker reads nothing: a request that has waited its time gives up
    // alone, and the link stays.
    ChannelRequest* r = c.req;
    c.req = nullptr;
    if (c.consumer) {
      c.consumer->End();
      c.consumer.reset();
    }
    Finish(r, std::unexpected(std::string(amqp_error_string2(AMQP_STATUS_TIMEOUT))));
  }
  return waiting;
}

void Consumers::FailWaiting(const std::string& why) {
  for (ChannelRequest* r : backlog_) FailUnsent(r, why);
  backlog_.clear();
}

void Consumers::LinkDown(const std::string& why) {
  {
    std::lock_guard lk(c_.q_mu);
    taken_.swap(queue);
  }
  for (ChannelRequest* r : taken_) FailUnsent(r, why);
  taken_.clear();
  FailWaiting(why);
  for (auto& [ch, c] : chans_) {
    if (c.consumer) c.consumer->End();
    if (c.req) FailUnsent(c.req, why);
  }
  chans_.clear();
  std::lock_guard lk(tls_mu_);
  tls_state_.clear();
}

bool Consumers::Pending() const {
  if (!backlog_.empty()) return true;
  return std::any_of(chans_.begin(), chans_.end(), [](const auto& e) {
    const Chan& c = e.second;
    return c.req || c.close_sent || c.rest_until != Clock::time_point{};
  });
}

// ---- Channel ----------------------------------------------------------------------------------

Channel::~Channel() {
  Close();
}

driver::Status Channel::Close() {
  if (closed_) return {};
  closed_ = true;
  // Held for the whole call: the connection is not destroyed under it (its owner finishes the
  // request before it stops).
  std::lock_guard lk(line_->mu);
  if (!line_->conn) return {};  // went with its connection
  ChannelRequest r;
  r.kind = ChannelRequest::Kind::kClose;
  r.channel = id_;
  r.epoch = epoch_;
  if (Perform(*line_->conn, r, /*allow_blocked=*/true)) return {};  // went with its link
  return std::move(r.status);
}

// ---- Amqp -------------------------------------------------------------------------------------

driver::Status Amqp::Message(std::string_view exchange, std::string_view routing_key,
                             std::string_view queue, DeliveryHandler handler) {
  Connection& c = *conn_;
  ChannelRequest open;
  open.kind = ChannelRequest::Kind::kOpen;
  if (auto e = Perform(c, open, /*allow_blocked=*/false))
    return std::unexpected(std::string(kChannelError) + *e);
  if (!open.status) return open.status;
  // One step: a method on the channel and its reply; the channel is left as it is on failure.
  auto step = [&](amqp_method_number_t method, void* args, amqp_method_number_t reply,
                  std::function<void(const amqp_method_t&)> on_reply = nullptr,
                  std::shared_ptr<Consumer> consumer = nullptr) -> driver::Status {
    ChannelRequest r;
    r.kind = ChannelRequest::Kind::kMethod;
    r.channel = open.channel;
    r.epoch = open.epoch;
    r.method = method;
    r.args = args;
    r.reply = reply;
    r.on_reply = std::move(on_reply);
    r.consumer = std::move(consumer);
    if (auto e = Perform(c, r, /*allow_blocked=*/true)) return std::unexpected(*e);
    return std::move(r.status);
  };
  std::string qname;
  amqp_queue_declare_t qd{};
  qd.queue = Bytes(queue);
  qd.durable = 1;
  qd.auto_delete = 1;
  qd.arguments = amqp_empty_table;
  if (auto r = step(AMQP_QUEUE_DECLARE_METHOD, &qd, AMQP_QUEUE_DECLARE_OK_METHOD,
                    [&qname](const amqp_method_t& m) {
                      qname = Str(static_cast<amqp_queue_declare_ok_t*>(m.decoded)->queue);
                    });
      !r)
    return r;
  amqp_exchange_declare_t xd{};
  xd.exchange = Bytes(exchange);
  xd.type = amqp_cstring_bytes("topic");
  xd.durable = 1;
  xd.arguments = amqp_empty_table;
  if (auto r = step(AMQP_EXCHANGE_DECLARE_METHOD, &xd, AMQP_EXCHANGE_DECLARE_OK_METHOD); !r)
    return r;
  amqp_queue_bind_t qb{};
  qb.queue = Bytes(qname);
  qb.exchange = Bytes(exchange);
  qb.routing_key = Bytes(routing_key);
  qb.arguments = amqp_empty_table;
  if (auto r = step(AMQP_QUEUE_BIND_METHOD, &qb, AMQP_QUEUE_BIND_OK_METHOD); !r) return r;
  amqp_basic_qos_t qos{};
  qos.prefetch_count = 1;
  if (auto r = step(AMQP_BASIC_QOS_METHOD, &qos, AMQP_BASIC_QOS_OK_METHOD); !r) return r;
  auto consumer = std::make_shared<Consumer>(std::move(handler));
  amqp_basic_consume_t bc{};
  bc.queue = Bytes(qname);
  bc.no_ack = 1;
  bc.arguments = amqp_empty_table;
  if (auto r =
          step(AMQP_BASIC_CONSUME_METHOD, &bc, AMQP_BASIC_CONSUME_OK_METHOD, nullptr, consumer);
      !r) {
    consumer->Discard();
    return r;
  }
  // Deliveries that came before the thread starts wait in its queue.
  consumer->Start(consumer);
  c.consumers.Keep(std::move(consumer));
  return {};
}

std::expected<std::unique_ptr<Channel>, std::string> Amqp::OpenChannel() {
  ChannelRequest r;
  r.kind = ChannelRequest::Kind::kOpen;
  if (auto e = Perform(*conn_, r, /*allow_blocked=*/false))
    return std::unexpected(std::string(kChannelError) + *e);
  if (!r.status) return std::unexpected(r.status.error());
  return std::unique_ptr<Channel>(new Channel(conn_->consumers.Line(), r.channel, r.epoch));
}

std::string Amqp::ConnectionState() const {
  return conn_->consumers.TlsState();
}

}  // namespace rabbit
