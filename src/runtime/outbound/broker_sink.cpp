#include "runtime/outbound/broker_sink.h"

#include <algorithm>
#include <string>
#include <vector>

namespace outbound {

namespace {

// What the MQTT connection tells: the link's state to the metrics and to `link`, the QoS 0
// messages it dropped to the metrics.
mqtt::Mqtt::Observer Watching(metrics::Metrics* metrics, std::function<void(bool)> link) {
  mqtt::Mqtt::Observer obs;
  obs.connection = [metrics, link = std::move(link)](bool open) {
    if (metrics) metrics->broker_connected().Set(open ? 1 : 0);
    if (link) link(open);
  };
  if (metrics)
    obs.dropped = [metrics](std::size_t n) {
      metrics->dropped().Increment(static_cast<double>(n));
    };
  return obs;
}

// The forwarder's way to the MQTT connection: QoS 1, not retained.
class MqttTransport final : public Transport {
 public:
  MqttTransport(mqtt::Mqtt* c, metrics::Metrics* metrics) : c_(c), metrics_(metrics) {}
  Broker Kind() const override { return Broker::Mqtt; }
  // A full in-flight window refuses at once: the record waits in the buffer, never in a queue
  // behind the window. After a refusal the rest of the batch is refused too, unsent, so that
  // nothing overtakes the refused record. The batch takes the client's lock once and is flushed
  // once.
  void Publish(std::span<const Record> batch, std::vector<conn::Token>& acks) override {
    msgs_.clear();
    for (const auto& r : batch) msgs_.push_back({r.route, r.body});
    for (std::size_t i = c_->PublishNow(msgs_, 1, acks); i < batch.size(); ++i)
      acks.push_back(conn::Token::Done(std::unexpected(std::string("not sent"))));
  }
  bool WatchLink(std::function<void(bool)> changed) override {
    c_->Observe(Watching(metrics_, std::move(changed)));
    return c_->IsConnectionOpen();
  }

 private:
  mqtt::Mqtt* c_;
  metrics::Metrics* metrics_;
  std::vector<mqtt::Mqtt::Outgoing> msgs_;  // under the forwarder's lock
};

// The forwarder's way to the AMQP connection: the records' exchange, one hand-over per batch.
class AmqpTransport final : public Transport {
 public:
  explicit AmqpTransport(rabbit::Amqp* c) : c_(c) {}
  Broker Kind() const override { return Broker::Amqp; }
  void Publish(std::span<const Record> batch, std::vector<conn::Token>& acks) override {
    pubs_.clear();
    for (const auto& r : batch) pubs_.push_back({kRecordExchange, r.route, r.body});
    for (auto& t : c_->Publish(pubs_)) acks.push_back(std::move(t));
  }
  bool WatchLink(std::function<void(bool)> changed) override {
    c_->ObserveLink(std::move(changed));
    return !c_->IsClosed() && !c_->IsBlocked();
  }

 private:
  rabbit::Amqp* c_;
  std::vector<rabbit::Publication> pubs_;  // under the forwarder's lock
};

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
  // Store-and-forward takes AMQP records without waiting for the broker.
  bool AmqpWaitsForBroker() const override { return !(forward_ && rabbit_); }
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

std::unique_ptr<Sink> NewBrokerSink(std::unique_ptr<mqtt::Mqtt> mqtt,
                                    std::unique_ptr<rabbit::Amqp> rabbit,
                                    std::unique_ptr<buffer::RecordBuffer> buffer,
                                    Forwarder::Options forward, std::shared_ptr<logger::Logger> log,
                                    metrics::Metrics* metrics) {
  std::unique_ptr<Forwarder> f;
  if (buffer) {
    std::unique_ptr<Transport> t;
    if (rabbit)
      t = std::make_unique<AmqpTransport>(rabbit.get());
    else
      t = std::make_unique<MqttTransport>(mqtt.get(), metrics);
    f = std::make_unique<Forwarder>(std::move(buffer), std::move(t), log, metrics, forward);
  }
  // Over MQTT with a forwarder, its transport watches the link (and keeps the metrics).
  if (!f || rabbit) mqtt->Observe(Watching(metrics, nullptr));
  auto sink = std::make_unique<BrokerSink>(std::move(mqtt), std::move(rabbit), std::move(log));
  if (f) sink->Forward(std::move(f));
  return sink;
}

}  // namespace outbound
