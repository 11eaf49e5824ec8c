// Dialling the broker: a TCP connection (or rabbitmq-c's TLS socket over one) and the AMQP
// handshake with PLAIN login, together bounded by 30 s. The result is a logged-in rabbitmq-c
// connection that nothing else has read from or written to yet.
//
// Login: heartbeat 10 s requested, frame size up to 1 MB offered (the broker's smaller value
// applies), channel maximum as the broker says, the `connection.blocked` capability advertised.
// User, password and virtual host go to rabbitmq-c one by one (never through a URI), and no
// error text contains the password or the key's passphrase.
//
// TLS: OpenSSL checks the broker's certificate chain and, unless `verifyHost` is off, its name
// (DNS or IP address) during the handshake; a refusal reads "TLS: <reason>", with OpenSSL's
// verdict when the certificate was the cause.
//
// Threads: `Dial` runs on one thread at a time (the connection's owner, or whoever creates the
// connection before the owner starts); `Abort` may be called from any thread, to cut a dial
// under way short once its TCP connection is up. The Dialer must outlive every link it dialled
// over TLS: OpenSSL's callbacks on that link report into it.
#pragma once

#include <amqp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <expected>
#include <mutex>
#include <string>

#include "runtime/conn/rabbit/wire.h"
#include "runtime/conn/tls.h"

namespace rabbit {

// Where to connect and as whom.
struct DialTarget {
  std::string host;
  int port = 0;
  std::string user, password, vhost;
  conn::TlsOptions tls;
};

// A link as the dial leaves it: rabbitmq-c's connection (the caller destroys it) and, over TLS,
// the TLS connection rabbitmq-c made for it (rabbitmq-c frees it with the connection).
struct Dialed {
  amqp_connection_state_t state = nullptr;
  SSL* ssl = nullptr;
};

class Dialer {
 public:
  explicit Dialer(DialTarget target) : target_(std::move(target)) {}
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  const DialTarget& Target() const { return target_; }

  // Opens a link: TCP within the connect time-out (given up once `stop` is set; a write to
  // `wake_fd`, an eventfd or -1, interrupts the wait to look), then the handshake within what is
  // left of it. The reason when it failed, without the "创建Amqp连接错误," prefix.
  std::expected<Dialed, std::string> Dial(int wake_fd, const std::atomic<bool>& stop);
  // Cuts the dial under way short (any thread).
  void Abort();
  // The dialled socket now belongs to the link: Abort leaves it alone.
  void Release();

 private:
  // What the handshake of the dial under way showed, written by OpenSSL's info callback on the
  // dialling thread: the TLS connection rabbitmq-c made for it (it exposes only the context, of
  // which it makes one per socket) and OpenSSL's verdict on the broker's certificate.
  struct TlsProbe {
    Dialer* dialer = nullptr;
    amqp_connection_state_t st = nullptr;
    SSL* ssl = nullptr;
    long verify = X509_V_OK;
  };

  std::expected<void, std::string> OpenTls(amqp_connection_state_t st, Clock::time_point deadline,
                                           const std::atomic<bool>& stop);
  static void OnTlsInfo(const SSL* s, int where, int ret);
  static int OnKeyPassword(char* buf, int size, int rwflag, void* ud);
  void SetDialFd(int fd);

  const DialTarget target_;
  TlsProbe probe_;
  std::mutex fd_mu_;
  int dial_fd_ = -1;  // the socket of the dial under way, for Abort
};

// OpenSSL's error lines for this thread, joined (they name files and reasons, never a
// passphrase); empties the thread's error queue.
std::string OpenSslErrors();

// "ip:port" ("[ip]:port" for IPv6) of our end of the socket `fd`; empty when there is none.
std::string LocalAddrOf(int fd);

}  // namespace rabbit
