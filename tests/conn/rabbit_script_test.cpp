// The AMQP connection against a scripted broker: the exchanges a real RabbitMQ makes only now and
// then under load, made every time.
//
// The broker below speaks just enough AMQP 0-9-1 for a publishing client: the connection
// handshake, channel.open, confirm.select, basic.publish (its header and body frames are
// skipped) and channel.close. It confirms publications by exchange: "amq.topic" with an ack
// for every second one (multiple) and one for the last of a run, "nack" with a basic.nack,
// "reverse" acks three at a time, the last first (as RabbitMQ does when queues confirm at
// different times), and for "crossing" it closes the channel (404, as for a missing exchange)
// and drops what comes on it until the client's close-ok.
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <amqp.h>
#include <amqp_framing.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conn/rabbit/rabbit.h"
#include "tests/conn/tcp_helpers.h"
#include "tests/support/brokers.h"
#include "tests/support/certs.h"
#include "tests/support/loopback_server.h"

namespace {

using namespace std::chrono_literals;

struct Frame {
  std::uint8_t type = 0;
  std::uint16_t channel = 0;
  std::string payload;
  std::uint32_t method() const {
    if (type != AMQP_FRAME_METHOD || payload.size() < 4) return 0;
    std::uint32_t id;
    std::memcpy(&id, payload.data(), 4);
    return ntohl(id);
  }
};

bool ReadFrame(int fd, Frame& f) {
  unsigned char head[7];
  if (!testsupport::ReadFull(fd, head, sizeof head)) return false;
  f.type = head[0];
  f.channel = static_cast<std::uint16_t>(head[1] << 8 | head[2]);
  std::uint32_t size;
  std::memcpy(&size, head + 3, 4);
  f.payload.resize(ntohl(size) + 1);  // with the frame-end octet
  if (!testsupport::ReadFull(fd, f.payload.data(), f.payload.size())) return false;
  f.payload.pop_back();
  return true;
}

bool SendMethod(int fd, std::uint16_t channel, amqp_method_number_t id, void* args) {
  char buf[4096];
  const std::uint32_t nid = htonl(id);
  std::memcpy(buf + 7, &nid, 4);
  const int n = amqp_encode_method(id, args, amqp_bytes_t{sizeof buf - 12, buf + 11});
  if (n < 0) return false;
  const std::uint32_t size = htonl(static_cast<std::uint32_t>(n + 4));
  buf[0] = AMQP_FRAME_METHOD;
  buf[1] = static_cast<char>(channel >> 8);
  buf[2] = static_cast<char>(channel & 0xff);
  std::memcpy(buf + 3, &size, 4);
  buf[11 + n] = static_cast<char>(AMQP_FRAME_END);
  return testsupport::WriteFull(fd, buf, static_cast<std::size_t>(12 + n));
}

// The exchange named in a basic.publish payload (after the method id and the reserved short).
std::string PublishExchange(const std::string& payload) {
  if (payload.size() < 7) return {};
  const auto len = static_cast<unsigned char>(payload[6]);
  return payload.substr(7, len);
}

// Whether more bytes from the client wait to be read.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

class ScriptedBroker {
 public:
  ScriptedBroker() : server_([this](testsupport::LoopbackServer::Socket& s, int) { Serve(s); }) {}
  ~ScriptedBroker() { server_.Stop(); }
  int port() const { return server_.port(); }
  // Channel numbers in the order the client opened them.
  std::vector<std::uint16_t> Opens() const {
    std::lock_guard lk(mu_);
    return opens_;
  }
  // Frames that came on a channel that was not open (a protocol error RabbitMQ ends the
  // connection for).
  int Strays() const {
    std::lock_guard lk(mu_);
    return strays_;
  }
  int Connections() const { return server_.accepted(); }

 private:
  struct Chan {
    bool confirm = false;
    bool closing = false;  // our close is out: everything is dropped until the close-ok
    std::uint64_t tag = 0;
    std::uint64_t unacked_topic = 0;  // "amq.topic" tags not acked yet (the highest one)
    std::vector<std::uint64_t> reverse;
  };

  void Ack(int fd, std::uint16_t ch, std::uint64_t tag, bool multiple) {
    amqp_basic_ack_t ack{tag, multiple};
    SendMethod(fd, ch, AMQP_BASIC_ACK_METHOD, &ack);
  }

  void Serve(testsupport::LoopbackServer::Socket& s) {
    s.set_option(boost::asio::ip::tcp::no_delay(true));
    const int fd = s.native_handle();
    char proto[8];
    if (!testsupport::ReadFull(fd, proto, sizeof proto)) return;
    amqp_connection_start_t start{};
    start.version_major = 0;
    start.version_minor = 9;
    start.server_properties = amqp_empty_table;
    start.mechanisms = amqp_cstring_bytes("PLAIN");
    start.locales = amqp_cstring_bytes("en_US");
    if (!SendMethod(fd, 0, AMQP_CONNECTION_START_METHOD, &start)) return;
    Frame f;
    if (!ReadFrame(fd, f) || f.method() != AMQP_CONNECTION_START_OK_METHOD) return;
    amqp_connection_tune_t tune{};
    tune.channel_max = 2047;
    tune.frame_max = 131072;
    tune.heartbeat = 0;
    if (!SendMethod(fd, 0, AMQP_CONNECTION_TUNE_METHOD, &tune)) return;
    if (!ReadFrame(fd, f) || f.method() != AMQP_CONNECTION_TUNE_OK_METHOD) return;
    if (!ReadFrame(fd, f) || f.method() != AMQP_CONNECTION_OPEN_METHOD) return;
    amqp_connection_open_ok_t ok{};
    if (!SendMethod(fd, 0, AMQP_CONNECTION_OPEN_OK_METHOD, &ok)) return;
    std::map<std::uint16_t, Chan> chans;  // open channels
    while (ReadFrame(fd, f)) {
      if (f.type == AMQP_FRAME_HEARTBEAT || f.channel == 0) {
        if (f.method() == AMQP_CONNECTION_CLOSE_METHOD) {
          amqp_connection_close_ok_t cok{};
          SendMethod(fd, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &cok);
          return;
        }
        continue;
      }
      std::lock_guard lk(mu_);
      const auto it = chans.find(f.channel);
      if (f.method() == AMQP_CHANNEL_OPEN_METHOD) {
        if (it != chans.end()) ++strays_;
        opens_.push_back(f.channel);
        chans[f.channel] = Chan{};
        amqp_channel_open_ok_t ook{amqp_empty_bytes};
        SendMethod(fd, f.channel, AMQP_CHANNEL_OPEN_OK_METHOD, &ook);
        continue;
      }
      if (it == chans.end()) {
        ++strays_;
        continue;
      }
      Chan& c = it->second;
      if (c.closing) {
        if (f.method() == AMQP_CHANNEL_CLOSE_OK_METHOD) chans.erase(it);
        continue;
      }
      switch (f.method()) {
        case AMQP_CONFIRM_SELECT_METHOD: {
          c.confirm = true;
          amqp_confirm_select_ok_t sok{};
          SendMethod(fd, f.channel, AMQP_CONFIRM_SELECT_OK_METHOD, &sok);
          break;
        }
        case AMQP_BASIC_PUBLISH_METHOD: {
          const std::string exchange = PublishExchange(f.payload);
          const std::uint64_t tag = ++c.tag;
          if (exchange == "crossing") {
            amqp_channel_close_t close{};
            close.reply_code = 404;
            close.reply_text = amqp_cstring_bytes("NOT_FOUND - no exchange 'crossing'");
            close.class_id = 60;
            close.method_id = 40;
            SendMethod(fd, f.channel, AMQP_CHANNEL_CLOSE_METHOD, &close);
            c.closing = true;
          } else if (!c.confirm) {
          } else if (exchange == "nack") {
            amqp_basic_nack_t nack{tag, 0, 0};
            SendMethod(fd, f.channel, AMQP_BASIC_NACK_METHOD, &nack);
          } else if (exchange == "reverse") {
            c.reverse.push_back(tag);
            if (c.reverse.size() == 3) {
              for (auto t = c.reverse.rbegin(); t != c.reverse.rend(); ++t)
                Ack(fd, f.channel, *t, false);
              c.reverse.clear();
            }
          } else if (tag % 2 == 0) {
            Ack(fd, f.channel, tag, true);
            c.unacked_topic = 0;
          } else {
            c.unacked_topic = tag;
          }
          break;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
          amqp_channel_close_ok_t cok{};
          SendMethod(fd, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &cok);
          chans.erase(it);
          break;
        }
        default:
          break;
      }
      // A run of "amq.topic" publications ends: its last one is acked too.
      for (auto& [ch, cc] : chans)
        if (cc.unacked_topic && !Readable(fd)) {
          Ack(fd, ch, cc.unacked_topic, false);
          cc.unacked_topic = 0;
        }
    }
  }

  mutable std::mutex mu_;
  std::vector<std::uint16_t> opens_;
  int strays_ = 0;
  testsupport::LoopbackServer server_;  // last: its handlers use the members above
};

// Each publication is settled by its own tag: acks one at a time, several at once, or out of
// order succeed it; a nack fails it; the broker's 404 fails it with the broker's reason, the
// channel is opened again for the next one, and nothing is ever sent on a channel the broker
// does not hold open. The link stays through all of it.
TEST(RabbitScripted, AcksNacksAndRefusalsSettleEachPublicationByItsTag) {
  // Declared first: the connection may still report into them until it is destroyed.
  std::mutex mu;
  std::vector<std::string> losses;
  ScriptedBroker broker;
  auto c = rabbit::Amqp::NewAmqp("127.0.0.1", broker.port(), "u", "p", "/");
  ASSERT_TRUE(c.has_value()) << c.error();
  (*c)->NotifyClose([&](std::string why) {
    std::lock_guard lk(mu);
    losses.push_back(std::move(why));
  });
  struct Case {
    std::vector<std::string> exchanges;
    std::vector<std::string> want;  // "" for success, else a part of the error
  };
  const std::vector<Case> cases = {
      {{"amq.topic"}, {""}},
      {{"amq.topic", "amq.topic", "amq.topic", "amq.topic", "amq.topic"}, {"", "", "", "", ""}},
      {{"nack"}, {"basic.nack"}},
      {{"nack", "nack", "nack"}, {"basic.nack", "basic.nack", "basic.nack"}},
      {{"reverse", "reverse", "reverse"}, {"", "", ""}},
      {{"crossing"}, {"404"}},
      {{"crossing", "crossing"}, {"404", "404"}},
      {{"amq.topic", "nack", "crossing", "reverse", "amq.topic", "reverse", "reverse"},
       {"", "basic.nack", "404", "", "", "", ""}},
  };
  for (int round = 0; round < 4; ++round)
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(::testing::PrintToString(cases[i].exchanges));
      std::vector<rabbit::Publication> batch;
      for (const auto& x : cases[i].exchanges) batch.push_back({x, "k", "body"});
      // Waiting (SendBatch) and not (Publish, whose tokens the owner completes) alike; every
      // other round with the batch's views gone before the broker answers.
      std::vector<driver::Status> rs;
      if (round % 2 == 0) {
        rs = (*c)->SendBatch(batch);
      } else {
        std::vector<conn::Token> tokens;
        {
          auto copy = cases[i].exchanges;
          std::vector<rabbit::Publication> gone;
          for (const auto& x : copy) gone.push_back({x, "k", "body"});
          tokens = (*c)->Publish(gone);
        }
        for (const auto& t : tokens) rs.push_back(t.Wait());
      }
      ASSERT_EQ(rs.size(), batch.size());
      for (std::size_t k = 0; k < rs.size(); ++k) {
        if (cases[i].want[k].empty()) {
          EXPECT_TRUE(rs[k].has_value()) << k << ": " << rs[k].error();
        } else {
          ASSERT_FALSE(rs[k].has_value()) << k;
          EXPECT_TRUE(rs[k].error().starts_with("打开Channel错误,")) << rs[k].error();
          EXPECT_NE(rs[k].error().find(cases[i].want[k]), std::string::npos) << rs[k].error();
        }
      }
    }
  EXPECT_EQ(broker.Strays(), 0);
  EXPECT_FALSE((*c)->IsClosed());
  EXPECT_EQ(broker.Connections(), 1);
  std::lock_guard lk(mu);
  EXPECT_TRUE(losses.empty()) << losses.front();
}

// A broker over TLS (OpenSSL on a blocking socket) that answers publishing clients, with or
// without confirms, and can be told to stop reading: it then waits until the client has filled
// the socket, tells it connection.blocked, and reads again once told to (connection.unblocked).
// Every frame it reads must end with the frame-end octet: anything else is a corrupt stream.
class TlsBroker {
 public:
  explicit TlsBroker(const testsupport::TestPki& pki)
      : server_([this](testsupport::LoopbackServer::Socket& s, int) { Serve(s); }) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, pki.Path("server.pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, pki.Path("server.key").c_str(), SSL_FILETYPE_PEM);
  }
  ~TlsBroker() {
    stop_ = true;
    server_.Stop();
    SSL_CTX_free(ctx_);
  }
  int port() const { return server_.port(); }
  void Stall() { stall_ = true; }
  void Unblock() { stall_ = false; }
  bool Corrupt() const { return corrupt_; }
  int Connections() const { return server_.accepted(); }

 private:
  bool Read(SSL* ssl, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      const int r = SSL_read(ssl, p, static_cast<int>(n));
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  bool ReadFrame(SSL* ssl, Frame& f) {
    unsigned char head[7];
    if (!Read(ssl, head, sizeof head)) return false;
    f.type = head[0];
    f.channel = static_cast<std::uint16_t>(head[1] << 8 | head[2]);
    std::uint32_t size;
    std::memcpy(&size, head + 3, 4);
    size = ntohl(size);
    if (size > (1u << 20)) {
      corrupt_ = true;
      return false;
    }
    f.payload.resize(size + 1);
    if (!Read(ssl, f.payload.data(), f.payload.size())) return false;
    if (static_cast<unsigned char>(f.payload.back()) != AMQP_FRAME_END) {
      corrupt_ = true;
      return false;
    }
    f.payload.pop_back();
    return true;
  }
  bool Send(SSL* ssl, std::uint16_t channel, amqp_method_number_t id, void* args) {
    char buf[4096];
    const std::uint32_t nid = htonl(id);
    std::memcpy(buf + 7, &nid, 4);
    const int n = amqp_encode_method(id, args, amqp_bytes_t{sizeof buf - 12, buf + 11});
    if (n < 0) return false;
    const std::uint32_t size = htonl(static_cast<std::uint32_t>(n + 4));
    buf[0] = AMQP_FRAME_METHOD;
    buf[1] = static_cast<char>(channel >> 8);
    buf[2] = static_cast<char>(channel & 0xff);
    std::memcpy(buf + 3, &size, 4);
    buf[11 + n] = static_cast<char>(AMQP_FRAME_END);
    return SSL_write(ssl, buf, 12 + n) == 12 + n;
  }

  void Serve(testsupport::LoopbackServer::Socket& s) {
    const int fd = s.native_handle();
    const int small = 64 * 1024;  // a small window: the client's socket fills soon
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) Speak(ssl, fd);
    SSL_free(ssl);
  }

  void Speak(SSL* ssl, int fd) {
    char proto[8];
    if (!Read(ssl, proto, sizeof proto)) return;
    amqp_connection_start_t start{};
    start.version_major = 0;
    start.version_minor = 9;
    start.server_properties = amqp_empty_table;
    start.mechanisms = amqp_cstring_bytes("PLAIN");
    start.locales = amqp_cstring_bytes("en_US");
    if (!Send(ssl, 0, AMQP_CONNECTION_START_METHOD, &start)) return;
    Frame f;
    if (!ReadFrame(ssl, f) || f.method() != AMQP_CONNECTION_START_OK_METHOD) return;
    amqp_connection_tune_t tune{};
    tune.channel_max = 2047;
    tune.frame_max = 131072;
    if (!Send(ssl, 0, AMQP_CONNECTION_TUNE_METHOD, &tune)) return;
    if (!ReadFrame(ssl, f) || f.method() != AMQP_CONNECTION_TUNE_OK_METHOD) return;
    if (!ReadFrame(ssl, f) || f.method() != AMQP_CONNECTION_OPEN_METHOD) return;
    amqp_connection_open_ok_t ok{};
    if (!Send(ssl, 0, AMQP_CONNECTION_OPEN_OK_METHOD, &ok)) return;
    std::map<std::uint16_t, std::uint64_t> tags;  // confirm channels: the last tag
    while (!stop_) {
      if (stall_) {
        // Wait until the client has filled what the socket takes, then say so.
        int queued = -1, now = 0;
        while (!stop_ && ::ioctl(fd, FIONREAD, &now) == 0 && now != queued) {
          queued = now;
          std::this_thread::sleep_for(500ms);
        }
        amqp_connection_blocked_t b{amqp_cstring_bytes("low on memory")};
        Send(ssl, 0, AMQP_CONNECTION_BLOCKED_METHOD, &b);
        while (stall_ && !stop_) std::this_thread::sleep_for(10ms);
        amqp_connection_unblocked_t u{};
        Send(ssl, 0, AMQP_CONNECTION_UNBLOCKED_METHOD, &u);
      }
      if (!ReadFrame(ssl, f)) return;
      if (f.type != AMQP_FRAME_METHOD) continue;
      switch (f.method()) {
        case AMQP_CHANNEL_OPEN_METHOD: {
          amqp_channel_open_ok_t ook{amqp_empty_bytes};
          Send(ssl, f.channel, AMQP_CHANNEL_OPEN_OK_METHOD, &ook);
          break;
        }
        case AMQP_CONFIRM_SELECT_METHOD: {
          tags[f.channel] = 0;
          amqp_confirm_select_ok_t sok{};
          Send(ssl, f.channel, AMQP_CONFIRM_SELECT_OK_METHOD, &sok);
          break;
        }
        case AMQP_BASIC_PUBLISH_METHOD:
          if (auto it = tags.find(f.channel); it != tags.end()) {
            amqp_basic_ack_t ack{++it->second, 0};
            Send(ssl, f.channel, AMQP_BASIC_ACK_METHOD, &ack);
          }
          break;
        case AMQP_CHANNEL_CLOSE_METHOD: {
          tags.erase(f.channel);
          amqp_channel_close_ok_t cok{};
          Send(ssl, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &cok);
          break;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
          amqp_connection_close_ok_t cok{};
          Send(ssl, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &cok);
          return;
        }
        default:
          break;
      }
    }
  }

  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stall_{false}, stop_{false}, corrupt_{false};
  testsupport::LoopbackServer server_;  // last: its handlers use the members above
};

// The broker stops reading while the client has far more to write than the socket takes, so
// OpenSSL holds a record it could not write, then says connection.blocked. The publications
// withdrawn then must not include bytes of that record: OpenSSL is given the same bytes again,
// the stream stays intact, the link survives, and publishing goes on after connection.unblocked.
TEST(RabbitScripted, TlsBytesHeldByOpenSslSurviveConnectionBlocked) {
  // A client that breaks the link must fail the test, not end it: the broker's next write to the
  // closed socket must not raise SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  auto pki = testsupport::TestPki::Make();
  ASSERT_TRUE(pki) << "openssl could not make the test certificates";
  std::mutex mu;
  std::vector<std::string> losses;
  TlsBroker broker(*pki);
  rabbit::TlsOptions tls;
  tls.enabled = true;
  tls.caFile = pki->Path("ca.pem");
  auto c = rabbit::Amqp::NewAmqp("127.0.0.1", broker.port(), "u", "p", "/", tls);
  ASSERT_TRUE(c.has_value()) << c.error();
  (*c)->NotifyClose([&](std::string why) {
    std::lock_guard lk(mu);
    losses.push_back(std::move(why));
  });
  // Publications a little smaller than a TLS record (16 KB of data): the record OpenSSL holds
  // always reaches into the publication after the one it starts in.
  const std::string body(16000, 'b');
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::jthread> senders;  // stopped and joined when the test ends, however it ends
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&](std::stop_token stop) {
      const std::vector<rabbit::Publication> batch(300, {"amq.topic", "k", body});
      while (!stop.stop_requested())
        for (const auto& r : (*c)->SendBatch(batch)) (r ? ok : refused)++;
    });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ok > 1000; }, 60000)) << ok;
  broker.Stall();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (*c)->IsBlocked() || (*c)->IsClosed(); }, 60000));
  const int refused_at_block = refused;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return refused > refused_at_block || (*c)->IsClosed(); },
                                     60000));
  broker.Unblock();
  const int ok_before = ok;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ok > ok_before + 1000; }, 60000))
      << "publishing never resumed";
  senders.clear();
  EXPECT_FALSE(broker.Corrupt()) << "the broker read a corrupt stream";
  EXPECT_EQ(broker.Connections(), 1);
  std::vector<std::string> lost;
  {
    std::lock_guard lk(mu);
    lost = losses;
  }
  EXPECT_TRUE(lost.empty()) << "the link was lost: " << lost.front();
}

}  // namespace
