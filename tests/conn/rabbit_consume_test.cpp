// The AMQP connection's consumers (`Message`) and pass-through channels (`OpenChannel`) against a
// real RabbitMQ, started once for this whole binary, with a TLS listener besides the plain one
// (certificates made by openssl for the run; no client certificate asked for). What the broker
// holds (queues, exchanges, consumers, channels) is read back with rabbitmqctl.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conn/rabbit/rabbit.h"
#include "tests/support/brokers.h"
#include "tests/support/certs.h"
#include "tests/support/rabbit_env.h"

namespace {

using testsupport::WaitUntil;

const std::string kUser = "consume-user";
const std::string kPass = "consume-pass";

std::unique_ptr<testsupport::TestPki> g_pki;
testsupport::RabbitMq* g_broker = nullptr;

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new testsupport::RabbitMqTlsEnvironment(kUser, kPass, {}, &g_pki, &g_broker));

// What a handler saw: each delivery, the thread it ran on, and whether two ever overlapped.
struct Deliveries {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  std::vector<std::thread::id> threads;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  rabbit::DeliveryHandler Handler() {
    return [this](std::string_view key, std::string_view body) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      {
        std::lock_guard lk(mu);
        got.emplace_back(key, body);
        threads.push_back(std::this_thread::get_id());
      }
      inside.fetch_sub(1);
    };
  }
  std::size_t Count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

// The lines rabbitmqctl prints for `what` with `columns` (tab-separated, no headers).
std::vector<std::vector<std::string>> Rows(const std::string& what,
                                           const std::vector<std::string>& columns) {
  std::vector<std::string> args = {what, "-q", "--no-table-headers"};
  args.insert(args.end(), columns.begin(), columns.end());
  std::istringstream lines(g_broker->CtlOutput(args));
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> row;
    std::istringstream f(line);
    for (std::string cell; std::getline(f, cell, '\t');) row.push_back(cell);
    rows.push_back(std::move(row));
  }
  return rows;
}

class RabbitConsume : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(g_pki, nullptr) << "openssl could not make the test certificates";
    ASSERT_NE(g_broker, nullptr) << "rabbitmq-server did not start";
  }
  static std::unique_ptr<rabbit::Amqp> Connect() {
    auto c = rabbit::Amqp::NewAmqp("127.0.0.1", g_broker->port(), kUser, kPass, "/");
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    return c ? std::move(*c) : nullptr;
  }
};

// Declarations with the fixed settings, the queue the broker named when none was given, the
// binding with the routing key, prefetch 1 and automatic acknowledgement; then the deliveries
// reach the handler with their routing key and body, in delivery order, one at a time, on the
// consumer's own thread, bodies larger than a frame included.
TEST_F(RabbitConsume, MessageDeclaresBindsAndDeliversInOrderOnItsOwnThread) {
  struct Case {
    const char* name;
    std::string exchange, queue;  // queue "": the broker names it
  };
  const std::vector<Case> cases = {
      {"broker-named queue", "consume-named", ""},
      {"given queue", "consume-given", "consume-given-q"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Connect();
    ASSERT_TRUE(c);
    Deliveries d;
    ASSERT_TRUE(c->Message(tc.exchange, "data.#", tc.queue, d.Handler()));

    // The queue: durable, auto-delete, not exclusive; named by the broker when not given.
    std::string qname;
    for (const auto& q : Rows("list_queues", {"name", "durable", "auto_delete", "exclusive"})) {
      if (q.size() < 4) continue;
      if (!tc.queue.empty() ? q[0] != tc.queue : !q[0].starts_with("amq.gen-")) continue;
      qname = q[0];
      EXPECT_EQ(q[1], "true");
      EXPECT_EQ(q[2], "true");
      EXPECT_EQ(q[3], "false");
    }
    ASSERT_FALSE(qname.empty()) << "no queue declared";
    // The exchange: topic, durable, not auto-delete, not internal.
    bool exchange_seen = false;
    for (const auto& x :
         Rows("list_exchanges", {"name", "type", "durable", "auto_delete", "internal"})) {
      if (x.size() < 5 || x[0] != tc.exchange) continue;
      exchange_seen = true;
      EXPECT_EQ(x[1], "topic");
      EXPECT_EQ(x[2], "true");
      EXPECT_EQ(x[3], "false");
      EXPECT_EQ(x[4], "false");
    }
    EXPECT_TRUE(exchange_seen);
    // The binding of that queue with the routing key.
    bool bound = false;
    for (const auto& b : Rows("list_bindings", {"source_name", "destination_name", "routing_key"}))
      if (b.size() >= 3 && b[0] == tc.exchange && b[1] == qname && b[2] == "data.#") bound = true;
    EXPECT_TRUE(bound);
    // The consumer: automatic acknowledgement, prefetch 1.
    int consumers = 0;
    for (const auto& k : Rows("list_consumers", {"queue_name", "ack_required", "prefetch_count"}))
      if (k.size() >= 3 && k[0] == qname) {
        ++consumers;
        EXPECT_EQ(k[1], "false");
        EXPECT_EQ(k[2], "1");
      }
    EXPECT_EQ(consumers, 1);

    constexpr int kMessages = 300;
    const std::string big(300 * 1024, 'b');  // more than one frame (128 KB)
    std::vector<std::pair<std::string, std::string>> want;
    for (int i = 0; i < kMessages; ++i) {
      const std::string key = "data.u" + std::to_string(i % 7);
      const std::string body = i == 150 ? big : i == 151 ? "" : std::to_string(i);
      ASSERT_TRUE(c->Send(tc.exchange, key, body)) << i;
      ASSERT_TRUE(c->Send(tc.exchange, "other.u1", "not bound")) << i;
      want.emplace_back(key, body);
    }
    ASSERT_TRUE(WaitUntil([&] { return d.Count() >= want.size(); }, 30000)) << d.Count();
    std::lock_guard lk(d.mu);
    EXPECT_TRUE(d.got == want) << "deliveries differ (count " << d.got.size() << ")";
    EXPECT_FALSE(d.overlapped);
    ASSERT_FALSE(d.threads.empty());
    EXPECT_NE(d.threads.front(), std::this_thread::get_id());
    EXPECT_TRUE(std::all_of(d.threads.begin(), d.threads.end(),
                            [&](auto id) { return id == d.threads.front(); }));
  }
}

// A second Message on the same queue starts a second consumer on a channel of its own: the
// broker holds two consumers on the queue, and the deliveries are shared between them.
TEST_F(RabbitConsume, SecondMessageOnTheSameQueueIsASecondConsumer) {
  auto c = Connect();
  ASSERT_TRUE(c);
  Deliveries a, b;
  ASSERT_TRUE(c->Message("consume-shared", "s", "consume-shared-q", a.Handler()));
  ASSERT_TRUE(c->Message("consume-shared", "s", "consume-shared-q", b.Handler()));
  int consumers = 0;
  for (const auto& k : Rows("list_consumers", {"queue_name"}))
    if (!k.empty() && k[0] == "consume-shared-q") ++consumers;
  EXPECT_EQ(consumers, 2);
  EXPECT_EQ(g_broker->ChannelsOf(c->LocalAddr()), 2);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c->Send("consume-shared", "s", std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return a.Count() + b.Count() == 20; }, 10000));
  EXPECT_GT(a.Count(), 0u);
  EXPECT_GT(b.Count(), 0u);
}

// The first step the broker refuses ends Message with the broker's reason, unchanged; the
// connection and its next Message are unaffected, and the refused channel's number is free
// again.
TEST_F(RabbitConsume, RefusedDeclarationIsReturnedUnchanged) {
  struct Case {
    const char* name;
    std::string exchange, queue;
    std::string error_has;
  };
  const std::vector<Case> cases = {
      {"queue name reserved", "consume-refused", "amq.reserved", "amq.reserved"},
      {"exchange name reserved", "amq.reserved-x", "", "amq.reserved-x"},
  };
  auto c = Connect();
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = c->Message(tc.exchange, "k", tc.queue, [](std::string_view, std::string_view) {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("server channel error 403, message: ")) << r.error();
    EXPECT_NE(r.error().find(tc.error_has), std::string::npos) << r.error();
  }
  EXPECT_FALSE(c->IsClosed());
  Deliveries d;
  ASSERT_TRUE(c->Message("consume-after", "k", "", d.Handler()));
  ASSERT_TRUE(c->Send("consume-after", "k", "fine"));
  ASSERT_TRUE(WaitUntil([&] { return d.Count() == 1; }, 10000));
  // The consumer's channel and the publishing channel; the refused ones are gone.
  EXPECT_EQ(g_broker->ChannelsOf(c->LocalAddr()), 2);
}

// A consumer ends with the link that carried it: its handler is dropped, it is not restarted
// on the new link, and a Message on the new link works. After Close, Message and OpenChannel
// fail at once with the channel error.
TEST_F(RabbitConsume, ConsumersEndWithTheirLinkAndAreNotRestarted) {
  auto c = Connect();
  ASSERT_TRUE(c);
  Deliveries before;
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  auto h = before.Handler();
  ASSERT_TRUE(c->Message("consume-link", "k", "",
                         [h, alive](std::string_view k, std::string_view b) { h(k, b); }));
  alive.reset();
  ASSERT_TRUE(c->Send("consume-link", "k", "first"));
  ASSERT_TRUE(WaitUntil([&] { return before.Count() == 1; }, 10000));
  const std::string addr = c->LocalAddr();
  ASSERT_TRUE(g_broker->CloseConnection(addr, "closed by test"));
  ASSERT_TRUE(WaitUntil([&] { return watch.expired(); }, 15000)) << "consumer outlived its link";
  ASSERT_TRUE(WaitUntil([&] { return !c->IsClosed() && c->LocalAddr() != addr; }, 15000));
  Deliveries after;
  ASSERT_TRUE(WaitUntil(
      [&] { return c->Message("consume-link", "k", "", after.Handler()).has_value(); }, 15000));
  ASSERT_TRUE(c->Send("consume-link", "k", "second"));
  ASSERT_TRUE(WaitUntil([&] { return after.Count() == 1; }, 10000));
  EXPECT_EQ(before.Count(), 1u);

  c->Close();
  auto m = c->Message("consume-link", "k", "", after.Handler());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().starts_with("打开Channel错误,")) << m.error();
  auto ch = c->OpenChannel();
  ASSERT_FALSE(ch.has_value());
  EXPECT_TRUE(ch.error().starts_with("打开Channel错误,")) << ch.error();
}

// A handler may publish on its own connection (it runs on the consumer's thread, not the
// connection's): a delivery answered by a Send reaches a second consumer.
TEST_F(RabbitConsume, HandlerMaySendOnItsOwnConnection) {
  auto c = Connect();
  ASSERT_TRUE(c);
  Deliveries answers;
  std::atomic<int> failed{0};
  ASSERT_TRUE(c->Message("consume-ask", "ask", "", [&](std::string_view, std::string_view b) {
    if (!c->Send("consume-ask", "answer", "re:" + std::string(b))) ++failed;
  }));
  ASSERT_TRUE(c->Message("consume-ask", "answer", "", answers.Handler()));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->Send("consume-ask", "ask", std::to_string(i)));
  ASSERT_TRUE(WaitUntil([&] { return answers.Count() == 5; }, 10000)) << answers.Count();
  EXPECT_EQ(failed, 0);
  std::lock_guard lk(answers.mu);
  EXPECT_EQ(answers.got[4].second, "re:4");
}

// Pass-through channels are real channels of the broker connection, closed by Close or when
// destroyed, also after their Amqp is gone.
TEST_F(RabbitConsume, OpenChannelOpensAndClosesChannels) {
  auto c = Connect();
  ASSERT_TRUE(c);
  const std::string addr = c->LocalAddr();
  auto a = c->OpenChannel();
  auto b = c->OpenChannel();
  ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
  EXPECT_NE((*a)->Id(), (*b)->Id());
  EXPECT_EQ(g_broker->ChannelsOf(addr), 2);
  EXPECT_TRUE((*a)->Close());
  EXPECT_TRUE((*a)->Close());  // again: nothing to do
  b->reset();                  // closed when destroyed
  EXPECT_EQ(g_broker->ChannelsOf(addr), 0);
  // One that outlives its connection.
  auto late = c->OpenChannel();
  ASSERT_TRUE(late) << late.error();
  c.reset();
  EXPECT_TRUE((*late)->Close());
}

// Pass-through channels, consumers and publishing channels share one pool of channel numbers
// (256): with every number held, an open and a publishing channel wait for a number and get the
// one given back.
TEST_F(RabbitConsume, ChannelNumbersComeFromOnePool) {
  constexpr int kPool = 256;
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Send("amq.topic", "k", "x"));  // the publishing channel for amq.topic: 1 number
  std::vector<std::unique_ptr<rabbit::Channel>> held;
  for (int i = 1; i < kPool; ++i) {
    auto ch = c->OpenChannel();
    ASSERT_TRUE(ch) << i << ": " << ch.error();
    held.push_back(std::move(*ch));
  }
  const std::string addr = c->LocalAddr();
  EXPECT_EQ(g_broker->ChannelsOf(addr), kPool);
  // An open waits for a number; it gets the one a close gives back.
  std::string open_error;
  auto open = std::async(std::launch::async, [&]() -> std::unique_ptr<rabbit::Channel> {
    auto ch = c->OpenChannel();
    if (!ch) open_error = ch.error();
    return ch ? std::move(*ch) : nullptr;
  });
  const int freed = held[10]->Id();
  ASSERT_TRUE(held[10]->Close());
  auto opened = open.get();
  ASSERT_TRUE(opened) << open_error;
  EXPECT_EQ(opened->Id(), freed);
  // So does the publishing channel of another exchange.
  auto send = std::async(std::launch::async, [&] { return c->Send("amq.direct", "k", "y"); });
  ASSERT_TRUE(held[20]->Close());
  auto sent = send.get();
  EXPECT_TRUE(sent) << sent.error();
  EXPECT_EQ(g_broker->ChannelsOf(addr), kPool);
}

// While the broker blocks the connection (memory alarm: it stops reading), Message and
// OpenChannel fail at once with the channel error and the broker's reason, and closing a
// pass-through channel returns all the same; once the alarm is over, Message works again.
TEST_F(RabbitConsume, BlockedBrokerFailsOpensAndNothingHangs) {
  using namespace std::chrono_literals;
  auto c = Connect();
  ASSERT_TRUE(c);
  auto kept = c->OpenChannel();
  ASSERT_TRUE(kept) << kept.error();
  struct Watermark {
    ~Watermark() { g_broker->Ctl({"set_vm_memory_high_watermark", "0.4"}); }
  } restore;
  ASSERT_EQ(g_broker->Ctl({"set_vm_memory_high_watermark", "0"}), 0);
  // The broker blocks a connection once it publishes.
  ASSERT_TRUE(WaitUntil(
      [&] {
        (void)c->Send("amq.topic", "k", "during the alarm");
        return c->IsBlocked();
      },
      30000));
  auto message = std::async(std::launch::async, [&] {
    return c->Message("consume-blocked", "k", "", [](std::string_view, std::string_view) {});
  });
  auto open = std::async(std::launch::async, [&] {
    auto ch = c->OpenChannel();
    return ch ? std::string("opened") : ch.error();
  });
  auto close = std::async(std::launch::async, [&] { return (*kept)->Close(); });
  ASSERT_EQ(message.wait_for(60s), std::future_status::ready) << "Message hung";
  ASSERT_EQ(open.wait_for(60s), std::future_status::ready) << "OpenChannel hung";
  ASSERT_EQ(close.wait_for(60s), std::future_status::ready) << "Channel::Close hung";
  const auto m = message.get();
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().starts_with("打开Channel错误,connection blocked by the broker"))
      << m.error();
  const std::string o = open.get();
  EXPECT_TRUE(o.starts_with("打开Channel错误,connection blocked by the broker")) << o;
  (void)close.get();  // done or given up: either way it returned

  ASSERT_EQ(g_broker->Ctl({"set_vm_memory_high_watermark", "0.4"}), 0);
  Deliveries d;
  ASSERT_TRUE(WaitUntil(
      [&] { return c->Message("consume-blocked", "k", "", d.Handler()).has_value(); }, 60000));
  ASSERT_TRUE(c->Send("consume-blocked", "k", "after"));
  ASSERT_TRUE(WaitUntil([&] { return d.Count() == 1; }, 10000));
}

// Over TLS, ConnectionState names the negotiated protocol and cipher, as OpenSSL does on a
// connection of the test's own to the same listener; deliveries come through OpenSSL the same
// way, bodies larger than a frame included.
TEST_F(RabbitConsume, OverTlsConnectionStateNamesProtocolAndCipher) {
  rabbit::TlsOptions tls;
  tls.enabled = true;
  tls.caFile = g_pki->Path("ca.pem");
  auto c = rabbit::Amqp::NewAmqp("127.0.0.1", g_broker->tls_port(), kUser, kPass, "/", tls);
  ASSERT_TRUE(c) << c.error();
  const std::string state = (*c)->ConnectionState();
  // What a plain OpenSSL client negotiates with the listener: the same library, the same offer.
  const std::string cmd =
      "openssl s_client -connect 127.0.0.1:" + std::to_string(g_broker->tls_port()) + " -CAfile " +
      g_pki->Path("ca.pem") + " </dev/null 2>/dev/null";
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  // "New, TLSv1.3, Cipher is TLS_AES_256_GCM_SHA384"
  const auto at = out.find("New, ");
  ASSERT_NE(at, std::string::npos) << out;
  std::istringstream line(out.substr(at + 5));
  std::string version, is, cipher;
  std::getline(line, version, ',');
  line >> std::ws >> is >> is >> cipher;  // "Cipher is <name>"
  EXPECT_EQ(state, version + " " + cipher);

  Deliveries d;
  ASSERT_TRUE((*c)->Message("consume-tls", "k", "", d.Handler()));
  const std::string big(300 * 1024, 't');
  ASSERT_TRUE((*c)->Send("consume-tls", "k", big));
  ASSERT_TRUE((*c)->Send("consume-tls", "k", "small"));
  ASSERT_TRUE(WaitUntil([&] { return d.Count() == 2; }, 10000));
  std::lock_guard lk(d.mu);
  EXPECT_EQ(d.got[0].second, big);
  EXPECT_EQ(d.got[1].second, "small");
  (*c)->Close();
  EXPECT_EQ((*c)->ConnectionState(), "");
}

}  // namespace
