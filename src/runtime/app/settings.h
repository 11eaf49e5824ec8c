// Process settings: a read-only store of dotted keys ("mqtt.port").
//
// Sources, by precedence on every read: an environment variable named by the whole key in upper
// case with its dots kept (MQTT.PORT; set but empty counts as unset), the settings file, the
// built-in defaults, the type's zero value. Keys match without regard to letter case.
//
// The settings file is looked for in a directory (the process uses "./etc/") as "config" with
// the extensions json, toml, yaml, yml, properties, props, prop, hcl, dotenv, env, ini in that
// order, and last as the bare name "config"; the first that exists is read, and whatever its
// extension its content is parsed as YAML. Nested mappings give the dotted keys.
//
// Conversions on reading: integers parse as decimal integers (a text that does not parse reads
// as 0); booleans are true for "1", "t", "T", "TRUE", "true", "True" and false otherwise.
// Switches (GetSwitch, for settings where a misspelling must not silently read as false) take
// exactly those six or "0", "f", "F", "FALSE", "false", "False"; anything else is an error.
//
// Lifecycle: Init() loads the process's store once, on the main thread, before anything else
// runs; afterwards Get() may be read from any thread without locking (nothing changes). A store
// that cannot be loaded ends the process there ("读取配置," and the reason, status 1).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace settings {

// Bounds on the settings file: its size, the nesting of its mappings (yaml-cpp's own parser
// stops at 2000 levels before this), and the members visited when flattening it (aliases can
// repeat a mapping without growing the text). A file beyond them cannot be loaded ("读取配置,").
inline constexpr std::size_t kMaxFileBytes = 4u << 20;
inline constexpr std::size_t kMaxDepth = 1000;
inline constexpr std::size_t kMaxMembers = 100'000;
// ... and the bytes of the dotted keys and values that walk builds: aliases under long keys
// multiply the text without adding members.
inline constexpr std::size_t kMaxFlattenedBytes = 4 * kMaxFileBytes;

class Store {
 public:
  // Looks an environment variable up; the process uses getenv.
  using Env = std::function<std::optional<std::string>(const std::string& name)>;

  // Defaults and environment only, no file (tests).
  explicit Store(Env env = {});
  // Reads the settings file from `dir`; the error is the reason for "读取配置,".
  static std::expected<Store, std::string> Load(const std::filesystem::path& dir, Env env = {});
  // The same from the file's text (no file looked for).
  static std::expected<Store, std::string> Parse(std::string_view text, Env env = {});

  std::string GetString(std::string_view key) const;
  std::int64_t GetInt(std::string_view key) const;
  bool GetBool(std::string_view key) const;
  // A strict boolean: an empty value reads as the key's default (false without one); a value
  // that is neither spelling is the error "<key>: \"<value>\" is neither true nor false", with
  // `key` as given.
  std::expected<bool, std::string> GetSwitch(std::string_view key) const;
  // Whether any source sets the key.
  bool IsSet(std::string_view key) const;

  // The file that was read (empty when none).
  const std::filesystem::path& File() const { return file_path_; }

 private:
  std::optional<std::string> Find(std::string_view key) const;

  Env env_;
  std::map<std::string, std::string, std::less<>> file_;
  std::map<std::string, std::string, std::less<>> defaults_;
  std::filesystem::path file_path_;
};

// Loads the process's settings from "./etc/" and the environment; on failure writes the fatal
// line "读取配置, <reason>" to the default logger and exits with status 1.
void Init();
// The process's settings; Init() must have run.
const Store& Get();

// Integer and boolean conversions of a setting's text (exposed for tests).
std::int64_t ToInt(std::string_view text);
bool ToBool(std::string_view text);
// The strict form: true or false in the spellings above, nullopt for any other text.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace settings
