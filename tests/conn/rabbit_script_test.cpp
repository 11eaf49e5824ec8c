// The AMQP connection against a scripted broker: the exchanges a real RabbitMQ makes only now and
// then under load, made every time.
//
// The broker below speaks just enough AMQP 0-9-1 for a publishing client: the connection
// handshake, channel.open, basic.publish (its header and body frames are skipped) and
// channel.close. For a publish to the exchange "crossing" it closes the channel itself (404, as
// for a missing exchange) while the client's own close is already on its way, and then answers
// that close only when told to (or never), which RabbitMQ 3.10 does now and then.
#include <arpa/inet.h>

#include <amqp.h>
#include <amqp_framing.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/conn/rabbit/rabbit.h"
#include "tests/conn/tcp_helpers.h"
#include "tests/support/brokers.h"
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

class ScriptedBroker {
 public:
  ScriptedBroker() : server_([this](testsupport::LoopbackServer::Socket& s, int) { Serve(s); }) {}
  ~ScriptedBroker() { server_.Stop(); }
  int port() const { return server_.port(); }

  // Sends the close-ok withheld for a crossed close on `channel`.
  void Answer(std::uint16_t channel) {
    std::lock_guard lk(mu_);
    if (fd_ >= 0 && withheld_.erase(channel) > 0) {
      std::lock_guard wl(write_mu_);
      amqp_channel_close_ok_t ok{};
      SendMethod(fd_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    }
  }
  // Channel numbers in the order the client opened them.
  std::vector<std::uint16_t> Opens() const {
    std::lock_guard lk(mu_);
    return opens_;
  }
  bool Withholding(std::uint16_t channel) const {
    std::lock_guard lk(mu_);
    return withheld_.contains(channel);
  }
  // Opens of `channel` while its crossed close-ok was withheld: a number reused too soon.
  int EarlyReuses() const {
    std::lock_guard lk(mu_);
    return early_reuses_;
  }
  int Connections() const { return server_.accepted(); }

 private:
  void Serve(testsupport::LoopbackServer::Socket& s) {
    s.set_option(boost::asio::ip::tcp::no_delay(true));
    const int fd = s.native_handle();
    char proto[8];
    if (!testsupport::ReadFull(fd, proto, sizeof proto)) return;
    {
      std::lock_guard wl(write_mu_);
      amqp_connection_start_t start{};
      start.version_major = 0;
      start.version_minor = 9;
      start.server_properties = amqp_empty_table;
      start.mechanisms = amqp_cstring_bytes("PLAIN");
      start.locales = amqp_cstring_bytes("en_US");
      if (!SendMethod(fd, 0, AMQP_CONNECTION_START_METHOD, &start)) return;
    }
    Frame f;
    if (!ReadFrame(fd, f) || f.method() != AMQP_CONNECTION_START_OK_METHOD) return;
    {
      std::lock_guard wl(write_mu_);
      amqp_connection_tune_t tune{};
      tune.channel_max = 2047;
      tune.frame_max = 131072;
      tune.heartbeat = 0;
      if (!SendMethod(fd, 0, AMQP_CONNECTION_TUNE_METHOD, &tune)) return;
    }
    if (!ReadFrame(fd, f) || f.method() != AMQP_CONNECTION_TUNE_OK_METHOD) return;
    if (!ReadFrame(fd, f) || f.method() != AMQP_CONNECTION_OPEN_METHOD) return;
    {
      std::lock_guard wl(write_mu_);
      amqp_connection_open_ok_t ok{};
      if (!SendMethod(fd, 0, AMQP_CONNECTION_OPEN_OK_METHOD, &ok)) return;
    }
    {
      std::lock_guard lk(mu_);
      fd_ = fd;
    }
    std::map<std::uint16_t, bool> closing;  // channels we closed: their close-ok is awaited
    while (ReadFrame(fd, f)) {
      if (f.type != AMQP_FRAME_METHOD) continue;  // headers, bodies, heartbeats
      std::lock_guard lk(mu_);
      std::lock_guard wl(write_mu_);
      switch (f.method()) {
        case AMQP_CHANNEL_OPEN_METHOD: {
          opens_.push_back(f.channel);
          if (withheld_.contains(f.channel)) ++early_reuses_;
          amqp_channel_open_ok_t ok{amqp_empty_bytes};
          SendMethod(fd, f.channel, AMQP_CHANNEL_OPEN_OK_METHOD, &ok);
          break;
        }
        case AMQP_BASIC_PUBLISH_METHOD:
          if (PublishExchange(f.payload) == "crossing") {
            amqp_channel_close_t close{};
            close.reply_code = 404;
            close.reply_text = amqp_cstring_bytes("NOT_FOUND - no exchange 'crossing'");
            close.class_id = 60;
            close.method_id = 40;
            SendMethod(fd, f.channel, AMQP_CHANNEL_CLOSE_METHOD, &close);
            closing[f.channel] = true;
          }
          break;
        case AMQP_CHANNEL_CLOSE_METHOD:
          if (closing.contains(f.channel)) {
            withheld_.insert(f.channel);  // crossed: answered only on Answer()
          } else {
            amqp_channel_close_ok_t ok{};
            SendMethod(fd, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          }
          break;
        case AMQP_CHANNEL_CLOSE_OK_METHOD:
          closing.erase(f.channel);
          break;
        case AMQP_CONNECTION_CLOSE_METHOD: {
          amqp_connection_close_ok_t ok{};
          SendMethod(fd, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          fd_ = -1;
          return;
        }
        default:
          break;
      }
    }
    std::lock_guard lk(mu_);
    fd_ = -1;
  }

  mutable std::mutex mu_;
  std::mutex write_mu_;
  int fd_ = -1;
  std::vector<std::uint16_t> opens_;
  std::set<std::uint16_t> withheld_;
  int early_reuses_ = 0;
  testsupport::LoopbackServer server_;  // last: its handlers use the members above
};

// A crossed close whose close-ok never comes ends the Send at once (a publish to a missing
// exchange is no error), keeps the link, and keeps the number out of use while a late close-ok
// may still come; one that comes late frees the number without touching anyone else's channel.
TEST(RabbitScripted, CrossedChannelCloseWithoutCloseOkEndsTheSendAndKeepsTheLink) {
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

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*c)->Send("crossing", "k", "lost in the crossing"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << "the Send waited for the close-ok";
  const std::uint16_t crossed = broker.Opens().back();
  // The broker reads our close after it sent its own: wait until it has.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return broker.Withholding(crossed); }, 5000));

  // Plenty of Sends while the close-ok is withheld: none of them gets the resting number.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE((*c)->Send("amq.topic", "k", "b"));
  EXPECT_EQ(broker.EarlyReuses(), 0);

  // The late close-ok arrives; the number is free again and nothing else is disturbed. As many
  // publications at once as numbers were ever used take every free number, the freed one too.
  broker.Answer(crossed);
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const auto used = broker.Opens();
        const auto n = *std::max_element(used.begin(), used.end());
        for (const auto& r :
             (*c)->SendBatch(std::vector<rabbit::Publication>(n, {"amq.topic", "k", "after"})))
          if (!r) {
            ADD_FAILURE() << r.error();
            return false;
          }
        const auto opens = broker.Opens();
        return std::count(opens.begin(), opens.end(), crossed) > 1;
      },
      5000))
      << "the number never came back: " << ::testing::PrintToString(broker.Opens()) << " crossed "
      << crossed;
  EXPECT_EQ(broker.EarlyReuses(), 0);

  // Another crossing whose close-ok never comes: the Send ends all the same.
  ASSERT_TRUE((*c)->Send("crossing", "k", "again"));
  ASSERT_TRUE((*c)->Send("amq.topic", "k", "still fine"));
  EXPECT_FALSE((*c)->IsClosed());
  EXPECT_EQ(broker.Connections(), 1);
  std::lock_guard lk(mu);
  EXPECT_TRUE(losses.empty()) << losses.front();
}

}  // namespace
