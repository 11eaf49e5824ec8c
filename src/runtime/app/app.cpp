/*
 * Implements the application object's publishing path. A point first becomes record text through
 * publish::BuildRecord, then either goes to the sink at once (WritePoints) or is added to a
 * BatchOutbox (DeferPoints) that Flush later hands to the sink with the collected results. The
 * broker chosen in the Config decides between AMQP and MQTT and the routing key. GetRandomString
 * supplies the service id, fixed once at construction.
 */
#include "runtime/app/app.h"

#include <chrono>
#include <cstdlib>
#include <random>

#include "runtime/app/publish.h"
#include "runtime/outbound/outbox.h"
#include "runtime/outbound/route.h"

namespace driver {

std::string GetRandomString(int n) {
  static constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Each call seeds a fresh generator from the clock, so the text depends only on the moment of
  // the call.
  const auto seed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  std::mt19937_64 gen(static_cast<std::uint64_t>(seed));
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string s;
  // A zero or negative n reserves nothing and the loop does not run, giving the empty string.
  s.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
  for (int i = 0; i < n; ++i) s += kAlphabet[pick(gen)];
  return s;
}

namespace app {

App::App(Config cfg, std::shared_ptr<logger::Logger> log, std::unique_ptr<Sink> sink)
    : log_(std::move(log)),
      cfg_(std::move(cfg)),
      sink_(std::move(sink)),
      driverId_(cfg_.driverId),
      serviceId_(GetRandomString(20)),
      driverName_(cfg_.driverName),
      distributed_(cfg_.distributed),
      host_(cfg_.host),
      port_(cfg_.port) {}

App::~App() = default;

// One record is sent as a one-element batch, and the sink writes its outcome into `sent`. A build
// error and a send error therefore both come back as unexpected values.
Status App::WritePoints(Point point) {
  auto record = publish::BuildRecord(point, *log_);
  if (!record) return std::unexpected(std::move(record.error()));
  log_->Debugf("保存数据,{}", *record);
  const bool amqp = cfg_.broker == outbound::Broker::Amqp;
  const std::string key = outbound::RecordKey(cfg_.broker, point.Uid);
  Status sent;
  if (amqp) {
    const Sink::AmqpMessage msg{outbound::kRecordExchange, key, *record, point.Uid};
    sink_->AmqpBatch({&msg, 1}, {&sent, 1});
  } else {
    const Sink::MqttMessage msg{key, *record, point.Uid};
    sink_->MqttBatch({&msg, 1}, {&sent, 1});
  }
  // Only records that were built reach this count, split by broker and by whether the send
  // succeeded.
  if (metrics_) metrics_->Records(amqp, sent.has_value()).Increment();
  return sent;
}

std::unique_ptr<Outbox> App::NewOutbox() {
  return std::make_unique<outbound::BatchOutbox>();
}

std::expected<std::size_t, std::string> App::DeferPoints(Outbox& out, Point point) {
  auto record = publish::BuildRecord(point, *log_);
  if (!record) return std::unexpected(std::move(record.error()));
  log_->Debugf("保存数据,{}", *record);
  // The outbox must be one made by NewOutbox, since static_cast does not check its type. AddRecord
  // places the text by broker and uid, and the callback only appends the built record.
  return static_cast<outbound::BatchOutbox&>(out).AddRecord(
      cfg_.broker, point.Uid, [&](std::string& text) { text += *record; });
}

void App::Flush(Outbox& out, std::vector<Status>& results) {
  static_cast<outbound::BatchOutbox&>(out).Send(*sink_, results, metrics_);
}

// True only when the outbox holds AMQP records and the sink's AMQP side waits for the broker; a
// batch without AMQP records never waits.
bool App::FlushWaitsForBroker(const Outbox& out) const {
  return static_cast<const outbound::BatchOutbox&>(out).HasAmqpRecords() &&
         sink_->AmqpWaitsForBroker();
}

}  // namespace app
}  // namespace driver
