/*
 * Turns the driver's accepted device entries into a report of reads, hosts, warnings and errors.
 * Facts works out each read plan's reads and tag warnings once and caches them by plan. Add
 * records one device with its link settings and uid warnings, and marks earlier devices with the
 * same id as replaced. Refuse collects error texts. Finish, called on an rvalue, consumes the
 * check and adds the duplicate-uid, shared DTU unit and host period warnings. CheckConfiguration
 * repeats the driver's decode, derive, link join and schedule steps, feeding each device to Add or
 * Refuse.
 */
#include "services/modbus/config_check.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "models/decode.h"
#include "services/client/handler.h"
#include "services/device/planning.h"
#include "services/modbus/config.h"

namespace services {

namespace {

constexpr std::int64_t kMaxAddress = 65535;

bool IsBitArea(std::int64_t area) noexcept {
  return area == models::kAreaCoils || area == models::kAreaDiscreteInputs;
}

// Whether Offset..Offset + Length - 1 leaves 0..65535, without overflowing on hostile values.
bool OutsideAddresses(const models::Tag& t) noexcept {
  // Offset is checked first, so the subtraction cannot overflow. For example, Offset 65530 with
  // Length 10 gives 10 > 65536 - 65530 = 6, so the tag is outside.
  return t.Offset < 0 || t.Offset > kMaxAddress || t.Length > kMaxAddress + 1 - t.Offset;
}

// Whether bit `index` lies outside the tag's bits (8 per unit in bit areas, 16 per register).
bool OutsideBits(const models::Tag& t, std::int64_t index) noexcept {
  const std::int64_t per_unit = IsBitArea(t.Area) ? 8 : 16;
  // A negative index, or a tag with no units, has no bit the index could name.
  if (index < 0 || t.Length <= 0) return true;
  // When Length × per_unit would overflow, the tag covers more bits than any int64 index, so the
  // index is inside. A register tag of Length 2 has bits 0..31: index 32 is outside.
  return t.Length <= std::numeric_limits<std::int64_t>::max() / per_unit &&
         index >= t.Length * per_unit;
}

// Texts carry no device prefix, because one plan's warnings are shared by all its devices.
// kinds[i] always belongs with texts[i].
void TagWarnings(const models::Tag& t, std::vector<std::string>& texts,
                 std::vector<WarningKind>& kinds) {
  const auto add = [&](WarningKind k, std::string s) {
    kinds.push_back(k);
    texts.push_back(fmt::format("数据点 [{}] {}", t.ID, s));
  };
  if (OutsideAddresses(t))
    add(WarningKind::AddressRange,
        fmt::format("地址超出0..65535,区域{},地址{},长度{}", t.Area, t.Offset, t.Length));
  // Bit areas are limited by a bit count, register areas by a register count.
  const std::int64_t max = IsBitArea(t.Area) ? kMaxReadBits : kMaxReadRegisters;
  if (t.Length > max)
    add(WarningKind::ReadLimit, fmt::format("长度超出单次读取上限,长度{},上限{}", t.Length, max));
  if (t.Index && OutsideBits(t, *t.Index))
    add(WarningKind::BitIndex, fmt::format("位下标超出读取范围,下标{},长度{}", *t.Index, t.Length));
}

// {:g} prints 1.5 as "1.5" and 3.0 as "3".
std::string Seconds(double s) {
  return fmt::format("{:g}", s);
}

}  // namespace

std::string_view KindName(WarningKind k) noexcept {
  switch (k) {
    case WarningKind::AddressRange:
      return "address-range";
    case WarningKind::ReadLimit:
      return "read-limit";
    case WarningKind::BitIndex:
      return "bit-index";
    case WarningKind::UidNul:
      return "uid-nul";
    case WarningKind::UidWildcard:
      return "uid-wildcard";
    case WarningKind::UidSlash:
      return "uid-slash";
    case WarningKind::DuplicateUid:
      return "duplicate-uid";
    case WarningKind::DuplicateId:
      return "duplicate-id";
    case WarningKind::HostPeriod:
      return "host-period";
    case WarningKind::DtuSharedUnit:
      return "dtu-shared-unit";
    case WarningKind::DtuNoListener:
      return "dtu-no-listener";
    case WarningKind::RtuBroadcast:
      return "rtu-broadcast";
    case WarningKind::NoTimeout:
      return "no-timeout";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

const ConfigCheck::PlanFacts& ConfigCheck::Facts(const std::shared_ptr<const DevicePlan>& plan) {
  // The key is the plan's address. plans_ keeps every keyed plan alive, so a freed plan's address
  // cannot be reused to give wrong facts. References into the unordered_map stay valid across
  // inserts.
  if (auto it = facts_.find(plan.get()); it != facts_.end()) return it->second;
  PlanFacts f;
  auto reads = std::make_shared<std::vector<CheckedRead>>();
  reads->reserve(plan->groups.size());
  for (const auto& g : plan->groups) {
    // Each group is one read request, spanning its tags.
    const auto span = groupReadSpan(g.tags);
    CheckedRead r{g.area, span.Start, span.Quantity, {}};
    r.tags.reserve(g.tags.size());
    for (const auto& t : g.tags) {
      r.tags.push_back(t.ID);
      // Warnings follow planned order: group by group, then tag by tag.
      TagWarnings(t, f.tag_warnings, f.tag_kinds);
    }
    reads->push_back(std::move(r));
  }
  f.reads = std::move(reads);
  plans_.push_back(plan);
  return facts_.emplace(plan.get(), std::move(f)).first->second;
}

void ConfigCheck::Add(const DeviceEntry& entry) {
  const auto& d = entry.device;
  const auto& st = d.DeviceConfig.Settings;
  const PlanFacts& f = Facts(entry.plan);

  CheckedDevice c;
  c.id = d.Id;
  c.uid = d.Uid;
  c.model = st.Model;
  c.host_key = entry.host_key;
  // A DTU host key is "dtu " followed by the escaped id.
  if (c.host_key.starts_with("dtu ")) c.dtu = c.host_key.substr(4);
  c.unit = entry.unit;
  c.interval = st.Interval;
  // Interval 0 or negative counts as 1 second. For example, -3 gives a period of 1.
  c.period = std::max<std::int64_t>(st.Interval, 1);
  c.reads = f.reads;
  // For example, 4 reads with a period of 10 s give 0.4 requests per second.
  c.requests_per_second = static_cast<double>(f.reads->size()) / static_cast<double>(c.period);
  // When DeviceLink fails, the defaults stay in place: Tcp, no delay, pipeline 1, dialled.
  if (auto link = DeviceLink(d)) {
    c.framing = link->framing;
    c.delay = link->delay;
    c.pipeline = link->pipeline;
    c.dialled = link->dtu.empty();
  }

  const std::string who = "资产 [" + d.Uid + "] ";
  for (std::size_t i = 0; i < f.tag_warnings.size(); ++i)
    device_warnings_.push_back({f.tag_kinds[i], who + f.tag_warnings[i]});
  if (d.Uid.find('\0') != std::string::npos)
    device_warnings_.push_back(
        {WarningKind::UidNul, who + "标识含有NUL字符,数据会发布到其他资产的主题"});
  if (d.Uid.find_first_of("+#") != std::string::npos)
    device_warnings_.push_back({WarningKind::UidWildcard, who + "标识含有'+'或'#',数据发布会失败"});
  if (d.Uid.find('/') != std::string::npos)
    device_warnings_.push_back({WarningKind::UidSlash, who + "标识含有'/',数据主题多出一级"});
  if (c.framing == Framing::RtuOverTcp && c.unit == kBroadcastUnit)
    device_warnings_.push_back(
        {WarningKind::RtuBroadcast, who + "分帧方式rtuovertcp下单元0是广播地址,读写都会失败"});

  // by_id_ holds the index of the latest device with each id. Three devices with one id give two
  // warnings: each one names the device it replaces, which is then marked and left out of every
  // later count.
  if (auto [it, added] = by_id_.try_emplace(d.Id, devices_.size()); !added) {
    auto& earlier = devices_[it->second];
    earlier.replaced = true;
    device_warnings_.push_back(
        {WarningKind::DuplicateId,
         fmt::format("资产 [{}] 编号 [{}] 重复,已被后面的资产替换", earlier.uid, d.Id)});
    it->second = devices_.size();
  }
  devices_.push_back(std::move(c));
}

void ConfigCheck::Refuse(std::string text) {
  errors_.push_back(std::move(text));
}

ConfigReport ConfigCheck::Finish(std::chrono::milliseconds timeout) && {
  ConfigReport r;
  r.timeout = timeout;
  // Errors and device warnings are moved first, so host-level warnings come after them.
  r.errors = std::move(errors_);
  r.warnings = std::move(device_warnings_);

  // Uids of polled devices, counted in order of first appearance.
  std::vector<std::pair<std::string, std::size_t>> uids;
  std::unordered_map<std::string, std::size_t> uid_at;
  std::unordered_map<std::string, std::size_t> host_at;
  const double t = std::chrono::duration<double>(timeout).count();
  for (const auto& d : devices_) {
    // Replaced devices are not polled, so they count toward no uid or host.
    if (d.replaced) continue;
    auto [u, new_uid] = uid_at.try_emplace(d.uid, uids.size());
    if (new_uid) uids.emplace_back(d.uid, 0);
    ++uids[u->second].second;

    auto [h, new_host] = host_at.try_emplace(d.host_key, r.hosts.size());
    // The host's first polled device sets its framing, its pipeline and the starting shortest
    // period. A DTU host keeps pipeline 1.
    if (new_host)
      r.hosts.push_back(CheckedHost{d.host_key, 0, 0, 0, d.period, 0, d.framing, d.delay,
                                    d.dialled ? d.pipeline : 1});
    auto& host = r.hosts[h->second];
    // The delay is the largest asked for, as JoinLink does.
    host.delay = std::max(host.delay, d.delay);
    ++host.devices;
    host.reads += d.reads->size();
    host.requests_per_second += d.requests_per_second;
    host.shortest_period = std::min(host.shortest_period, d.period);
  }
  for (const auto& [uid, n] : uids)
    if (n > 1)
      r.warnings.push_back(
          {WarningKind::DuplicateUid, fmt::format("资产 [{}] 标识重复,共{}个资产", uid, n)});
  // Devices behind one DTU with one unit id: both read the same device.
  std::unordered_map<std::string, std::string> dtu_unit;  // "<dtu>\n<unit>" -> first uid
  for (const auto& d : devices_) {
    if (d.replaced || d.dtu.empty()) continue;
    // The key joins the DTU id and the unit with a newline. Each later device is warned about
    // against the first uid; three alike give two warnings.
    auto [it, first] = dtu_unit.try_emplace(d.dtu + '\n' + std::to_string(d.unit), d.uid);
    if (!first)
      r.warnings.push_back(
          {WarningKind::DtuSharedUnit, fmt::format("DTU [{}] 下资产 [{}] 与 [{}] 单元号{}相同",
                                                   d.dtu, it->second, d.uid, d.unit)});
  }
  for (auto& h : r.hosts) {
    // A pipelined batch waits out one time-out for all its reads.
    const int p = EffectivePipeline(LinkSettings{h.framing, h.delay, {}, h.pipeline});
    // For example, a 1 s time-out, 10 reads and p = 4 give ceil(2.5) = 3, so 3 s. A shortest
    // period of 2 s then draws a warning.
    h.worst_round = t * std::ceil(static_cast<double>(h.reads) / p);
    // With no time-out, requests wait without limit, so no bound exists to check.
    if (t > 0 && h.worst_round > static_cast<double>(h.shortest_period))
      r.warnings.push_back(
          {WarningKind::HostPeriod,
           fmt::format("主机 [{}] 读取无法在周期内完成,{}个资产共{}次读取,超时{}s,最长需时{}s,"
                       "超过最短周期{}s",
                       h.host_key, h.devices, h.reads, Seconds(t), Seconds(h.worst_round),
                       h.shortest_period)});
  }
  // The devices include replaced ones, marked as such.
  r.devices = std::move(devices_);
  return r;
}

ConfigReport CheckConfiguration(std::string_view document, const CheckOptions& opts) {
  auto decoded = models::DecodeModels(document);
  // A document that fails to decode yields a report holding only that error.
  if (!decoded) {
    ConfigReport r;
    r.timeout = opts.timeout;
    r.errors.push_back("解析配置错误," + decoded.error());
    return r;
  }
  ConfigCheck check;
  PlanCache plans;
  // The driver registers the jobs after every device is in, and only for the last device of each
  // id, so their errors come last and only for those.
  std::vector<std::pair<std::string, std::string>> schedule_errors;  // id, text
  std::unordered_map<std::string, const models::Device*> last_of_id;
  std::unordered_map<std::string, LinkSettings> links;  // per host key
  for (const auto& model : *decoded)
    for (const auto& device : model.Devices) last_of_id[device.Id] = &device;
  for (const auto& model : *decoded) {
    for (const auto& device : model.Devices) {
      auto d = DeriveDevice(model, device, /*copy_model_commands=*/false);
      if (!d) {
        check.Refuse(std::move(d.error()));
        continue;
      }
      // As the driver: the host's first accepted device sets its framing.
      auto link = DeviceLink(*d);
      std::string host;
      if (link) {
        host = LinkKey(*d, *link);
        if (auto known = links.find(host); known != links.end()) {
          if (auto joined = JoinLink(known->second, *link, d->Uid, host); !joined)
            link = std::unexpected(std::move(joined.error()));
        } else {
          links.emplace(host, *link);
        }
      }
      if (!link) {
        check.Refuse(std::move(link.error()));
        continue;
      }
      // plans lets devices with equal tables share one plan, and so one set of Facts.
      auto entry = BuildEntry(std::move(*d), std::move(host), 0, plans);
      if (opts.schedule && last_of_id[device.Id] == &device) {
        // A device refused by the scheduler is not added, and its error waits until every
        // derivation error is in.
        if (auto why = opts.schedule(entry->spec)) {
          schedule_errors.emplace_back(
              device.Id, fmt::format("启动资产 [{}] 定时错误,{}", entry->device.Uid, *why));
          continue;
        }
      }
      check.Add(*entry);
    }
  }
  for (auto& [id, text] : schedule_errors) check.Refuse(std::move(text));
  auto report = std::move(check).Finish(opts.timeout);
  // Compares the optional: true only when dtu_listen is set and false. Unset means no check.
  if (opts.dtu_listen == false &&
      std::any_of(report.devices.begin(), report.devices.end(),
                  [](const CheckedDevice& d) { return !d.dtu.empty(); }))
    report.warnings.push_back({WarningKind::DtuNoListener, std::string(kDtuNoListenerWarning)});
  // A non-empty hosts list means at least one device is polled.
  if (opts.warn_no_timeout && opts.timeout.count() == 0 && !report.hosts.empty())
    report.warnings.push_back({WarningKind::NoTimeout, std::string(kNoTimeoutWarning)});
  return report;
}

}  // namespace services
