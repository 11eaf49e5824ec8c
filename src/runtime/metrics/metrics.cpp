/*
 * Holds the driver's Prometheus metrics and serves them over HTTP. The constructor registers every
 * family in the runtime's own registry and keeps raw pointers to each labelled series; they stay
 * valid while registry_ lives. Exposition is the one collectable handed to the exposer, and it
 * gathers the layers' registries and the runtime's on each scrape, so layers can add registries
 * after serving starts. Serve validates the address, builds a Metrics and binds, while Text gives
 * the same output without HTTP.
 */
#include "runtime/metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <sstream>
#include <utility>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/text_serializer.h>

namespace metrics {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;

// Registers a new family on r and returns a reference owned by r. The caller adds labelled series
// to it.
Family<Counter>& Counters(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}
Family<Gauge>& Gauges(prometheus::Registry& r, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r);
}

// Collects every registry, the layers' before the runtime's, and puts the families of one kind
// together (as one registry does): counters, gauges, histograms.
class Metrics::Exposition : public prometheus::Collectable {
 public:
  Exposition(std::shared_ptr<Layers> layers, std::shared_ptr<prometheus::Registry> own)
      : layers_(std::move(layers)), own_(std::move(own)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<std::shared_ptr<prometheus::Registry>> registries;
    {
      // Only the registry pointers are copied under the lock. Collecting happens after it is
      // released, so scraping does not hold layers_->mu while each registry is read.
      std::lock_guard lk(layers_->mu);
      for (const auto& l : layers_->list) registries.push_back(l.registry);
    }
    registries.push_back(own_);
    std::vector<prometheus::MetricFamily> all;
    for (const auto& r : registries) {
      auto families = r->Collect();
      std::move(families.begin(), families.end(), std::back_inserter(all));
    }
    // stable_sort keeps registry order within one kind, so a layer's counters still precede the
    // runtime's. Example: [gauge A, counter B, counter C] becomes [counter B, counter C, gauge A].
    std::stable_sort(all.begin(), all.end(),
                     [](const prometheus::MetricFamily& a, const prometheus::MetricFamily& b) {
                       return Rank(a.type) < Rank(b.type);
                     });
    return all;
  }

 private:
  static int Rank(prometheus::MetricType t) {
    switch (t) {
      case prometheus::MetricType::Counter:
        return 0;
      case prometheus::MetricType::Gauge:
        return 1;
      case prometheus::MetricType::Histogram:
        return 2;
      case prometheus::MetricType::Summary:
        return 3;
      case prometheus::MetricType::Untyped:
        return 4;
    }
    return 5;
  }

  std::shared_ptr<Layers> layers_;
  std::shared_ptr<prometheus::Registry> own_;
};

std::expected<std::string, std::string> ParseListen(std::string_view listen) {
  const auto bad = [&](std::string_view why) {
    return std::unexpected("metrics.listen: " + std::string(why) + ": \"" + std::string(listen) +
                           "\"");
  };
  // rfind takes the last colon, so colons inside a bracketed IPv6 host stay in the host:
  // "[::1]:9100" splits into "[::1]" and "9100".
  const auto colon = listen.rfind(':');
  // colon == 0 rejects an empty host, which also keeps host.front() below in range.
  if (colon == std::string_view::npos || colon == 0) return bad("want host:port");
  auto host = listen.substr(0, colon);
  const auto port = listen.substr(colon + 1);
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The whole port must parse: "91a" stops at the a, and "0" or "65536" fall outside the range.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v < 1 || v > 65535)
    return bad("port must be 1..65535");
  if (host.front() == '[') {
    // "[]" fails the size test, as an empty address.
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
      // More than three digits fails even with leading zeros, so "0001" is rejected while "001"
      // passes.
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

// exposition_'s initialiser reads layers_ and registry_. Members are initialised in declaration
// order, so those two must be declared before it.
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      layers_(std::make_shared<Layers>()),
      exposition_(std::make_shared<Exposition>(layers_, registry_)) {
  auto& r = *registry_;
  auto& records =
      Counters(r, "modbus_driver_records_total", "Records sent, by transport and result.");
  // records_ is indexed transport first: 0 mqtt ok, 1 mqtt error, 2 rabbit ok, 3 rabbit error.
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
  // broker_tls_[0] is the mqtt series and [1] the rabbit series; buffer_bytes_ below follows the
  // same pattern, with memory then disk.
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
    // The second argument is the exposer's thread count. A failure to bind is thrown and turned
    // into an error text below.
    m->exposer_ = std::make_unique<prometheus::Exposer>(*addr, 1);
    // The exposer keeps only a weak reference to the collectable, so exposition_ must stay owned
    // by this Metrics.
    m->exposer_->RegisterCollectable(m->exposition_);
  } catch (const std::exception& e) {
    return std::unexpected("metrics.listen: cannot listen on " + *addr + ": " + e.what());
  }
  return m;
}

std::string Metrics::Text() const {
  std::ostringstream out;
  // Serialises the same collection a scrape would see, whether or not Serve bound a port.
  prometheus::TextSerializer().Serialize(out, exposition_->Collect());
  return out.str();
}

}  // namespace metrics
