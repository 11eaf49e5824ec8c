// The broker connection's channels other than the publishing ones: the consumers `Amqp::Message`
// starts and the channels `Amqp::OpenChannel` hands out, and the link's TLS state.
//
// A caller's step on such a channel (open it, send one method and wait for its answer, close it)
// is a `ChannelRequest` handed to the owner thread through `queue`, under the connection's
// `q_mu`, the lock that also guards the link's state: nothing is handed over to a link that is
// gone. The caller waits on its own `Waiter`; the owner writes the method, matches the broker's
// answer and finishes the request (status set, waiter counted down: its last touch). A request
// lives in the caller's frame.
//
// Channel numbers come from the publishing channels' pool (Channels::TakeOtherNumber); a channel
// keeps its number until its close is complete (our close answered, or the broker's close
// answered by us). When our close crosses the broker's, the channel is closed for both sides at
// once, but its number rests for up to 10 s (until the broker's close-ok, which RabbitMQ mostly
// still sends), so that a late close-ok cannot land on the number's next user. While every
// number is taken, opens wait in order for one to come free.
//
// A consumer: the owner assembles each delivery on its channel (basic.deliver, content header,
// body frames) and pushes it to the consumer, whose own thread runs the handler for each, one
// after the other, in delivery order. When its channel or link closes, the consumer ends:
// deliveries already pushed are still handled, then its thread stops and drops the handler.
// Consumer threads are joined when a later `Message` finds them ended, at `Amqp::Close`, and
// when the connection is destroyed.
//
// Threads: `queue` is shared (under q_mu); the consumer list and the TLS state have locks of
// their own; everything else is the owner's.
#pragma once

#include <amqp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/conn/rabbit/channels.h"
#include "runtime/conn/rabbit/rabbit.h"
#include "runtime/conn/rabbit/wire.h"
#include "runtime/driver/status.h"

namespace rabbit {

struct Connection;

// The deliveries of one `Message` call and the thread that hands them to its handler.
class Consumer {
 public:
  explicit Consumer(DeliveryHandler handler) : handler_(std::move(handler)) {}
  // Starts the thread; deliveries pushed before wait for it.
  void Start(std::shared_ptr<Consumer> self);
  // Owner: one delivery, in order; nothing once ended.
  void Push(std::string key, std::string body);
  // Owner (or a failed Message): deliveries already pushed are still handled, nothing after.
  void End();
  // Drops the handler of a consumer whose thread never started.
  void Discard() { handler_ = nullptr; }
  bool Done() const { return done_; }
  // Joins the thread (detaches it when called on it: a handler that closed the connection).
  void Join();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool ended_ = false;
  std::atomic<bool> done_{false};
  DeliveryHandler handler_;
  std::thread thread_;
};

// One step of a caller on a channel of its own.
struct ChannelRequest {
  enum class Kind : std::uint8_t {
    kOpen,    // open a channel and leave it open
    kMethod,  // send `method` on an open channel and wait for `reply`
    kClose,   // close an open channel
  };
  Kind kind = Kind::kOpen;
  amqp_method_number_t method = 0, reply = 0;          // kMethod
  void* args = nullptr;                                // kMethod: the method's decoded arguments
  std::function<void(const amqp_method_t&)> on_reply;  // kMethod: runs on the owner
  std::shared_ptr<Consumer> consumer;  // kMethod: gets the channel's deliveries once written
  int channel = 0;                     // kMethod, kClose: given; kOpen: assigned
  std::uint64_t epoch = 0;             // which opening of the channel number
  Clock::time_point deadline;          // while the broker blocks, it gives up after this
  driver::Status status;
  Waiter* waiter = nullptr;
};

// What a `Channel` reaches its connection through; `conn` is null once the connection is gone.
struct ChannelLine {
  std::mutex mu;
  Connection* conn = nullptr;
};

// Runs `r` through the owner of `c` and waits for it; the reason when it could not be handed
// over (link down or closed; blocked, unless `allow_blocked`). Any thread but the owner.
std::optional<std::string> Perform(Connection& c, ChannelRequest& r, bool allow_blocked);

class Consumers {
 public:
  explicit Consumers(Connection& c) : c_(c) {}
  ~Consumers();
  Consumers(const Consumers&) = delete;
  Consumers& operator=(const Consumers&) = delete;

  // ---- any thread ----
  std::vector<ChannelRequest*> queue;  // handed over, not yet taken by the owner; under q_mu
  // The current link's TLS protocol and cipher ("TLSv1.3 TLS_AES_256_GCM_SHA384"); empty over
  // plain TCP and while no link is up.
  std::string TlsState() const;
  // Keeps a started consumer until it is joined; joins those that have ended.
  void Keep(std::shared_ptr<Consumer> consumer);
  // Ends every consumer and joins its thread (after the link is closed).
  void JoinAll();
  // The line the connection's `Channel`s share.
  std::shared_ptr<ChannelLine> Line();

  // ---- the owner's ----
  // A new link (`ssl`: its TLS connection, or null).
  void Start(SSL* ssl);
  // Takes the handed-over requests and writes their frames.
  void Take();
  // Gives waiting opens the numbers that came free.
  void Serve();
  // A frame on a channel of ours: true when it was ours (and is dealt with).
  bool OnFrame(const amqp_frame_t& f);
  // connection.blocked: opens fail (a channel already asked for is closed again at once), closes
  // are done; method calls wait for their answer, or give up after their deadline (Expire).
  void OnBlocked(const std::string& why);
  // Frees the numbers whose rest is over and, while blocked, fails the requests past their
  // deadline. True when anything waits on the broker.
  bool Expire(Clock::time_point now, bool blocked);
  // Our close started: waiting opens fail with `why`.
  void FailWaiting(const std::string& why);
  // The link is gone: every request fails with `why`, every consumer ends. The numbers go with
  // the link's pool.
  void LinkDown(const std::string& why);
  // Anything the owner must watch the clock for.
  bool Pending() const;

 private:
  // A delivery being assembled from its method, header and body frames.
  struct Incoming {
    bool active = false, header = false;
    std::string key, body;
    std::uint64_t size = 0;
  };
  // A channel number of ours, as the owner sees it.
  struct Chan {
    bool opened = false;      // open-ok seen
    bool close_sent = false;  // our channel.close is written or queued: close-ok will come
    std::uint64_t epoch = 0;
    ChannelRequest* req = nullptr;  // the request waiting for a reply here, if any
    std::string refused;            // the broker's reason when it closed before open-ok
    std::shared_ptr<Consumer> consumer;
    Incoming incoming;
    Clock::time_point rest_until{};  // set when the closes crossed: the number rests until then
  };

  Chan* Find(int ch, std::uint64_t epoch);
  bool Assign(ChannelRequest* r);
  void Accept(ChannelRequest* r);
  void OnMethod(int ch, Chan& c, const amqp_method_t& m);
  void MaybeDeliver(Chan& c);
  void FinishClosed(Chan& c);
  void Free(int ch);

  Connection& c_;
  std::map<int, Chan> chans_;
  std::deque<ChannelRequest*> backlog_;  // opens waiting for a number, in order
  std::vector<ChannelRequest*> taken_;
  std::uint64_t epochs_ = 0;

  mutable std::mutex tls_mu_;
  std::string tls_state_;

  std::mutex all_mu_;
  std::vector<std::shared_ptr<Consumer>> all_;  // started, not joined yet
  std::shared_ptr<ChannelLine> line_;           // under all_mu_
};

}  // namespace rabbit
