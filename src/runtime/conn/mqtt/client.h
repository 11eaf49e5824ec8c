// The state of one broker connection (Mqtt::Impl), shared by the files of the client:
//   mqtt.cpp  the lifecycle: making the library's client, the connection attempts, the loop
//             thread (reading, pings, the watch, reconnection with conn::Backoff) and closing;
//   send.cpp  the publishing paths: QoS 0 packets through our writer (writer.h), over TLS too;
//             QoS 1/2 through the library, with their tokens and in-flight window;
//   subscribe.cpp  subscriptions (SUBSCRIBE/UNSUBSCRIBE through the library, with their tokens),
//             the handlers' routes and the pool of handler threads received messages go to.
// TLS is in tls.h, the packet codec in packet.h.
//
// Threads: the loop thread (Run) owns the connection's progress; senders call in from any
// thread; Close runs on its caller's thread after joining the loop thread. `mu` guards every
// call into libmosquitto and everything its callbacks touch (they run inside those calls), the
// writer, the pending tokens and `write_failure`; holding it while the loop thread replaces or
// closes the socket keeps a sender from writing into a descriptor number already reused.
// `state` and `stop` are read without it. The handler pool has its own lock (`pool_mu`), never
// held while a handler runs or while `mu` is taken. The observer's calls are made under `obs_mu`,
// so that they arrive in the order of the changes.
//
// Ownership: Impl owns the library's client `m` (made by Create, destroyed by Shutdown or a
// failed Start), the wake-up eventfd, the loop thread and the handler threads; Mqtt owns the
// Impl, which points back at it (`owner`) to hand it to the handlers.
#pragma once

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/conn/mqtt/mqtt.h"
#include "runtime/conn/mqtt/tls.h"
#include "runtime/conn/mqtt/writer.h"

namespace mqtt {

enum class ConnState { Closed, Connecting, Connected, Reconnecting };

// "消息队列连接错误,": the prefix of a failed connection, returned or logged.
inline constexpr std::string_view kConnError = "消息队列连接错误,";

struct Mqtt::Impl {
  using Clock = std::chrono::steady_clock;

  Mqtt* owner = nullptr;
  ClientOptions opts;
  std::string host;
  int port = 0;

  std::mutex mu;
  // The loop thread goes first when it asks for `mu`: senders that would take it again at once,
  // one Send after another, wait (SenderTurn) until the loop thread has had it, so that its
  // reading, pings and watch never wait on them (a mutex hands itself to whoever asks first).
  std::atomic<int> loop_asks{0};
  std::unique_lock<std::mutex> LoopLock();
  void SenderTurn();

  // ---- under mu ----
  mosquitto* m = nullptr;
  bool first_connect = true;   // connect_bind_async vs reconnect_async
  std::optional<int> connack;  // CONNACK code of the attempt under way
  bool ping_outstanding = false;
  Clock::time_point ping_sent{};
  // A write failed: the connection is lost; the loop thread reports it.
  std::optional<std::string> write_failure;
  // QoS 1/2 messages awaiting their acknowledgement, by message id.
  std::map<int, Token> publishes;
  // SUBSCRIBE and UNSUBSCRIBE packets awaiting theirs. A SubscribeMultiple with filters of
  // several QoS sends one SUBSCRIBE per QoS behind one token: `remaining` counts them.
  struct Acked {
    Token token;
    std::shared_ptr<int> remaining;
  };
  std::map<int, Acked> subscribes, unsubscribes;
  // Handlers of received messages by topic filter, in the order they were added.
  std::vector<std::pair<std::string, MessageHandler>> routes;
  // QoS 1/2 messages whose tokens a lost connection failed but which the library still holds and
  // sends again after the reconnection: they take room in its in-flight window until acknowledged.
  std::set<int> resent;
  // Publishers waiting for room in the in-flight window (see PublishAcked).
  std::condition_variable room_cv;
  Unfinished left_at_close;
  RawWriter raw;   // our QoS 0 packets
  TlsFailure tls;  // over TLS: what the attempt under way learned of its failure

  std::atomic<ConnState> state{ConnState::Closed};
  std::atomic<bool> stop{false};

  std::mutex obs_mu;
  Mqtt::Observer obs;
  void SetState(ConnState s);
  void Dropped(std::size_t messages);

  int wake_fd = -1;
  std::thread loop;
  // First attempt result of a Start, published by the loop thread.
  Token first;

  // The handler threads (subscribe.cpp).
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  std::deque<std::function<void()>> pool_q;
  std::vector<std::thread> pool;
  bool pool_stop = false;
  void Post(std::function<void()> fn);
  void PoolRun();
  void StopPool();

  ~Impl();
  void Wake();
  void Drain();

  // ---- library callbacks (run under mu) ----
  static Impl* Self(void* ud) { return static_cast<Impl*>(ud); }
  static void OnConnect(mosquitto*, void* ud, int rc);
  static void OnPublish(mosquitto*, void* ud, int mid);
  static void OnSubscribe(mosquitto*, void* ud, int mid, int count, const int* granted);
  static void OnUnsubscribe(mosquitto*, void* ud, int mid);
  static void OnMessage(mosquitto*, void* ud, const mosquitto_message* msg);
  static void OnLog(mosquitto* mosq, void* ud, int level, const char* line);
  static int OnKeyPassword(char* buf, int size, int rwflag, void* ud);

  // ---- lifecycle (mqtt.cpp) ----
  driver::Status Create();
  // The text of a failed library call; over TLS, TlsFailure's.
  std::string Why(int rc, int err);
  void FailPending(const std::string& why);
  std::size_t InFlight() const { return publishes.size() + resent.size(); }
  driver::Status ConnectOnce();
  driver::Status Step(std::chrono::milliseconds timeout, bool watch_ping);
  void Run();
  driver::Status Start();
  void Shutdown(std::optional<std::chrono::milliseconds> quiesce);

  // ---- publishing (send.cpp, all under mu unless said) ----
  driver::Status Flush();
  driver::Status SendPackets(std::string_view packets, std::size_t messages, bool wait);
  driver::Status SendRaw(std::unique_lock<std::mutex>& lk, std::string_view packets,
                         std::size_t messages);
  driver::Status SendQueued(std::string_view packets);
  bool AwaitRoom(std::unique_lock<std::mutex>& lk);
  driver::Status FlushQueued();
  driver::Status PublishAcked(std::unique_lock<std::mutex>& lk, std::string_view topic, int qos,
                              bool retained, std::string_view payload, int* mid, bool wait);

  // ---- subscriptions (subscribe.cpp, under mu) ----
  void SetRoute(const std::string& filter, MessageHandler handler);
};

}  // namespace mqtt
