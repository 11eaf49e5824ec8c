#include "runtime/conn/rabbit/rabbit.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "runtime/logger/logger.h"

namespace rabbit {

namespace {

constexpr std::string_view kCreateError = "创建Amqp连接错误,";
constexpr std::string_view kChannelError = "打开Channel错误,";
constexpr int kHeartbeatSeconds = 10;
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// Upper bound we offer in the tune exchange; the broker's (smaller) value is what applies.
constexpr int kFrameMaxOffer = 1 << 20;

amqp_bytes_t Bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

std::string Str(amqp_bytes_t b) {
  return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : std::string();
}

// The broker's reason or the client's, never anything from the credentials.
std::string Describe(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("server connection error {}, message: {}", m->reply_code,
                           Str(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("server channel error {}, message: {}", m->reply_code,
                           Str(m->reply_text));
      }
      return fmt::format("unknown server error, method id 0x{:08X}", r.reply.id);
  }
  return "unknown reply";
}

struct Consumer {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<std::string, std::string>> queue;
  bool ended = false;
  DeliveryHandler handler;
  std::thread thread;

  void Run() {
    for (;;) {
      std::pair<std::string, std::string> d;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return ended || !queue.empty(); });
        if (queue.empty()) return;
        d = std::move(queue.front());
        queue.pop_front();
      }
      handler(d.first, d.second);
    }
  }
  void Push(std::string key, std::string body) {
    {
      std::lock_guard lk(mu);
      queue.emplace_back(std::move(key), std::move(body));
    }
    cv.notify_one();
  }
  void End() {
    {
      std::lock_guard lk(mu);
      ended = true;
    }
    cv.notify_one();
  }
};

}  // namespace

// rabbitmq-c connections must not be used from two threads at once: `mu` serialises every call
// into the library (Send, Message, Close, channels, the reader thread).
struct Conn {
  std::mutex mu;
  amqp_connection_state_t state = nullptr;
  bool closed = false;
  std::string close_reason;
  int channel_max = 0;
  int next_channel = 1;
  std::set<int> busy;
  std::map<int, std::shared_ptr<Consumer>> consumers;
  std::function<void(std::string)> on_close;
  std::function<void(bool, std::string)> on_blocked;

  std::atomic<bool> stop{false};
  int wake_r = -1, wake_w = -1;
  std::thread reader;
  std::vector<std::shared_ptr<Consumer>> all_consumers;  // joined at the end

  ~Conn() {
    Shutdown();
    if (state) amqp_destroy_connection(state);
    if (wake_r >= 0) ::close(wake_r);
    if (wake_w >= 0) ::close(wake_w);
  }

  void Shutdown() {
    stop = true;
    Wake();
    if (reader.joinable() && reader.get_id() != std::this_thread::get_id()) reader.join();
    std::vector<std::shared_ptr<Consumer>> cs;
    {
      std::lock_guard lk(mu);
      cs.swap(all_consumers);
    }
    for (auto& c : cs) {
      c->End();
      if (c->thread.joinable() && c->thread.get_id() != std::this_thread::get_id())
        c->thread.join();
      else if (c->thread.joinable())
        c->thread.detach();
    }
  }

  void Wake() {
    if (wake_w < 0) return;
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_w, &b, 1);
  }

  // ---- everything below runs under mu ----

  std::expected<int, std::string> AllocChannel() {
    const int max = channel_max > 0 ? channel_max : 65535;
    for (int i = 0; i < max; ++i) {
      // Rotating through the numbers keeps a just-closed channel's late frames away from the
      // next user of the number.
      int ch = next_channel;
      next_channel = next_channel >= max ? 1 : next_channel + 1;
      if (!busy.contains(ch)) {
        busy.insert(ch);
        return ch;
      }
    }
    return std::unexpected(std::string("no free channel number"));
  }

  // The connection is gone (close by the broker, network, heartbeats, or our Close).
  void MarkClosed(std::string reason) {
    if (closed) return;
    closed = true;
    close_reason = std::move(reason);
    for (auto& [ch, c] : consumers) c->End();
    consumers.clear();
    if (on_close) on_close(close_reason);
    Wake();
  }

  // Reacts to a failed RPC on channel `ch`: acknowledges a close by the broker, notes a lost
  // connection. Returns the description.
  std::string Failed(const amqp_rpc_reply_t& r, int ch) {
    std::string why = Describe(r);
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        amqp_channel_close_ok_t ok{};
        amqp_send_method(state, static_cast<amqp_channel_t>(ch), AMQP_CHANNEL_CLOSE_OK_METHOD,
                         &ok);
        ReleaseChannel(ch);
      } else if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        amqp_connection_close_ok_t ok{};
        amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        MarkClosed(why);
      }
    } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      MarkClosed(why);
    }
    return why;
  }

  void ReleaseChannel(int ch) {
    busy.erase(ch);
    if (auto it = consumers.find(ch); it != consumers.end()) {
      it->second->End();
      consumers.erase(it);
    }
  }

  std::expected<int, std::string> OpenChannelLocked() {
    if (closed) return std::unexpected(std::string(kChannelError) + close_reason);
    auto ch = AllocChannel();
    if (!ch) return std::unexpected(std::string(kChannelError) + ch.error());
    amqp_channel_open(state, static_cast<amqp_channel_t>(*ch));
    auto r = amqp_get_rpc_reply(state);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      auto why = Failed(r, *ch);
      busy.erase(*ch);
      return std::unexpected(std::string(kChannelError) + why);
    }
    return *ch;
  }

  driver::Status CloseChannelLocked(int ch) {
    if (closed) {
      busy.erase(ch);
      return {};
    }
    auto r = amqp_channel_close(state, static_cast<amqp_channel_t>(ch), AMQP_REPLY_SUCCESS);
    driver::Status result;
    if (r.reply_type != AMQP_RESPONSE_NORMAL) result = std::unexpected(Failed(r, ch));
    busy.erase(ch);
    return result;
  }

  void AfterCall() {
    if (closed) return;
    if (amqp_frames_enqueued(state) || amqp_data_in_buffer(state)) {
      Wake();
    } else {
      amqp_maybe_release_buffers(state);
    }
  }

  // Handles one incoming frame or delivery without waiting; false when there was none.
  bool PumpOne() {
    if (closed) return false;
    timeval zero{0, 0};
    amqp_envelope_t env;
    amqp_maybe_release_buffers(state);
    auto r = amqp_consume_message(state, &env, &zero, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      if (auto it = consumers.find(env.channel); it != consumers.end())
        it->second->Push(Str(env.routing_key), Str(env.message.body));
      amqp_destroy_envelope(&env);
      return true;
    }
    if (r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) return false;
    if (r.library_error == AMQP_STATUS_TIMEOUT) return false;
    if (r.library_error != AMQP_STATUS_UNEXPECTED_STATE) {
      MarkClosed(amqp_error_string2(r.library_error));
      return false;
    }
    amqp_frame_t frame;
    int rc = amqp_simple_wait_frame_noblock(state, &frame, &zero);
    if (rc == AMQP_STATUS_TIMEOUT) return false;
    if (rc != AMQP_STATUS_OK) {
      MarkClosed(amqp_error_string2(rc));
      return false;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) return true;  // stray content: dropped
    switch (frame.payload.method.id) {
      case AMQP_CHANNEL_CLOSE_METHOD: {
        amqp_channel_close_ok_t ok{};
        amqp_send_method(state, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        if (consumers.contains(frame.channel)) ReleaseChannel(frame.channel);
        break;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        amqp_rpc_reply_t fake{};
        fake.reply_type = AMQP_RESPONSE_SERVER_EXCEPTION;
        fake.reply = frame.payload.method;
        auto why = Describe(fake);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        MarkClosed(why);
        return false;
      }
      case AMQP_CONNECTION_BLOCKED_METHOD:
        if (on_blocked) {
          auto* m = static_cast<amqp_connection_blocked_t*>(frame.payload.method.decoded);
          on_blocked(true, Str(m->reason));
        }
        break;
      case AMQP_CONNECTION_UNBLOCKED_METHOD:
        if (on_blocked) on_blocked(false, {});
        break;
      default:
        break;  // late channel.close-ok and the like
    }
    return true;
  }

  // The reader thread: keeps heartbeats going and takes what the broker sends between calls.
  void ReadLoop() {
    const int fd = amqp_get_sockfd(state);
    while (!stop) {
      bool pending;
      {
        std::lock_guard lk(mu);
        if (closed) break;
        pending = amqp_frames_enqueued(state) || amqp_data_in_buffer(state);
      }
      if (!pending) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_r, POLLIN, 0}};
        if (::poll(fds, 2, 1000) > 0 && (fds[1].revents & POLLIN)) {
          char buf[64];
          while (::read(wake_r, buf, sizeof buf) > 0) {
          }
        }
      }
      if (stop) break;
      std::lock_guard lk(mu);
      for (int i = 0; i < 64 && PumpOne(); ++i) {
      }
    }
  }
};

// ---- Channel ----------------------------------------------------------------------------------

Channel::~Channel() { Close(); }

driver::Status Channel::Close() {
  if (closed_) return {};
  closed_ = true;
  std::lock_guard lk(conn_->mu);
  auto r = conn_->CloseChannelLocked(id_);
  conn_->AfterCall();
  return r;
}

// ---- Amqp -------------------------------------------------------------------------------------

std::expected<std::unique_ptr<Amqp>, std::string> Amqp::NewAmqp(std::string host, int port,
                                                              std::string user,
                                                              std::string password,
                                                              std::string vhost) {
  auto fail = [](std::string_view why) {
    return std::unexpected(std::string(kCreateError) + std::string(why));
  };
  auto conn = std::make_shared<Conn>();
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return fail("pipe failed");
  conn->wake_r = p[0];
  conn->wake_w = p[1];
  conn->state = amqp_new_connection();
  if (!conn->state) return fail("out of memory");
  amqp_socket_t* sock = amqp_tcp_socket_new(conn->state);
  if (!sock) return fail("out of memory");

  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  timeval tv{static_cast<time_t>(kConnectTimeout.count()), 0};
  if (int rc = amqp_socket_open_noblock(sock, host.c_str(), port, &tv); rc != AMQP_STATUS_OK)
    return fail(amqp_error_string2(rc));
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return fail(amqp_error_string2(AMQP_STATUS_TIMEOUT));
  timeval hs{static_cast<time_t>(left.count() / 1000000),
             static_cast<suseconds_t>(left.count() % 1000000)};
  amqp_set_handshake_timeout(conn->state, &hs);
  // Each credential goes to the client as it is: nothing is parsed out of a URI, so reserved
  // characters survive.
  auto r = amqp_login(conn->state, vhost.c_str(), 0, kFrameMaxOffer, kHeartbeatSeconds,
                      AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) return fail(Describe(r));
  amqp_set_handshake_timeout(conn->state, nullptr);
  conn->channel_max = amqp_get_channel_max(conn->state);
  conn->reader = std::thread([c = conn.get()] { c->ReadLoop(); });
  return std::unique_ptr<Amqp>(new Amqp(std::move(conn)));
}

Amqp::~Amqp() {
  Close();
  conn_->Shutdown();
}

driver::Status Amqp::Send(std::string_view exchange, std::string_view routing_key,
                          std::string_view body) {
  std::lock_guard lk(conn_->mu);
  auto ch = conn_->OpenChannelLocked();
  if (!ch) return std::unexpected(ch.error());
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.delivery_mode = 1;
  int rc = amqp_basic_publish(conn_->state, static_cast<amqp_channel_t>(*ch), Bytes(exchange),
                              Bytes(routing_key), 0, 0, &props, Bytes(body));
  driver::Status result;
  if (rc != AMQP_STATUS_OK) {
    result = std::unexpected(std::string(amqp_error_string2(rc)));
    if (rc == AMQP_STATUS_SOCKET_ERROR || rc == AMQP_STATUS_CONNECTION_CLOSED ||
        rc == AMQP_STATUS_SSL_ERROR || rc == AMQP_STATUS_HEARTBEAT_TIMEOUT)
      conn_->MarkClosed(result.error());
  }
  // A broker that refused the message (missing exchange) has closed the channel; closing it
  // here acknowledges that, and the message is simply lost.
  (void)conn_->CloseChannelLocked(*ch);
  conn_->AfterCall();
  return result;
}

driver::Status Amqp::Message(std::string_view exchange, std::string_view routing_key,
                             std::string_view queue, DeliveryHandler handler) {
  std::lock_guard lk(conn_->mu);
  auto ch = conn_->OpenChannelLocked();
  if (!ch) return std::unexpected(ch.error());
  auto* st = conn_->state;
  const auto c = static_cast<amqp_channel_t>(*ch);
  auto step = [&]() -> driver::Status {
    auto r = amqp_get_rpc_reply(st);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return {};
    return std::unexpected(conn_->Failed(r, *ch));
  };
  auto* q = amqp_queue_declare(st, c, Bytes(queue), 0, 1, 0, 1, amqp_empty_table);
  if (auto r = step(); !r) return r;
  const std::string qname = Str(q->queue);
  amqp_exchange_declare(st, c, Bytes(exchange), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                        amqp_empty_table);
  if (auto r = step(); !r) return r;
  amqp_queue_bind(st, c, Bytes(qname), Bytes(exchange), Bytes(routing_key), amqp_empty_table);
  if (auto r = step(); !r) return r;
  amqp_basic_qos(st, c, 0, 1, 0);
  if (auto r = step(); !r) return r;
  amqp_basic_consume(st, c, Bytes(qname), amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
  if (auto r = step(); !r) return r;
  auto consumer = std::make_shared<Consumer>();
  consumer->handler = std::move(handler);
  consumer->thread = std::thread([cs = consumer.get()] { cs->Run(); });
  conn_->consumers[*ch] = consumer;
  conn_->all_consumers.push_back(consumer);
  conn_->AfterCall();
  return {};
}

void Amqp::Close() {
  {
    std::lock_guard lk(conn_->mu);
    if (conn_->closed) return;
    auto r = amqp_connection_close(conn_->state, AMQP_REPLY_SUCCESS);
    if (r.reply_type != AMQP_RESPONSE_NORMAL)
      logger::Default().Error(logger::Join("关闭Amqp连接错误", Describe(r)));
    conn_->MarkClosed({});  // a close of our own: no reason for NotifyClose
    conn_->close_reason = "channel/connection is not open";
  }
  conn_->Shutdown();
}

std::expected<std::unique_ptr<Channel>, std::string> Amqp::OpenChannel() {
  std::lock_guard lk(conn_->mu);
  auto ch = conn_->OpenChannelLocked();
  conn_->AfterCall();
  if (!ch) return std::unexpected(ch.error());
  return std::unique_ptr<Channel>(new Channel(conn_, *ch));
}

bool Amqp::IsClosed() const {
  std::lock_guard lk(conn_->mu);
  return conn_->closed;
}

std::string Amqp::LocalAddr() const {
  std::lock_guard lk(conn_->mu);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(amqp_get_sockfd(conn_->state), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
}

void Amqp::NotifyClose(std::function<void(std::string)> cb) {
  std::lock_guard lk(conn_->mu);
  conn_->on_close = std::move(cb);
}

void Amqp::NotifyBlocked(std::function<void(bool, std::string)> cb) {
  std::lock_guard lk(conn_->mu);
  conn_->on_blocked = std::move(cb);
}

}  // namespace rabbit
