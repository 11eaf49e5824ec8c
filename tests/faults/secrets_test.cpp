// A whole session at the most verbose log level, with distinctive secrets everywhere: none of
// them may show up in anything the chain writes.
#include "chain.h"

namespace faults {
namespace {

class Secrets : public Chain {};

TEST_F(Secrets, NeverAppearInAnyOutput) {
  ChainOptions o;
  o.hosts = 2;
  o.mqtt_user = "faults-user";
  o.mqtt_password = "MqPw-7f1e9a";
  o.sk = "SkSecret-9c2d4b";
  o.token = "TokSecret-4b8a-";
  o.log_level = "trace";
  ASSERT_NO_FATAL_FAILURE(StartAll(o));

  // A REST error, a reload, commands and debug.
  ASSERT_EQ(admin_->Cmd("config-status 500"), "ok 500");
  EXPECT_EQ(admin_->Reply("start")["data"]["code"], 400);
  ASSERT_EQ(admin_->Cmd("config-status 200"), "ok 200");
  EXPECT_EQ(admin_->Reply("reload")["data"]["code"], 200) << Logs();
  EXPECT_EQ(
      admin_->Reply(
          R"(run n1 {"id":"c","name":"c","ops":[{"offset":5,"area":"register","dataType":"UInt16BE","Value":"7"}]})")
          ["data"]["code"],
      200)
      << Logs();
  EXPECT_EQ(admin_->Reply(R"(debug {"level":"trace"})")["data"]["code"], 200);
  // The configuration query needs no token; whatever token the driver fetched is covered.

  // A broker that turns the driver's login down, then the right one again.
  const int port = mq_->port();
  mq_->Stop();
  {
    auto wrong = testsupport::Mosquitto::Start(
        {.user = o.mqtt_user, .password = "other-password", .port = port});
    ASSERT_TRUE(wrong);
    EXPECT_TRUE(e2e::Eventually(
        [&] { return wrong->Log().find("not authorised") != std::string::npos; }, 30s))
        << wrong->Log();
  }
  ASSERT_TRUE(mq_->Restart());
  ASSERT_NO_FATAL_FAILURE(StartSubscriber());
  EXPECT_TRUE(WaitRecords("u1", e2e::NowSeconds(), 2, 40s)) << Logs();
  EXPECT_EQ(Terminate().value_or(-1), 0) << Logs();

  std::vector<std::pair<std::string, std::string>> outputs = {{"driver stdout", driver_.Out()},
                                                              {"driver stderr", driver_.Err()},
                                                              {"platform-sim", platform_.Out()}};
  for (std::size_t i = 0; i < subs_.size(); ++i)
    outputs.emplace_back("mqtt " + std::to_string(i), subs_[i]->Out());
  ASSERT_FALSE(Messages().empty());
  for (const auto& secret : {o.mqtt_password, o.sk, o.token})
    for (const auto& [name, text] : outputs)
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << name;
}

}  // namespace
}  // namespace faults
