/*
 * Implements the layered settings store. Load picks the first settings file that exists,
 * ReadBounded reads it under the size cap, and Parse hands the text to yaml-cpp, where Flatten
 * turns nested mappings into lower-cased dotted keys in file_. The constructor fills defaults_.
 * Every getter goes through Find, which asks the environment, then file_, then defaults_. The
 * process-wide store is a function-local static behind Instance: Init fills it from the file, and
 * Get creates a store of defaults and environment on first use when Init has not run.
 */
#include "runtime/app/settings.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>

#include <yaml-cpp/yaml.h>

#include "runtime/logger/logger.h"

namespace settings {

namespace {

// ASCII only and without locale: bytes outside A-Z, such as those of UTF-8 text, pass unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c);
  return out;
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// Aliases let a small file name the same mapping many times over; the count of visited members
// bounds the walk as the file size bounds the text.
struct Walk {
  // Counts every key-value pair reached anywhere in the recursion, including those skipped for a
  // non-scalar key.
  std::size_t members = 0;
  std::size_t bytes = 0;  // of the keys and values built
};

std::expected<void, std::string> Flatten(const YAML::Node& node, const std::string& prefix,
                                         std::map<std::string, std::string, std::less<>>& out,
                                         std::size_t depth, Walk& walk) {
  if (depth > kMaxDepth)
    return std::unexpected("nested deeper than " + std::to_string(kMaxDepth) + " levels");
  for (const auto& kv : node) {
    if (++walk.members > kMaxMembers)
      return std::unexpected("more than " + std::to_string(kMaxMembers) + " members");
    if (!kv.first.IsScalar()) continue;  // a key that is a mapping or a list names no setting
    // Keys are stored lower-cased so that Find's lower-cased lookup matches. "Port" and "port" in
    // one mapping land on one key, and insert_or_assign keeps whichever the walk reaches last.
    std::string key = prefix + Lower(kv.first.Scalar());
    const YAML::Node& v = kv.second;
    // Only scalar text is counted here; a nested mapping's bytes are counted as its own members
    // are visited.
    walk.bytes += key.size() + (v.IsScalar() ? v.Scalar().size() : 0);
    if (walk.bytes > kMaxFlattenedBytes)
      return std::unexpected("more than " + std::to_string(kMaxFlattenedBytes) +
                             " bytes of keys and values");
    if (v.IsMap()) {
      if (auto r = Flatten(v, key + ".", out, depth + 1, walk); !r) return r;
    } else if (v.IsScalar()) {
      out.insert_or_assign(key, v.Scalar());
    }
    // Null and sequences give no text value.
  }
  return {};
}

std::expected<std::string, std::string> ReadBounded(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("cannot be opened"));
  // One byte beyond the limit is read, so a file of exactly kMaxFileBytes passes while a larger
  // one is detected without reading all of it.
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching end of file sets eofbit and failbit but not badbit, so a short file is not an error
  // here.
  if (in.bad()) return std::unexpected(std::string("cannot be read"));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes)
    return std::unexpected("larger than " + std::to_string(kMaxFileBytes) + " bytes");
  return text;
}

std::unique_ptr<Store>& Instance() {
  static std::unique_ptr<Store> s;
  return s;
}

}  // namespace

// Traced: "8080.0" and "8080." give 8080, "8080.5" gives 0 and "+5" gives 5. Text with trailing
// letters, or beyond the int64 range, fails from_chars and gives 0.
std::int64_t ToInt(std::string_view text) {
  // "8080.0" is still 8080; any other fraction does not parse.
  if (auto dot = text.find('.'); dot != std::string_view::npos) {
    if (text.find_first_not_of('0', dot + 1) != std::string_view::npos) return 0;
    text = text.substr(0, dot);
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return 0;
  return v;
}

bool ToBool(std::string_view text) {
  return text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
         text == "True";
}

std::optional<bool> ParseBool(std::string_view text) {
  if (ToBool(text)) return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False")
    return false;
  return std::nullopt;
}

Store::Store(Env env) : env_(env ? std::move(env) : Env(GetEnv)) {
  // Keys here must be lower case, since Find looks defaults up by the lower-cased key:
  // "driver.maxmessagemb" answers GetInt("driver.maxMessageMB").
  defaults_ = {
      {"log.level", "INFO"},           {"host", "127.0.0.1"},          {"port", "80"},
      {"mqtt.host", "127.0.0.1"},      {"mqtt.port", "1883"},          {"mqtt.username", "admin"},
      {"mqtt.password", ""},           {"rabbit.host", "127.0.0.1"},   {"rabbit.port", "5672"},
      {"driver.maxmessagemb", "16"},   {"log.platformlevel", "debug"}, {"log.frametrace", "true"},
      {"driver.splitrefused", "true"}, {"metrics.listen", ""},
  };
  // Auto-demotion of units that do not answer: after 3 failed polls, for 30 s.
  defaults_.insert({"driver.demoteafter", "3"});
  defaults_.insert({"driver.demoteseconds", "30"});
  // Store-and-forward: off unless buffer.memoryMB is set.
  defaults_.insert({"buffer.memorymb", "0"});
  defaults_.insert({"buffer.dir", ""});
  defaults_.insert({"buffer.diskmb", "0"});
  // Dial-in DTUs: no listener unless dtu.listen is set.
  defaults_.insert({{"dtu.listen", ""},
                    {"dtu.register", "connect"},
                    {"dtu.heartbeat", ""},
                    {"dtu.registertimeout", "10"},
                    {"dtu.idletimeout", "300"},
                    {"dtu.maxconnections", "10000"}});
  // The broker connections' TLS: off; when on, the host name is checked.
  defaults_.insert({{"mqtt.tls", "false"}, {"mqtt.verifyhost", "true"}});
  defaults_.insert({{"rabbit.tls", "false"}, {"rabbit.verifyhost", "true"}});
  // AMQP records count as sent once the broker confirms them.
  defaults_.insert({"rabbit.confirm", "true"});
}

std::expected<Store, std::string> Store::Load(const std::filesystem::path& dir, Env env) {
  static constexpr const char* kExtensions[] = {
      "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};
  Store s(std::move(env));
  std::filesystem::path found;
  std::error_code ec;
  for (const char* ext : kExtensions) {
    auto p = dir / (std::string("config.") + ext);
    // The error_code overloads make a check that fails, such as on a directory that cannot be
    // read, return false instead of throwing.
    if (std::filesystem::exists(p, ec) && !std::filesystem::is_directory(p, ec)) {
      found = p;
      break;
    }
  }
  if (found.empty()) {
    auto p = dir / "config";
    if (std::filesystem::exists(p, ec) && !std::filesystem::is_directory(p, ec)) found = p;
  }
  if (found.empty()) {
    return std::unexpected("Config File \"config\" Not Found in \"" + dir.string() + "\"");
  }
  auto text = ReadBounded(found);
  if (!text)
    return std::unexpected("While parsing config: " + found.string() + ": " + text.error());
  // The environment hook moves into the parsed store, which then replaces s. The path is set
  // afterwards because Parse does not know it.
  auto parsed = Parse(*text, std::move(s.env_));
  if (!parsed)
    return std::unexpected("While parsing config: " + found.string() + ": " + parsed.error());
  s = std::move(*parsed);
  s.file_path_ = found;
  return s;
}

std::expected<Store, std::string> Store::Parse(std::string_view text, Env env) {
  Store s(std::move(env));
  // Checked here as well because Parse may be called directly with text.
  if (text.size() > kMaxFileBytes)
    return std::unexpected("larger than " + std::to_string(kMaxFileBytes) + " bytes");
  try {
    YAML::Node root = YAML::Load(std::string(text));
    // An empty document parses as null and gives a store with no file settings; a top-level scalar
    // or sequence is refused.
    if (root.IsMap()) {
      Walk walk;
      if (auto r = Flatten(root, "", s.file_, 1, walk); !r) return std::unexpected(r.error());
    } else if (!root.IsNull()) {
      return std::unexpected(std::string("the document is not a mapping"));
    }
  } catch (const std::exception& e) {
    // yaml-cpp reports syntax errors by throwing, so they come back as the error text.
    return std::unexpected(std::string(e.what()));
  }
  return s;
}

std::optional<std::string> Store::Find(std::string_view key) const {
  std::string low = Lower(key);
  // The environment name keeps the dots: "mqtt.port" is looked up as MQTT.PORT. An empty
  // environment value falls through, but an empty file value is returned as set.
  if (auto v = env_(Upper(key)); v && !v->empty()) return v;
  if (auto it = file_.find(low); it != file_.end()) return it->second;
  if (auto it = defaults_.find(low); it != defaults_.end()) return it->second;
  return std::nullopt;
}

std::string Store::GetString(std::string_view key) const {
  return Find(key).value_or("");
}

std::int64_t Store::GetInt(std::string_view key) const {
  auto v = Find(key);
  return v ? ToInt(*v) : 0;
}

bool Store::GetBool(std::string_view key) const {
  auto v = Find(key);
  return v && ToBool(*v);
}

std::expected<bool, std::string> Store::GetSwitch(std::string_view key) const {
  std::string v = Find(key).value_or("");
  // When a source sets the key to empty text, the default still applies: an empty rabbit.confirm
  // in the file reads as true.
  if (v.empty())
    if (auto it = defaults_.find(Lower(key)); it != defaults_.end()) v = it->second;
  if (v.empty()) return false;
  if (auto b = ParseBool(v)) return *b;
  return std::unexpected(std::string(key) + ": \"" + v + "\" is neither true nor false");
}

// A built-in default counts, so this is true for every key in defaults_ even with no file.
bool Store::IsSet(std::string_view key) const {
  return Find(key).has_value();
}

void Init() {
  // The directory is relative to the working directory of the process.
  auto s = Store::Load("./etc/");
  if (!s) logger::Default().Fatal(logger::Join("读取配置,", s.error()));
  Instance() = std::make_unique<Store>(std::move(*s));
}

const Store& Get() {
  auto& s = Instance();
  if (!s) s = std::make_unique<Store>();  // defaults and environment only
  return *s;
}

}  // namespace settings
