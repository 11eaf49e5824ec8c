// Faults of the peers on the data side: the message brokers going away or blocking, and device
// hosts that stop answering, answer slowly or wrongly, refuse, hang up or vanish.
#include "chain.h"

#include "tests/support/amqp_consumer.h"

namespace faults {
namespace {

constexpr long kRssSlackKb = 20 * 1024;
// A healthy device with a 1 s period never waits this long for its next record.
constexpr double kMaxGapSeconds = 2.5;

class BrokerFaults : public Chain {};

TEST_F(BrokerFaults, MqttBrokerRestartedDuringAcquisition) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const long rss_before = e2e::VmRssKb(driver_.pid());
  mq_->Stop();
  Hold(12s);
  const long rss_end = e2e::VmRssKb(driver_.pid());
  ASSERT_TRUE(driver_.Running()) << Logs();
  EXPECT_LE(rss_end, rss_before + kRssSlackKb)
      << "RSS " << rss_before << " kB -> " << rss_end << " kB";

  ASSERT_TRUE(mq_->Restart());
  ASSERT_NO_FATAL_FAILURE(StartSubscriber());
  const double back = e2e::NowSeconds();
  for (const char* uid : {"u1", "u2", "u3"})
    EXPECT_TRUE(WaitRecords(uid, back, 3, 40s)) << uid << Logs();
  EXPECT_EQ(Terminate().value_or(-1), 0) << Logs();
}

TEST_F(BrokerFaults, RabbitMqRestartedAndThenBlockingItsPublishers) {
  ChainOptions o;
  o.hosts = 2;
  o.sk = "AmqpPw-3e7c1f";  // the broker password: distinctive, so any echo of it shows
  auto rabbit = testsupport::RabbitMq::Start(o.ak, o.sk);
  ASSERT_TRUE(rabbit) << "RabbitMQ did not start";
  o.driver_extra = "  sendMethod: rabbit\n";
  o.tail_extra = "rabbit:\n  host: 127.0.0.1\n  port: " + std::to_string(rabbit->port()) + "\n";

  std::mutex mu;
  std::vector<std::pair<double, std::string>> got;
  auto consume = [&]() -> std::unique_ptr<testsupport::AmqpConsumer> {
    auto c = testsupport::AmqpConsumer::Start(
        {.port = rabbit->port(), .user = o.ak, .password = o.sk}, "data", "data.#", "",
        [&](std::string_view key, std::string_view) {
          std::lock_guard lock(mu);
          got.emplace_back(e2e::NowSeconds(), std::string(key));
        });
    if (!c) return nullptr;
    return std::move(*c);
  };
  auto received = [&](const std::string& key, double after) {
    std::lock_guard lock(mu);
    return std::count_if(got.begin(), got.end(),
                         [&](const auto& g) { return g.second == key && g.first > after; });
  };
  auto consumer = consume();
  ASSERT_TRUE(consumer);

  ASSERT_NO_FATAL_FAILURE(StartPeers(o));
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  ASSERT_NO_FATAL_FAILURE(ConnectAndStart());
  ASSERT_TRUE(e2e::Eventually([&] { return received("data.u1", 0) >= 2; }, 20s)) << Logs();

  // Restart: the driver survives the outage without growing and publishes again afterwards.
  const long rss_before = e2e::VmRssKb(driver_.pid());
  rabbit->StopServer();
  consumer.reset();
  Hold(10s);
  const long rss_end = e2e::VmRssKb(driver_.pid());
  ASSERT_TRUE(driver_.Running()) << Logs();
  EXPECT_LE(rss_end, rss_before + kRssSlackKb)
      << "RSS " << rss_before << " kB -> " << rss_end << " kB";
  ASSERT_TRUE(rabbit->Restart());
  consumer = consume();
  ASSERT_TRUE(consumer);
  const double back = e2e::NowSeconds();
  EXPECT_TRUE(e2e::Eventually([&] { return received("data.u1", back) >= 3; }, 60s)) << Logs();

  // A broker that stops reading: polling goes on and SIGTERM still ends the process promptly.
  ASSERT_EQ(rabbit->Ctl({"set_vm_memory_high_watermark", "0"}), 0);
  Hold(3s);
  const std::size_t reads = Count(driver_.Out(), "资产 [u1] 读取数据,");
  EXPECT_TRUE(e2e::Eventually(
      [&] { return Count(driver_.Out(), "资产 [u1] 读取数据,") >= reads + 5; }, 20s))
      << "polling stopped while the broker blocks" << Logs();
  EXPECT_EQ(Terminate().value_or(-1), 0) << Logs();
  rabbit->Ctl({"set_vm_memory_high_watermark", "0.4"});
  // The AMQP password went through failed reconnections and a blocked broker: never shown.
  for (const auto& [name, text] :
       {std::pair<std::string, std::string>{"driver stdout", driver_.Out()},
        std::pair<std::string, std::string>{"driver stderr", driver_.Err()}})
    EXPECT_EQ(text.find(o.sk), std::string::npos) << "the AMQP password in " << name;
}

// ---- device hosts ------------------------------------------------------------------------------

struct DeviceFault {
  std::string name;
  std::vector<std::string> inject;  // modbus-sim commands; {h} is the faulty host
  std::chrono::milliseconds window;
};

void PrintTo(const DeviceFault& p, std::ostream* os) {
  *os << p.name;
}

class DeviceFaults : public Chain, public ::testing::WithParamInterface<DeviceFault> {};

TEST_P(DeviceFaults, AreReportedAndRecoveredWithoutDelayingOtherHosts) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  const std::size_t errors = ErrorsFor("u1");
  const double t0 = e2e::NowSeconds();
  for (const auto& c : GetParam().inject) ASSERT_NO_FATAL_FAILURE(Sim(c));
  EXPECT_TRUE(e2e::Eventually([&] { return ErrorsFor("u1") > errors; }, 20s))
      << "no error reported" << Logs();
  const auto left = GetParam().window -
                    std::chrono::milliseconds(static_cast<long>((e2e::NowSeconds() - t0) * 1000));
  if (left > 0ms) Hold(left);
  const double t1 = e2e::NowSeconds();
  for (const char* uid : {"u2", "u3"})
    EXPECT_LE(MaxGap(uid, t0, t1), kMaxGapSeconds)
        << uid << " was held up by the faulty host" << Logs();
  ASSERT_TRUE(driver_.Running()) << Logs();

  ASSERT_NO_FATAL_FAILURE(Sim("fault {h} none"));
  // Reconnection may wait for the supervision round (30 s).
  EXPECT_TRUE(WaitRecords("u1", t1, 2, 45s)) << "the host was not reconnected" << Logs();
  EXPECT_EQ(Terminate().value_or(-1), 0) << Logs();
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, DeviceFaults,
    ::testing::Values(DeviceFault{"Silent", {"fault {h} drop"}, 8s},
                      DeviceFault{"Slow", {"fault {h} delay 3000"}, 8s},
                      DeviceFault{"Garbage", {"fault {h} garbage"}, 8s},
                      DeviceFault{"Refusing", {"fault {h} refuse", "fault {h} kick"}, 8s},
                      DeviceFault{"ClosingMidReply", {"fault {h} close-mid"}, 8s},
                      DeviceFault{"VanishingAndReturning", {"fault {h} vanish"}, 35s}),
    [](const ::testing::TestParamInfo<DeviceFault>& p) { return p.param.name; });

TEST_F(BrokerFaults, DeviceUnreachableAtStartIsPolledOnceItAppears) {
  ASSERT_NO_FATAL_FAILURE(StartPeers());
  ASSERT_NO_FATAL_FAILURE(Sim("fault {h} vanish"));
  ASSERT_NO_FATAL_FAILURE(StartDriver());
  ASSERT_NO_FATAL_FAILURE(ConnectAndStart());
  ASSERT_TRUE(WaitRecords("u2", 0, 2, 20s)) << Logs();
  EXPECT_TRUE(e2e::Eventually([&] { return ErrorsFor("u1") > 0; }, 10s)) << Logs();
  EXPECT_TRUE(Arrivals("u1").empty());
  ASSERT_NO_FATAL_FAILURE(Sim("fault {h} none"));
  // The supervision period is 30 s and cannot be set.
  EXPECT_TRUE(WaitRecords("u1", 0, 1, 40s)) << Logs();
  EXPECT_EQ(Terminate().value_or(-1), 0) << Logs();
}

}  // namespace
}  // namespace faults
