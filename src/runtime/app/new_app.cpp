#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "runtime/api/client.h"
#include "runtime/app/app.h"
#include "runtime/app/broker_tls.h"
#include "runtime/app/settings.h"
#include "runtime/conn/mqtt/mqtt.h"
#include "runtime/conn/rabbit/rabbit.h"
#include "runtime/outbound/broker_sink.h"

namespace driver::app {

namespace {

// A broker's TLS settings; a mistake in them ends the start.
conn::TlsOptions BrokerTlsOrExit(const settings::Store& s, std::string_view broker) {
  auto tls = ReadBrokerTls(s, broker);
  if (!tls) logger::Default().Fatal(tls.error());
  if (tls->enabled && !tls->verifyHost)
    logger::Default().Warn(fmt::format(
        "{}.verifyHost is false: the broker's certificate is not checked against its host name",
        broker));
  return *tls;
}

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
  cfg.broker = outbound::BrokerOf(s.GetString("driver.sendMethod"));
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

  const conn::TlsOptions mqtt_tls = BrokerTlsOrExit(s, "mqtt");
  mqtt::ClientOptions mo;
  mo.Username = s.GetString("mqtt.username");
  mo.Password = s.GetString("mqtt.password");
  mo.Tls = mqtt_tls;
  // Records wait in the buffer while the broker is away, so with store-and-forward (over MQTT)
  // a broker that is away at start does not stop the start either.
  mo.StartUnreachable = buf && cfg.broker == outbound::Broker::Mqtt;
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
  if (metrics) metrics->broker_tls(false).Set(mqtt_tls.enabled ? 1 : 0);

  std::unique_ptr<rabbit::Amqp> r;
  if (cfg.broker == outbound::Broker::Amqp) {
    const conn::TlsOptions rabbit_tls = BrokerTlsOrExit(s, "rabbit");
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
                              cfg.ak, cfg.sk, "/", rabbit_tls, po);
    if (!a) logger::Default().Fatal(logger::Join("连接rabbit错误,", a.error()));
    r = std::move(*a);
    if (metrics) metrics->broker_tls(true).Set(rabbit_tls.enabled ? 1 : 0);
  }

  outbound::Forwarder::Options fo;
  // The client's in-flight window: live records beyond it wait in the buffer, and replay may
  // use all of it.
  fo.max_inflight = static_cast<std::size_t>(max_inflight);
  fo.window = fo.max_inflight;
  auto sink =
      outbound::NewBrokerSink(std::move(*m), std::move(r), std::move(buf), fo, log, metrics);

  // No network contact here: the token is fetched by the first request that needs it.
  std::shared_ptr<api::Client> rest =
      api::NewClient("http", cfg.host, static_cast<int>(cfg.port), cfg.ak, cfg.sk);
  auto app = std::make_unique<App>(std::move(cfg), std::move(log), std::move(sink));
  app->api_ = std::move(rest);
  app->SetMetrics(metrics);
  return app;
}

}  // namespace driver::app
