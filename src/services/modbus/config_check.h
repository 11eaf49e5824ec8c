// Checking a device configuration before (and while) the driver runs it: what each device will
// read and cost its host, what the driver refuses, and what it accepts but will get wrong.
//
// Shared by the configuration check tool (tools/modbus-config-check) and the driver's start,
// which logs the warnings once each time a configuration is applied. Both see the very devices
// and read plans the driver polls: the tool runs the driver's decoding, derivation and planning
// (CheckConfiguration); the driver hands over the entries it has just built (ConfigCheck::Add).
//
// Errors (the driver refuses): a document that does not decode ("解析配置错误,<reason>"), a
// device without data points ("资产 [<uid>] 无数据点"), a polling period the scheduler cannot
// represent ("启动资产 [<uid>] 定时错误,<reason>"; only when a schedule check is given), a device
// whose framing, delayMs or pipeline is invalid or whose framing differs from that of its host's
// first device (DeviceLink, JoinLink in config.h). The texts are the driver's own.
//
// Warnings (accepted, but will misbehave): per device in document order its tags' (in planned
// order) and its uid's, a duplicate id where it occurs; then duplicate uids; then hosts. Each
// device of a shared data-point table gets the table's warnings under its own uid. The texts:
//  - a tag that occupies an address outside 0..65535 after automatic addressing (Offset below 0,
//    or Offset + Length - 1 above 65535): its request addresses are cut to 16 bits and read
//    another register;
//    "资产 [<uid>] 数据点 [<tag>] 地址超出0..65535,区域<area>,地址<offset>,长度<length>"
//  - a tag longer than one read may carry (125 registers, or 2000 bits in areas 1 and 2; a long
//    "String" is the usual case): its read is refused on every poll;
//    "资产 [<uid>] 数据点 [<tag>] 长度超出单次读取上限,长度<length>,上限<max>"
//  - a tag whose bit index lies outside its own bits (below 0, or at least 16 × Length in
//    register areas, 8 × Length in areas 1 and 2): its group fails to decode on every poll;
//    "资产 [<uid>] 数据点 [<tag>] 位下标超出读取范围,下标<index>,长度<length>"
//  - a device uid holding a NUL character (the topic is cut there: its records land on another
//    device's topic), "+" or "#" (MQTT wildcards: every publish fails) or "/" (adds a topic
//    level), one warning per kind:
//    "资产 [<uid>] 标识含有NUL字符,数据会发布到其他资产的主题"
//    "资产 [<uid>] 标识含有'+'或'#',数据发布会失败"
//    "资产 [<uid>] 标识含有'/',数据主题多出一级"
//  - a uid held by more than one polled device (their records and log records mix):
//    "资产 [<uid>] 标识重复,共<n>个资产"
//  - a device id held by more than one device: only the last one is polled (and takes
//    commands), the earlier ones are dropped:
//    "资产 [<uid>] 编号 [<id>] 重复,已被后面的资产替换"
//  - a device with RTU framing and unit 0 (broadcast: no device answers, so every read and
//    write fails at once):
//    "资产 [<uid>] 分帧方式rtuovertcp下单元0是广播地址,读写都会失败"
//  - a host whose devices cannot complete their reads within a period at the configured
//    time-out (see below):
//    "主机 [<host key>]
//    读取无法在周期内完成,<n>个资产共<r>次读取,超时<t>s,最长需时<w>s,超过最短周期<p>s"
//
//  - two polled devices behind one dial-in DTU with the same unit id (they read one device):
//    "DTU [<id>] 下资产 [<uid>] 与 [<uid>] 单元号<unit>相同"
//  - devices that name a DTU while no DTU listener is configured (CheckOptions::dtu_listen
//    false; only CheckConfiguration): kDtuNoListenerWarning
//  - no request time-out (driver.timeout 0) while devices are polled; only CheckConfiguration
//    reports it, last, when asked to (CheckOptions::warn_no_timeout; the tool does):
//    kNoTimeoutWarning
//
// The period check. Requests to one host are strictly serial and the jobs of one due time start
// together, so in the worst case (every request runs into the time-out T) a device waits for the
// reads of every device of its host. For a host with polled devices d, each making r_d reads per
// poll with period p_d (seconds, at least 1): W = T × Σ r_d; with n requests in flight
// (pipeline, when in effect) a batch of n waits out one time-out: W = T × ⌈Σ r_d / n⌉. The host is
// warned about when W > min p_d: its shortest-period device then misses due times (a run due while
// the previous one still goes is skipped). No time-out (T = 0: requests wait without limit) skips
// the check.
//
// Cost: requests per second of a device = r_d / p_d; of a host, the sum over its polled devices.
//
// Pure: no I/O, no clock, no shared state. One ConfigCheck belongs to one caller; distinct
// objects and CheckConfiguration may be used from any threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "services/client/rtu_frame.h"
#include "services/modbus/plan_cache.h"

namespace services {

// One planned read request, its start and quantity as planned (not cut to 16 bits).
struct CheckedRead {
  std::int64_t area = 0;
  std::int64_t start = 0;
  std::int64_t quantity = 0;
  std::vector<std::string> tags;  // ids of the tags it covers, in planned order
};

struct CheckedDevice {
  std::string id;
  std::string uid;
  std::string model;
  std::string host_key;
  std::string dtu;            // the DTU id as logged (escaped); empty for a dialled host
  std::uint8_t unit = 0;      // as requests carry it
  std::int64_t interval = 0;  // configured (inherited, defaulted) seconds
  std::int64_t period = 0;    // seconds between polls: the interval, at least 1
  Framing framing = Framing::Tcp;
  std::chrono::milliseconds delay{0};  // the device's own delayMs
  int pipeline = 1;                    // the device's own pipeline
  bool dialled = true;                 // reached at ip:port (not through a dial-in DTU)
  bool replaced = false;               // a later device with the same id took its place: not polled
  std::shared_ptr<const std::vector<CheckedRead>> reads;  // shared by devices with one table
  double requests_per_second = 0;
};

struct CheckedHost {
  std::string host_key;
  std::size_t devices = 0;  // polled devices
  std::size_t reads = 0;    // reads of one poll of each
  double requests_per_second = 0;
  std::int64_t shortest_period = 0;    // seconds
  double worst_round = 0;              // seconds: time-out × reads (0 without time-out)
  Framing framing = Framing::Tcp;      // its devices agree on it
  std::chrono::milliseconds delay{0};  // the largest delayMs of its devices
  // Requests in flight as configured by its first device (1 for a DTU); it runs with 1 when a
  // delay is set.
  int pipeline = 1;
};

enum class WarningKind {
  AddressRange,
  ReadLimit,
  BitIndex,
  UidNul,
  UidWildcard,
  UidSlash,
  DuplicateUid,
  DuplicateId,
  HostPeriod,
  RtuBroadcast,
  NoTimeout,
  DtuSharedUnit,
  DtuNoListener,
};
// "address-range", "read-limit", "bit-index", "uid-nul", "uid-wildcard", "uid-slash",
// "duplicate-uid", "duplicate-id", "host-period", "rtu-broadcast", "no-timeout".
std::string_view KindName(WarningKind k) noexcept;

inline constexpr std::string_view kNoTimeoutWarning =
    "未设置超时(driver.timeout为0):一个不应答的设备会让同一主机上的所有设备一直等待";

inline constexpr std::string_view kDtuNoListenerWarning =
    "有资产配置了dtu,但dtu.listen为空:这些资产无法连接";

struct ConfigWarning {
  WarningKind kind;
  std::string text;
};

struct ConfigReport {
  std::vector<CheckedDevice> devices;  // accepted devices in document order
  std::vector<CheckedHost> hosts;      // in order of first appearance
  std::vector<ConfigWarning> warnings;
  std::vector<std::string> errors;  // the driver's texts, in the order it reports them
  std::chrono::milliseconds timeout{0};
};

// Collects the devices of one start. Not thread-safe.
class ConfigCheck {
 public:
  // An accepted device, as the driver built it (its plan is kept alive by the check).
  void Add(const DeviceEntry& entry);
  // A device or schedule the driver refuses, with its text.
  void Refuse(std::string text);
  // The report; `timeout` is the request time-out of the start (0: none).
  ConfigReport Finish(std::chrono::milliseconds timeout) &&;

 private:
  struct PlanFacts {
    std::shared_ptr<const std::vector<CheckedRead>> reads;
    std::vector<std::string> tag_warnings;  // texts after "资产 [<uid>] "
    std::vector<WarningKind> tag_kinds;
  };
  const PlanFacts& Facts(const std::shared_ptr<const DevicePlan>& plan);

  std::vector<CheckedDevice> devices_;
  std::vector<std::string> errors_;
  std::vector<ConfigWarning> device_warnings_;  // per device, in order of addition
  std::unordered_map<const DevicePlan*, PlanFacts> facts_;
  std::vector<std::shared_ptr<const DevicePlan>> plans_;  // keeps facts_' keys alive
  std::unordered_map<std::string, std::size_t> by_id_;    // latest device per id
};

struct CheckOptions {
  std::chrono::milliseconds timeout{0};
  // Warn (no-timeout) when `timeout` is 0 and devices are polled: the tool's own warning, which
  // the driver's start does not log.
  bool warn_no_timeout = false;
  // Whether dtu.listen is set; false: devices that name a DTU are warned about. Unset: no check.
  std::optional<bool> dtu_listen;
  // The scheduler's verdict on a device's "@every <interval>s": nullopt when it can be scheduled,
  // else its reason. Unset: every interval counts as schedulable.
  std::function<std::optional<std::string>(std::string_view spec)> schedule;
};

// The whole check of a configuration document, decoded, derived and planned as the driver does.
ConfigReport CheckConfiguration(std::string_view document, const CheckOptions& opts);

}  // namespace services
