#include "runtime/conn/mqtt/writer.h"

#include <sys/socket.h>

#include <cerrno>

#include "runtime/conn/mqtt/packet.h"

namespace mqtt {

void RawWriter::Append(std::string_view packets) {
  if (!Pending()) progress_ = Clock::now();
  raw_.append(packets);
}

void RawWriter::Drop() {
  base_ += raw_.size();
  raw_.clear();
  off_ = 0;
  mark_ = 0;
}

std::size_t RawWriter::PacketAt(std::size_t at) const {
  return PacketLength(std::string_view(raw_).substr(at));
}

bool RawWriter::AtBoundary() {
  while (mark_ < off_) {
    const std::size_t end = mark_ + PacketAt(mark_);
    if (end > off_) return false;
    mark_ = end;
  }
  return true;
}

std::size_t RawWriter::Unwritten() {
  AtBoundary();
  std::size_t n = 0;
  for (std::size_t at = mark_; at < raw_.size(); at += PacketAt(at)) ++n;
  return n;
}

std::expected<void, RawWriter::Failure> RawWriter::Write(mosquitto* m, std::size_t end) {
  const int sock = mosquitto_socket(m);
  if (sock < 0) return {};
  while (off_ < end) {
    const ssize_t n = ::send(sock, raw_.data() + off_, end - off_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::unexpected(Failure{.ours = true, .rc = MOSQ_ERR_ERRNO, .err = errno});
    }
    off_ += static_cast<std::size_t>(n);
    progress_ = Clock::now();
  }
  if (!Pending()) {
    Drop();  // all written: start the buffer over
  } else if (off_ >= (1u << 16) && off_ * 2 >= raw_.size()) {
    // Only whole packets are let go: mark_ must stay the start of one.
    AtBoundary();
    base_ += mark_;
    raw_.erase(0, mark_);
    off_ -= mark_;
    mark_ = 0;
  }
  return {};
}

std::expected<void, RawWriter::Failure> RawWriter::Flush(mosquitto* m) {
  for (;;) {
    if (mosquitto_want_write(m)) {
      if (!AtBoundary()) {
        // Our packet that is partly out is finished first.
        const std::size_t end = mark_ + PacketAt(mark_);
        if (auto r = Write(m, end); !r) return r;
        if (Pending() && !AtBoundary()) return {};  // no room
      }
      if (int rc = mosquitto_loop_write(m, 1); rc != MOSQ_ERR_SUCCESS)
        return std::unexpected(Failure{.ours = false, .rc = rc, .err = errno});
      if (mosquitto_want_write(m)) return {};  // no room
    }
    if (!Pending()) return {};
    if (auto r = Write(m, raw_.size()); !r) return r;
    if (!mosquitto_want_write(m)) return {};
  }
}

}  // namespace mqtt
