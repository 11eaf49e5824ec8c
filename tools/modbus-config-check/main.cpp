// modbus-config-check: checks a device configuration document before the driver runs it.
//
// Command line
//   modbus-config-check [--json] [--timeout SECONDS] FILE
//   FILE               the configuration document as the platform serves it (a JSON array of
//                      models); "-" reads standard input.
//   --json             the report as one JSON object instead of text.
//   --timeout SECONDS  the request time-out for the period check, whole seconds (0: none, the
//                      check is skipped). Default: `driver.timeout` as the driver reads it (the
//                      settings file ./etc/config with its environment overrides, e.g.
//                      DRIVER.TIMEOUT); without a settings file the environment alone, and
//                      without either the driver's default, no time-out, which is warned
//                      about (no-timeout): a silent device then blocks every device on its
//                      host.
//
// The document is decoded, derived and planned by the driver's own code, so the report shows
// the very reads the driver makes: per device its uid, id, model, host key, unit (as requests
// carry it), period, every read (area, start, quantity, the tags it covers) and the requests per
// second it costs its host; per host its polled devices, the requests per second at their
// periods and the worst-case round (reads × time-out). Then the warnings (what the driver
// accepts but will get wrong) and the errors (what it refuses), with the texts the driver logs;
// services/modbus/config_check.h lists them and defines the period check.
//
// Text report on standard output, e.g.
//   device u1 id=d1 model=m1 host=10.0.0.5:502 unit=1 period=5s requests/s=0.4
//     read area=3 start=0 quantity=6 tags=t1,t2,t3
//   host 10.0.0.5:502 devices=1 reads=2 requests/s=0.4 worst-round=10s shortest-period=5s
//   (a device or host with RTU framing or a delay adds " framing=<framing> delay=<delayMs>ms", one
//   with a pipeline above 1 " pipeline=<n>"; JSON has "framing", "delayMs" and "pipeline" for
//   every device and host, a host's delay the largest of its devices', its pipeline its first
//   device's)
//   timeout 5s
//   demotion after=3 period=30s   (driver.demoteAfter and driver.demoteSeconds; "demotion off"
//                                  when demoteAfter is 0; JSON: "demotion": {"after", "seconds"})
//   warning host-period: 主机 [...] ...
//   error: 资产 [u9] 无数据点
// Control characters in uids and tag ids are shown as \xNN in the text form.
//
// Exit status: 0 the configuration is accepted (warnings may have been printed); 1 the driver
// would refuse all or part of it (a document that does not decode, a device without data points,
// a period that cannot be scheduled, an invalid framing or one its host's devices disagree on,
// an invalid pipeline);
// 2 bad arguments, an unreadable FILE or settings file (message on standard error).
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/app/settings.h"
#include "services/client/limits.h"
#include "services/modbus/config_check.h"
#include "services/modbus/scheduler.h"

namespace {

constexpr std::string_view kUsage = "usage: modbus-config-check [--json] [--timeout SECONDS] FILE";

struct Args {
  bool json = false;
  std::optional<std::int64_t> timeout;
  std::string file;
};

[[noreturn]] void UsageError(std::string_view why) {
  std::cerr << "modbus-config-check: " << why << '\n' << kUsage << '\n';
  std::exit(2);
}

Args Parse(int argc, char** argv) {
  Args a;
  bool have_file = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view s = argv[i];
    if (s == "--json") {
      a.json = true;
    } else if (s == "--timeout") {
      if (i + 1 >= argc) UsageError("--timeout needs a number of seconds");
      std::string_view v = argv[++i];
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || p != v.data() + v.size() || n < 0)
        UsageError(fmt::format("--timeout: not a whole number of seconds: {}", v));
      a.timeout = n;
    } else if (s == "-h" || s == "--help") {
      std::cout << kUsage << '\n';
      std::exit(0);
    } else if (s.size() > 1 && s.starts_with('-')) {
      UsageError(fmt::format("unknown option {}", s));
    } else if (have_file) {
      UsageError("only one FILE");
    } else {
      a.file = s;
      have_file = true;
    }
  }
  if (!have_file) UsageError("FILE missing");
  return a;
}

std::string ReadInput(const std::string& file) {
  std::string text;
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) UsageError("cannot read standard input");
    return text;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) UsageError(fmt::format("cannot read {}", file));
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) UsageError(fmt::format("cannot read {}", file));
  return text;
}

// What the driver reads of its settings at every start, read the way it reads them.
struct DriverSettings {
  std::chrono::milliseconds timeout{0};  // driver.timeout
  std::int64_t demote_after = 0;         // driver.demoteAfter
  std::int64_t demote_seconds = 0;       // driver.demoteSeconds
  bool dtu_listen = false;               // dtu.listen is set
};

DriverSettings ReadDriverSettings() {
  auto read = [](const settings::Store& s) {
    return DriverSettings{services::LimitFromSeconds(s.GetInt("driver.timeout")),
                          s.GetInt("driver.demoteAfter"), s.GetInt("driver.demoteSeconds"),
                          !s.GetString("dtu.listen").empty()};
  };
  auto store = settings::Store::Load("./etc/");
  if (!store) {
    // No settings file at all is the one failure that leaves the environment and the defaults.
    if (!store.error().starts_with("Config File \"config\" Not Found"))
      UsageError(fmt::format("reading the settings: {}", store.error()));
    return read(settings::Store());
  }
  return read(*store);
}

std::string Printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    else
      out += c;
  }
  return out;
}

std::string Number(double v) {
  return fmt::format("{:g}", v);
}

// Nothing for plain TCP framing without delay or pipeline (the default), else
// " framing=<f> delay=<n>ms", then " pipeline=<n>" when above 1.
std::string LinkText(services::Framing f, std::chrono::milliseconds delay, int pipeline) {
  std::string out;
  if (f != services::Framing::Tcp || delay.count() != 0)
    out = fmt::format(" framing={} delay={}ms", services::FramingName(f), delay.count());
  if (pipeline > 1) out += fmt::format(" pipeline={}", pipeline);
  return out;
}

// " after=<n> period=<s>s", or " off" when demoteAfter is 0 or less.
std::string DemotionText(const DriverSettings& d) {
  if (d.demote_after <= 0) return " off";
  return fmt::format(" after={} period={}s", d.demote_after,
                     std::max<std::int64_t>(d.demote_seconds, 1));
}

void PrintText(const services::ConfigReport& r, const DriverSettings& driver) {
  for (const auto& d : r.devices) {
    fmt::print("device {} id={} model={} host={} unit={} period={}s requests/s={}{}{}\n",
               Printable(d.uid), Printable(d.id), Printable(d.model), Printable(d.host_key), d.unit,
               d.period, Number(d.requests_per_second), LinkText(d.framing, d.delay, d.pipeline),
               d.replaced ? " (replaced by a later device with the same id: not polled)" : "");
    for (const auto& rd : *d.reads) {
      std::string tags;
      for (const auto& t : rd.tags) {
        if (!tags.empty()) tags += ',';
        tags += Printable(t);
      }
      fmt::print("  read area={} start={} quantity={} tags={}\n", rd.area, rd.start, rd.quantity,
                 tags);
    }
  }
  for (const auto& h : r.hosts)
    fmt::print("host {} devices={} reads={} requests/s={} worst-round={}s shortest-period={}s{}\n",
               Printable(h.host_key), h.devices, h.reads, Number(h.requests_per_second),
               Number(h.worst_round), h.shortest_period, LinkText(h.framing, h.delay, h.pipeline));
  // Devices behind dial-in DTUs, by DTU id.
  std::vector<std::pair<std::string, std::string>> dtus;  // id, uids
  for (const auto& d : r.devices) {
    if (d.dtu.empty() || d.replaced) continue;
    auto it =
        std::find_if(dtus.begin(), dtus.end(), [&](const auto& p) { return p.first == d.dtu; });
    if (it == dtus.end()) it = dtus.insert(dtus.end(), {d.dtu, {}});
    if (!it->second.empty()) it->second += ',';
    it->second += Printable(d.uid) + "(unit " + std::to_string(d.unit) + ")";
  }
  for (const auto& [id, uids] : dtus) fmt::print("dtu {} devices={}\n", Printable(id), uids);
  if (r.timeout.count() > 0)
    fmt::print("timeout {}s\n", Number(std::chrono::duration<double>(r.timeout).count()));
  else
    fmt::print("timeout none (period check skipped)\n");
  fmt::print("demotion{}\n", DemotionText(driver));
  for (const auto& w : r.warnings)
    fmt::print("warning {}: {}\n", services::KindName(w.kind), Printable(w.text));
  for (const auto& e : r.errors) fmt::print("error: {}\n", Printable(e));
}

void PrintJson(const services::ConfigReport& r, const DriverSettings& driver) {
  using nlohmann::json;
  json devices = json::array();
  for (const auto& d : r.devices) {
    json reads = json::array();
    for (const auto& rd : *d.reads)
      reads.push_back(
          {{"area", rd.area}, {"start", rd.start}, {"quantity", rd.quantity}, {"tags", rd.tags}});
    devices.push_back({{"uid", d.uid},
                       {"id", d.id},
                       {"model", d.model},
                       {"host", d.host_key},
                       {"dtu", d.dtu},
                       {"unit", d.unit},
                       {"framing", services::FramingName(d.framing)},
                       {"delayMs", d.delay.count()},
                       {"pipeline", d.pipeline},
                       {"interval", d.interval},
                       {"period", d.period},
                       {"polled", !d.replaced},
                       {"reads", std::move(reads)},
                       {"requestsPerSecond", d.requests_per_second}});
  }
  json hosts = json::array();
  for (const auto& h : r.hosts)
    hosts.push_back({{"host", h.host_key},
                     {"devices", h.devices},
                     {"reads", h.reads},
                     {"requestsPerSecond", h.requests_per_second},
                     {"worstRound", h.worst_round},
                     {"shortestPeriod", h.shortest_period},
                     {"framing", services::FramingName(h.framing)},
                     {"delayMs", h.delay.count()},
                     {"pipeline", h.pipeline}});
  json warnings = json::array();
  for (const auto& w : r.warnings)
    warnings.push_back({{"kind", services::KindName(w.kind)}, {"text", w.text}});
  json out = {{"devices", std::move(devices)},
              {"hosts", std::move(hosts)},
              {"timeout", std::chrono::duration<double>(r.timeout).count()},
              {"demotion",
               {{"after", std::max<std::int64_t>(driver.demote_after, 0)},
                {"seconds", std::max<std::int64_t>(driver.demote_seconds, 1)}}},
              {"warnings", std::move(warnings)},
              {"errors", r.errors}};
  // Uids are the platform's bytes: invalid UTF-8 is replaced rather than failing the report.
  std::cout << out.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = Parse(argc, argv);
  const std::string document = ReadInput(args.file);

  services::CheckOptions opts;
  const DriverSettings driver = ReadDriverSettings();
  opts.timeout = args.timeout ? services::LimitFromSeconds(*args.timeout) : driver.timeout;
  opts.warn_no_timeout = true;
  opts.dtu_listen = driver.dtu_listen;
  // The driver's own scheduler judges the periods; it never runs here.
  boost::asio::io_context io;
  services::Scheduler scheduler(io.get_executor());
  opts.schedule = [&scheduler](std::string_view spec) -> std::optional<std::string> {
    auto p = scheduler.ParseSpec(spec);
    if (p) return std::nullopt;
    return p.error();
  };

  const auto report = services::CheckConfiguration(document, opts);
  if (args.json)
    PrintJson(report, driver);
  else
    PrintText(report, driver);
  std::cout.flush();
  return report.errors.empty() ? 0 : 1;
}
