/*
 * Runs mosquitto and RabbitMQ as child processes for tests. Each broker is configured by files
 * written into its own temporary directory and listens on loopback ports chosen by FreePort.
 * Process forks into a new session so Stop can signal the whole group. Mosquitto and RabbitMq
 * write their configuration, spawn through Process, and Launch polls with WaitUntil until every
 * listener accepts a TCP connection. RabbitMq starts its own epmd first and keeps the node's
 * environment in env_, so the rabbitmqctl commands built by CtlCommand reach that same node.
 */
#include "tests/support/brokers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the XXXXXX in place; an empty result means failure, and destructors skip
// removal when dir_ is empty.
std::string MakeTempDir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// Succeeds once something listens on the port; a refused connect gives false.
bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Truncates any existing file; write errors are not reported.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

}  // namespace

// Binding to port 0 lets the kernel pick a port, and getsockname reads the choice back; the socket
// is closed before the port is handed out.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// ---- Process ----------------------------------------------------------------------------------

bool Process::Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& log) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (auto& kv : env) {
    // The key keeps its '=', so "ERL_EPMD_PORT=4370" removes only inherited "ERL_EPMD_PORT=..."
    // entries, and the entry given here wins.
    auto key = kv.substr(0, kv.find('=') + 1);
    std::erase_if(envs, [&](const std::string& s) { return s.starts_with(key); });
    envs.push_back(kv);
  }
  // These c_str pointers stay valid for the child's execve because argv and envs outlive the fork.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  // O_APPEND makes a restart add to the same log file; if open fails, the child keeps the parent's
  // stdout and stderr.
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl ran, the death signal would never arrive, so the child exits
    // instead.
    if (::getppid() == 1) ::_exit(127);  // the parent is already gone
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  // The parent's copy of the log descriptor is closed; the child keeps its own.
  if (out >= 0) ::close(out);
  pid_ = pid;
  return true;
}

void Process::Stop(int grace_ms) {
  // pid_ of -1 means never started or already stopped. A negative pid signals the group, whose id
  // equals the child's pid after setsid.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  int status = 0;
  // Polls without blocking so the grace period can run out; the exit status is ignored.
  bool done = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, grace_ms);
  if (!done) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  // Anything else the child left in its group.
  ::kill(-pid_, SIGKILL);
  // Makes a second Stop a no-op and running() false.
  pid_ = -1;
}

// ---- Mosquitto --------------------------------------------------------------------------------

std::unique_ptr<Mosquitto> Mosquitto::Start(Options opts) {
  std::unique_ptr<Mosquitto> m(new Mosquitto());
  m->opts_ = std::move(opts);
  // An explicit port is kept across Restart because port_ is not recomputed.
  m->port_ = m->opts_.port ? m->opts_.port : FreePort();
  m->dir_ = MakeTempDir("mosquitto");
  std::string conf =
      "listener " + std::to_string(m->port_) + " 127.0.0.1\n" +
      (m->opts_.persistent ? "persistence true\npersistence_location " + m->dir_ + "/\n"
                           : std::string("persistence false\n")) +
      "user root\nlog_dest file " + m->dir_ + "/log\n" +
      (m->opts_.log_all ? "log_type all\n" : "log_type error\nlog_type warning\n");
  if (m->opts_.user.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    const std::string pw = m->dir_ + "/passwd";
    // The file is created empty first because mosquitto_passwd -b adds to an existing file.
    WriteFile(pw, "");
    std::string cmd = "mosquitto_passwd -b '" + pw + "' '" + m->opts_.user + "' '" +
                      m->opts_.password + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::cerr << "mosquitto_passwd failed\n";
      return nullptr;
    }
    conf += "allow_anonymous false\npassword_file " + pw + "\n";
  }
  // TLS gets a second listener on a port of its own.
  if (const auto& t = m->opts_.tls) {
    m->tls_port_ = FreePort();
    conf += "listener " + std::to_string(m->tls_port_) + " 127.0.0.1\ncafile " + t->cafile +
            "\ncertfile " + t->certfile + "\nkeyfile " + t->keyfile + "\n" +
            (t->require_certificate ? "require_certificate true\n" : "");
  }
  WriteFile(m->dir_ + "/mosquitto.conf", conf);
  if (!m->Launch()) return nullptr;
  return m;
}

bool Mosquitto::Launch() {
  if (!proc_.Spawn({"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"}, {}, dir_ + "/log"))
    return false;
  // Up to 10 s for the plain listener and, when tls_port_ is nonzero, the TLS one too.
  if (!WaitUntil([&] { return CanConnect(port_) && (!tls_port_ || CanConnect(tls_port_)); },
                 10000)) {
    std::cerr << "mosquitto did not start:\n" << Log();
    proc_.Stop();
    return false;
  }
  return true;
}

void Mosquitto::Stop() {
  proc_.Stop();
}

// The configuration and directory are reused, so the port and any persisted sessions stay the
// same.
bool Mosquitto::Restart() {
  proc_.Stop();
  return Launch();
}

// Reads the whole file on every call.
std::string Mosquitto::Log() const {
  std::ifstream in(dir_ + "/log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Mosquitto::LogPath() const {
  return dir_ + "/log";
}

// The broker is stopped before its directory is removed.
Mosquitto::~Mosquitto() {
  proc_.Stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// ---- RabbitMQ ---------------------------------------------------------------------------------

std::unique_ptr<RabbitMq> RabbitMq::Start(const std::string& user, const std::string& password) {
  // An empty Tls makes TlsConf return nothing, so no TLS listener is configured.
  return Start(user, password, Tls{});
}

std::unique_ptr<RabbitMq> RabbitMq::Start(const std::string& user, const std::string& password,
                                          const Tls& tls) {
  std::unique_ptr<RabbitMq> r(new RabbitMq());
  r->dir_ = MakeTempDir("rabbitmq");
  r->port_ = FreePort();
  r->epmd_port_ = FreePort();
  int dist_port = FreePort();
  std::mt19937 rng(std::random_device{}());
  // The process id plus a random number, e.g. "t1234x5678@localhost", keeps node names apart when
  // several test processes run at once.
  r->node_ = "t" + std::to_string(::getpid()) + "x" + std::to_string(rng() % 100000) + "@localhost";
  fs::create_directories(r->dir_ + "/mnesia");
  fs::create_directories(r->dir_ + "/log");
  WriteFile(r->dir_ + "/enabled_plugins", "[].\n");
  // loopback_users = none lets the default user log in.
  WriteFile(r->dir_ + "/rabbitmq.conf", "loopback_users = none\ndefault_user = " + user +
                                            "\ndefault_pass = " + password +
                                            "\nlog.console = false\n" + TlsConf(*r, tls));
  const std::string ep = std::to_string(r->epmd_port_);
  if (!r->epmd_.Spawn({"/usr/bin/epmd", "-port", ep, "-address", "127.0.0.1"},
                      {"ERL_EPMD_PORT=" + ep}, r->dir_ + "/epmd.log")) {
    return nullptr;
  }
  // The node registers with epmd when it starts, so epmd must be accepting first.
  if (!WaitUntil([&] { return CanConnect(r->epmd_port_); }, 10000)) {
    std::cerr << "epmd did not start\n";
    return nullptr;
  }
  // Kept so that Launch, and rabbitmqctl through CtlCommand, use the same node name, ports and
  // directories on every call.
  r->env_ = {
      "HOME=" + r->dir_,
      "ERL_EPMD_PORT=" + ep,
      "RABBITMQ_NODENAME=" + r->node_,
      "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
      "RABBITMQ_NODE_PORT=" + std::to_string(r->port_),
      "RABBITMQ_DIST_PORT=" + std::to_string(dist_port),
      "RABBITMQ_MNESIA_BASE=" + r->dir_ + "/mnesia",
      "RABBITMQ_LOG_BASE=" + r->dir_ + "/log",
      "RABBITMQ_ENABLED_PLUGINS_FILE=" + r->dir_ + "/enabled_plugins",
      "RABBITMQ_CONFIG_FILE=" + r->dir_ + "/rabbitmq",
  };
  if (!r->Launch()) return nullptr;
  return r;
}

std::string RabbitMq::TlsConf(RabbitMq& r, const Tls& tls) {
  // Without a certificate file, tls_port_ stays 0 and Launch waits only on the plain port.
  if (tls.certfile.empty()) return {};
  r.tls_port_ = FreePort();
  const std::string p = std::to_string(r.tls_port_);
  return "listeners.ssl.1 = 127.0.0.1:" + p + "\nlisteners.ssl.2 = 127.0.0.2:" + p +
         "\nssl_options.cacertfile = " + tls.cafile + "\nssl_options.certfile = " + tls.certfile +
         "\nssl_options.keyfile = " + tls.keyfile +
         "\nssl_options.verify = verify_peer\nssl_options.fail_if_no_peer_cert = " +
         (tls.require_certificate ? "true" : "false") + "\n";
}

bool RabbitMq::Launch() {
  if (!server_.Spawn({"/usr/lib/rabbitmq/bin/rabbitmq-server"}, env_, dir_ + "/server.log"))
    return false;
  // Up to 120 s; on failure the server log is printed and the node is stopped.
  if (!WaitUntil([&] { return CanConnect(port_) && (!tls_port_ || CanConnect(tls_port_)); },
                 120000)) {
    std::ifstream in(dir_ + "/server.log");
    std::cerr << "rabbitmq-server did not start:\n" << in.rdbuf();
    server_.Stop();
    return false;
  }
  return true;
}

void RabbitMq::StopServer() {
  server_.Stop(30000);
}

bool RabbitMq::StartServer() {
  // Returns false without launching when the server is still running.
  return !server_.running() && Launch();
}

bool RabbitMq::Restart() {
  StopServer();
  return StartServer();
}

namespace {
// rabbitmqctl with the node's own environment (same cookie, same epmd).
std::string CtlCommand(const std::vector<std::string>& env, const std::string& node,
                       const std::vector<std::string>& args) {
  // Prefixes the node's environment, e.g. "env 'HOME=<dir>' ... /usr/lib/rabbitmq/bin/rabbitmqctl
  // -n '<node>' 'list_connections'".
  std::string cmd = "env";
  for (auto& kv : env) cmd += " '" + kv + "'";
  cmd += " /usr/lib/rabbitmq/bin/rabbitmqctl -n '" + node + "'";
  for (auto& a : args) cmd += " '" + a + "'";
  return cmd;
}
}  // namespace

int RabbitMq::Ctl(const std::vector<std::string>& args) const {
  // Standard output is sent to stderr; the result is system()'s raw status, which is 0 only on
  // success.
  return std::system((CtlCommand(env_, node_, args) + " >&2").c_str());
}

std::string RabbitMq::CtlOutput(const std::vector<std::string>& args) const {
  std::string out;
  // Only standard output is captured; rabbitmqctl's stderr still reaches the test's stderr.
  std::FILE* p = ::popen(CtlCommand(env_, node_, args).c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool RabbitMq::CloseConnection(const std::string& local_addr, const std::string& reason) const {
  // Lines: "<peer_host>\t<peer_port>\t<pid>".
  std::istringstream lines(
      CtlOutput({"list_connections", "-q", "--no-table-headers", "peer_host", "peer_port", "pid"}));
  const auto colon = local_addr.rfind(':');
  const std::string host = local_addr.substr(0, colon), port = local_addr.substr(colon + 1);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string h, p, pid;
    // The first matching row wins; its pid column is what close_connection takes.
    if (f >> h >> p >> pid && h == host && p == port)
      return Ctl({"close_connection", pid, reason}) == 0;
  }
  return false;
}

int RabbitMq::ChannelsOf(const std::string& local_addr) const {
  // Lines: "<peer_host>\t<peer_port>\t<channels>".
  std::istringstream lines(CtlOutput(
      {"list_connections", "-q", "--no-table-headers", "peer_host", "peer_port", "channels"}));
  const auto colon = local_addr.rfind(':');
  const std::string host = local_addr.substr(0, colon), port = local_addr.substr(colon + 1);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string h, p;
    int channels = -1;
    // A row that does not parse is skipped; -1 is returned if no row matches.
    if (f >> h >> p >> channels && h == host && p == port) return channels;
  }
  return -1;
}

void RabbitMq::Stop() {
  server_.Stop(30000);
  // The node is stopped before its epmd.
  epmd_.Stop();
}

RabbitMq::~RabbitMq() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace testsupport
