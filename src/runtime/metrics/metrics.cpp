#include "runtime/metrics/metrics.h"

#include <charconv>
#include <exception>
#include <sstream>
#include <utility>

#include <prometheus/exposer.h>
#include <prometheus/text_serializer.h>

namespace metrics {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

Family<Counter>& Counters(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}
Family<Gauge>& Gauges(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r);
}

// From a fast read of a nearby device to a poll stuck behind a slow host's time-outs.
const Histogram::BucketBoundaries& DurationBuckets() {
  static const Histogram::BucketBoundaries b{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,  0.5,    1,     2.5,  5,     10,   30};
  return b;
}

constexpr const char* kKindLabels[] = {"timeout", "refused",  "reset",     "aborted", "broken_pipe",
                                       "eof",     "mismatch", "malformed", "other"};

}  // namespace

std::string ErrorLabel(ErrorKind kind, std::uint8_t exception_code) {
  if (kind != ErrorKind::Exception) return kKindLabels[static_cast<std::size_t>(kind)];
  std::string s = "exception_";
  if (exception_code < 10) s += '0';
  s += std::to_string(exception_code);
  return s;
}

void HostMetrics::Error(ErrorKind kind, std::uint8_t exception_code) const {
  std::size_t slot = static_cast<std::size_t>(kind);
  if (kind == ErrorKind::Exception) slot += exception_code;
  auto* c = errors_[slot].load(std::memory_order_acquire);
  if (!c) {
    c = owner_->AddError(key_, ErrorLabel(kind, exception_code));
    errors_[slot].store(c, std::memory_order_release);
  }
  c->Increment();
}

std::expected<std::string, std::string> ParseListen(std::string_view listen) {
  const auto bad = [&](std::string_view why) {
    return std::unexpected("metrics.listen: " + std::string(why) + ": \"" + std::string(listen) +
                           "\"");
  };
  const auto colon = listen.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return bad("want host:port");
  auto host = listen.substr(0, colon);
  const auto port = listen.substr(colon + 1);
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v < 1 || v > 65535)
    return bad("port must be 1..65535");
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return bad("want [IPv6 address]:port");
    const auto inner = host.substr(1, host.size() - 2);
    if (inner.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return bad("not an IPv6 address");
  } else {
    // Dotted quad: four numbers 0..255.
    int parts = 0;
    std::string_view rest = host;
    while (true) {
      const auto dot = rest.find('.');
      const auto part = rest.substr(0, dot);
      unsigned n = 0;
      auto [q, e] = std::from_chars(part.data(), part.data() + part.size(), n);
      if (part.empty() || part.size() > 3 || e != std::errc() || q != part.data() + part.size() ||
          n > 255)
        return bad("not an IPv4 address");
      ++parts;
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    if (parts != 4) return bad("not an IPv4 address");
  }
  return std::string(listen);
}

Metrics::Metrics() : registry_(std::make_shared<prometheus::Registry>()) {
  auto& r = *registry_;
  polls_ = &Counters(r, "modbus_driver_polls_total", "Polls started, per device.");
  skipped_ = &Counters(r, "modbus_driver_polls_skipped_total",
                       "Due times skipped because the device's previous poll was still running.");
  failed_ = &Counters(r, "modbus_driver_polls_failed_total", "Polls that published no record.");
  published_ = &Counters(r, "modbus_driver_records_published_total",
                         "Records of the device's polls accepted by the broker connection.");
  read_failures_ =
      &Counters(r, "modbus_driver_read_failures_total", "Reads of polls that failed, per device.");
  duration_ = &prometheus::BuildHistogram()
                   .Name("modbus_driver_poll_duration_seconds")
                   .Help("Time from a poll's start to its record sent.")
                   .Register(r);
  demoted_ = &Gauges(r, "modbus_driver_device_demoted",
                     "1 while the device is demoted: left out of the scan after failed polls.");
  demotions_ =
      &Counters(r, "modbus_driver_device_demotions_total", "Times the device was demoted.");
  demoted_skips_ = &Counters(r, "modbus_driver_device_polls_skipped_total",
                             "Due polls left out because the device was demoted.");
  host_up_ = &Gauges(r, "modbus_driver_host_up",
                     "1 while the host's connection works, 0 after it failed.");
  connects_ = &Counters(r, "modbus_driver_host_connects_total", "Connections opened to the host.");
  reconnects_ = &Counters(r, "modbus_driver_host_reconnects_total",
                          "Connections to the host opened again after the first one.");
  requests_ = &Counters(r, "modbus_driver_host_requests_total", "Requests sent to the host.");
  request_errors_ = &Counters(r, "modbus_driver_host_request_errors_total",
                              "Failed requests and connection attempts, by kind.");
  host_info_ = &Gauges(r, "modbus_driver_host_info", "1 per host, labelled with its framing.");
  dtu_connected_ = &Gauges(r, "modbus_driver_dtu_connected", "1 while the DTU's link is up.");
  dtu_redials_ = &Counters(r, "modbus_driver_dtu_redials_total",
                           "Connections of a DTU that replaced its live link.");
  dtu_rejected_ = &Counters(r, "modbus_driver_dtu_rejected_total",
                            "Dialled connections closed before registering, by reason.");
  for (const char* reason : {"unknown", "timeout", "limit", "oversized"})
    dtu_rejected_->Add({{"reason", reason}});
  auto& records =
      Counters(r, "modbus_driver_records_total", "Records sent, by transport and result.");
  records_[0] = &records.Add({{"transport", "mqtt"}, {"result", "ok"}});
  records_[1] = &records.Add({{"transport", "mqtt"}, {"result", "error"}});
  records_[2] = &records.Add({{"transport", "rabbit"}, {"result", "ok"}});
  records_[3] = &records.Add({{"transport", "rabbit"}, {"result", "error"}});
  dropped_ = &Counters(r, "modbus_driver_records_dropped_total",
                       "MQTT messages dropped while the broker connection was re-established.")
                  .Add({});
  broker_ =
      &Gauges(r, "modbus_driver_broker_connected", "1 while the MQTT broker connection is up.")
           .Add({});
  auto& tls = Gauges(r, "modbus_driver_broker_tls",
                     "1 when the broker connection uses TLS, 0 for plain TCP.");
  broker_tls_[0] = &tls.Add({{"broker", "mqtt"}});
  broker_tls_[1] = &tls.Add({{"broker", "rabbit"}});
  control_ = &Gauges(r, "modbus_driver_control_connected",
                     "1 while the control channel's WebSocket is open.")
                  .Add({});
  generation_ =
      &Gauges(r, "modbus_driver_config_generation", "Starts and reloads of the configuration.")
           .Add({});
  buffer_records_ =
      &Gauges(r, "modbus_driver_buffer_records", "Records waiting in the store-and-forward buffer.")
           .Add({});
  auto& buffer_bytes = Gauges(r, "modbus_driver_buffer_bytes",
                              "Bytes of the store-and-forward buffer, in memory and on disk.");
  buffer_bytes_[0] = &buffer_bytes.Add({{"medium", "memory"}});
  buffer_bytes_[1] = &buffer_bytes.Add({{"medium", "disk"}});
  buffer_dropped_ = &Counters(r, "modbus_driver_buffer_dropped_total",
                              "Oldest buffered records dropped because the buffer was full.")
                         .Add({});
  buffer_replayed_ = &Counters(r, "modbus_driver_buffer_replayed_total",
                               "Buffered records the broker took after an outage.")
                          .Add({});
  buffer_rejected_ = &Counters(r, "modbus_driver_buffer_rejected_total",
                               "Buffered records dropped because the broker can never take them.")
                          .Add({});
  buffer_unreadable_ =
      &Counters(
           r, "modbus_driver_buffer_unreadable_total",
           "Store-and-forward segment files that could not be read, set aside with their records.")
           .Add({});
}

Metrics::~Metrics() = default;

std::expected<std::unique_ptr<Metrics>, std::string> Metrics::Serve(std::string_view listen) {
  auto addr = ParseListen(listen);
  if (!addr) return std::unexpected(addr.error());
  auto m = std::make_unique<Metrics>();
  try {
    m->exposer_ = std::make_unique<prometheus::Exposer>(*addr, 1);
    m->exposer_->RegisterCollectable(m->registry_);
  } catch (const std::exception& e) {
    return std::unexpected("metrics.listen: cannot listen on " + *addr + ": " + e.what());
  }
  return m;
}

std::shared_ptr<const DeviceMetrics> Metrics::Device(const std::string& uid) {
  std::lock_guard lk(mu_);
  auto& set = devices_[uid];
  if (set.refs++ == 0) {
    const prometheus::Labels l{{"uid", uid}};
    set.m = DeviceMetrics{
        &polls_->Add(l),     &skipped_->Add(l),       &failed_->Add(l),
        &published_->Add(l), &read_failures_->Add(l), &duration_->Add(l, DurationBuckets()),
        &demoted_->Add(l),   &demotions_->Add(l),     &demoted_skips_->Add(l)};
  }
  return {&set.m, [this, uid](const DeviceMetrics*) { ReleaseDevice(uid); }};
}

void Metrics::ReleaseDevice(const std::string& uid) {
  std::lock_guard lk(mu_);
  auto it = devices_.find(uid);
  if (it == devices_.end() || --it->second.refs > 0) return;
  const auto& m = it->second.m;
  polls_->Remove(m.polls);
  skipped_->Remove(m.skipped);
  failed_->Remove(m.failed);
  published_->Remove(m.published);
  read_failures_->Remove(m.read_failures);
  duration_->Remove(m.duration);
  demoted_->Remove(m.demoted);
  demotions_->Remove(m.demotions);
  demoted_skips_->Remove(m.demoted_skips);
  devices_.erase(it);
}

std::shared_ptr<const HostMetrics> Metrics::Host(const std::string& key) {
  std::lock_guard lk(mu_);
  auto& set = hosts_[key];
  if (set.refs++ == 0) {
    const prometheus::Labels l{{"host", key}};
    set.m = std::make_unique<HostMetrics>();
    auto& h = *set.m;
    h.owner_ = this;
    h.key_ = key;
    h.up = &host_up_->Add(l);
    h.connects = &connects_->Add(l);
    h.reconnects = &reconnects_->Add(l);
    h.requests = &requests_->Add(l);
  }
  return {set.m.get(), [this, key](const HostMetrics*) { ReleaseHost(key); }};
}

void Metrics::HostFraming(const std::string& key, std::string_view framing) {
  std::lock_guard lk(mu_);
  auto it = hosts_.find(key);
  if (it == hosts_.end()) return;
  auto& h = *it->second.m;
  if (h.info_) host_info_->Remove(h.info_);
  h.info_ = &host_info_->Add({{"host", key}, {"framing", std::string(framing)}});
  h.info_->Set(1);
}

void Metrics::DtuConnected(const std::string& dtu, bool linked) {
  std::lock_guard lk(mu_);
  dtu_connected_->Add({{"dtu", dtu}}).Set(linked ? 1 : 0);
}

void Metrics::DtuRedial(const std::string& dtu) {
  std::lock_guard lk(mu_);
  dtu_redials_->Add({{"dtu", dtu}}).Increment();
}

void Metrics::DtuRejected(std::string_view reason) {
  std::lock_guard lk(mu_);
  dtu_rejected_->Add({{"reason", std::string(reason)}}).Increment();
}

prometheus::Counter* Metrics::AddError(const std::string& host, std::string label) {
  std::lock_guard lk(mu_);
  return &request_errors_->Add({{"host", host}, {"kind", std::move(label)}});
}

void Metrics::ReleaseHost(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = hosts_.find(key);
  if (it == hosts_.end() || --it->second.refs > 0) return;
  const auto& h = *it->second.m;
  host_up_->Remove(h.up);
  connects_->Remove(h.connects);
  reconnects_->Remove(h.reconnects);
  requests_->Remove(h.requests);
  if (h.info_) host_info_->Remove(h.info_);
  for (auto& slot : h.errors_)
    if (auto* c = slot.load(std::memory_order_acquire)) request_errors_->Remove(c);
  hosts_.erase(it);
}

std::string Metrics::Text() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry_->Collect());
  return out.str();
}

}  // namespace metrics
