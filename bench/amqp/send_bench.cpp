// CPU time per record published to a local RabbitMQ: the bare rabbitmq-c loop (per record open
// a channel, publish, close it, each a round trip, as the connection did before it pipelined)
// is the baseline; beside it the same records through `Amqp::Send` from one and from several
// threads, and through `Amqp::SendBatch` (with publisher confirms, the default), and batches on
// a second connection without confirms (`PublishOptions::confirm` false).
//
//   bench_amqp_send [--records N] [--rounds R] [--cpu C] [--port P --user U --password W]
//
// Without --port a private RabbitMQ is started first (15 s or more). This process then pins
// itself to CPU C (default 1; what taskset does), after the broker has started, so the broker
// stays free to run on the other CPU. CPU time is this process's (all threads: the connection's
// own thread included) from getrusage; the broker's (when started here) from /proc. The modes
// run interleaved, R rounds of N records each; the table shows medians and ratios against the
// bare loop.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conn/rabbit/rabbit.h"
#include "tests/support/brokers.h"

namespace {

using Clock = std::chrono::steady_clock;

// A record as the driver publishes it: one device, 30 values.
const std::string kRecord = [] {
  std::string s = R"({"uid":"d0-1","modelId":"m0","nodeId":"nd0-1","fields":{)";
  for (int i = 0; i < 10; ++i) s += R"("f)" + std::to_string(i) + R"(":)" + "123.45,";
  for (int i = 0; i < 10; ++i) s += R"("i)" + std::to_string(i) + R"(":)" + "61.8,";
  for (int i = 0; i < 10; ++i) s += R"("u)" + std::to_string(i) + R"(":)" + "4000000000,";
  s.back() = '}';
  return s + R"(,"time":1797400000000})";
}();
constexpr const char* kExchange = "amq.topic";
constexpr const char* kKey = "data.d0-1";

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// CPU seconds (user + system) of every beam.smp process descending from this one: the broker
// we started. 0 when it runs elsewhere (--port).
double BrokerCpuSeconds() {
  std::map<int, std::pair<int, std::string>> procs;  // pid -> (parent, name)
  std::map<int, double> cpu;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  DIR* d = opendir("/proc");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    std::string skip;
    for (int i = 0; i < 9; ++i) rest >> skip;  // pgrp .. cmajflt
    long utime = 0, stime = 0;
    rest >> utime >> stime;
    procs[pid] = {static_cast<int>(ppid), text.substr(open + 1, close - open - 1)};
    cpu[pid] = (utime + stime) / tick;
  }
  closedir(d);
  double total = 0;
  const int self = getpid();
  for (auto& [pid, pe] : procs) {
    if (pe.second != "beam.smp") continue;
    for (int p = pe.first; p > 1 && procs.contains(p); p = procs[p].first)
      if (p == self) {
        total += cpu[pid];
        break;
      }
  }
  return total;
}

struct Figures {
  double cpu_us = 0;     // this process, per record
  double broker_us = 0;  // the broker, per record
  double rate = 0;       // records per second of wall time
};

// Runs `body` (which publishes `n` records) and measures it.
Figures Measure(int n, const std::function<bool()>& body) {
  const double c0 = CpuSeconds(), b0 = BrokerCpuSeconds();
  const auto t0 = Clock::now();
  if (!body()) {
    std::fprintf(stderr, "publishing failed\n");
    std::exit(1);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return {(CpuSeconds() - c0) / n * 1e6, (BrokerCpuSeconds() - b0) / n * 1e6, n / wall};
}

// The baseline: rabbitmq-c's own calls, one round trip after the other.
class Bare {
 public:
  Bare(int port, const std::string& user, const std::string& password) {
    st_ = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(st_);
    if (amqp_socket_open(sock, "127.0.0.1", port) != AMQP_STATUS_OK ||
        amqp_login(st_, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str())
                .reply_type != AMQP_RESPONSE_NORMAL) {
      std::fprintf(stderr, "bare connection failed\n");
      std::exit(1);
    }
    props_._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props_.content_type = amqp_cstring_bytes("text/plain");
    props_.delivery_mode = 1;
  }
  ~Bare() {
    amqp_connection_close(st_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(st_);
  }
  bool Publish(int n) {
    const amqp_bytes_t body{kRecord.size(), const_cast<char*>(kRecord.data())};
    for (int i = 0; i < n; ++i) {
      amqp_channel_open(st_, 1);
      if (amqp_get_rpc_reply(st_).reply_type != AMQP_RESPONSE_NORMAL) return false;
      if (amqp_basic_publish(st_, 1, amqp_cstring_bytes(kExchange), amqp_cstring_bytes(kKey), 0, 0,
                             &props_, body) != AMQP_STATUS_OK)
        return false;
      if (amqp_channel_close(st_, 1, AMQP_REPLY_SUCCESS).reply_type != AMQP_RESPONSE_NORMAL)
        return false;
      amqp_maybe_release_buffers(st_);
    }
    return true;
  }

 private:
  amqp_connection_state_t st_;
  amqp_basic_properties_t props_{};
};

bool SendFrom(rabbit::Amqp& c, int n, int threads) {
  std::vector<std::thread> ts;
  std::vector<char> ok(threads, 1);
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      for (int i = t; i < n; i += threads)
        if (!c.Send(kExchange, kKey, kRecord)) ok[t] = 0;
    });
  for (auto& t : ts) t.join();
  return std::all_of(ok.begin(), ok.end(), [](char v) { return v != 0; });
}

bool SendBatches(rabbit::Amqp& c, int n, int size) {
  std::vector<rabbit::Publication> batch;
  for (int done = 0; done < n; done += size) {
    batch.assign(std::min(size, n - done), {kExchange, kKey, kRecord});
    for (auto& r : c.SendBatch(batch))
      if (!r) return false;
  }
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int records = 3000, rounds = 5, cpu = 1, port = 0;
  std::string user = "bench", password = "bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--records") records = std::stoi(v);
    if (a == "--rounds") rounds = std::stoi(v);
    if (a == "--cpu") cpu = std::stoi(v);
    if (a == "--port") port = std::stoi(v);
    if (a == "--user") user = v;
    if (a == "--password") password = v;
  }
  std::unique_ptr<testsupport::RabbitMq> broker;
  if (port == 0) {
    broker = testsupport::RabbitMq::Start(user, password);
    if (!broker) return 1;
    port = broker->port();
  }
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
  }
  Bare bare(port, user, password);
  auto conn = rabbit::Amqp::NewAmqp("127.0.0.1", port, user, password, "/");
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().c_str());
    return 1;
  }
  rabbit::Amqp& c = **conn;
  auto plain_conn = rabbit::Amqp::NewAmqp("127.0.0.1", port, user, password, "/", {},
                                          rabbit::PublishOptions{.confirm = false});
  if (!plain_conn) {
    std::fprintf(stderr, "%s\n", plain_conn.error().c_str());
    return 1;
  }
  rabbit::Amqp& plain = **plain_conn;

  struct Mode {
    std::string name;
    std::function<bool(int)> run;
    std::vector<double> cpu, broker, rate;
  };
  std::vector<Mode> modes = {
      {"bare rabbitmq-c loop", [&](int n) { return bare.Publish(n); }},
      {"Amqp::Send, 1 thread", [&](int n) { return SendFrom(c, n, 1); }},
      {"Amqp::Send, 2 threads", [&](int n) { return SendFrom(c, n, 2); }},
      {"Amqp::Send, 8 threads", [&](int n) { return SendFrom(c, n, 8); }},
      {"Amqp::SendBatch of 100", [&](int n) { return SendBatches(c, n, 100); }},
      {"Amqp::SendBatch of 1000", [&](int n) { return SendBatches(c, n, 1000); }},
      {"SendBatch 1000, no confirm", [&](int n) { return SendBatches(plain, n, 1000); }},
  };
  for (auto& m : modes) m.run(200);  // warm-up: broker code paths, allocator caches
  for (int r = 0; r < rounds; ++r)
    for (auto& m : modes) {
      const Figures f = Measure(records, [&] { return m.run(records); });
      m.cpu.push_back(f.cpu_us);
      m.broker.push_back(f.broker_us);
      m.rate.push_back(f.rate);
    }
  const double base_cpu = Median(modes[0].cpu), base_rate = Median(modes[0].rate);
  std::printf(
      "%d records of %zu bytes per mode and round, %d rounds interleaved, CPU %d; medians\n",
      records, kRecord.size(), rounds, cpu);
  std::printf("%-26s %12s %8s %12s %8s %14s\n", "mode", "CPU us/rec", "x bare", "records/s",
              "x bare", "broker us/rec");
  for (auto& m : modes) {
    const double cu = Median(m.cpu), ra = Median(m.rate), br = Median(m.broker);
    std::printf("%-26s %12.1f %8.2f %12.0f %8.2f %14.0f\n", m.name.c_str(), cu, cu / base_cpu, ra,
                ra / base_rate, br);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS of this process: %ld MB\n", ru.ru_maxrss / 1024);
  c.Close();
  plain.Close();
  return 0;
}
