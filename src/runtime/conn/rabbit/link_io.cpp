// The link's socket I/O, on the owner thread: non-blocking sends of the outgoing stream (a whole
// batch of frames in one system call) and reads fed to rabbitmq-c's frame decoder, over the
// socket itself or through OpenSSL.
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "runtime/conn/rabbit/connection.h"

namespace rabbit {

namespace {

// Read chunk, and how many chunks one turn of the owner takes before writing again.
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
constexpr int kReadsPerTurn = 16;
// What one SSL_write is given: one TLS record's worth. OpenSSL writes a record per call anyway
// (partial writes on), and what a call it could not finish was given must stay in place until it
// is repeated, so less given means less that cannot be withdrawn at connection.blocked.
constexpr std::size_t kTlsChunk = 16384;

}  // namespace

bool Connection::Flush() {
  if (ssl) return FlushTls();
  const int fd = amqp_get_sockfd(state);
  while (!out.Empty()) {
    const ssize_t n = ::send(fd, out.Data(), out.Size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out.Consume(static_cast<std::size_t>(n));
      last_write = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    TearDown(n < 0 ? std::string(std::strerror(errno))
                   : std::string(amqp_error_string2(AMQP_STATUS_SOCKET_ERROR)));
    return false;
  }
  if (channels.SettleWritten()) last_progress = Clock::now();
  return true;
}

bool Connection::Read() {
  if (ssl) return ReadTls();
  if (!in) in = std::make_unique_for_overwrite<char[]>(kReadChunk);
  const int fd = amqp_get_sockfd(state);
  for (int i = 0; i < kReadsPerTurn; ++i) {
    const ssize_t n = ::recv(fd, in.get(), kReadChunk, MSG_DONTWAIT);
    if (n > 0) {
      last_read = Clock::now();
      if (!Feed(in.get(), static_cast<std::size_t>(n))) return false;
      if (static_cast<std::size_t>(n) < kReadChunk) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    TearDown(n == 0 ? std::string(amqp_error_string2(AMQP_STATUS_CONNECTION_CLOSED))
                    : std::string(std::strerror(errno)));
    return false;
  }
  channels.Serve();
  return true;
}

// Over TLS the same, through OpenSSL: a write may wait for the socket to take data or for a
// read the protocol needs first; both come back through the owner's poll.
// OpenSSL requires a write it could not finish to be repeated with the same bytes and length:
// `tls_held` keeps that length, and those bytes stay in place until OpenSSL reports them done.
bool Connection::FlushTls() {
  while (!out.Empty()) {
    const std::size_t len = tls_held ? tls_held : std::min(out.Size(), kTlsChunk);
    ERR_clear_error();
    const int n = SSL_write(ssl, out.Data(), static_cast<int>(len));
    if (n > 0) {
      tls_held = 0;
      out.Consume(static_cast<std::size_t>(n));
      last_write = Clock::now();
      continue;
    }
    const int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
      tls_held = len;
      break;
    }
    TearDown(TlsIoError(e));
    return false;
  }
  if (channels.SettleWritten()) last_progress = Clock::now();
  return true;
}

// Reads until OpenSSL needs more from the socket (or the turn's share is used); what it has
// already decrypted is read in the next turn without waiting (see RunLink).
bool Connection::ReadTls() {
  if (!in) in = std::make_unique_for_overwrite<char[]>(kReadChunk);
  tls_unread = true;
  for (int i = 0; i < kReadsPerTurn; ++i) {
    ERR_clear_error();
    const int n = SSL_read(ssl, in.get(), static_cast<int>(kReadChunk));
    if (n > 0) {
      last_read = Clock::now();
      if (!Feed(in.get(), static_cast<std::size_t>(n))) return false;
      continue;
    }
    const int e = SSL_get_error(ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      tls_unread = false;
      break;
    }
    TearDown(TlsIoError(e));
    return false;
  }
  channels.Serve();
  return true;
}

std::string Connection::TlsIoError(int e) const {
  if (e == SSL_ERROR_ZERO_RETURN) return amqp_error_string2(AMQP_STATUS_CONNECTION_CLOSED);
  if (e == SSL_ERROR_SYSCALL) {
    const int err = errno;
    if (ERR_peek_error() == 0)
      return err != 0 ? std::string(std::strerror(err))
                      : std::string(amqp_error_string2(AMQP_STATUS_CONNECTION_CLOSED));
  }
  return "TLS: " + OpenSslErrors();
}

bool Connection::Feed(char* data, std::size_t len) {
  amqp_bytes_t rest{len, data};
  while (rest.len > 0) {
    amqp_frame_t f{};
    const int used = amqp_handle_input(state, rest, &f);
    if (used < 0) {
      TearDown(amqp_error_string2(used));
      return false;
    }
    rest.bytes = static_cast<char*>(rest.bytes) + used;
    rest.len -= static_cast<std::size_t>(used);
    if (f.frame_type == 0) continue;  // the rest of the frame is still to come
    if (!OnFrame(f)) return false;
    // The frame is dealt with: its channel's decoding memory can be reused.
    amqp_maybe_release_buffers_on_channel(state, f.channel);
  }
  return true;
}

}  // namespace rabbit
