// Helpers for the end-to-end tests: child processes with a working directory and an exit
// status, a run directory with the settings file, the platform simulator's admin console, an
// MQTT subscriber that records every message (with arrival times when it runs with
// -F "%U %t %p"), and a process's resident memory and open descriptors from /proc.
//
// Every process runs in a session of its own and is stopped (SIGTERM, then SIGKILL) by its
// destructor, so a failing test leaves nothing behind. Waits poll a condition with a deadline.
#pragma once

#include <utility>

#include <boost/asio.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

namespace fs = std::filesystem;

// A configuration document for modbus-sim hosts ("ADDR:PORT" each): one model per host with one
// UInt16BE tag at holding register 0, polled every second, and `units` devices per host on unit
// ids 1..units. Uids are "u<host>" with one unit per host and "u<host>-<unit>" with more (hosts
// counted from 1); device ids are the same with "n" for "u".
inline nlohmann::json SimDocument(const std::vector<std::string>& hosts, int units = 1) {
  using nlohmann::json;
  json doc = json::array();
  for (std::size_t h = 0; h < hosts.size(); ++h) {
    const auto colon = hosts[h].rfind(':');
    const std::string n = std::to_string(h + 1);
    json devices = json::array();
    for (int u = 1; u <= units; ++u) {
      const std::string key = n + (units == 1 ? "" : "-" + std::to_string(u));
      devices.push_back(
          json{{"id", "n" + key}, {"uid", "u" + key}, {"device", {{"settings", {{"unit", u}}}}}});
    }
    doc.push_back(json{{"id", "m" + n},
                       {"device",
                        {{"settings",
                          {{"ip", hosts[h].substr(0, colon)},
                           {"port", std::stoi(hosts[h].substr(colon + 1))},
                           {"interval", 1}}},
                         {"tags", json::array({json{{"id", "v"},
                                                    {"name", "value"},
                                                    {"area", 3},
                                                    {"offset", 0},
                                                    {"dataType", "UInt16BE"}}})}}},
                       {"devices", std::move(devices)}});
  }
  return doc;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A temporary directory removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "e2e-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// One child process: its own session, its own working directory, stdout and stderr to files.
class Child {
 public:
  Child() = default;
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // `env` entries ("K=V") are added to the current environment; "K=" removes K.
  bool Spawn(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out,
             const fs::path& err, const std::vector<std::string>& env = {}) {
    out_ = out;
    err_ = err;
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::setsid();
      // A test killed by its time-out must not leave a driver polling on.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = err == out ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      for (const auto& kv : env) {
        auto eq = kv.find('=');
        std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        if (v.empty())
          ::unsetenv(k.c_str());
        else
          ::setenv(k.c_str(), v.c_str(), 1);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    return true;
  }

  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // The exit status once the child has ended within `timeout`: the exit code, or 128 + the
  // signal number; nothing when it is still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        // Whatever the child left in its session goes too.
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  bool Running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)).has_value(); }

  // SIGTERM to the session, SIGKILL after a grace period.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    if (!Wait(std::chrono::seconds(5))) {
      ::kill(-pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_, err_;
};

// A line-based client of platform-sim's admin port: one command, one answer line.
class Admin {
 public:
  explicit Admin(int port) : socket_(io_) {
    socket_.connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  }
  std::string Cmd(const std::string& line) {
    boost::asio::write(socket_, boost::asio::buffer(line + "\n"));
    std::size_t n = boost::asio::read_until(socket_, boost::asio::dynamic_buffer(buf_), '\n');
    std::string answer = buf_.substr(0, n - 1);
    buf_.erase(0, n);
    return answer;
  }
  // The JSON of a "reply ..." answer, or null (the answer goes to `raw`).
  nlohmann::json Reply(const std::string& line, std::string* raw = nullptr) {
    std::string a = Cmd(line);
    if (raw) *raw = a;
    if (a.rfind("reply ", 0) != 0) return nullptr;
    return nlohmann::json::parse(a.substr(6), nullptr, false);
  }
  nlohmann::json Stats() { return nlohmann::json::parse(Cmd("stats"), nullptr, false); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string buf_;
};

// Lines "topic payload" of a mosquitto_sub child.
struct MqttMessage {
  std::string topic;
  std::string payload;
};

inline std::vector<MqttMessage> ParseSubscriberLog(const std::string& log) {
  std::vector<MqttMessage> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    out.push_back({line.substr(0, sp), line.substr(sp + 1)});
  }
  return out;
}

// Lines "unix-seconds.nanoseconds topic payload" of a mosquitto_sub child run with -F "%U %t %p".
struct TimedMessage {
  double at = 0;  // arrival, seconds since the epoch
  std::string topic;
  std::string payload;
};

inline std::vector<TimedMessage> ParseTimedSubscriberLog(const std::string& log) {
  std::vector<TimedMessage> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto a = line.find(' ');
    if (a == std::string::npos) continue;
    auto b = line.find(' ', a + 1);
    if (b == std::string::npos) continue;
    char* end = nullptr;
    double at = std::strtod(line.c_str(), &end);
    if (end != line.c_str() + a) continue;  // a payload line with a line feed in it
    out.push_back({at, line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

inline double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// VmRSS of a process in kB (-1 when it is gone).
inline long VmRssKb(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Open descriptors of a process (-1 when it is gone).
inline long OpenFds(pid_t pid) {
  std::error_code ec;
  fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return -1;
  long n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

}  // namespace e2e
