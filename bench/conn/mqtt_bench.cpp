// Records per second published to a local mosquitto through `Mqtt::Send`, against libmosquitto
// publishing the same packets directly (same process, same broker) as the baseline.
//
// The broker is pinned to CPU 1 and this process to CPU 0 (when the machine has two), so the
// figures compare CPU time of the sending side; run as: bench_conn_mqtt (BENCH_NO_PIN=1 leaves
// the scheduler free, which gives truer wall-clock rates on a busy machine). With --tls every
// publisher (the baseline too) goes through a TLS listener of the broker, with a CA and
// certificate made by openssl for the run; the subscriber of BM_MqttSendDelivered stays on the
// plain listener.
#include <mosquitto.h>
#include <poll.h>
#include <sched.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/conn/mqtt/mqtt.h"
#include "tests/support/brokers.h"
#include "tests/support/certs.h"
#include "tests/support/mqtt_subscriber.h"

namespace {

std::unique_ptr<testsupport::Mosquitto> g_broker;
std::unique_ptr<testsupport::TestPki> g_pki;  // with --tls
// The port publishers connect to: the TLS listener's with --tls.
int PublishPort() {
  return g_pki ? g_broker->tls_port() : g_broker->port();
}
mqtt::TlsOptions ClientTls() {
  mqtt::TlsOptions t;
  if (g_pki) {
    t.enabled = true;
    t.caFile = g_pki->Path("ca.pem");
  }
  return t;
}
// A typical record: one device, a dozen fields.
const std::string kRecord = [] {
  std::string s =
      R"({"uid":"dev-0001","modelId":"m1","nodeId":"n1","time":1797400000000,"fields":{)";
  for (int i = 0; i < 12; ++i)
    s += R"("tag)" + std::to_string(i) + R"(":)" + std::to_string(1234.5 + i) + ",";
  s.back() = '}';
  return s + "}";
}();

void Pin(pid_t pid, int cpu) {
  if (std::thread::hardware_concurrency() < 2 || std::getenv("BENCH_NO_PIN")) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(pid, sizeof set, &set);
}

void BM_BaselineLibmosquittoPublish(benchmark::State& state) {
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new(nullptr, true, nullptr);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  if (g_pki && mosquitto_tls_set(m, g_pki->Path("ca.pem").c_str(), nullptr, nullptr, nullptr,
                                 nullptr) != MOSQ_ERR_SUCCESS) {
    state.SkipWithError("tls");
    return;
  }
  if (mosquitto_connect(m, "127.0.0.1", PublishPort(), 60) != MOSQ_ERR_SUCCESS) {
    state.SkipWithError("connect");
    return;
  }
  for (int i = 0; i < 10; ++i) mosquitto_loop(m, 10, 1);
  for (auto _ : state) {
    if (mosquitto_publish(m, nullptr, "data/dev-0001", static_cast<int>(kRecord.size()),
                          kRecord.data(), 0, false) != MOSQ_ERR_SUCCESS) {
      state.SkipWithError("publish");
      break;
    }
    while (mosquitto_want_write(m)) {
      pollfd fd{mosquitto_socket(m), POLLOUT, 0};
      ::poll(&fd, 1, 50);
      mosquitto_loop_write(m, 1);
    }
  }
  state.SetItemsProcessed(state.iterations());
  mosquitto_disconnect(m);
  mosquitto_destroy(m);
}
BENCHMARK(BM_BaselineLibmosquittoPublish)->MinTime(2.0);

std::unique_ptr<mqtt::Mqtt> g_client;

void BM_MqttSend(benchmark::State& state) {
  for (auto _ : state) {
    if (!g_client || !g_client->Send("data/dev-0001", kRecord)) {
      state.SkipWithError("send");
      break;
    }
  }
  // Sends while reconnecting are dropped without error: such a run measures nothing.
  if (!g_client->IsConnectionOpen()) state.SkipWithError("connection lost during the run");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MqttSend)->MinTime(2.0);
BENCHMARK(BM_MqttSend)->MinTime(2.0)->Threads(4);

// The batched path: the records of one event-loop turn (here 50, as from 10 devices publishing
// a record and 4 log records each) encoded and written with one SendEncoded. Items: records.
void BM_MqttSendEncodedBatch(benchmark::State& state) {
  constexpr int kBatch = 50;
  std::string packets;
  for (auto _ : state) {
    packets.clear();
    for (int i = 0; i < kBatch; ++i) (void)mqtt::AppendPublish(packets, "data/dev-0001", kRecord);
    if (!g_client || !g_client->SendEncoded(packets, kBatch)) {
      state.SkipWithError("send");
      break;
    }
  }
  if (!g_client->IsConnectionOpen()) state.SkipWithError("connection lost during the run");
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MqttSendEncodedBatch)->MinTime(2.0);

// End to end: every record sent is waited for at a subscriber of the same broker.
void BM_MqttSendDelivered(benchmark::State& state) {
  auto sub = testsupport::MqttSubscriber::Connect(g_broker->port());
  auto pub = mqtt::Mqtt::NewMqtt("127.0.0.1", PublishPort(), "", "", ClientTls());
  if (!sub || !pub) {
    state.SkipWithError("connect");
    return;
  }
  std::atomic<long> got{0};
  (void)sub->Message("data/#", [&](const testsupport::MqttMessage&) { ++got; });
  long sent = 0;
  for (auto _ : state) {
    (void)(*pub)->Send("data/dev-0001", kRecord);
    ++sent;
  }
  // QoS 0: a loaded broker may drop some; stop waiting once nothing arrives for 2 s.
  long last = -1;
  for (int idle = 0; got < sent && idle < 2000; ++idle) {
    if (got != last) idle = 0;
    last = got;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state.SetItemsProcessed(sent);
  state.counters["delivered"] = static_cast<double>(got.load());
  (*pub)->Close();
  sub->Close();
}
BENCHMARK(BM_MqttSendDelivered)->Iterations(200000)->UseRealTime();

// Console output plus, at the end, each benchmark's records per CPU second against the baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const double cpu_s = r.GetAdjustedCPUTime() * 1e-9;  // per iteration, default unit ns
      if (cpu_s > 0) rates_.emplace_back(r.benchmark_name(), 1.0 / cpu_s);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    double base = 0;
    for (auto& [n, v] : rates_)
      if (n.find("Baseline") != std::string::npos) base = v;
    std::printf("\nrecords per CPU second of the sending thread (baseline: libmosquitto alone)\n");
    for (auto& [n, v] : rates_)
      std::printf("  %-55s %10.0f /s   ratio %.2f\n", n.c_str(), v, base > 0 ? v / base : 0.0);
  }

 private:
  std::vector<std::pair<std::string, double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  testsupport::Mosquitto::Options broker{.log_all = false};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tls") != 0) continue;
    g_pki = testsupport::TestPki::Make();
    if (!g_pki) return 1;
    broker.tls = testsupport::Mosquitto::Options::Tls{
        g_pki->Path("ca.pem"), g_pki->Path("server.pem"), g_pki->Path("server.key"), false};
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    break;
  }
  g_broker = testsupport::Mosquitto::Start(broker);
  if (!g_broker) return 1;
  Pin(g_broker->pid(), 1);
  Pin(0, 0);
  auto c = mqtt::Mqtt::NewMqtt("127.0.0.1", PublishPort(), "", "", ClientTls());
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().c_str());
    return 1;
  }
  g_client = std::move(*c);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_client) g_client->Close();
  g_client.reset();
  g_broker.reset();
  return 0;
}
