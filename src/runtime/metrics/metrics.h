// Prometheus metrics of the process, served as text on GET /metrics (prometheus-cpp's registry,
// text format and HTTP server): the registry, the runtime's own series, and the families that
// the layers above register for themselves.
//
// Lifecycle and ownership
// -----------------------
// The entry point makes one Metrics when `metrics.listen` is set (Serve) and none otherwise; it
// lives until the process exits and must outlive everything that holds a handle from it. The
// runtime's series are members, valid as long as the Metrics. A layer above the runtime (the
// acquisition driver's, for one) registers its own families when it starts, through
// Layer<L>(): its families object is made once per Metrics, in a registry of its own, and kept as
// long as the Metrics. With metrics off, holders keep null handles and test them.
//
// Exposition order
// ----------------
// A scrape shows every family of one kind together, counters first, then gauges, then
// histograms; within a kind, the layers' families (in the order the layers were first asked
// for, each in its registration order) come before the runtime's own.
//
// Threads
// -------
// Everything here may be used from any thread. Counting touches only that series' atomics;
// Layer and a scrape take the layers' lock.
//
// The runtime's series (names and labels are interface)
// ------
// Process:
//   modbus_driver_records_total{transport=mqtt|rabbit,result=ok|error}  records sent
//   modbus_driver_records_dropped_total     MQTT messages dropped while the broker connection
//                                           was being re-established (reported as sent)
//   modbus_driver_broker_connected          1 while the MQTT broker connection is up
//   modbus_driver_broker_tls{broker=mqtt|rabbit}  1 when that broker connection uses TLS
//   modbus_driver_control_connected         1 while the control channel's WebSocket is open
//   modbus_driver_config_generation         starts and reloads so far
// Store-and-forward (0 unless buffer.memoryMB is set; refreshed about every 100 ms):
//   modbus_driver_buffer_records            records waiting in the buffer
//   modbus_driver_buffer_bytes{medium=memory|disk}  their bytes in memory and on disk
//   modbus_driver_buffer_dropped_total      oldest records dropped because the buffer was full
//   modbus_driver_buffer_replayed_total     buffered records the broker took after an outage
//   modbus_driver_buffer_rejected_total     buffered records dropped because the broker can never
//                                           take them (a topic or routing key it refuses)
//   modbus_driver_buffer_unreadable_total   buffer segment files that could not be read, set
//                                           aside in buffer.dir with their records
//
// Failures
// --------
// A `metrics.listen` that is not "host:port" (an IPv4 address or a bracketed IPv6 address, port
// 1..65535) is refused by ParseListen with a "metrics.listen: ..." text; the entry point logs it
// and ends the process (status 1), as for any other setting it cannot use: it is a mistake in
// the configuration, found at start, and fixed there. An address the server cannot bind (in use,
// not local) is refused by Serve; the entry point logs that as an error and goes on without
// metrics: acquisition is what the driver is for, and a port still held by a previous instance
// that is shutting down, or by another program, must not stop the data flowing. Exceptions of
// prometheus-cpp and its HTTP server never leave this module.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace prometheus {
class Exposer;
}

namespace metrics {

// `metrics.listen` checked: the address and port to bind, as prometheus-cpp takes them.
std::expected<std::string, std::string> ParseListen(std::string_view listen);

// A counter family registered on `r` (the name and help as given).
prometheus::Family<prometheus::Counter>& Counters(prometheus::Registry& r, const char* name,
                                                  const char* help);
// A gauge family registered on `r`.
prometheus::Family<prometheus::Gauge>& Gauges(prometheus::Registry& r, const char* name,
                                              const char* help);

class Metrics {
 public:
  // A registry that is not served (tests, benchmarks): Text() shows it.
  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // A registry served on GET /metrics at `listen` (checked with ParseListen). Errors: the
  // address's, or "metrics.listen: cannot listen on <listen>: <reason>".
  static std::expected<std::unique_ptr<Metrics>, std::string> Serve(std::string_view listen);

  // The families of the layer L, made on the first call for L as L(prometheus::Registry&) in a
  // registry of the layer's own, and kept as long as this Metrics. Any thread.
  template <class L>
  L& Layer() {
    std::lock_guard lk(layers_->mu);
    for (const auto& l : layers_->list)
      if (l.type == std::type_index(typeid(L))) return *static_cast<L*>(l.families.get());
    auto registry = std::make_shared<prometheus::Registry>();
    auto families = std::make_shared<L>(*registry);
    layers_->list.push_back(LayerEntry{typeid(L), registry, families});
    return *families;
  }

  // Process-wide series.
  prometheus::Counter& Records(bool rabbit, bool ok) const {
    return *records_[(rabbit ? 2 : 0) + (ok ? 0 : 1)];
  }
  prometheus::Counter& dropped() const { return *dropped_; }
  prometheus::Gauge& broker_connected() const { return *broker_; }
  prometheus::Gauge& broker_tls(bool rabbit) const { return *broker_tls_[rabbit ? 1 : 0]; }
  prometheus::Gauge& control_connected() const { return *control_; }
  prometheus::Gauge& generation() const { return *generation_; }
  prometheus::Gauge& buffer_records() const { return *buffer_records_; }
  prometheus::Gauge& buffer_bytes(bool disk) const { return *buffer_bytes_[disk ? 1 : 0]; }
  prometheus::Counter& buffer_dropped() const { return *buffer_dropped_; }
  prometheus::Counter& buffer_replayed() const { return *buffer_replayed_; }
  prometheus::Counter& buffer_rejected() const { return *buffer_rejected_; }
  prometheus::Counter& buffer_unreadable() const { return *buffer_unreadable_; }

  // Every family (the layers' and the runtime's) in the text exposition format, as a scrape
  // gets it.
  std::string Text() const;

 private:
  struct LayerEntry {
    std::type_index type;
    std::shared_ptr<prometheus::Registry> registry;
    std::shared_ptr<void> families;  // destroyed before its registry
  };
  struct Layers {
    std::mutex mu;
    std::vector<LayerEntry> list;  // in the order first asked for
  };
  class Exposition;  // what a scrape collects: every registry, kinds together

  std::shared_ptr<prometheus::Registry> registry_;  // the runtime's own families
  std::shared_ptr<Layers> layers_;
  std::shared_ptr<Exposition> exposition_;

  std::array<prometheus::Counter*, 4> records_{};
  prometheus::Counter* dropped_;
  prometheus::Gauge* broker_;
  std::array<prometheus::Gauge*, 2> broker_tls_{};
  prometheus::Gauge* control_;
  prometheus::Gauge* generation_;
  prometheus::Gauge* buffer_records_;
  std::array<prometheus::Gauge*, 2> buffer_bytes_{};
  prometheus::Counter* buffer_dropped_;
  prometheus::Counter* buffer_replayed_;
  prometheus::Counter* buffer_rejected_;
  prometheus::Counter* buffer_unreadable_;

  std::unique_ptr<prometheus::Exposer> exposer_;  // last: stopped before the rest goes
};

}  // namespace metrics
