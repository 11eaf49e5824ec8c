// Small loopback TCP peers for the transport tests: a SOCKS5 proxy that relays and records the
// targets asked for, and a one-shot fake MQTT broker that captures the CONNECT packet. Both run on
// a LoopbackServer (tests/support/loopback_server.h): one thread per connection, everything shut
// down and joined by the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"

namespace testsupport {

inline bool ReadFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline bool WriteFull(int fd, const void* buf, std::size_t n) {
  auto* p = static_cast<const unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// SOCKS5 (RFC 1928), no authentication, CONNECT to IPv4 or domain targets only.
class Socks5Proxy {
 public:
  Socks5Proxy() : server_([this](LoopbackServer::Socket& s, int) { Serve(s.native_handle()); }) {}
  ~Socks5Proxy() { server_.Stop(); }
  int port() const { return server_.port(); }
  std::vector<std::string> Targets() const {
    std::lock_guard lk(mu_);
    return targets_;
  }

 private:
  // Stopping the server shuts `c` down, which ends the relay below.
  void Serve(int c) {
    unsigned char hello[2];
    if (!ReadFull(c, hello, 2) || hello[0] != 5) return;
    std::vector<unsigned char> methods(hello[1]);
    if (!ReadFull(c, methods.data(), methods.size())) return;
    const unsigned char choose[2] = {5, 0};
    if (!WriteFull(c, choose, 2)) return;
    unsigned char req[4];
    if (!ReadFull(c, req, 4) || req[1] != 1) return;
    std::string host;
    if (req[3] == 1) {
      unsigned char ip[4];
      if (!ReadFull(c, ip, 4)) return;
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, ip, buf, sizeof buf);
      host = buf;
    } else if (req[3] == 3) {
      unsigned char len;
      if (!ReadFull(c, &len, 1)) return;
      host.resize(len);
      if (!ReadFull(c, host.data(), len)) return;
    } else {
      return;
    }
    unsigned char pb[2];
    if (!ReadFull(c, pb, 2)) return;
    const int port = pb[0] << 8 | pb[1];
    {
      std::lock_guard lk(mu_);
      targets_.push_back(host + ":" + std::to_string(port));
    }
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &a.sin_addr);
    const bool ok = ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const unsigned char reply[10] = {5, static_cast<unsigned char>(ok ? 0 : 5), 0, 1, 0, 0, 0, 0, 0,
                                     0};
    if (!WriteFull(c, reply, sizeof reply) || !ok) {
      ::close(up);
      return;
    }
    pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (::poll(fds, 2, -1) > 0) {
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || !WriteFull(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) done = true;
      }
      if (done) break;
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(up);
  }

  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  LoopbackServer server_;  // last: its threads use the members above
};

// Serves one client: reads its CONNECT packet (kept in `connect_packet`, fixed header removed)
// and answers CONNACK with `return_code` (or nothing when `answer` is false); then keeps the
// connection open, ignoring what arrives (or, with `reads` false, reading nothing more: a broker
// that stopped reading), until destroyed. Later connections are held open and never answered.
class FakeBroker {
 public:
  explicit FakeBroker(unsigned char return_code = 0, bool answer = true, bool reads = true)
      : rc_(return_code),
        answer_(answer),
        server_([this, reads](LoopbackServer::Socket& s, int index) {
          if (index == 0) Serve(s.native_handle());
          if (reads || index != 0) {
            Drain(s.native_handle());
            return;
          }
          std::unique_lock lk(mu_);
          stop_cv_.wait(lk, [&] { return stopping_; });
        }) {}
  ~FakeBroker() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    stop_cv_.notify_all();
    server_.Stop();
  }
  int port() const { return server_.port(); }
  std::vector<unsigned char> Packet() {
    std::lock_guard lk(mu_);
    return packet_;
  }
  bool Got() const { return got_; }

 private:
  static void Drain(int c) {
    char buf[256];
    while (::read(c, buf, sizeof buf) > 0) {
    }
  }

  void Serve(int c) {
    unsigned char type;
    if (!ReadFull(c, &type, 1) || (type & 0xF0) != 0x10) return;
    std::size_t len = 0;
    for (int shift = 0; shift < 28; shift += 7) {
      unsigned char b;
      if (!ReadFull(c, &b, 1)) return;
      len |= static_cast<std::size_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    std::vector<unsigned char> body(len);
    if (!ReadFull(c, body.data(), len)) return;
    {
      std::lock_guard lk(mu_);
      packet_ = std::move(body);
    }
    got_ = true;
    const unsigned char connack[4] = {0x20, 2, 0, rc_};
    if (answer_) WriteFull(c, connack, 4);
  }

  unsigned char rc_;
  bool answer_;
  std::atomic<bool> got_{false};
  std::mutex mu_;
  std::vector<unsigned char> packet_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  LoopbackServer server_;  // last: its threads use the members above
};

}  // namespace testsupport
