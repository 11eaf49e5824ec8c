#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "runtime/api/client.h"
#include "runtime/conn/mqtt/mqtt.h"
#include "runtime/conn/rabbit/rabbit.h"
#include "runtime/driver/app/app.h"
#include "runtime/driver/app/broker_tls.h"
#include "runtime/driver/app/forward.h"
#include "runtime/driver/app/settings.h"

namespace driver::app {

namespace {

class BrokerSink final : public Sink {
 public:
  BrokerSink(std::unique_ptr<mqtt::Mqtt> m, std::unique_ptr<rabbit::Amqp> r,
             std::shared_ptr<logger::Logger> log)
      : mqtt_(std::move(m)), rabbit_(std::move(r)), log_(std::move(log)) {}
  // The forwarder's sender stops before the connections it uses go.
  ~BrokerSink() override {
    if (forward_) forward_->Close();
  }

  // Store-and-forward: records go through `f` from now on (see forward.h).
  void Forward(std::unique_ptr<Forwarder> f) { forward_ = std::move(f); }

  Status Mqtt(std::string_view topic, std::string_view payload) override {
    return mqtt_->Send(topic, payload);
  }
  // Encodes every message, then writes them in one go; a message whose topic cannot be
  // published fails alone.
  void MqttBatch(std::span<const MqttMessage> msgs, std::span<Status> results) override {
    if (forward_) return ForwardMqtt(msgs, results);
    RawBatch(msgs, results);
  }
  // `or_drop`: never wait for room; dropped when earlier packets still wait (see
  // Mqtt::SendEncodedOrDrop).
  void RawBatch(std::span<const MqttMessage> msgs, std::span<Status> results,
                bool or_drop = false) {
    thread_local std::string packets;
    packets.clear();
    bool any = false;
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      results[i] = mqtt::AppendPublish(packets, msgs[i].topic, msgs[i].payload);
      any = any || results[i].has_value();
    }
    if (!any) return;
    const auto encoded = static_cast<std::size_t>(std::count_if(
        results.begin(), results.end(), [](const Status& r) { return r.has_value(); }));
    auto sent =
        or_drop ? mqtt_->SendEncodedOrDrop(packets, encoded) : mqtt_->SendEncoded(packets, encoded);
    if (!sent)
      for (auto& r : results)
        if (r) r = sent;
    if (packets.capacity() > (8u << 20)) std::string().swap(packets);
  }
  Status Amqp(std::string_view exchange, std::string_view routing_key,
              std::string_view body) override {
    if (!rabbit_) return std::unexpected(std::string("amqp connection not open"));
    return rabbit_->Send(exchange, routing_key, body);
  }
  // All messages in flight together on the connection's publishing channels.
  void AmqpBatch(std::span<const AmqpMessage> msgs, std::span<Status> results) override {
    if (forward_ && rabbit_) return forward_->Amqp(msgs, results);
    if (!rabbit_) {
      for (auto& r : results) r = std::unexpected(std::string("amqp connection not open"));
      return;
    }
    thread_local std::vector<rabbit::Publication> pubs;
    pubs.clear();
    for (const auto& m : msgs) pubs.push_back({m.exchange, m.routing_key, m.body});
    auto sent = rabbit_->SendBatch(pubs);
    for (std::size_t i = 0; i < results.size() && i < sent.size(); ++i)
      results[i] = std::move(sent[i]);
  }
  void Close() override {
    // The forwarder first: it waits for PUBACKs and keeps what the broker did not take.
    if (forward_) forward_->Close();
    mqtt_->Close();
    // Without the forwarder nothing keeps what the broker may not have: say how much.
    if (const auto left = mqtt_->LeftAtClose();
        !forward_ && left.unacknowledged + left.unwritten > 0)
      log_->Warnf(
          "mqtt connection closed with {} messages that may be lost: {} at QoS 1 not "
          "acknowledged, {} at QoS 0 not written in full",
          left.unacknowledged + left.unwritten, left.unacknowledged, left.unwritten);
    if (rabbit_) rabbit_->Close();
  }

 private:
  // Platform log records keep the QoS 0 fast path (they are never buffered), sent first as
  // they were made before the records of their polls; records go through the forwarder. While
  // the broker reads slower than the log records come (a stalled uplink), they are dropped
  // rather than waited for: the polls, whose records the buffer keeps, go on.
  void ForwardMqtt(std::span<const MqttMessage> msgs, std::span<Status> results) {
    thread_local std::vector<MqttMessage> logs, records;
    thread_local std::vector<std::size_t> log_at, record_at;
    thread_local std::vector<Status> log_st, record_st;
    logs.clear();
    records.clear();
    log_at.clear();
    record_at.clear();
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      if (msgs[i].device.empty()) {
        logs.push_back(msgs[i]);
        log_at.push_back(i);
      } else {
        records.push_back(msgs[i]);
        record_at.push_back(i);
      }
    }
    if (!logs.empty()) {
      log_st.assign(logs.size(), Status{});
      RawBatch(logs, log_st, /*or_drop=*/true);
      for (std::size_t k = 0; k < logs.size(); ++k) results[log_at[k]] = log_st[k];
    }
    if (!records.empty()) {
      record_st.assign(records.size(), Status{});
      forward_->Mqtt(records, record_st);
      for (std::size_t k = 0; k < records.size(); ++k) results[record_at[k]] = record_st[k];
    }
  }

  // Declared first, destroyed last: the connections' last state reports still find it.
  std::unique_ptr<Forwarder> forward_;
  std::unique_ptr<mqtt::Mqtt> mqtt_;
  std::unique_ptr<rabbit::Amqp> rabbit_;
  std::shared_ptr<logger::Logger> log_;
};

}  // namespace

std::unique_ptr<App> NewApp(metrics::Metrics* metrics) {
  const settings::Store& s = settings::Get();
  Config cfg;
  cfg.host = s.GetString("host");
  cfg.port = s.GetInt("port");
  cfg.ak = s.GetString("credentials.ak");
  cfg.sk = s.GetString("credentials.sk");
  cfg.driverId = s.GetString("driver.id");
  cfg.driverName = s.GetString("driver.name");
  cfg.distributed = s.GetString("driver.distributed");
  cfg.sendMethod = s.GetString("driver.sendMethod");
  const std::string level = s.GetString("log.level");
  const std::string platform_level = s.GetString("log.platformLevel");
  if (auto l = ParsePlatformLevel(platform_level)) {
    cfg.platformLevel = *l;
  } else {
    logger::Default().Warn(logger::Join("log.platformLevel: unknown level", platform_level,
                                        "- every platform log record is published"));
  }

  if (cfg.driverId.empty() || cfg.driverName.empty()) {
    std::fputs("panic: 驱动id或name不能为空\n", stderr);
    std::fflush(stderr);
    std::exit(2);
  }

  // A security switch that is neither true nor false must not read as false.
  if (auto ok = CheckBrokerSwitches(s); !ok) logger::Default().Fatal(ok.error());

  auto log = logger::NewLogger(level);

  // Store-and-forward: opened before the brokers, so that a directory another process holds
  // ends the start at once.
  std::unique_ptr<buffer::RecordBuffer> buf;
  const std::int64_t memory_mb = s.GetInt("buffer.memoryMB");
  if (memory_mb > 0) {
    buffer::Limits limits;
    limits.memory_bytes = static_cast<std::uint64_t>(memory_mb) << 20;
    limits.dir = s.GetString("buffer.dir");
    limits.disk_bytes =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.GetInt("buffer.diskMB"))) << 20;
    // A directory with no room would keep nothing there, not even what a stop spills.
    if (!limits.dir.empty() && limits.disk_bytes == 0)
      logger::Default().Fatal(
          "store-and-forward buffer: buffer.dir is set but buffer.diskMB is 0: set buffer.diskMB "
          "to the MiB of records buffer.dir may hold");
    auto opened = buffer::RecordBuffer::Open(limits);
    if (!opened) logger::Default().Fatal(logger::Join("store-and-forward buffer:", opened.error()));
    buf = std::move(*opened);
    const auto rec = buf->Recovered();
    log->Infof(
        "store-and-forward buffer on: memory {} MB, disk {} MB in {}, {} records recovered, "
        "{} torn tails skipped, {} unreadable segments set aside",
        memory_mb, limits.disk_bytes >> 20, limits.dir.empty() ? "(none)" : limits.dir.string(),
        rec.records, rec.torn, rec.unreadable);
  } else if (!s.GetString("buffer.dir").empty()) {
    logger::Default().Warn("buffer.dir is set but buffer.memoryMB is 0: store-and-forward is off");
  }

  auto mqtt_tls = ReadBrokerTls(s, "mqtt");
  if (!mqtt_tls) logger::Default().Fatal(mqtt_tls.error());
  if (mqtt_tls->enabled && !mqtt_tls->verifyHost)
    logger::Default().Warn(
        "mqtt.verifyHost is false: the broker's certificate is not checked "
        "against its host name");
  mqtt::ClientOptions mo;
  mo.Username = s.GetString("mqtt.username");
  mo.Password = s.GetString("mqtt.password");
  mo.Tls = *mqtt_tls;
  // Records wait in the buffer while the broker is away, so with store-and-forward (over MQTT)
  // a broker that is away at start does not stop the start either.
  mo.StartUnreachable = buf && cfg.sendMethod != "rabbit";
  if (const std::string inflight = s.GetString("mqtt.maxInflight"); !inflight.empty()) {
    const std::int64_t n = s.GetInt("mqtt.maxInflight");
    if (n < 1 || n > 65535)
      logger::Default().Fatal(logger::Join(
          "mqtt.maxInflight: a whole number from 1 to 65535 is needed, not", inflight));
    mo.MaxInflight = static_cast<int>(n);
  }
  const int max_inflight = mo.MaxInflight;
  auto m = mqtt::Mqtt::NewMqttWith(s.GetString("mqtt.host"),
                                   static_cast<int>(s.GetInt("mqtt.port")), std::move(mo));
  if (!m) logger::Default().Fatal(logger::Join("连接mqtt错误,", m.error()));
  if (metrics) metrics->broker_tls(false).Set(mqtt_tls->enabled ? 1 : 0);

  std::unique_ptr<rabbit::Amqp> r;
  if (cfg.sendMethod == "rabbit") {
    auto rabbit_tls = ReadBrokerTls(s, "rabbit");
    if (!rabbit_tls) logger::Default().Fatal(rabbit_tls.error());
    if (rabbit_tls->enabled && !rabbit_tls->verifyHost)
      logger::Default().Warn(
          "rabbit.verifyHost is false: the broker's certificate is not checked "
          "against its host name");
    // Publisher confirms unless rabbit.confirm is an explicit false; neither true nor false is
    // refused.
    rabbit::PublishOptions po;
    auto confirm = s.GetSwitch("rabbit.confirm");
    if (!confirm) logger::Default().Fatal(confirm.error());
    po.confirm = *confirm;
    if (!po.confirm)
      logger::Default().Warn(
          "rabbit.confirm is false: records count as sent once written, before the broker has "
          "taken them");
    auto a =
        rabbit::Amqp::NewAmqp(s.GetString("rabbit.host"), static_cast<int>(s.GetInt("rabbit.port")),
                              cfg.ak, cfg.sk, "/", *rabbit_tls, po);
    if (!a) logger::Default().Fatal(logger::Join("连接rabbit错误,", a.error()));
    r = std::move(*a);
    if (metrics) metrics->broker_tls(true).Set(rabbit_tls->enabled ? 1 : 0);
  }

  std::unique_ptr<Forwarder> forward;
  if (buf) {
    Forwarder::Transport t;
    if (r) {
      t.amqp = [a = r.get()](std::span<const rabbit::Publication> p) { return a->SendBatch(p); };
    } else {
      // A full in-flight window refuses at once: the record waits in the buffer, never in a
      // queue behind the window.
      t.publish = [c = m->get()](std::string_view topic, std::string_view payload) {
        return c->PublishNow(topic, 1, false, payload);
      };
    }
    // The client's in-flight window: live records beyond it wait in the buffer, and replay
    // may use all of it.
    Forwarder::Options fo;
    fo.max_inflight = static_cast<std::size_t>(max_inflight);
    fo.window = fo.max_inflight;
    forward = std::make_unique<Forwarder>(std::move(buf), std::move(t), log, metrics, fo);
  }
  if (metrics || forward) {
    Forwarder* f = forward.get();
    mqtt::Mqtt::Observer obs;
    obs.connection = [metrics, f](bool open) {
      if (metrics) metrics->broker_connected().Set(open ? 1 : 0);
      if (f) f->LinkChanged(open);
    };
    if (metrics)
      obs.dropped = [metrics](std::size_t n) {
        metrics->dropped().Increment(static_cast<double>(n));
      };
    (*m)->Observe(std::move(obs));
  }

  // No network contact here: the token is fetched by the first request that needs it.
  std::shared_ptr<api::Client> rest =
      api::NewClient("http", cfg.host, static_cast<int>(cfg.port), cfg.ak, cfg.sk);
  auto sink = std::make_unique<BrokerSink>(std::move(*m), std::move(r), log);
  if (forward) sink->Forward(std::move(forward));
  auto app = std::make_unique<App>(std::move(cfg), std::move(log), std::move(sink));
  app->api_ = std::move(rest);
  app->SetMetrics(metrics);
  return app;
}

}  // namespace driver::app
