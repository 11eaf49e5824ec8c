// The AMQP 0-9-1 wire codec of the broker connection: frames are encoded straight into the
// outgoing byte stream (`Outgoing`), methods and content properties by rabbitmq-c's encoder, the
// framing around them here; what the broker sends is decoded by rabbitmq-c (amqp_handle_input) and
// described here in the system's texts.
//
// Nothing here does I/O or holds a lock. An `Outgoing` belongs to the connection's owner thread,
// which appends frames to it and writes it to the socket; the fixed frames (`Fixed`) are built
// once, on first use, and only read afterwards.
#pragma once

#include <amqp.h>
#include <amqp_framing.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace rabbit {

using Clock = std::chrono::steady_clock;

// The system's texts: the prefix of a failed connection, of a failed publication, and the reason
// given once the connection is closed.
constexpr std::string_view kCreateError = "创建Amqp连接错误,";
constexpr std::string_view kChannelError = "打开Channel错误,";
constexpr std::string_view kClosedReason = "channel/connection is not open";

constexpr std::size_t kFrameHeader = 7;  // type, channel, payload size
constexpr std::size_t kFrameOverhead = kFrameHeader + 1;
constexpr char kFrameEnd = '\xCE';

// A view of `s` as rabbitmq-c takes it (nothing is copied).
amqp_bytes_t Bytes(std::string_view s);
std::string Str(amqp_bytes_t b);

// The broker's reason for closing a channel or the connection (channel.close, connection.close).
std::string DescribeClose(const amqp_method_t& m);
// The broker's reason or the client's for a failed call, never anything from the credentials.
std::string Describe(const amqp_rpc_reply_t& r);

// Frames waiting to be written: one run of bytes, appended at the end and written from the
// front. Positions count bytes in the outgoing stream since the link opened, so that a
// publication can tell whether its frames have reached the socket.
class Outgoing {
 public:
  bool Empty() const { return begin_ == end_; }
  const char* Data() const { return buf_.get() + begin_; }
  std::size_t Size() const { return end_ - begin_; }
  std::uint64_t Written() const { return written_; }
  std::uint64_t End() const { return written_ + Size(); }

  // Room for `n` more bytes at the end; Commit says how many were used.
  char* Reserve(std::size_t n);
  void Commit(std::size_t n) { end_ += n; }
  void Append(const void* p, std::size_t n);
  // `n` bytes from the front reached the socket.
  void Consume(std::size_t n);
  // Withdraws the bytes [from, to) of the stream, which must not have been written yet. Later
  // positions move down by to - from.
  void Erase(std::uint64_t from, std::uint64_t to);
  void Reset();

 private:
  static constexpr std::size_t kKeep = 4 << 20;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
  std::uint64_t written_ = 0;
};

// Frames that never change but for their channel number, and the encoded publish properties
// (content type "text/plain", delivery mode 1), all made by rabbitmq-c's encoder once.
struct FixedFrames {
  std::string open, close_ok, properties;
};
const FixedFrames& Fixed();

// `frame` (one of Fixed()) on channel `ch`.
void AppendFixed(Outgoing& out, const std::string& frame, int ch);
// A method frame; false (nothing appended) when rabbitmq-c cannot encode the arguments.
bool AppendMethod(Outgoing& out, int ch, amqp_method_number_t id, void* args);
// basic.publish (not mandatory, not immediate), its content header and as many body frames as
// `frame_max` asks for. The names must fit the protocol (255 bytes each).
void AppendPublish(Outgoing& out, int ch, std::size_t frame_max, std::string_view exchange,
                   std::string_view routing_key, std::string_view body);
void AppendHeartbeat(Outgoing& out);

}  // namespace rabbit
