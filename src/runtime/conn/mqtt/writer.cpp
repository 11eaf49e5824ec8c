/*
 * Writes encoded packets straight to the broker's socket, or through the library's SSL session
 * when tls_ is set, alongside libmosquitto's own queued writes. raw_ holds the bytes, and off_
 * counts how many of them are written. mark_ is a packet start at or before off_, and base_ counts
 * the bytes let go from the front. Flush interleaves the two writers only at packet boundaries: a
 * packet of ours that is partly out is finished before the library writes, and the library's
 * pending bytes go before more of ours.
 */
#include "runtime/conn/mqtt/writer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include "runtime/conn/mqtt/packet.h"

namespace mqtt {

namespace {

// The most plaintext one TLS record carries.
constexpr std::size_t kTlsRecord = 16384;

}  // namespace

void RawWriter::Append(std::string_view packets) {
  // When nothing was pending, the wait is timed from this append rather than from the last write
  // of an earlier batch.
  if (!Pending()) progress_ = Clock::now();
  raw_.append(packets);
}

void RawWriter::Drop() {
  base_ += raw_.size();
  raw_.clear();
  off_ = 0;
  mark_ = 0;
  retry_ = 0;
}

std::size_t RawWriter::PacketAt(std::size_t at) const {
  return PacketLength(std::string_view(raw_).substr(at));
}

bool RawWriter::AtBoundary() {
  // Walks whole packets from mark_. With packets of 10 and 20 bytes and off_ at 15, mark_ moves
  // from 0 to 10 and the result is false.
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

std::expected<void, RawWriter::Failure> RawWriter::Send(int sock, std::size_t end) {
  while (off_ < end) {
    // MSG_NOSIGNAL keeps a closed socket from raising SIGPIPE, and MSG_DONTWAIT makes a full
    // socket end the loop through EAGAIN.
    const ssize_t n = ::send(sock, raw_.data() + off_, end - off_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::unexpected(Failure{.ours = true, .rc = MOSQ_ERR_ERRNO, .err = errno});
    }
    off_ += static_cast<std::size_t>(n);
    progress_ = Clock::now();
  }
  return {};
}

std::size_t RawWriter::TlsChunk(std::size_t end) {
  AtBoundary();
  // The chunk always reaches the end of the packet at mark_, then takes whole packets while it
  // stays within one record. With packets of 10000, 5000 and 3000 bytes from off_ 0, the chunk is
  // 15000. A single larger packet still goes in one call.
  std::size_t stop = mark_ + PacketAt(mark_);
  while (stop < end) {
    const std::size_t next = stop + PacketAt(stop);
    if (next - off_ > kTlsRecord) break;
    stop = next;
  }
  return stop - off_;
}

std::expected<void, RawWriter::Failure> RawWriter::SendTls(void* session, std::size_t end) {
  auto* ssl = static_cast<SSL*>(session);
  // raw_ may grow or be compacted between a WANT_WRITE and its retry, so the retry may come from
  // another address.
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* wire = SSL_get_wbio(ssl);
  while (retry_ != 0 || off_ < end) {
    // After WANT_WRITE or WANT_READ, OpenSSL expects the same write again, so the earlier length
    // is kept.
    const std::size_t len = retry_ != 0 ? retry_ : TlsChunk(end);
    // Bytes reaching the socket, even of a record not yet finished, are the broker reading.
    const auto sent = wire ? BIO_number_written(wire) : 0;
    // Clears the error queue so that SSL_get_error reflects this call alone.
    ERR_clear_error();
    const int n = SSL_write(ssl, raw_.data() + off_, static_cast<int>(len));
    if (wire && BIO_number_written(wire) != sent) progress_ = Clock::now();
    if (n > 0) {
      retry_ = 0;
      off_ += static_cast<std::size_t>(n);
      continue;
    }
    const int e = SSL_get_error(ssl, n);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
      retry_ = len;
      break;
    }
    // ours is false, so the client words this failure through the library's error text rather than
    // strerror.
    return std::unexpected(Failure{.ours = false, .rc = MOSQ_ERR_ERRNO, .err = EPROTO});
  }
  return {};
}

std::expected<void, RawWriter::Failure> RawWriter::Write(mosquitto* m, std::size_t end) {
  if (tls_) {
    void* ssl = mosquitto_ssl_get(m);
    // With no session or socket there is nothing to write to, and this is not an error.
    if (!ssl) return {};
    if (auto r = SendTls(ssl, end); !r) return r;
  } else {
    const int sock = mosquitto_socket(m);
    if (sock < 0) return {};
    if (auto r = Send(sock, end); !r) return r;
  }
  if (!Pending()) {
    Drop();  // all written: start the buffer over
  } else if (off_ >= (1u << 16) && off_ * 2 >= raw_.size()) {
    // Only whole packets are let go: mark_ must stay the start of one.
    AtBoundary();
    // Cuts at mark_, not off_, so that a partly written packet stays whole for PacketAt. With off_
    // at 70000 inside a packet starting at 68000, 68000 bytes go and off_ becomes 2000.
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
      if (PartlyOut()) {
        // Our packet that is partly out (or our SSL_write waiting) is finished first.
        const std::size_t end = mark_ + PacketAt(mark_);
        if (auto r = Write(m, end); !r) return r;
        // If our packet is still partly out, the socket is full and the library must not write
        // into the middle of it.
        if (Pending() && PartlyOut()) return {};  // no room
      }
      if (int rc = mosquitto_loop_write(m, 1); rc != MOSQ_ERR_SUCCESS)
        return std::unexpected(Failure{.ours = false, .rc = rc, .err = errno});
      if (mosquitto_want_write(m)) return {};  // no room
    }
    if (!Pending()) return {};
    if (auto r = Write(m, raw_.size()); !r) return r;
    // If the library still has bytes queued after ours, the loop runs again and lets it write
    // first.
    if (!mosquitto_want_write(m)) return {};
  }
}

}  // namespace mqtt
