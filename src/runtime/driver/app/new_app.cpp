#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "runtime/api/client.h"
#include "runtime/conn/mqtt/mqtt.h"
#include "runtime/conn/rabbit/rabbit.h"
#include "runtime/driver/app/app.h"
#include "runtime/driver/app/broker_tls.h"
#include "runtime/driver/app/settings.h"

namespace driver::app {

namespace {

class BrokerSink final : public Sink {
 public:
  BrokerSink(std::unique_ptr<mqtt::Mqtt> m, std::unique_ptr<rabbit::Amqp> r)
      : mqtt_(std::move(m)), rabbit_(std::move(r)) {}

  Status Mqtt(std::string_view topic, std::string_view payload) override {
    return mqtt_->Send(topic, payload);
  }
  // Encodes every message, then writes them in one go; a message whose topic cannot be
  // published fails alone.
  void MqttBatch(std::span<const MqttMessage> msgs, std::span<Status> results) override {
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
    auto sent = mqtt_->SendEncoded(packets, encoded);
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
  // Every message on a channel of its own, all in flight together on the one connection.
  void AmqpBatch(std::span<const AmqpMessage> msgs, std::span<Status> results) override {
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
    mqtt_->Close();
    if (rabbit_) rabbit_->Close();
  }

 private:
  std::unique_ptr<mqtt::Mqtt> mqtt_;
  std::unique_ptr<rabbit::Amqp> rabbit_;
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

  auto log = logger::NewLogger(level);

  auto mqtt_tls = ReadBrokerTls(s, "mqtt");
  if (!mqtt_tls) logger::Default().Fatal(mqtt_tls.error());
  if (mqtt_tls->enabled && !mqtt_tls->verifyHost)
    logger::Default().Warn(
        "mqtt.verifyHost is false: the broker's certificate is not checked "
        "against its host name");
  auto m = mqtt::Mqtt::NewMqtt(s.GetString("mqtt.host"), static_cast<int>(s.GetInt("mqtt.port")),
                               s.GetString("mqtt.username"), s.GetString("mqtt.password"),
                               {mqtt_tls->enabled, mqtt_tls->caFile, mqtt_tls->certFile,
                                mqtt_tls->keyFile, mqtt_tls->keyPassword, mqtt_tls->verifyHost});
  if (!m) logger::Default().Fatal(logger::Join("连接mqtt错误,", m.error()));
  if (metrics) metrics->broker_tls(false).Set(mqtt_tls->enabled ? 1 : 0);
  if (metrics)
    (*m)->Observe(
        {[metrics](bool open) { metrics->broker_connected().Set(open ? 1 : 0); },
         [metrics](std::size_t n) { metrics->dropped().Increment(static_cast<double>(n)); }});

  std::unique_ptr<rabbit::Amqp> r;
  if (cfg.sendMethod == "rabbit" && s.GetBool("rabbit.tls"))
    logger::Default().Fatal("rabbit.tls: AMQP over TLS is not available in this version");
  if (cfg.sendMethod == "rabbit") {
    auto a = rabbit::Amqp::NewAmqp(s.GetString("rabbit.host"),
                                   static_cast<int>(s.GetInt("rabbit.port")), cfg.ak, cfg.sk, "/");
    if (!a) logger::Default().Fatal(logger::Join("连接rabbit错误,", a.error()));
    r = std::move(*a);
  }

  // No network contact here: the token is fetched by the first request that needs it.
  std::shared_ptr<api::Client> rest =
      api::NewClient("http", cfg.host, static_cast<int>(cfg.port), cfg.ak, cfg.sk);
  auto app = std::make_unique<App>(std::move(cfg), std::move(log),
                                   std::make_unique<BrokerSink>(std::move(*m), std::move(r)));
  app->api_ = std::move(rest);
  app->SetMetrics(metrics);
  return app;
}

}  // namespace driver::app
