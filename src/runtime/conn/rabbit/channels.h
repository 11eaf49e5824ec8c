// The publishing channels of the broker connection and their publisher confirms.
//
// Publications go out on long-lived channels, one per exchange, opened when the first
// publication for that exchange comes (channel.open and, with confirms, confirm.select, with the
// publishes right behind them) and kept for the life of the link. The broker numbers a
// channel's publications 1, 2, 3 ... (delivery tags); its basic.ack / basic.nack settle them,
// singly or up to a tag, in any order. At most `max_unconfirmed` publications per channel are
// unsettled at once; later ones wait in hand-over order. Channel numbers come from one pool
// (at most 256, fewer when the broker allows fewer); the number of a channel the broker closed
// is free again as soon as our close-ok is queued.
//
// Threads and ownership: everything here belongs to the connection's owner thread. A
// `PublishRequest` lives in the calling thread's frame (for Amqp::Publish, in a block that its
// `Waiter` frees with the last of them); from the hand-over until it is finished
// the owner holds a pointer to it, and finishing it (status set, its `Waiter` counted down) is
// the owner's last touch. Frames are appended to the owner's `Outgoing` stream, which the owner
// writes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/conn/rabbit/rabbit.h"
#include "runtime/conn/rabbit/wire.h"
#include "runtime/conn/token.h"
#include "runtime/driver/status.h"

namespace rabbit {

// What a caller waits on: the owner counts its publications down and wakes it at zero. For
// publications nobody waits for (Amqp::Publish), `release` is set instead: it runs once the last
// one is finished and frees them all.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t left = 0;
  std::function<void()> release;

  void Done() {
    if (release) {
      bool last = false;
      {
        std::lock_guard lk(mu);
        last = --left == 0;
      }
      if (!last) return;
      // It frees this waiter too: nothing of it may be touched once it runs.
      auto free_all = std::move(release);
      free_all();
      return;
    }
    // Notified under the lock: once the caller sees zero it may destroy the waiter.
    std::lock_guard lk(mu);
    if (--left == 0) cv.notify_one();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return left == 0; });
  }
};

// One publication handed to the owner.
struct PublishRequest {
  std::string_view exchange, routing_key, body;
  Clock::time_point deadline;  // while the broker blocks, it gives up after this
  // Where its frames lie in the outgoing stream, and its delivery tag.
  std::uint64_t begin = 0, end = 0, tag = 0;
  driver::Status status;
  Waiter* waiter = nullptr;
  const conn::Token* token = nullptr;  // completed too, when the caller does not wait (Publish)
};

// Ends `r` with `s`: the owner's last touch of it.
inline void Finish(PublishRequest* r, driver::Status s) {
  if (r->token) r->token->Complete(s);
  r->status = std::move(s);
  r->waiter->Done();
}

class Channels {
 public:
  Channels(Outgoing& out, PublishOptions publish) : out_(out), publish_(publish) {}

  // A new link with the broker's channel maximum and frame size (as rabbitmq-c's login left
  // them). Whatever the last link had must have been failed (FailAll).
  void Start(int broker_channel_max, int broker_frame_max);

  // Takes a publication whose names fit the protocol for its exchange's channel; Serve writes it.
  void Add(PublishRequest* r);
  // Opens the channels that need one and writes the publications waiting for room.
  void Serve();
  // A method the broker sent on channel `ch`; false when that is no channel of ours.
  bool OnMethod(int ch, const amqp_method_t& m);
  // Without confirms a publication is done once its frames are written; true when any was.
  bool SettleWritten();

  // connection.blocked: publications whose frames lie at or beyond `committed` (not yet handed to
  // the socket) are withdrawn from the stream and fail with `why`, as do those waiting.
  void Withdraw(std::uint64_t committed, const std::string& why);
  // While blocked, publications whose deadline passed fail with `why()` (their acks, should they
  // come, find nobody). True when anything still waits on the broker.
  bool Expire(Clock::time_point now, bool blocked, const std::function<std::string()>& why);
  // Our close started: the publications not yet written fail with `why`.
  void FailWaiting(const std::string& why);
  // The link is gone: every publication in flight or waiting fails with `why`.
  void FailAll(const std::string& why);

  // Publications handed over and not yet finished.
  bool Pending() const { return pending_ > 0; }

  // A number from the same pool for a channel that is not a publishing one (a consumer's, a
  // pass-through channel; see consumers.h), 0 when none is free. Frames on it never reach
  // OnMethod; it is given back with GiveBackNumber once the channel's close is complete, and
  // goes with the link otherwise.
  int TakeOtherNumber() { return TakeNumber(other_); }
  void GiveBackNumber(int ch) { FreeNumber(ch); }

 private:
  // The long-lived channel that carries one exchange's publications. They are written in
  // hand-over order, so `unacked` holds them by tag: the front one has tag `base`; entries
  // already settled out of order are null until everything before them is settled too.
  struct Publishing {
    int ch = 0;  // 0: no channel open; one is opened when a publication comes
    std::uint64_t next_tag = 1, base = 1;
    std::deque<PublishRequest*> unacked;  // written or queued for writing, not yet settled
    std::deque<PublishRequest*> waiting;  // beyond the cap, or before a number was free
    std::size_t live = 0;                 // non-null entries of `unacked`
  };

  void FinishPub(PublishRequest* r, driver::Status s);
  int TakeNumber(Publishing& pc);
  void FreeNumber(int ch);
  void Settle(Publishing& pc, std::uint64_t tag, bool multiple, const driver::Status& s);
  void Fail(Publishing& pc, const std::string& why, bool waiting_too);
  void Schedule(Publishing& pc);
  bool Serve(Publishing& pc);
  void OnClosed(Publishing& pc, int ch, const std::string& why);

  Outgoing& out_;
  const PublishOptions publish_;
  int channel_max_ = 0;
  std::size_t frame_max_ = 0;
  std::vector<Publishing*> numbers_;  // by channel number: the channel on it, null when free
  std::vector<int> free_;             // numbers given back, the last one first out
  std::map<std::string, Publishing, std::less<>> by_exchange_;
  std::vector<Publishing*> turn_;  // channels with something to write
  std::size_t pending_ = 0;
  Publishing other_;  // what the numbers of the other channels point to
};

}  // namespace rabbit
