// The Modbus layer's metrics: the series of devices, hosts and dial-in DTU links, registered by
// the layer itself on the process's metrics::Metrics (runtime/metrics/metrics.h) when the driver
// starts (ModbusDriver's construction), with Metrics::Layer<ModbusMetrics>().
//
// Lifecycle and ownership
// -----------------------
// One ModbusMetrics per Metrics, made on first use and kept as long as the Metrics, which must
// outlive everything that holds a handle from it. Whoever counts gets a handle once, when a
// device or host is set up (a start or reload), and keeps it:
//  - Device(uid) and Host(key) return shared handles of one series set each. Handles of the same
//    uid (key) share one set: a reload that keeps a device keeps its series and their values.
//    When the last handle of a set goes (a reload dropped the device or host, and the replaced
//    start's last poll has unwound), its series are removed from the registry, so a long-running
//    process collects no stale series.
// With metrics off, holders keep null handles and test them: the polling path then costs one
// branch per event.
//
// Threads
// -------
// Device, Host and the DTU counts may be used from any thread. Counting on a handle touches only
// that series' atomics (a histogram observation takes that histogram's own lock): no lock is
// shared across devices or hosts, and nothing is allocated. Device and Host take the layer's
// lock, as does a scrape the registry's; so does the first error of a kind on a host (its series
// is made then, not at set-up: most hosts never see most kinds).
//
// Series (names and labels are interface)
// ------
// Per device, label uid:
//   modbus_driver_polls_total               polls started
//   modbus_driver_polls_skipped_total       due times skipped: the previous poll was still running
//   modbus_driver_polls_failed_total        polls that published no record (no connection, every
//                                           read failed, or the record was refused or not sent)
//   modbus_driver_records_published_total   records of the device's polls the broker accepted
//   modbus_driver_read_failures_total       reads of a poll that failed (or did not decode)
//   modbus_driver_poll_duration_seconds     histogram, from the poll's start to its record sent
//   modbus_driver_device_demoted            1 while the device is demoted (left out of the scan
//                                           after polls failed by time-outs or gateway
//                                           exceptions), else 0
//   modbus_driver_device_demotions_total    times the device was demoted (a failed probe that
//                                           extends a demotion is not counted again)
//   modbus_driver_device_polls_skipped_total due polls left out because the device was demoted
// Per host, label host ("ip:port", "[v6]:port"):
//   modbus_driver_host_up                   1 after a connection opened or a request answered,
//                                           0 after a connection attempt or request failed on
//                                           the connection (time-out, refused, reset, ...)
//   modbus_driver_host_connects_total       connections opened
//   modbus_driver_host_reconnects_total     of those, the ones opened again by a connection that
//                                           had been open before (after a failure or idle close)
//   modbus_driver_host_requests_total       requests sent (reads and writes)
//   modbus_driver_host_request_errors_total failed requests and connection attempts, label kind:
//       timeout       no reply or connection within driver.timeout (or the kernel gave up)
//       refused       connection refused
//       reset         connection reset by the device
//       aborted       connection aborted by the local host
//       broken_pipe   write on a connection the device had closed
//       eof           the device closed the connection
//       mismatch      a reply that does not belong to the request
//       malformed     a reply that is not a Modbus frame
//       other         anything else (address not resolved, ...)
//       exception_NN  an exception reply, NN its code in two decimal digits (exception_02:
//                     illegal data address, exception_11: gateway target failed)
//   modbus_driver_host_info                 1, labels host and framing ("tcp" or "rtuovertcp":
//                                           how the host's requests are framed); set by
//                                           HostFraming, replaced when a reload changes it
// Per dial-in DTU link, label dtu (the id as logged, escaped):
//   modbus_driver_dtu_connected             1 while linked, 0 once the link ended
//   modbus_driver_dtu_redials_total         a new connection replaced a live link
//   modbus_driver_dtu_rejected_total        label reason (unknown, timeout, limit, oversized):
//                                           dialled connections closed before registering
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

namespace metrics {

// The series of one device (see above). Pointers are valid while a handle lives.
struct DeviceMetrics {
  prometheus::Counter* polls = nullptr;
  prometheus::Counter* skipped = nullptr;
  prometheus::Counter* failed = nullptr;
  prometheus::Counter* published = nullptr;
  prometheus::Counter* read_failures = nullptr;
  prometheus::Histogram* duration = nullptr;
  prometheus::Gauge* demoted = nullptr;
  prometheus::Counter* demotions = nullptr;
  prometheus::Counter* demoted_skips = nullptr;
};

// Why a request or connection attempt failed: the kind label's value.
enum class ErrorKind : std::uint8_t {
  Timeout,
  Refused,
  Reset,
  Aborted,
  BrokenPipe,
  Eof,
  Mismatch,
  Malformed,
  Other,
  Exception,  // with the exception code
};
// The label value: "timeout", ..., "exception_02".
std::string ErrorLabel(ErrorKind kind, std::uint8_t exception_code);

class ModbusMetrics;

// The series of one host (see above).
class HostMetrics {
 public:
  prometheus::Gauge* up = nullptr;
  prometheus::Counter* connects = nullptr;
  prometheus::Counter* reconnects = nullptr;
  prometheus::Counter* requests = nullptr;
  // Counts one failure; its series is made on the first failure of its kind.
  void Error(ErrorKind kind, std::uint8_t exception_code = 0) const;

 private:
  friend class ModbusMetrics;
  static constexpr std::size_t kSlots = static_cast<std::size_t>(ErrorKind::Exception) + 256;
  ModbusMetrics* owner_ = nullptr;
  std::string key_;
  prometheus::Gauge* info_ = nullptr;  // modbus_driver_host_info; under the owner's lock
  mutable std::array<std::atomic<prometheus::Counter*>, kSlots> errors_{};
};

class ModbusMetrics {
 public:
  // Registers the layer's families on `registry` (Metrics::Layer does this).
  explicit ModbusMetrics(prometheus::Registry& registry);
  ModbusMetrics(const ModbusMetrics&) = delete;
  ModbusMetrics& operator=(const ModbusMetrics&) = delete;

  std::shared_ptr<const DeviceMetrics> Device(const std::string& uid);
  std::shared_ptr<const HostMetrics> Host(const std::string& key);
  // Sets the host's modbus_driver_host_info to its framing; the host must have a live handle.
  void HostFraming(const std::string& key, std::string_view framing);

  // Dial-in DTU links, labelled with the id as logged (escaped): linked or ended, a redial that
  // replaced a live link, a connection closed before registering by reason (unknown, timeout,
  // limit, oversized). Any thread.
  void DtuConnected(const std::string& dtu, bool linked);
  void DtuRedial(const std::string& dtu);
  void DtuRejected(std::string_view reason);

 private:
  friend class HostMetrics;
  prometheus::Counter* AddError(const std::string& host, std::string label);
  void ReleaseDevice(const std::string& uid);
  void ReleaseHost(const std::string& key);

  prometheus::Family<prometheus::Counter>* polls_;
  prometheus::Family<prometheus::Counter>* skipped_;
  prometheus::Family<prometheus::Counter>* failed_;
  prometheus::Family<prometheus::Counter>* published_;
  prometheus::Family<prometheus::Counter>* read_failures_;
  prometheus::Family<prometheus::Histogram>* duration_;
  prometheus::Family<prometheus::Gauge>* demoted_;
  prometheus::Family<prometheus::Counter>* demotions_;
  prometheus::Family<prometheus::Counter>* demoted_skips_;
  prometheus::Family<prometheus::Gauge>* host_up_;
  prometheus::Family<prometheus::Counter>* connects_;
  prometheus::Family<prometheus::Counter>* reconnects_;
  prometheus::Family<prometheus::Counter>* requests_;
  prometheus::Family<prometheus::Counter>* request_errors_;
  prometheus::Family<prometheus::Gauge>* host_info_;
  prometheus::Family<prometheus::Gauge>* dtu_connected_;
  prometheus::Family<prometheus::Counter>* dtu_redials_;
  prometheus::Family<prometheus::Counter>* dtu_rejected_;

  // Handles given out per uid / host key; the series go with the last one.
  struct DeviceSet {
    DeviceMetrics m;
    long refs = 0;
  };
  struct HostSet {
    std::unique_ptr<HostMetrics> m;
    long refs = 0;
  };
  std::mutex mu_;  // guards both tables and every Family::Add/Remove made here
  std::unordered_map<std::string, DeviceSet> devices_;
  std::unordered_map<std::string, HostSet> hosts_;
};

}  // namespace metrics
