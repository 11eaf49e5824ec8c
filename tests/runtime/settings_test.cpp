#include "runtime/driver/app/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <unistd.h>

namespace settings {
namespace {

namespace fs = std::filesystem;

class SettingsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  Store::Env Env() {
    return [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
  }
  fs::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(SettingsDir, MissingFileIsAnError) {
  auto s = Store::Load(dir_, Env());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("Not Found"), std::string::npos);
}

TEST_F(SettingsDir, LookupOrderJsonBeforeYamlAndBareNameLast) {
  Write("config", "driver:\n  id: bare\n");
  Write("config.yaml", "driver:\n  id: yaml\n");
  Write("config.json", R"({"driver": {"id": "json"}})");
  auto s = Store::Load(dir_, Env());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->GetString("driver.id"), "json");
  fs::remove(dir_ / "config.json");
  EXPECT_EQ(Store::Load(dir_, Env())->GetString("driver.id"), "yaml");
  fs::remove(dir_ / "config.yaml");
  Write("config.ini", "driver:\n  id: ini-as-yaml\n");
  EXPECT_EQ(Store::Load(dir_, Env())->GetString("driver.id"), "ini-as-yaml");
  fs::remove(dir_ / "config.ini");
  EXPECT_EQ(Store::Load(dir_, Env())->GetString("driver.id"), "bare");
}

TEST_F(SettingsDir, PrecedenceEnvironmentFileDefaultZero) {
  Write("config.yaml", "driver:\n  id: file-id\n  sendMethod: rabbit\nmqtt:\n  port: 1999\n");
  env_["DRIVER.ID"] = "env-id";
  env_["MQTT.USERNAME"] = "";  // empty counts as unset
  auto s = Store::Load(dir_, Env());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetString("driver.id"), "env-id");
  EXPECT_EQ(s->GetInt("mqtt.port"), 1999);
  EXPECT_EQ(s->GetString("mqtt.username"), "admin");
  EXPECT_EQ(s->GetInt("port"), 80);
  EXPECT_EQ(s->GetString("log.level"), "INFO");
  EXPECT_EQ(s->GetString("driver.name"), "");
  EXPECT_EQ(s->GetInt("driver.timeout"), 0);
  EXPECT_FALSE(s->GetBool("pprof"));
  // Keys without regard to letter case, both in the file and when reading.
  EXPECT_EQ(s->GetString("driver.sendmethod"), "rabbit");
  EXPECT_EQ(s->GetString("DRIVER.SENDMETHOD"), "rabbit");
  env_["DRIVER.ID"] = "";
  EXPECT_EQ(s->GetString("driver.id"), "file-id");
}

TEST_F(SettingsDir, IntegerAndBooleanConversions) {
  Write("config.yaml", "port: \"8080\"\nbad: abc\npprof: true\nother: yes\nf: 12.0\n");
  auto s = Store::Load(dir_, Env());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->GetInt("port"), 8080);
  EXPECT_EQ(s->GetInt("bad"), 0);
  EXPECT_EQ(s->GetInt("f"), 12);
  EXPECT_TRUE(s->GetBool("pprof"));
  EXPECT_FALSE(s->GetBool("other"));
  env_["PORT"] = "9090";
  EXPECT_EQ(s->GetInt("port"), 9090);
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ToBool(t)) << t;
  for (const char* t : {"0", "false", "yes", "on", "tRUE", ""}) EXPECT_FALSE(ToBool(t)) << t;
  EXPECT_EQ(ToInt("-42"), -42);
  EXPECT_EQ(ToInt("+7"), 7);
  EXPECT_EQ(ToInt("12.5"), 0);
  EXPECT_EQ(ToInt("99999999999999999999"), 0);
}

TEST_F(SettingsDir, UnparsableFileIsAnError) {
  Write("config.yaml", "driver: [unclosed\n");
  EXPECT_FALSE(Store::Load(dir_, Env()));
  Write("config.yaml", "- a\n- b\n");
  EXPECT_FALSE(Store::Load(dir_, Env()));
  Write("config.yaml", "");
  EXPECT_TRUE(Store::Load(dir_, Env()));
}

TEST_F(SettingsDir, InitEndsTheProcessWhenNoFileIsFound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path here = fs::current_path();
  fs::current_path(dir_);
  EXPECT_EXIT(Init(), ::testing::ExitedWithCode(1),
              "time=\".*\" level=fatal msg=\"读取配置, .*Not Found");
  fs::current_path(here);
}

}  // namespace
}  // namespace settings
