// ModbusSim: runs build/modbus-sim as a child process for a test and talks to its control
// socket.
//
//   testsupport::ModbusSim sim(MODBUS_SIM_PATH, {"--hosts", "127.0.3.1-127.0.3.4", "--port", "0",
//                                                "--units", "1-2"});
//   ASSERT_TRUE(sim.ok()) << sim.error();
//   sim.hosts();                                  // {"127.0.3.1:41234", ...} (port 0: chosen)
//   sim.Control("fault " + sim.hosts()[0] + " delay 500");   // -> "ok"
//   sim.Control("get " + sim.hosts()[0] + " 1 holding 0 2"); // -> "ok 0 1"
//
// The constructor waits (bounded) for the simulator's "ready" line. The destructor ends it with
// SIGTERM and reaps it, so no process is left behind. With a fixed --port (not 0), hosts()
// stays empty: the caller knows the addresses. Control() is synchronous and not thread-safe
// (one caller at a time).
#pragma once

#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio.hpp>

extern char** environ;

namespace testsupport {

class ModbusSim {
 public:
  ModbusSim(const std::string& path, std::vector<std::string> args,
            std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      error_ = "cannot start " + path;
      return;
    }
    out_ = out[0];
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (ReadLine(line, end)) {
      if (line == "ready") {
        ready_ = true;
        break;
      }
      if (line.rfind("listen ", 0) == 0) hosts_.push_back(line.substr(7));
      if (line.rfind("control ", 0) == 0) control_ = line.substr(8);
    }
    if (!ready_)
      error_ = "simulator did not become ready";
    else
      ConnectControl();
  }

  ~ModbusSim() {
    ctl_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  ModbusSim(const ModbusSim&) = delete;
  ModbusSim& operator=(const ModbusSim&) = delete;

  bool ok() const { return ready_ && ctl_ != nullptr; }
  const std::string& error() const { return error_; }
  const std::vector<std::string>& hosts() const { return hosts_; }
  const std::string& control() const { return control_; }
  pid_t pid() const { return pid_; }

  // Ends the simulator now with SIGTERM and returns its waitpid status (-1 if it was not
  // running); the destructor then has nothing left to do.
  int Stop() {
    ctl_.reset();
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }

  // One command, one reply line (without the newline); "" when the socket failed.
  std::string Control(const std::string& cmd) {
    if (!ctl_) return "";
    boost::system::error_code ec;
    boost::asio::write(*ctl_, boost::asio::buffer(cmd + "\n"), ec);
    if (ec) return "";
    const std::size_t n = boost::asio::read_until(*ctl_, buf_, '\n', ec);
    if (ec) return "";
    std::string line(boost::asio::buffers_begin(buf_.data()),
                     boost::asio::buffers_begin(buf_.data()) + n - 1);
    buf_.consume(n);
    return line;
  }

 private:
  bool ReadLine(std::string& line, std::chrono::steady_clock::time_point end) {
    line.clear();
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char b[4096];
      const ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return false;
      pending_.append(b, static_cast<std::size_t>(n));
    }
  }

  void ConnectControl() {
    const auto colon = control_.rfind(':');
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address(control_.substr(0, colon), ec);
    if (ec || colon == std::string::npos) {
      error_ = "bad control address " + control_;
      return;
    }
    auto s = std::make_unique<boost::asio::ip::tcp::socket>(io_);
    s->connect({addr, static_cast<unsigned short>(std::stoi(control_.substr(colon + 1)))}, ec);
    if (ec) {
      error_ = "cannot reach the control socket: " + ec.message();
      return;
    }
    ctl_ = std::move(s);
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
  std::string error_, control_, pending_;
  std::vector<std::string> hosts_;
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ip::tcp::socket> ctl_;
  boost::asio::streambuf buf_;
};

}  // namespace testsupport
