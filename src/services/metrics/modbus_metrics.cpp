// The Modbus layer's families: registered once per Metrics, series made and removed per device
// and host as starts hand out and drop their handles.
#include "services/metrics/modbus_metrics.h"

#include <utility>

#include "runtime/metrics/metrics.h"

namespace metrics {

namespace {

using prometheus::Histogram;

// From a fast read of a nearby device to a poll stuck behind a slow host's time-outs.
const Histogram::BucketBoundaries& DurationBuckets() {
  // Bucket bounds in seconds, from 1 ms to 30 s. The list is a function-local static, so it is
  // built once on first use and every device's histogram shares it.
  static const Histogram::BucketBoundaries b{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                             0.25,  0.5,    1,     2.5,  5,     10,   30};
  return b;
}

// Indexed by the ErrorKind value, so the order must match the enum from Timeout to Other.
// Exception has no entry here; ErrorLabel builds its label from the code instead.
constexpr const char* kKindLabels[] = {"timeout", "refused",  "reset",     "aborted", "broken_pipe",
                                       "eof",     "mismatch", "malformed", "other"};

}  // namespace

// Exception codes below 10 get a leading zero, so a code is written with at least two digits: 2
// gives "exception_02", 11 gives "exception_11" and 255 gives "exception_255".
std::string ErrorLabel(ErrorKind kind, std::uint8_t exception_code) {
  if (kind != ErrorKind::Exception) return kKindLabels[static_cast<std::size_t>(kind)];
  std::string s = "exception_";
  if (exception_code < 10) s += '0';
  s += std::to_string(exception_code);
  return s;
}

// Each kind has its own slot, and exceptions take Exception's index plus the code. With Exception
// at 9, code 11 lands in slot 20, and codes 0 to 255 all fit in kSlots.
void HostMetrics::Error(ErrorKind kind, std::uint8_t exception_code) const {
  std::size_t slot = static_cast<std::size_t>(kind);
  if (kind == ErrorKind::Exception) slot += exception_code;
  // The series is made only on a kind's first failure. AddError takes the owner's lock, so later
  // counts of that kind are lock-free. The acquire load pairs with the release store below.
  auto* c = errors_[slot].load(std::memory_order_acquire);
  if (!c) {
    c = owner_->AddError(key_, ErrorLabel(kind, exception_code));
    errors_[slot].store(c, std::memory_order_release);
  }
  c->Increment();
}

// Registers each family once on the registry; series are added later, per device in Device and per
// host in Host.
ModbusMetrics::ModbusMetrics(prometheus::Registry& r) {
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
  // Creates the four reason series at zero, so they are exported before any connection has been
  // rejected.
  for (const char* reason : {"unknown", "timeout", "limit", "oversized"})
    dtu_rejected_->Add({{"reason", reason}});
}

// Counted under mu_: only the handle that takes refs from 0 to 1 adds the nine uid-labelled
// series, and later handles get the same set. The address of set.m stays valid while the entry
// lives, because unordered_map does not move its elements on rehash.
std::shared_ptr<const DeviceMetrics> ModbusMetrics::Device(const std::string& uid) {
  std::lock_guard lk(mu_);
  auto& set = devices_[uid];
  if (set.refs++ == 0) {
    const prometheus::Labels l{{"uid", uid}};
    set.m = DeviceMetrics{
        &polls_->Add(l),     &skipped_->Add(l),       &failed_->Add(l),
        &published_->Add(l), &read_failures_->Add(l), &duration_->Add(l, DurationBuckets()),
        &demoted_->Add(l),   &demotions_->Add(l),     &demoted_skips_->Add(l)};
  }
  // The shared_ptr does not own the set; its deleter only calls ReleaseDevice. It captures this,
  // so the ModbusMetrics must outlive every handle.
  return {&set.m, [this, uid](const DeviceMetrics*) { ReleaseDevice(uid); }};
}

void ModbusMetrics::ReleaseDevice(const std::string& uid) {
  std::lock_guard lk(mu_);
  auto it = devices_.find(uid);
  // An unknown uid is ignored. The series are removed and the entry erased only when the last
  // handle goes.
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

// Counted like Device. HostMetrics sits in a unique_ptr because its atomics cannot be moved. Error
// series are made later by Error, and the info series by HostFraming.
std::shared_ptr<const HostMetrics> ModbusMetrics::Host(const std::string& key) {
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

void ModbusMetrics::HostFraming(const std::string& key, std::string_view framing) {
  std::lock_guard lk(mu_);
  auto it = hosts_.find(key);
  // A key without a live handle is ignored. Removing the old info series first keeps at most one
  // framing series per host.
  if (it == hosts_.end()) return;
  auto& h = *it->second.m;
  if (h.info_) host_info_->Remove(h.info_);
  h.info_ = &host_info_->Add({{"host", key}, {"framing", std::string(framing)}});
  h.info_->Set(1);
}

void ModbusMetrics::DtuConnected(const std::string& dtu, bool linked) {
  std::lock_guard lk(mu_);
  // These dtu-labelled series are added or reused on each call and are never removed here.
  dtu_connected_->Add({{"dtu", dtu}}).Set(linked ? 1 : 0);
}

void ModbusMetrics::DtuRedial(const std::string& dtu) {
  std::lock_guard lk(mu_);
  dtu_redials_->Add({{"dtu", dtu}}).Increment();
}

void ModbusMetrics::DtuRejected(std::string_view reason) {
  std::lock_guard lk(mu_);
  dtu_rejected_->Add({{"reason", std::string(reason)}}).Increment();
}

// Called from HostMetrics::Error; the lock covers Family::Add, as it does for every Add and Remove
// made in this class.
prometheus::Counter* ModbusMetrics::AddError(const std::string& host, std::string label) {
  std::lock_guard lk(mu_);
  return &request_errors_->Add({{"host", host}, {"kind", std::move(label)}});
}

void ModbusMetrics::ReleaseHost(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = hosts_.find(key);
  if (it == hosts_.end() || --it->second.refs > 0) return;
  const auto& h = *it->second.m;
  host_up_->Remove(h.up);
  connects_->Remove(h.connects);
  reconnects_->Remove(h.reconnects);
  requests_->Remove(h.requests);
  if (h.info_) host_info_->Remove(h.info_);
  // Only slots that Error has filled hold a counter; each one of them is removed along with the
  // host.
  for (auto& slot : h.errors_)
    if (auto* c = slot.load(std::memory_order_acquire)) request_errors_->Remove(c);
  hosts_.erase(it);
}

}  // namespace metrics
