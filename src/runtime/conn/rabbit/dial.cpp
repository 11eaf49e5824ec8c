#include "runtime/conn/rabbit/dial.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace rabbit {

namespace {

using namespace std::chrono_literals;

constexpr int kHeartbeatSeconds = 10;
constexpr auto kConnectTimeout = 30s;
// Upper bound we offer in the tune exchange; the broker's (smaller) value is what applies.
constexpr int kFrameMaxOffer = 1 << 20;

timeval ToTimeval(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  if (us < 1000) us = 1000;
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// A TCP connection to host:port within `deadline`, given up early once `stop` is set (the
// wake descriptor interrupts the wait). Non-blocking, as rabbitmq-c and the owner expect.
std::expected<int, std::string> ConnectTcp(const std::string& host, int port,
                                           Clock::time_point deadline, int wake_fd,
                                           const std::atomic<bool>& stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return std::unexpected(std::string(::gai_strerror(rc)));
  std::string last = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      while (err == EINPROGRESS || err == EINTR) {
        if (stop) {
          err = ECANCELED;
          break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) {
          err = ETIMEDOUT;
          break;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
        int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min(left, 1000ms).count()));
        if (n > 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
          socklen_t len = sizeof err;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
          break;
        }
        if (n > 0 && (fds[1].revents & POLLIN)) {
          std::uint64_t v;
          [[maybe_unused]] auto r = ::read(wake_fd, &v, sizeof v);
        }
      }
    }
    if (err == 0) {
      ::freeaddrinfo(res);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      return fd;
    }
    last = std::strerror(err);
    ::close(fd);
    if (err == ECANCELED || err == ETIMEDOUT) break;
  }
  ::freeaddrinfo(res);
  return std::unexpected(last);
}

std::string TlsSetupError(std::string_view what, int rc) {
  std::string lib = OpenSslErrors();
  return fmt::format("TLS: {}: {}", what, lib.empty() ? amqp_error_string2(rc) : lib);
}

}  // namespace

std::string OpenSslErrors() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(e, line, sizeof line);
    if (text.find(line) != std::string::npos) continue;  // OpenSSL repeats itself
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

std::string LocalAddrOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
}

void Dialer::SetDialFd(int fd) {
  std::lock_guard lk(fd_mu_);
  dial_fd_ = fd;
}

void Dialer::Abort() {
  std::lock_guard lk(fd_mu_);
  if (dial_fd_ >= 0) ::shutdown(dial_fd_, SHUT_RDWR);
}

void Dialer::Release() {
  SetDialFd(-1);
}

std::expected<Dialed, std::string> Dialer::Dial(int wake_fd, const std::atomic<bool>& stop) {
  const auto deadline = Clock::now() + kConnectTimeout;
  const DialTarget& t = target_;
  amqp_connection_state_t st = amqp_new_connection();
  if (!st) return std::unexpected(std::string("out of memory"));
  auto drop = [&](std::string why) {
    SetDialFd(-1);
    amqp_destroy_connection(st);
    return std::unexpected(std::move(why));
  };
  if (t.tls.enabled) {
    auto opened = OpenTls(st, deadline, stop);
    if (!opened) return drop(opened.error());
  } else {
    amqp_socket_t* sock = amqp_tcp_socket_new(st);
    if (!sock) return drop(std::string("out of memory"));
    auto fd = ConnectTcp(t.host, t.port, deadline, wake_fd, stop);
    if (!fd) return drop(fd.error());
    amqp_tcp_socket_set_sockfd(sock, *fd);
    SetDialFd(*fd);
  }
  if (stop) return drop(std::string(kClosedReason));
  timeval hs = ToTimeval(deadline - Clock::now());
  amqp_set_handshake_timeout(st, &hs);
  amqp_table_entry_t caps[1];
  caps[0].key = amqp_cstring_bytes("connection.blocked");
  caps[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  caps[0].value.value.boolean = 1;
  amqp_table_entry_t props[1];
  props[0].key = amqp_cstring_bytes("capabilities");
  props[0].value.kind = AMQP_FIELD_KIND_TABLE;
  props[0].value.value.table = amqp_table_t{1, caps};
  amqp_table_t props_table{1, props};
  // Each credential goes to the client as it is: nothing is parsed out of a URI, so reserved
  // characters survive.
  ERR_clear_error();
  auto r = amqp_login_with_properties(st, t.vhost.c_str(), 0, kFrameMaxOffer, kHeartbeatSeconds,
                                      &props_table, AMQP_SASL_METHOD_PLAIN, t.user.c_str(),
                                      t.password.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    // Over TLS 1.3 a broker refuses a client certificate (or its absence) only after the
    // handshake: the alert arrives during the login.
    // When its close overtakes the alert, only the lost link is seen.
    if (t.tls.enabled && r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      // (The TLS connection itself may already be freed by rabbitmq-c here: only OpenSSL's
      // error queue is read.)
      std::string lib = OpenSslErrors();
      return drop("TLS: " + (lib.empty() ? "the broker ended the connection during the login (" +
                                               Describe(r) + ")"
                                         : lib));
    }
    return drop(Describe(r));
  }
  if (stop) return drop(std::string(kClosedReason));
  return Dialed{st, t.tls.enabled ? probe_.ssl : nullptr};
}

// ---- TLS ----------------------------------------------------------------------------------------

void Dialer::OnTlsInfo(const SSL* s, int where, int /*ret*/) {
  auto* p = static_cast<TlsProbe*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(s)));
  if (!p) return;
  if ((where & SSL_CB_HANDSHAKE_START) && !p->ssl) {
    p->ssl = const_cast<SSL*>(s);
    // The TCP connection is up: Abort may cut the handshake short from now on.
    p->dialer->SetDialFd(amqp_get_sockfd(p->st));
  }
  if (where & SSL_CB_CONNECT_EXIT) p->verify = SSL_get_verify_result(s);
}

// Called by OpenSSL while the client key is loaded, when it is encrypted.
int Dialer::OnKeyPassword(char* buf, int size, int /*rwflag*/, void* ud) {
  const std::string& pw = static_cast<Dialer*>(ud)->target_.tls.keyPassword;
  if (size <= 0 || pw.size() >= static_cast<std::size_t>(size)) return -1;
  std::memcpy(buf, pw.data(), pw.size());
  buf[pw.size()] = '\0';
  return static_cast<int>(pw.size());
}

// rabbitmq-c's TLS socket for `st`, opened within the connect time-out. rabbitmq-c checks the
// chain only once the handshake is over and matches DNS names alone, so OpenSSL checks both
// during the handshake instead: the broker is told why (an alert), and a certificate issued
// for an IP address is matched against it.
std::expected<void, std::string> Dialer::OpenTls(amqp_connection_state_t st,
                                                 Clock::time_point deadline,
                                                 const std::atomic<bool>& stop) {
  const DialTarget& t = target_;
  amqp_socket_t* sock = amqp_ssl_socket_new(st);
  if (!sock) return std::unexpected(std::string("out of memory"));
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
  ERR_clear_error();
  if (!t.tls.caFile.empty()) {
    if (int rc = amqp_ssl_socket_set_cacert(sock, t.tls.caFile.c_str()); rc != AMQP_STATUS_OK)
      return std::unexpected(TlsSetupError("CA file " + t.tls.caFile, rc));
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return std::unexpected(TlsSetupError("the system's CA certificates", AMQP_STATUS_SSL_ERROR));
  }
  if (!t.tls.certFile.empty() || !t.tls.keyFile.empty()) {
    // Never OpenSSL's default: it would ask on the terminal.
    SSL_CTX_set_default_passwd_cb(ctx, &OnKeyPassword);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, this);
    if (int rc = amqp_ssl_socket_set_key(sock, t.tls.certFile.c_str(), t.tls.keyFile.c_str());
        rc != AMQP_STATUS_OK)
      return std::unexpected(
          TlsSetupError("client certificate " + t.tls.certFile + " / key " + t.tls.keyFile, rc));
  }
  amqp_ssl_socket_set_verify_peer(sock, 1);
  amqp_ssl_socket_set_verify_hostname(sock, 0);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (t.tls.verifyHost) {
    X509_VERIFY_PARAM* vp = SSL_CTX_get0_param(ctx);
    if (X509_VERIFY_PARAM_set1_ip_asc(vp, t.host.c_str()) != 1)
      X509_VERIFY_PARAM_set1_host(vp, t.host.c_str(), 0);
  }
  probe_ = TlsProbe{this, st};
  SSL_CTX_set_app_data(ctx, &probe_);
  SSL_CTX_set_info_callback(ctx, &OnTlsInfo);
  timeval tv = ToTimeval(deadline - Clock::now());
  ERR_clear_error();
  const int rc = amqp_socket_open_noblock(sock, t.host.c_str(), t.port, &tv);
  if (rc == AMQP_STATUS_OK && probe_.ssl) return {};
  if (stop) return std::unexpected(std::string(kClosedReason));
  std::string verdict;
  if (probe_.verify == X509_V_ERR_HOSTNAME_MISMATCH ||
      probe_.verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
    verdict = "hostname mismatch: not issued for " + t.host;
  else if (probe_.verify != X509_V_OK)
    verdict = X509_verify_cert_error_string(probe_.verify);
  else if (rc == AMQP_STATUS_SSL_PEER_VERIFY_FAILED || rc == AMQP_STATUS_SSL_HOSTNAME_VERIFY_FAILED)
    verdict = amqp_error_string2(rc);
  if (!verdict.empty())
    return std::unexpected("TLS: the broker's certificate could not be verified (" + verdict + ")");
  std::string lib = OpenSslErrors();
  if (!lib.empty()) return std::unexpected("TLS: " + lib);
  if (rc == AMQP_STATUS_OK) return std::unexpected(std::string("TLS: no handshake was seen"));
  return std::unexpected(std::string(amqp_error_string2(rc)));
}

}  // namespace rabbit
