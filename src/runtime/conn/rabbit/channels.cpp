#include "runtime/conn/rabbit/channels.h"

#include <algorithm>
#include <utility>

namespace rabbit {

namespace {

// Channel numbers in use at once are capped here even when the broker allows more: every number
// ever used keeps a decoding pool of rabbitmq-c's (a page of the frame size, 128 KB) for the
// life of the link, resident under tcmalloc; 256 bounds that to 32 MB and keeps far more
// publications in flight than the broker needs to stay busy.
constexpr int kMaxChannels = 256;
// The protocol's smallest frame size.
constexpr std::size_t kMinFrame = 4096;

std::string ChannelFailure(std::string_view why) {
  return std::string(kChannelError) + std::string(why);
}

}  // namespace

void Channels::Start(int broker_channel_max, int broker_frame_max) {
  channel_max_ = broker_channel_max > 0 ? std::min(broker_channel_max, kMaxChannels) : kMaxChannels;
  frame_max_ = std::max(static_cast<std::size_t>(std::max(broker_frame_max, 0)), kMinFrame);
  numbers_.assign(1, nullptr);  // number 0 is the connection's
  free_.clear();
  by_exchange_.clear();
  turn_.clear();
}

void Channels::FinishPub(PublishRequest* r, driver::Status s) {
  --pending_;
  Finish(r, std::move(s));
}

// A free channel number, now carrying `pc`; 0 when none is free.
int Channels::TakeNumber(Publishing& pc) {
  int ch;
  if (!free_.empty()) {
    ch = free_.back();
    free_.pop_back();
  } else if (static_cast<int>(numbers_.size()) <= channel_max_) {
    ch = static_cast<int>(numbers_.size());
    numbers_.emplace_back();
  } else {
    return 0;
  }
  numbers_[static_cast<std::size_t>(ch)] = &pc;
  return ch;
}

void Channels::FreeNumber(int ch) {
  Publishing*& pc = numbers_[static_cast<std::size_t>(ch)];
  if (pc) pc->ch = 0;
  pc = nullptr;
  free_.push_back(ch);
}

void Channels::Add(PublishRequest* r) {
  auto it = by_exchange_.find(r->exchange);
  if (it == by_exchange_.end())
    it = by_exchange_.emplace(std::string(r->exchange), Publishing{}).first;
  ++pending_;
  it->second.waiting.push_back(r);
  Schedule(it->second);
}

// Settles the unacked publications of `pc` with tags up to `tag` (`multiple`) or that one.
void Channels::Settle(Publishing& pc, std::uint64_t tag, bool multiple, const driver::Status& s) {
  if (tag < pc.base && !(multiple && tag == 0)) return;
  const std::size_t size = pc.unacked.size();
  std::size_t from = multiple ? 0 : static_cast<std::size_t>(tag - pc.base);
  std::size_t to =
      multiple ? (tag == 0 ? size : static_cast<std::size_t>(tag - pc.base) + 1) : from + 1;
  to = std::min(to, size);
  for (std::size_t i = from; i < to; ++i)
    if (PublishRequest* r = pc.unacked[i]) {
      pc.unacked[i] = nullptr;
      --pc.live;
      FinishPub(r, s);
    }
  while (!pc.unacked.empty() && !pc.unacked.front()) {
    pc.unacked.pop_front();
    ++pc.base;
  }
}

bool Channels::SettleWritten() {
  if (publish_.confirm) return false;
  bool any = false;
  for (auto& [name, pc] : by_exchange_)
    while (!pc.unacked.empty() &&
           (!pc.unacked.front() || pc.unacked.front()->end <= out_.Written())) {
      if (PublishRequest* r = pc.unacked.front()) {
        --pc.live;
        FinishPub(r, {});
        any = true;  // what the broker reads is its answer here
      }
      pc.unacked.pop_front();
      ++pc.base;
    }
  return any;
}

// Fails everything `pc` has in flight and, with `waiting_too`, waiting.
void Channels::Fail(Publishing& pc, const std::string& why, bool waiting_too) {
  for (PublishRequest* r : pc.unacked)
    if (r) FinishPub(r, std::unexpected(ChannelFailure(why)));
  pc.unacked.clear();
  pc.live = 0;
  pc.base = pc.next_tag = 1;
  if (!waiting_too) return;
  for (PublishRequest* r : pc.waiting) FinishPub(r, std::unexpected(ChannelFailure(why)));
  pc.waiting.clear();
}

void Channels::Schedule(Publishing& pc) {
  if (std::find(turn_.begin(), turn_.end(), &pc) == turn_.end()) turn_.push_back(&pc);
}

// Opens the channel of `pc` when it has none (open and confirm.select go out at once, the
// publishes right behind them: the broker takes them in order) and writes what is waiting, up
// to the cap. False when no channel number is free now.
bool Channels::Serve(Publishing& pc) {
  if (pc.waiting.empty()) return true;
  if (pc.ch == 0) {
    const int ch = TakeNumber(pc);
    if (ch == 0) return false;
    pc.ch = ch;
    pc.base = pc.next_tag = 1;
    AppendFixed(out_, Fixed().open, ch);
    if (publish_.confirm) {
      amqp_confirm_select_t sel{};
      AppendMethod(out_, ch, AMQP_CONFIRM_SELECT_METHOD, &sel);
    }
  }
  const std::size_t cap = std::max<std::size_t>(publish_.max_unconfirmed, 1);
  while (!pc.waiting.empty() && pc.unacked.size() < cap) {
    PublishRequest* r = pc.waiting.front();
    pc.waiting.pop_front();
    r->begin = out_.End();
    AppendPublish(out_, pc.ch, frame_max_, r->exchange, r->routing_key, r->body);
    r->end = out_.End();
    r->tag = pc.next_tag++;
    pc.unacked.push_back(r);
    ++pc.live;
  }
  return true;
}

void Channels::Serve() {
  std::size_t kept = 0;
  for (Publishing* pc : turn_)
    if (!Serve(*pc) || !pc->waiting.empty()) turn_[kept++] = pc;
  turn_.resize(kept);
}

// The broker closed the publishing channel on `ch` (404 for a missing exchange, 403, ...): its
// unsettled publications fail with the reason; the broker drops whatever else reaches it on
// that channel until our close-ok, which goes behind every frame already queued for it, so the
// number can carry a new channel right after.
void Channels::OnClosed(Publishing& pc, int ch, const std::string& why) {
  AppendFixed(out_, Fixed().close_ok, ch);
  Fail(pc, why, /*waiting_too=*/false);
  pc.ch = 0;
  FreeNumber(ch);
  if (!pc.waiting.empty()) Schedule(pc);
}

bool Channels::OnMethod(int ch, const amqp_method_t& m) {
  if (ch <= 0 || static_cast<std::size_t>(ch) >= numbers_.size()) return false;
  Publishing* pc = numbers_[static_cast<std::size_t>(ch)];
  if (!pc) return false;
  switch (m.id) {
    case AMQP_BASIC_ACK_METHOD: {
      const auto* a = static_cast<amqp_basic_ack_t*>(m.decoded);
      Settle(*pc, a->delivery_tag, a->multiple != 0, {});
      return true;
    }
    case AMQP_BASIC_NACK_METHOD: {
      const auto* n = static_cast<amqp_basic_nack_t*>(m.decoded);
      Settle(*pc, n->delivery_tag, n->multiple != 0,
             std::unexpected(ChannelFailure("the broker refused the publication (basic.nack)")));
      return true;
    }
    case AMQP_CHANNEL_CLOSE_METHOD:
      OnClosed(*pc, ch, DescribeClose(m));
      return true;
    default:  // channel.open-ok, confirm.select-ok
      return true;
  }
}

void Channels::Withdraw(std::uint64_t committed, const std::string& why) {
  // A channel's publications lie in the stream in tag order: the uncommitted ones are the last
  // of them, and the broker never numbers what it never receives.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> withdraw;
  for (auto& [name, pc] : by_exchange_) {
    while (!pc.unacked.empty() && pc.unacked.back() && pc.unacked.back()->begin >= committed) {
      PublishRequest* r = pc.unacked.back();
      pc.unacked.pop_back();
      --pc.live;
      --pc.next_tag;
      withdraw.emplace_back(r->begin, r->end);
      FinishPub(r, std::unexpected(ChannelFailure(why)));
    }
    for (PublishRequest* r : pc.waiting) FinishPub(r, std::unexpected(ChannelFailure(why)));
    pc.waiting.clear();
  }
  turn_.clear();
  std::sort(withdraw.begin(), withdraw.end());
  for (auto it = withdraw.rbegin(); it != withdraw.rend(); ++it) out_.Erase(it->first, it->second);
}

bool Channels::Expire(Clock::time_point now, bool blocked,
                      const std::function<std::string()>& why) {
  bool waiting = false;
  for (auto& [name, pc] : by_exchange_) {
    if (pc.live == 0 && pc.waiting.empty()) continue;
    waiting = true;
    if (!blocked) continue;
    std::string reason;
    for (auto& r : pc.unacked) {
      if (!r || r->deadline > now) continue;
      if (reason.empty()) reason = why();
      PublishRequest* gone = r;
      r = nullptr;
      --pc.live;
      FinishPub(gone, std::unexpected(ChannelFailure(reason)));
    }
  }
  return waiting;
}

void Channels::FailWaiting(const std::string& why) {
  for (auto& [name, pc] : by_exchange_) {
    for (PublishRequest* r : pc.waiting) FinishPub(r, std::unexpected(ChannelFailure(why)));
    pc.waiting.clear();
  }
  turn_.clear();
}

void Channels::FailAll(const std::string& why) {
  // Unacknowledged is not sent: every publication in flight fails (without confirms, those
  // already written have succeeded).
  for (auto& [name, pc] : by_exchange_) Fail(pc, why, /*waiting_too=*/true);
  by_exchange_.clear();
  turn_.clear();
  numbers_.clear();
  free_.clear();
}

}  // namespace rabbit
