// The application object against a real mosquitto: records and platform log records arrive on
// their topics; an unreachable AMQP broker after a good MQTT one ends the process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/app/app.h"
#include "support.h"
#include "tests/support/brokers.h"
#include "tests/support/inbox.h"
#include "tests/support/mqtt_subscriber.h"

namespace driver::app {
namespace {

using runtime_test::TagFrom;

using testsupport::Inbox;

TEST(AppWithMosquitto, PublishesPointsAndPlatformLogs) {
  auto mq = testsupport::Mosquitto::Start();
  ASSERT_TRUE(mq);
  ::setenv("DRIVER.ID", "d1", 1);
  ::setenv("DRIVER.NAME", "modbus", 1);
  ::setenv("MQTT.HOST", "127.0.0.1", 1);
  ::setenv("MQTT.PORT", std::to_string(mq->port()).c_str(), 1);
  ::setenv("LOG.LEVEL", "error", 1);

  auto sub = testsupport::MqttSubscriber::Connect(mq->port());
  ASSERT_TRUE(sub);
  Inbox inbox;
  auto handler = inbox.Handler();
  ASSERT_TRUE(sub->Message("data/#", handler));
  ASSERT_TRUE(sub->Message("logs/#", handler));

  auto app = NewApp();
  EXPECT_EQ(app->serviceId().size(), 20u);
  Point p;
  p.Uid = "dev01";
  p.ModelId = "m1";
  p.NodeId = "n1";
  p.UnixTime = 7;
  p.Fields = {{TagFrom(R"({"id":"v","mod":0.1})"), Value(123)}};
  ASSERT_TRUE(app->WritePoints(p));
  app->LogInfo("dev01", Value("abc"));

  auto got = inbox.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.Topic < b.Topic; });
  EXPECT_EQ(got[0].Topic, "data/dev01");
  EXPECT_EQ(got[0].Payload,
            R"({"uid":"dev01","modelId":"m1","nodeId":"n1","fields":{"v":12.3},"time":7})");
  EXPECT_EQ(got[1].Topic, "logs/info/dev01");
  EXPECT_TRUE(got[1].Payload.starts_with(R"({"message":"abc","time":")")) << got[1].Payload;
  EXPECT_EQ(got[0].Qos, 0);
  EXPECT_FALSE(got[0].Retained);

  // A batch: one write for all; a record whose topic cannot be published fails alone.
  auto out = app->NewOutbox();
  app->DeferLog(*out, LogLevel::Debug, "dev02", Value("batched"));
  Point bad = p;
  bad.Uid = "dev+x";
  auto bad_slot = app->DeferPoints(*out, bad);
  p.Uid = "dev02";
  auto good_slot = app->DeferPoints(*out, p);
  ASSERT_TRUE(bad_slot && good_slot);
  std::vector<Status> results;
  app->Flush(*out, results);
  ASSERT_EQ(results.size(), 2u);
  ASSERT_FALSE(results[*bad_slot]);
  EXPECT_NE(results[*bad_slot].error().find("holds a wildcard"), std::string::npos)
      << results[*bad_slot].error();
  EXPECT_TRUE(results[*good_slot]);
  got = inbox.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  std::sort(got.begin() + 2, got.end(), [](auto& a, auto& b) { return a.Topic < b.Topic; });
  EXPECT_EQ(got[2].Topic, "data/dev02");
  EXPECT_EQ(got[2].Payload,
            R"({"uid":"dev02","modelId":"m1","nodeId":"n1","fields":{"v":12.3},"time":7})");
  EXPECT_EQ(got[3].Topic, "logs/debug/dev02");
  EXPECT_TRUE(got[3].Payload.starts_with(R"({"message":"batched","time":")")) << got[3].Payload;

  // With the broker gone the platform log returns normally and the record is lost.
  sub->Close();
  mq->Stop();
  app->LogError("dev01", Value("lost"));
}

TEST(AppWithMosquitto, UnreachableRabbitIsFatalAfterMqtt) {
  auto mq = testsupport::Mosquitto::Start();
  ASSERT_TRUE(mq);
  const int closed = testsupport::FreePort();
  // Forked without re-running the test, so the child uses this broker and starts none.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        ::setenv("DRIVER.ID", "d1", 1);
        ::setenv("DRIVER.NAME", "modbus", 1);
        ::setenv("DRIVER.SENDMETHOD", "rabbit", 1);
        ::setenv("MQTT.HOST", "127.0.0.1", 1);
        ::setenv("MQTT.PORT", std::to_string(mq->port()).c_str(), 1);
        ::setenv("RABBIT.HOST", "127.0.0.1", 1);
        ::setenv("RABBIT.PORT", std::to_string(closed).c_str(), 1);
        (void)NewApp();
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"连接rabbit错误, ");
}

}  // namespace
}  // namespace driver::app
