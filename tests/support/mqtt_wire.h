// MQTT 3.1.1 on the wire, for tests that look at the bytes a client writes: taking whole packets
// off a byte stream and checking that each is one a client may send, plus a scripted broker that
// answers them and can be told to stop reading or to hold back its PUBACKs.
//
// ScriptedBroker serves every connection on its own thread (LoopbackServer). It reads the
// stream, takes whole packets off it and answers CONNECT (CONNACK accepted), PINGREQ, SUBSCRIBE
// (granting what was asked), UNSUBSCRIBE, PUBLISH at QoS 1 (PUBACK, unless held) and QoS 2
// (PUBREC), PUBREL (PUBCOMP). A stream that does not parse as whole client packets is recorded
// (Corrupt()) and nothing more is answered on that connection, though it is still read. All
// methods may be called from any thread; the destructor stops and joins everything.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/loopback_server.h"

namespace testsupport::mqttwire {

struct Packet {
  unsigned type = 0;   // high nibble of the first byte
  unsigned flags = 0;  // low nibble
  std::string body;    // after the remaining length
};

enum class Take { kPacket, kIncomplete, kMalformed };

// Takes one packet off the front of `in` into `out`. kIncomplete leaves `in` alone.
inline Take TakePacket(std::string_view& in, Packet& out) {
  if (in.size() < 2) return Take::kIncomplete;
  std::size_t len = 0;
  std::size_t i = 1;
  for (int shift = 0;; shift += 7) {
    if (shift > 21) return Take::kMalformed;
    if (i >= in.size()) return Take::kIncomplete;
    const auto d = static_cast<unsigned char>(in[i++]);
    len |= static_cast<std::size_t>(d & 0x7f) << shift;
    if ((d & 0x80) == 0) break;
  }
  if (in.size() - i < len) return Take::kIncomplete;
  const auto head = static_cast<unsigned char>(in[0]);
  out.type = head >> 4;
  out.flags = head & 0x0f;
  out.body.assign(in.substr(i, len));
  in.remove_prefix(i + len);
  return Take::kPacket;
}

struct Publish {
  std::string topic;
  int qos = 0;
  bool retain = false;
  bool dup = false;
  int mid = 0;
  std::string payload;
};

inline std::optional<Publish> AsPublish(const Packet& p) {
  if (p.type != 3) return std::nullopt;
  Publish v;
  v.qos = static_cast<int>((p.flags >> 1) & 3);
  v.retain = (p.flags & 1) != 0;
  v.dup = (p.flags & 8) != 0;
  if (v.qos == 3 || p.body.size() < 2) return std::nullopt;
  const std::size_t tlen =
      static_cast<unsigned char>(p.body[0]) << 8 | static_cast<unsigned char>(p.body[1]);
  std::size_t at = 2 + tlen;
  if (p.body.size() < at + (v.qos > 0 ? 2 : 0)) return std::nullopt;
  v.topic = p.body.substr(2, tlen);
  if (v.qos > 0) {
    v.mid =
        static_cast<unsigned char>(p.body[at]) << 8 | static_cast<unsigned char>(p.body[at + 1]);
    at += 2;
  }
  v.payload = p.body.substr(at);
  return v;
}

// Empty when `p` is a well-formed packet a client may send (MQTT 3.1.1, 2.2 and 3.x); else why
// not.
inline std::string CheckFromClient(const Packet& p) {
  auto fixed = [&](unsigned flags, std::size_t len, bool exact) -> std::string {
    if (p.flags != flags) return "bad flags " + std::to_string(p.flags);
    if (exact ? p.body.size() != len : p.body.size() < len)
      return "bad length " + std::to_string(p.body.size());
    return {};
  };
  std::string why;
  switch (p.type) {
    case 1:  // CONNECT
      why = fixed(0, 10, false);
      if (why.empty() && p.body.compare(0, 6, std::string("\0\4MQTT", 6)) != 0)
        why = "not an MQTT CONNECT";
      break;
    case 3:  // PUBLISH
      if (!AsPublish(p)) why = "bad PUBLISH";
      break;
    case 4:  // PUBACK
    case 5:  // PUBREC
    case 7:  // PUBCOMP
      why = fixed(0, 2, true);
      break;
    case 6:   // PUBREL
    case 8:   // SUBSCRIBE
    case 10:  // UNSUBSCRIBE
      why = fixed(2, p.type == 6 ? 2 : 3, p.type == 6);
      break;
    case 12:  // PINGREQ
    case 14:  // DISCONNECT
      why = fixed(0, 0, true);
      break;
    default:
      why = "not a client packet";
  }
  return why.empty() ? why : "packet type " + std::to_string(p.type) + ": " + why;
}

inline std::string Encode(unsigned char head, std::string_view body) {
  std::string out(1, static_cast<char>(head));
  std::size_t left = body.size();
  do {
    auto d = static_cast<unsigned char>(left % 128);
    left /= 128;
    if (left > 0) d |= 0x80;
    out += static_cast<char>(d);
  } while (left > 0);
  out.append(body);
  return out;
}

inline std::string Mid(int mid) {
  return {static_cast<char>(mid >> 8), static_cast<char>(mid & 0xff)};
}

inline std::string EncodePublish(std::string_view topic, std::string_view payload, int qos,
                                 int mid) {
  std::string body = Mid(static_cast<int>(topic.size()));
  body.append(topic);
  if (qos > 0) body += Mid(mid);
  body.append(payload);
  return Encode(static_cast<unsigned char>(0x30 | qos << 1), body);
}

class ScriptedBroker {
 public:
  struct Options {
    bool reading = true;  // false: stops reading right after the CONNACK
    bool acks = true;     // false: PUBACKs are held until ReleaseAcks
    bool answers = true;  // false: nothing is answered after the CONNACK (a broker gone behind
                          // a link that still takes bytes)
    std::size_t read_chunk = 65536;  // bytes read at most every 10 ms (a slow reader)
  };
  ScriptedBroker() : ScriptedBroker(Options{}) {}
  explicit ScriptedBroker(Options o)
      : reading_(o.reading),
        acks_(o.acks),
        answers_(o.answers),
        read_chunk_(std::min<std::size_t>(o.read_chunk, 65536)),
        server_([this](LoopbackServer::Socket& s, int) { Serve(s.native_handle()); }) {}
  ~ScriptedBroker() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.Stop();
  }
  ScriptedBroker(const ScriptedBroker&) = delete;
  ScriptedBroker& operator=(const ScriptedBroker&) = delete;

  int port() const { return server_.port(); }

  void SetReading(bool on) {
    {
      std::lock_guard lk(mu_);
      reading_ = on;
    }
    cv_.notify_all();
  }
  // Held PUBACKs go out now (in order), and later ones at once.
  void ReleaseAcks() {
    std::lock_guard lk(mu_);
    acks_ = true;
    for (int mid : held_) SendLocked(Encode(0x40, Mid(mid)));
    held_.clear();
  }
  // Writes `bytes` to the connection being served.
  bool Inject(std::string_view bytes) {
    std::lock_guard lk(mu_);
    return SendLocked(bytes);
  }
  // Bytes the client has written that are not read yet (in the receive queue).
  std::size_t Unread() const {
    std::lock_guard lk(mu_);
    int n = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &n) != 0) return 0;
    return static_cast<std::size_t>(n);
  }
  std::vector<Packet> Packets() const {
    std::lock_guard lk(mu_);
    return packets_;
  }
  std::size_t PacketCount() const {
    std::lock_guard lk(mu_);
    return packets_.size();
  }
  std::size_t Held() const {
    std::lock_guard lk(mu_);
    return held_.size();
  }
  // The first thing that did not parse as client packets ("" when all did).
  std::string Corrupt() const {
    std::lock_guard lk(mu_);
    return corrupt_;
  }
  int Connections() const { return server_.accepted(); }

 private:
  bool SendLocked(std::string_view bytes) {
    std::size_t off = 0;
    while (fd_ >= 0 && off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
  }

  void Answer(const Packet& p) {
    if (!answers_ && p.type != 1) return;
    switch (p.type) {
      case 1:
        SendLocked(std::string("\x20\x02\x00\x00", 4));
        break;
      case 3: {
        auto pub = AsPublish(p);
        if (pub->qos == 1) {
          if (acks_)
            SendLocked(Encode(0x40, Mid(pub->mid)));
          else
            held_.push_back(pub->mid);
        } else if (pub->qos == 2) {
          SendLocked(Encode(0x50, Mid(pub->mid)));
        }
        break;
      }
      case 6:
        SendLocked(Encode(0x70, p.body.substr(0, 2)));
        break;
      case 8: {  // SUBACK: each filter granted the QoS asked for
        std::string body = p.body.substr(0, 2);
        std::string_view rest = std::string_view(p.body).substr(2);
        while (rest.size() >= 3) {
          const std::size_t len =
              static_cast<unsigned char>(rest[0]) << 8 | static_cast<unsigned char>(rest[1]);
          if (rest.size() < 3 + len) break;
          body += rest[2 + len];
          rest.remove_prefix(3 + len);
        }
        SendLocked(Encode(0x90, body));
        break;
      }
      case 10:
        SendLocked(Encode(0xb0, p.body.substr(0, 2)));
        break;
      case 12:
        SendLocked(std::string("\xd0\x00", 2));
        break;
      default:
        break;
    }
  }

  void Serve(int fd) {
    {
      std::lock_guard lk(mu_);
      fd_ = fd;
    }
    std::string in;
    bool connected = false;
    char buf[65536];
    for (;;) {
      {
        std::unique_lock lk(mu_);
        // Stops reading only once the connection is up (the CONNACK is out).
        cv_.wait(lk, [&] { return stopping_ || reading_ || !connected; });
        if (stopping_) break;
      }
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, read_chunk_, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      std::string_view rest = in;
      std::unique_lock lk(mu_);
      Packet p;
      while (corrupt_.empty()) {
        const Take t = TakePacket(rest, p);
        if (t == Take::kIncomplete) break;
        std::string why =
            t == Take::kMalformed ? std::string("bad remaining length") : CheckFromClient(p);
        if (!why.empty()) {
          corrupt_ = why + " after " + std::to_string(packets_.size()) + " whole packets";
          break;
        }
        packets_.push_back(p);
        Answer(p);
        connected = connected || p.type == 1;
      }
      if (!corrupt_.empty()) rest = {};
      in.erase(0, in.size() - rest.size());
      if (read_chunk_ < sizeof buf)  // paced: the next chunk in 10 ms
        cv_.wait_for(lk, std::chrono::milliseconds(10), [&] { return stopping_; });
    }
    std::lock_guard lk(mu_);
    fd_ = -1;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool reading_;
  bool acks_;
  const bool answers_;
  const std::size_t read_chunk_;
  int fd_ = -1;
  std::vector<int> held_;
  std::vector<Packet> packets_;
  std::string corrupt_;
  LoopbackServer server_;  // last: its threads use the members above
};

}  // namespace testsupport::mqttwire
