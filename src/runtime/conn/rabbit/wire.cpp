/*
 * Builds AMQP 0-9-1 frames by hand in a growable output buffer and turns rabbitmq-c's replies into
 * error text. Outgoing is a byte queue: Reserve and Commit append at its end, and Consume drops
 * from its front what the socket took. Erase cuts a span out by stream offset; those offsets are
 * counted by written_ across every byte ever consumed. The Append functions use rabbitmq-c's
 * method and property encoders but lay out each frame's type, channel, size and end byte
 * themselves, with every integer big-endian. Fixed frames are encoded once with channel 0, and
 * each use patches its channel in.
 */
#include "runtime/conn/rabbit/wire.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace rabbit {

namespace {

// Writes big-endian (network order), as every AMQP integer field is; Put32 and Put64 are built
// from the smaller writes.
void Put16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void Put32(char* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v >> 16));
  Put16(p + 2, static_cast<std::uint16_t>(v));
}
void Put64(char* p, std::uint64_t v) {
  Put32(p, static_cast<std::uint32_t>(v >> 32));
  Put32(p + 4, static_cast<std::uint32_t>(v));
}

// Encodes into a 256-byte stack buffer first; an empty result means the arguments failed to encode
// or did not fit. The channel bytes stay zero for AppendFixed to fill, and the size field counts
// the 4-byte method id plus the arguments.
std::string MethodFrame(amqp_method_number_t id, void* args) {
  char buf[256];
  const int n = amqp_encode_method(id, args, amqp_bytes_t{sizeof buf, buf});
  if (n < 0) return {};
  std::string f(kFrameHeader + 4 + static_cast<std::size_t>(n) + 1, '\0');
  f[0] = AMQP_FRAME_METHOD;
  Put32(f.data() + 3, static_cast<std::uint32_t>(4 + n));
  Put32(f.data() + kFrameHeader, id);
  std::memcpy(f.data() + kFrameHeader + 4, buf, static_cast<std::size_t>(n));
  f.back() = kFrameEnd;
  return f;
}

}  // namespace

// The const_cast only satisfies amqp_bytes_t's non-const pointer; the view's data must outlive the
// encoding that reads it.
amqp_bytes_t Bytes(std::string_view s) {
  return amqp_bytes_t{s.size(), const_cast<char*>(s.data())};
}

// Checks len first, so an empty reply text never touches its pointer.
std::string Str(amqp_bytes_t b) {
  return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : std::string();
}

std::string DescribeClose(const amqp_method_t& m) {
  if (m.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
    return fmt::format("server connection error {}, message: {}", c->reply_code,
                       Str(c->reply_text));
  }
  // Anything but connection.close is decoded as channel.close, so the method must be one of the
  // two.
  auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
  return fmt::format("server channel error {}, message: {}", c->reply_code, Str(c->reply_text));
}

std::string Describe(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return {};
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD || r.reply.id == AMQP_CHANNEL_CLOSE_METHOD)
        return DescribeClose(r.reply);
      return fmt::format("unknown server error, method id 0x{:08X}", r.reply.id);
  }
  return "unknown reply";
}

// ---- Outgoing ---------------------------------------------------------------------------------

char* Outgoing::Reserve(std::size_t n) {
  // Acts only when the tail lacks room. If the consumed front would make enough room, the live
  // bytes slide down: cap 64 KB, begin 60 KB, end 64 KB and n 1 KB move 4 KB to offset 0.
  // Otherwise the buffer grows to the largest of double the capacity, size plus n, and 64 KB.
  // Either way, pointers from earlier Reserve calls are stale.
  if (cap_ - end_ < n) {
    const std::size_t size = Size();
    if (cap_ - size >= n && begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, size);
    } else {
      const std::size_t cap = std::max({cap_ * 2, size + n, std::size_t{64} * 1024});
      auto fresh = std::make_unique_for_overwrite<char[]>(cap);
      if (size) std::memcpy(fresh.get(), buf_.get() + begin_, size);
      buf_ = std::move(fresh);
      cap_ = cap;
    }
    begin_ = 0;
    end_ = size;
  }
  return buf_.get() + end_;
}

void Outgoing::Append(const void* p, std::size_t n) {
  std::memcpy(Reserve(n), p, n);
  Commit(n);
}

void Outgoing::Consume(std::size_t n) {
  begin_ += n;
  written_ += n;
  // Once the socket has taken everything, the offsets restart at 0 while written_ keeps counting,
  // so stream offsets held elsewhere stay valid.
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (cap_ > kKeep) {  // a burst is over: give its memory back
      buf_.reset();
      cap_ = 0;
    }
  }
}

void Outgoing::Erase(std::uint64_t from, std::uint64_t to) {
  // Subtracting written_ turns stream offsets into buffer positions: with written_ 1000 and begin_
  // 200, erasing 1100 to 1300 moves the tail from 500 down to 300. Both offsets must lie within
  // the unsent bytes.
  const std::size_t a = begin_ + static_cast<std::size_t>(from - written_);
  const std::size_t b = begin_ + static_cast<std::size_t>(to - written_);
  std::memmove(buf_.get() + a, buf_.get() + b, end_ - b);
  end_ -= b - a;
}

void Outgoing::Reset() {
  buf_.reset();
  cap_ = begin_ = end_ = 0;
  written_ = 0;
}

// ---- frames -----------------------------------------------------------------------------------

const FixedFrames& Fixed() {
  // A function-local static, so the frames are built once even when the first calls are
  // concurrent. A failed property encoding leaves the properties empty.
  static const FixedFrames t = [] {
    FixedFrames w;
    amqp_channel_open_t open{amqp_empty_bytes};
    w.open = MethodFrame(AMQP_CHANNEL_OPEN_METHOD, &open);
    amqp_channel_close_ok_t ok{};
    w.close_ok = MethodFrame(AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;  // non-persistent
    char buf[64];
    const int n = amqp_encode_properties(AMQP_BASIC_CLASS, &props, amqp_bytes_t{sizeof buf, buf});
    w.properties.assign(buf, static_cast<std::size_t>(std::max(n, 0)));
    return w;
  }();
  return t;
}

void AppendFixed(Outgoing& out, const std::string& frame, int ch) {
  char* p = out.Reserve(frame.size());
  std::copy_n(frame.data(), frame.size(), p);
  // Overwrites the zero channel field at bytes 1 and 2 of the copied frame.
  Put16(p + 1, static_cast<std::uint16_t>(ch));
  out.Commit(frame.size());
}

bool AppendMethod(Outgoing& out, int ch, amqp_method_number_t id, void* args) {
  constexpr std::size_t kRoom = 4096;  // our methods carry short strings and empty tables
  // Reserves room for the largest arguments it allows but commits only the encoded length. When
  // encoding fails, nothing is committed and the buffer's contents are unchanged.
  char* p = out.Reserve(kFrameOverhead + 4 + kRoom);
  const int n = amqp_encode_method(id, args, amqp_bytes_t{kRoom, p + kFrameHeader + 4});
  if (n < 0) return false;
  p[0] = AMQP_FRAME_METHOD;
  Put16(p + 1, static_cast<std::uint16_t>(ch));
  Put32(p + 3, static_cast<std::uint32_t>(4 + n));
  Put32(p + kFrameHeader, id);
  p[kFrameHeader + 4 + static_cast<std::size_t>(n)] = kFrameEnd;
  out.Commit(kFrameOverhead + 4 + static_cast<std::size_t>(n));
  return true;
}

void AppendPublish(Outgoing& out, int ch, std::size_t frame_max, std::string_view exchange,
                   std::string_view routing_key, std::string_view body) {
  amqp_basic_publish_t pub{};
  pub.exchange = Bytes(exchange);
  pub.routing_key = Bytes(routing_key);
  AppendMethod(out, ch, AMQP_BASIC_PUBLISH_METHOD, &pub);  // names were checked on hand-over
  const std::string& props = Fixed().properties;
  // The content header's payload holds class (2 bytes), weight (2) and body size (8) before the
  // properties, hence 12. The properties start at byte 19, after the 7-byte frame header.
  const std::size_t header = 12 + props.size();
  char* p = out.Reserve(kFrameOverhead + header);
  p[0] = AMQP_FRAME_HEADER;
  Put16(p + 1, static_cast<std::uint16_t>(ch));
  Put32(p + 3, static_cast<std::uint32_t>(header));
  Put16(p + 7, AMQP_BASIC_CLASS);
  Put16(p + 9, 0);  // weight
  Put64(p + 11, body.size());
  std::copy_n(props.data(), props.size(), p + 19);
  p[kFrameHeader + header] = kFrameEnd;
  out.Commit(kFrameOverhead + header);
  // Each body frame carries at most frame_max minus the 8 bytes of overhead. With 128 KB frames, a
  // 300000-byte body goes out as 131064, 131064 and 37872 bytes; an empty body gets no body frame.
  const std::size_t most = frame_max - kFrameOverhead;
  for (std::size_t at = 0; at < body.size(); at += most) {
    const std::size_t n = std::min(most, body.size() - at);
    // p is taken again after each Reserve because growing may move the buffer.
    p = out.Reserve(kFrameOverhead + n);
    p[0] = AMQP_FRAME_BODY;
    Put16(p + 1, static_cast<std::uint16_t>(ch));
    Put32(p + 3, static_cast<std::uint32_t>(n));
    std::memcpy(p + kFrameHeader, body.data() + at, n);
    p[kFrameHeader + n] = kFrameEnd;
    out.Commit(kFrameOverhead + n);
  }
}

void AppendHeartbeat(Outgoing& out) {
  // Channel 0 and size 0, followed by the end byte.
  const char beat[kFrameOverhead] = {AMQP_FRAME_HEARTBEAT, 0, 0, 0, 0, 0, 0, kFrameEnd};
  out.Append(beat, sizeof beat);
}

}  // namespace rabbit
