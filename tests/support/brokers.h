// Real message brokers for tests: a private mosquitto or RabbitMQ on a free loopback port.
//
//   auto mq = testsupport::Mosquitto::Start();          // anonymous, verbose log
//   auto mq = testsupport::Mosquitto::Start({.user = "u", .password = "p"});  // login required
//   mq->port(); mq->Stop(); mq->Restart();              // Restart keeps the port
//
//   auto rb = testsupport::RabbitMq::Start("user", "p@ss/w:rd");   // 12-30 s: once per binary
//   rb->port(); rb->Ctl({"close_all_connections", "bye"}); rb->CloseConnection("127.0.0.1:5555",
//   "bye"); rb->StopServer(); rb->StartServer();   // an outage: same port, node, data and
//   credentials rb->Restart();                         // both at once
//   rb->ChannelsOf("127.0.0.1:5555");                 // channels the broker holds for a client
//   rb->Ctl({"set_vm_memory_high_watermark", "0"});   // memory alarm: publishers are blocked
//
// Each broker runs in a session (process group) of its own, with its files in a temporary
// directory removed at the end; Stop (and the destructor) signal the whole group and wait, so no
// process is left behind. Should the test process die first, the kernel sends the broker's
// first process SIGTERM (parent-death signal), so start brokers from a thread that lives as
// long as they do (the main thread, or a gtest Environment). RabbitMQ gets its own epmd, started by
// the helper on a free port of its own (ERL_EPMD_PORT), so the helper never touches another epmd.
// Start returns nullptr (after printing why) when the broker did not come up in time. Use from one
// thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A child process in a session of its own, with stdout and stderr going to `log`.
class Process {
 public:
  Process() = default;
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // argv[0] is the program path; `env` entries ("K=V") are added to the current environment.
  bool Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& log);
  // SIGTERM to the group, then SIGKILL after `grace_ms`; waits for the child.
  void Stop(int grace_ms = 10000);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class Mosquitto {
 public:
  struct Options {
    std::string user;  // when set, anonymous access is off and this login is required
    std::string password;
    int port = 0;         // 0: a free one
    bool log_all = true;  // every packet in Log(); turn off for load (it slows the broker)
    // Sessions (subscriptions, queued QoS 1 messages) saved at Stop and loaded by Restart, so a
    // persistent subscriber misses nothing across an outage.
    bool persistent = false;
    // A second listener speaking TLS on tls_port(), with these PEM files; `require_certificate`:
    // clients must show a certificate signed by `cafile`.
    struct Tls {
      std::string cafile, certfile, keyfile;
      bool require_certificate = false;
    };
    std::optional<Tls> tls;
  };
  static std::unique_ptr<Mosquitto> Start(Options opts);
  static std::unique_ptr<Mosquitto> Start() { return Start(Options{}); }
  ~Mosquitto();

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }  // 0 without Options::tls
  pid_t pid() const { return proc_.pid(); }
  void Stop();
  // Starts it again on the same port; false when it did not come up.
  bool Restart();
  // The broker's log so far (log_type all).
  std::string Log() const;
  // The file it is written to, for readers that follow it as it grows.
  std::string LogPath() const;

 private:
  Mosquitto() = default;
  bool Launch();
  Options opts_;
  int port_ = 0;
  int tls_port_ = 0;
  std::string dir_;
  Process proc_;
};

class RabbitMq {
 public:
  static std::unique_ptr<RabbitMq> Start(const std::string& user, const std::string& password);
  // A TLS listener besides the plain one, on tls_port() at 127.0.0.1 and 127.0.0.2, with these
  // PEM files; clients' certificates are checked against `cafile` when they show one, and
  // required with `require_certificate`.
  struct Tls {
    std::string cafile, certfile, keyfile;
    bool require_certificate = false;
  };
  static std::unique_ptr<RabbitMq> Start(const std::string& user, const std::string& password,
                                         const Tls& tls);
  ~RabbitMq();

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }  // 0 without Tls
  // Runs rabbitmqctl against this node (a few seconds each); its exit status (output goes to
  // the test's stderr).
  int Ctl(const std::vector<std::string>& args) const;
  // The same, returning what it printed on standard output.
  std::string CtlOutput(const std::vector<std::string>& args) const;
  // Makes the broker close the client connection whose local end is `local_addr`
  // ("127.0.0.1:54321"), with `reason`; false when it is not found or the command fails.
  bool CloseConnection(const std::string& local_addr, const std::string& reason) const;
  // How many channels the broker holds open on the client connection whose local end is
  // `local_addr`; -1 when it is not found.
  int ChannelsOf(const std::string& local_addr) const;
  // Stops the broker node (its epmd stays); StartServer starts it again with the same port,
  // node name, data directory and users, and waits until it accepts connections (false when
  // it did not come up).
  void StopServer();
  bool StartServer();
  // StopServer then StartServer.
  bool Restart();
  void Stop();

 private:
  RabbitMq() = default;
  bool Launch();
  static std::string TlsConf(RabbitMq& r, const Tls& tls);
  std::vector<std::string> env_;  // the node's RABBITMQ_* environment, also given to rabbitmqctl
  int port_ = 0;
  int tls_port_ = 0;
  int epmd_port_ = 0;
  std::string node_;
  std::string dir_;
  Process epmd_;
  Process server_;
};

// Polls `pred` every few milliseconds until it holds or `timeout_ms` passes.
template <class Pred>
bool WaitUntil(Pred pred, int timeout_ms);

}  // namespace testsupport

#include <chrono>
#include <thread>

template <class Pred>
bool testsupport::WaitUntil(Pred pred, int timeout_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
