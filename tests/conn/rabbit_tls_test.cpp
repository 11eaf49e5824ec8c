// The AMQP connection over TLS against a real RabbitMQ with a TLS listener (started once for
// this binary) that requires a client certificate, with a CA and certificates made by openssl
// for the test run. The broker's certificate names 127.0.0.1 and localhost; the listener also
// answers on 127.0.0.2, a name the certificate does not hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conn/rabbit/rabbit.h"
#include "runtime/logger/logger.h"
#include "tests/support/amqp_consumer.h"
#include "tests/support/brokers.h"
#include "tests/support/certs.h"
#include "tests/support/log_capture.h"
#include "tests/support/rabbit_env.h"

namespace {

using testsupport::RabbitMq;
using testsupport::TestPki;
using testsupport::WaitUntil;

constexpr std::string_view kPrefix = "创建Amqp连接错误,";
const std::string kUser = "tls-user";
const std::string kPass = "tls-pass";

std::unique_ptr<TestPki> g_pki;
RabbitMq* g_broker = nullptr;

[[maybe_unused]] auto* const g_env =
    ::testing::AddGlobalTestEnvironment(new testsupport::RabbitMqTlsEnvironment(
        kUser, kPass, {.require_certificate = true}, &g_pki, &g_broker));

// The client's usual TLS settings: the test CA and the client certificate.
rabbit::TlsOptions ClientTls(const std::string& ca = "ca.pem") {
  rabbit::TlsOptions t;
  t.enabled = true;
  t.caFile = g_pki->Path(ca);
  t.certFile = g_pki->Path("client.pem");
  t.keyFile = g_pki->Path("client.key");
  return t;
}

struct Deliveries {
  std::mutex mu;
  std::vector<std::string> bodies;
  testsupport::DeliveryHandler Handler() {
    return [this](std::string_view, std::string_view body) {
      std::lock_guard lk(mu);
      bodies.emplace_back(body);
    };
  }
  std::size_t Count() {
    std::lock_guard lk(mu);
    return bodies.size();
  }
};

class RabbitTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_pki, nullptr) << "openssl could not make the test certificates";
    ASSERT_NE(g_broker, nullptr) << "rabbitmq-server did not start";
  }
  static std::expected<std::unique_ptr<rabbit::Amqp>, std::string> Connect(
      rabbit::TlsOptions tls, const std::string& host = "127.0.0.1", bool plain_port = false) {
    return rabbit::Amqp::NewAmqp(host, plain_port ? g_broker->port() : g_broker->tls_port(), kUser,
                                 kPass, "/", std::move(tls));
  }
  // A consumer over TLS on a connection of its own (the product only publishes).
  static std::expected<std::unique_ptr<testsupport::AmqpConsumer>, std::string> Consume(
      std::string_view exchange, std::string_view key, testsupport::DeliveryHandler handler) {
    return testsupport::AmqpConsumer::Start(
        {.port = g_broker->tls_port(), .user = kUser, .password = kPass, .tls = ClientTls()},
        exchange, key, "", std::move(handler));
  }
};

// What the client is given and where it connects, and what must come of it.
struct Case {
  const char* name;
  std::string host;
  rabbit::TlsOptions tls;
  bool connects;
  std::string error_has;    // when refused: a part of the error text
  bool plain_port = false;  // the broker's plain AMQP listener instead of its TLS one
};

TEST_F(RabbitTls, CertificatesAreCheckedBothWays) {
  auto with = [](rabbit::TlsOptions t, auto edit) {
    edit(t);
    return t;
  };
  const std::string verify = "TLS: the broker's certificate could not be verified";
  const std::vector<Case> cases = {
      {"the broker's certificate and a client certificate", "127.0.0.1", ClientTls(), true, ""},
      {"a host name the certificate holds", "localhost", ClientTls(), true, ""},
      {"a broker certificate from another CA is refused", "127.0.0.1", ClientTls("other-ca.pem"),
       false, verify},
      {"a certificate for another name is refused", "127.0.0.2", ClientTls(), false,
       verify + " (hostname mismatch"},
      {"a certificate for another name is accepted when verifyHost is off", "127.0.0.2",
       with(ClientTls(), [](auto& t) { t.verifyHost = false; }), true, ""},
      {"verifyHost off still needs the CA", "127.0.0.2",
       with(ClientTls("other-ca.pem"), [](auto& t) { t.verifyHost = false; }), false, verify},
      {"a required client certificate is missing", "127.0.0.1",
       with(ClientTls(),
            [](auto& t) {
              t.certFile.clear();
              t.keyFile.clear();
            }),
       false, "TLS: "},
      {"an encrypted key with its passphrase", "127.0.0.1",
       with(ClientTls(),
            [](auto& t) {
              t.keyFile = g_pki->Path("client-enc.key");
              t.keyPassword = TestPki::kKeyPassphrase;
            }),
       true, ""},
      {"an encrypted key with a wrong passphrase", "127.0.0.1",
       with(ClientTls(),
            [](auto& t) {
              t.keyFile = g_pki->Path("client-enc.key");
              t.keyPassword = std::string(TestPki::kKeyPassphrase) + "-wrong";
            }),
       false, "TLS: "},
      {"an encrypted key without a passphrase is refused, not asked for", "127.0.0.1",
       with(ClientTls(), [](auto& t) { t.keyFile = g_pki->Path("client-enc.key"); }), false,
       "TLS: "},
      {"a listener without TLS", "127.0.0.1", ClientTls(), false, "TLS: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::DefaultLogCapture log;
    auto conn = Connect(c.tls, c.host, c.plain_port);
    if (c.connects) {
      ASSERT_TRUE(conn) << conn.error();
      EXPECT_TRUE((*conn)->Send("amq.topic", "tls.case", "p"));
      (*conn)->Close();
      continue;
    }
    ASSERT_FALSE(conn);
    std::cerr << "  refused (" << c.name << "): " << conn.error() << "\n";
    EXPECT_TRUE(conn.error().starts_with(kPrefix)) << conn.error();
    EXPECT_NE(conn.error().find(c.error_has), std::string::npos) << conn.error();
    EXPECT_EQ(conn.error().find(TestPki::kKeyPassphrase), std::string::npos) << conn.error();
    EXPECT_EQ(log.Text().find(TestPki::kKeyPassphrase), std::string::npos);
  }
}

// Many publications in flight at once (batches from several threads), with bodies larger than a
// TLS record, written by the owner through OpenSSL; a consumer over TLS reads them back.
TEST_F(RabbitTls, BatchesOfLargeBodiesGoThroughAndComeBack) {
  auto c = Connect(ClientTls());
  ASSERT_TRUE(c) << c.error();
  Deliveries d;
  auto sub = Consume("test-tls", "big", d.Handler());
  ASSERT_TRUE(sub) << sub.error();
  constexpr int kRounds = 4, kPerBatch = 50;
  std::vector<std::string> bodies;
  for (int i = 0; i < kRounds * kPerBatch; ++i)
    bodies.push_back(std::to_string(i) + ":" +
                     std::string(std::size_t{17000} + static_cast<std::size_t>(i) * 397,
                                 static_cast<char>('a' + i % 26)));
  // Each round from a thread of its own, all at once.
  std::vector<std::vector<driver::Status>> results(kRounds);
  {
    std::vector<std::jthread> senders;
    for (int r = 0; r < kRounds; ++r)
      senders.emplace_back([&, r] {
        std::vector<rabbit::Publication> batch;
        for (int i = 0; i < kPerBatch; ++i)
          batch.push_back({"test-tls", "big", bodies[static_cast<std::size_t>(r * kPerBatch + i)]});
        results[static_cast<std::size_t>(r)] = (*c)->SendBatch(batch);
      });
  }
  for (const auto& st : results) {
    ASSERT_EQ(st.size(), static_cast<std::size_t>(kPerBatch));
    for (const auto& s : st) ASSERT_TRUE(s) << s.error();
  }
  ASSERT_TRUE(WaitUntil([&] { return d.Count() == bodies.size(); }, 60000)) << d.Count();
  std::lock_guard lk(d.mu);
  std::vector<std::string> got = d.bodies, want = bodies;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(got == want);
  (*c)->Close();
}

TEST_F(RabbitTls, ReconnectsOverTlsAfterTheBrokerRestarts) {
  auto c = Connect(ClientTls());
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE((*c)->Send("amq.topic", "before", "x"));
  testsupport::DefaultLogCapture log;
  ASSERT_TRUE(g_broker->Restart());
  // The back-off may have grown while the broker was starting: 1 + 2 + 4 + ... s.
  ASSERT_TRUE(
      WaitUntil([&] { return static_cast<bool>((*c)->Send("amq.topic", "after", "y")); }, 120000));
  EXPECT_FALSE((*c)->IsClosed());
  Deliveries d;
  auto sub = Consume("test-tls-again", "k", d.Handler());
  ASSERT_TRUE(sub) << sub.error();
  ASSERT_TRUE((*c)->Send("test-tls-again", "k", "z"));
  EXPECT_TRUE(WaitUntil([&] { return d.Count() == 1; }, 10000));
  (*c)->Close();
}

// The broker stops reading (memory alarm) while the owner has more to write than the socket
// takes: OpenSSL holds an encrypted record of the bytes it was last given and must be given the
// same bytes again. The publications withdrawn at connection.blocked must not be among them: the
// link survives the alarm (no TLS error, no corrupt stream), and publishing goes on afterwards.
TEST_F(RabbitTls, BlockedBrokerNeverCostsTheBytesOpenSslHolds) {
  std::mutex mu;
  std::vector<std::string> losses;
  auto c = Connect(ClientTls());
  ASSERT_TRUE(c) << c.error();
  (*c)->NotifyClose([&](std::string why) {
    std::lock_guard lk(mu);
    losses.push_back(std::move(why));
  });
  const std::string addr = (*c)->LocalAddr();
  struct Watermark {
    ~Watermark() { g_broker->Ctl({"set_vm_memory_high_watermark", "0.4"}); }
  } restore;
  // Far more in flight than the socket's buffers take, in publications a little smaller than a
  // TLS record (16 KB of data), so that the record OpenSSL holds always reaches into the
  // publication after the one it starts in.
  const std::string body(16000, 'b');
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::jthread> senders;  // stopped and joined when the test ends, however it ends
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&](std::stop_token stop) {
      const std::vector<rabbit::Publication> batch(300, {"amq.topic", "nobody.listens", body});
      while (!stop.stop_requested())
        for (const auto& r : (*c)->SendBatch(batch)) (r ? ok : refused)++;
    });
  // An alarm while the owner has far more to write than the socket takes.
  for (int alarm = 0; alarm < 1; ++alarm) {
    const int ok_before = ok;
    ASSERT_TRUE(WaitUntil([&] { return ok > ok_before + 500; }, 120000))
        << "publishing never (re)started";
    ASSERT_EQ(g_broker->Ctl({"set_vm_memory_high_watermark", "0"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return (*c)->IsBlocked() || (*c)->IsClosed(); }, 60000));
    const int refused_at_block = refused;
    ASSERT_TRUE(WaitUntil([&] { return refused > refused_at_block || (*c)->IsClosed(); }, 60000));
    ASSERT_EQ(g_broker->Ctl({"set_vm_memory_high_watermark", "0.4"}), 0);
  }
  const int ok_before = ok;
  ASSERT_TRUE(WaitUntil([&] { return ok > ok_before + 500; }, 120000))
      << "publishing never resumed";
  senders.clear();
  std::vector<std::string> lost;
  {
    std::lock_guard lk(mu);
    lost = losses;
  }
  EXPECT_TRUE(lost.empty()) << "the link was lost: " << lost.front();
  EXPECT_EQ((*c)->LocalAddr(), addr);
  (*c)->Close();
}

}  // namespace
