// bench_peers_bare: the polling workload with nothing between the program and its sockets, the
// floor the driver's CPU time is set against.
//
//   bench_peers_bare --devices FILE --mqtt PORT [--log-records] [--serial]
//
// FILE has one device a line: "uid modelId nodeId host port unit". Every device has the
// workload's 30 tags in three holding-register reads: 10 Int16 at 0-9 scaled 0..1000 to 0..100,
// 10 UInt32 at 10-29, 10 big-endian floats at 30-49 rounded to 2 places.
//
// One thread, one epoll loop, non-blocking sockets, one connection per host opened at start.
// On every whole wall-clock second each device is polled, in one of two wire patterns:
//   pipelined (default)  each device's three read requests go out in one write, all devices of
//                        all hosts at once (the transaction ids tell the replies apart);
//   --serial             one request in flight per connection, as the driver keeps it: a
//                        device's three reads one after the other, then the host's next device,
//                        each request written once the previous reply is in (one write and one
//                        read per request).
// Once all three replies of a device are in, its record
//   {"uid":..,"modelId":..,"nodeId":..,"fields":{"f0":..,..,"u9":..},"time":<unix ms>}
// goes out as a raw MQTT 3.1.1 PUBLISH (QoS 0) on data/<uid>. Every PUBLISH of one loop turn
// leaves in a single write. With --log-records each poll also publishes what the driver logs to
// the platform on logs/debug/<uid>: one record per reply (its bytes in decimal) and one with the
// decoded values, 5 messages per poll in all.
//
// A poll still unanswered when the next one falls due is dropped; with --serial a host whose
// round is not done starts the new one once the reply in flight (dropped) is in. A host that
// never answers stalls its connection: the simulators always answer. A lost connection (a host or
// the broker) ends the program with status 1; SIGTERM or SIGINT end it with status 0. Prints
// "ready" once every connection is up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

struct Group {
  std::uint16_t address;
  std::uint16_t quantity;
  const char* type;  // data type of its tags, for the result log
};
constexpr std::array<Group, 3> kGroups{
    {{0, 10, "Int16BE"}, {10, 20, "UInt32BE"}, {30, 20, "FloatBE"}}};
constexpr unsigned kAllGroups = 7;
constexpr int kTagsPerGroup = 10;

struct Device {
  std::string uid, model, node;
  std::uint8_t unit = 1;
  std::size_t host = 0;
  std::array<std::uint16_t, 50> regs{};  // by register address
  unsigned got = 0;                      // bit per group replied to in the current poll
  bool polling = false;
};

struct Request {
  std::uint16_t tid;
  std::uint32_t device;
  std::uint8_t group;
};

struct Conn {
  int fd = -1;
  std::string out;  // bytes a full socket did not take yet
  bool want_out = false;
};

struct Host {
  Conn conn;
  std::vector<std::uint8_t> in;
  std::vector<Request> pending;
  std::uint16_t next_tid = 0;
  // --serial: the host's devices in poll order, the next read of the round (device position x 3
  // + group) and whether a request is on the wire (its reply may belong to a dropped round).
  std::vector<std::uint32_t> devices;
  std::size_t cursor = 0;
  bool in_flight = false;
};

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) {
  g_stop = 1;
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench_peers_bare: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

std::int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int ConnectTcp(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    errno = EINVAL;
    Die(host.c_str());
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) Die(host.c_str());
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SetNonBlocking(int fd) {
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) Die("fcntl");
}

void Watch(int ep, int fd, std::uint32_t events, std::uint64_t key) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  if (epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev) != 0 && epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0)
    Die("epoll_ctl");
}

// Writes what the socket takes now; the rest waits in `out` for EPOLLOUT.
void Send(int ep, std::uint64_t key, Conn& c, const char* data, std::size_t n) {
  if (c.out.empty()) {
    const ssize_t w = write(c.fd, data, n);
    if (w < 0 && errno != EAGAIN) Die("write");
    const std::size_t done = w < 0 ? 0 : static_cast<std::size_t>(w);
    if (done == n) return;
    data += done;
    n -= done;
  }
  c.out.append(data, n);
  if (!c.want_out) {
    c.want_out = true;
    Watch(ep, c.fd, EPOLLIN | EPOLLOUT, key);
  }
}

void Flush(int ep, std::uint64_t key, Conn& c) {
  while (!c.out.empty()) {
    const ssize_t w = write(c.fd, c.out.data(), c.out.size());
    if (w < 0) {
      if (errno == EAGAIN) return;
      Die("write");
    }
    c.out.erase(0, static_cast<std::size_t>(w));
  }
  c.want_out = false;
  Watch(ep, c.fd, EPOLLIN, key);
}

void AppendLength(std::string& out, std::size_t n) {
  do {
    auto b = static_cast<std::uint8_t>(n % 128);
    n /= 128;
    if (n) b |= 128;
    out += static_cast<char>(b);
  } while (n);
}

void AppendPublish(std::string& out, std::string_view prefix, std::string_view uid,
                   std::string_view payload) {
  const std::size_t topic = prefix.size() + uid.size();
  out += static_cast<char>(0x30);
  AppendLength(out, 2 + topic + payload.size());
  out += static_cast<char>(topic >> 8);
  out += static_cast<char>(topic & 0xFF);
  out += prefix;
  out += uid;
  out += payload;
}

void AppendNumber(std::string& out, double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendNumber(std::string& out, std::uint32_t v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::uint32_t U32(const Device& d, int k) {
  return static_cast<std::uint32_t>(d.regs[10 + 2 * k]) << 16 | d.regs[11 + 2 * k];
}
float F32(const Device& d, int k) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(d.regs[30 + 2 * k]) << 16 |
                              d.regs[31 + 2 * k]);
}
std::int16_t I16(const Device& d, int k) {
  return static_cast<std::int16_t>(d.regs[k]);
}

class Program {
 public:
  Program(std::vector<Device> devices, std::vector<Host> hosts, int broker, bool log_records,
          bool serial)
      : devices_(std::move(devices)),
        hosts_(std::move(hosts)),
        log_records_(log_records),
        serial_(serial),
        ep_(epoll_create1(0)) {
    if (ep_ < 0) Die("epoll_create1");
    broker_.fd = broker;
    SetNonBlocking(broker);
    Watch(ep_, broker, EPOLLIN, kBrokerKey);
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      SetNonBlocking(hosts_[i].conn.fd);
      Watch(ep_, hosts_[i].conn.fd, EPOLLIN, i);
    }
  }

  int Run() {
    std::int64_t due = (NowMs() / 1000 + 1) * 1000;
    std::vector<epoll_event> events(256);
    while (!g_stop) {
      std::int64_t now = NowMs();
      if (now >= due) {
        PollAll();
        due = (now / 1000 + 1) * 1000;
      }
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()),
                               static_cast<int>(due - now));
      if (n < 0) {
        if (errno == EINTR) continue;
        Die("epoll_wait");
      }
      for (int i = 0; i < n; ++i) {
        const std::uint64_t key = events[static_cast<std::size_t>(i)].data.u64;
        const std::uint32_t ev = events[static_cast<std::size_t>(i)].events;
        if (key == kBrokerKey) {
          if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) DrainBroker();
          if (ev & EPOLLOUT) Flush(ep_, kBrokerKey, broker_);
        } else {
          if (ev & EPOLLOUT) Flush(ep_, key, hosts_[key].conn);
          if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadHost(key);
        }
      }
      // Everything this turn produced, in one write.
      if (!batch_.empty()) {
        Send(ep_, kBrokerKey, broker_, batch_.data(), batch_.size());
        batch_.clear();
      }
    }
    return 0;
  }

 private:
  static constexpr std::uint64_t kBrokerKey = ~std::uint64_t{0};

  void PollAll() {
    for (auto& h : hosts_) h.pending.clear();  // replies still due are dropped with their polls
    if (serial_) {
      for (auto& d : devices_) {
        d.got = 0;
        d.polling = true;
      }
      for (std::size_t hi = 0; hi < hosts_.size(); ++hi) {
        Host& h = hosts_[hi];
        h.cursor = 0;
        if (!h.in_flight) SendNext(hi);  // else once the late reply is in
      }
      return;
    }
    std::array<std::uint8_t, 36> frame{};
    for (std::size_t di = 0; di < devices_.size(); ++di) {
      Device& d = devices_[di];
      Host& h = hosts_[d.host];
      d.got = 0;
      d.polling = true;
      for (std::size_t g = 0; g < kGroups.size(); ++g) {
        const std::uint16_t tid = h.next_tid++;
        std::uint8_t* f = frame.data() + 12 * g;
        const std::uint8_t bytes[12] = {static_cast<std::uint8_t>(tid >> 8),
                                        static_cast<std::uint8_t>(tid & 0xFF),
                                        0,
                                        0,
                                        0,
                                        6,
                                        d.unit,
                                        3,
                                        static_cast<std::uint8_t>(kGroups[g].address >> 8),
                                        static_cast<std::uint8_t>(kGroups[g].address & 0xFF),
                                        static_cast<std::uint8_t>(kGroups[g].quantity >> 8),
                                        static_cast<std::uint8_t>(kGroups[g].quantity & 0xFF)};
        std::memcpy(f, bytes, sizeof bytes);
        h.pending.push_back({tid, static_cast<std::uint32_t>(di), static_cast<std::uint8_t>(g)});
      }
      Send(ep_, d.host, h.conn, reinterpret_cast<const char*>(frame.data()), frame.size());
    }
  }

  // --serial: the host's next read of the round, if any, as a request of its own.
  void SendNext(std::size_t hi) {
    Host& h = hosts_[hi];
    if (h.cursor >= 3 * h.devices.size()) return;
    const std::uint32_t di = h.devices[h.cursor / 3];
    const auto g = static_cast<std::uint8_t>(h.cursor % 3);
    const Device& d = devices_[di];
    const std::uint16_t tid = h.next_tid++;
    const std::uint8_t frame[12] = {static_cast<std::uint8_t>(tid >> 8),
                                    static_cast<std::uint8_t>(tid & 0xFF),
                                    0,
                                    0,
                                    0,
                                    6,
                                    d.unit,
                                    3,
                                    static_cast<std::uint8_t>(kGroups[g].address >> 8),
                                    static_cast<std::uint8_t>(kGroups[g].address & 0xFF),
                                    static_cast<std::uint8_t>(kGroups[g].quantity >> 8),
                                    static_cast<std::uint8_t>(kGroups[g].quantity & 0xFF)};
    h.pending.push_back({tid, di, g});
    h.in_flight = true;
    ++h.cursor;
    Send(ep_, hi, h.conn, reinterpret_cast<const char*>(frame), sizeof frame);
  }

  void DrainBroker() {
    char buf[4096];
    for (;;) {
      const ssize_t r = read(broker_.fd, buf, sizeof buf);
      if (r > 0) continue;
      if (r < 0 && errno == EAGAIN) return;
      errno = r == 0 ? ECONNRESET : errno;
      Die("broker connection");
    }
  }

  void ReadHost(std::size_t hi) {
    Host& h = hosts_[hi];
    std::uint8_t buf[16384];
    // --serial: one reply at most is on its way, so one read takes it; the level-triggered epoll
    // reports a partial one again. Pipelined: read until the socket is empty.
    for (bool more = true; more;) {
      more = !serial_;
      const ssize_t r = read(h.conn.fd, buf, sizeof buf);
      if (r > 0) {
        h.in.insert(h.in.end(), buf, buf + r);
        continue;
      }
      if (r < 0 && errno == EAGAIN) break;
      errno = r == 0 ? ECONNRESET : errno;
      Die("device connection");
    }
    std::size_t pos = 0;
    while (h.in.size() - pos >= 7) {
      const std::uint8_t* m = h.in.data() + pos;
      const std::size_t len = static_cast<std::size_t>(m[4]) << 8 | m[5];
      if (len < 2) {
        errno = EPROTO;
        Die("device reply");
      }
      if (h.in.size() - pos < 6 + len) break;
      Reply(h, static_cast<std::uint16_t>(m[0] << 8 | m[1]), m + 7, len - 1);
      pos += 6 + len;
      h.in_flight = false;
    }
    h.in.erase(h.in.begin(), h.in.begin() + static_cast<std::ptrdiff_t>(pos));
    if (serial_ && !h.in_flight) SendNext(hi);
  }

  // One reply's PDU (function code onwards).
  void Reply(Host& h, std::uint16_t tid, const std::uint8_t* pdu, std::size_t n) {
    std::size_t k = 0;
    while (k < h.pending.size() && h.pending[k].tid != tid) ++k;
    if (k == h.pending.size()) return;  // a reply to a dropped poll
    const Request req = h.pending[k];
    h.pending[k] = h.pending.back();
    h.pending.pop_back();
    Device& d = devices_[req.device];
    if (!d.polling) return;
    const Group& g = kGroups[req.group];
    if (n < 2 || pdu[0] != 3 || pdu[1] != 2 * g.quantity || n < 2 + 2 * std::size_t{g.quantity}) {
      d.polling = false;  // an exception or a short reply: no record this second
      if (serial_ && h.cursor > 0 && h.devices[(h.cursor - 1) / 3] == req.device)
        h.cursor = ((h.cursor - 1) / 3 + 1) * 3;  // nor more reads of it
      return;
    }
    const std::uint8_t* data = pdu + 2;
    for (std::size_t i = 0; i < g.quantity; ++i)
      d.regs[g.address + i] = static_cast<std::uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
    if (log_records_) LogReply(d, g, data, 2 * std::size_t{g.quantity});
    d.got |= 1U << req.group;
    if (d.got == kAllGroups) {
      d.polling = false;
      if (log_records_) LogResult(d);
      Record(d);
    }
  }

  void Record(const Device& d) {
    char head[256];
    const int n = std::snprintf(head, sizeof head,
                                "{\"uid\":\"%s\",\"modelId\":\"%s\",\"nodeId\":\"%s\",\"fields\":{",
                                d.uid.c_str(), d.model.c_str(), d.node.c_str());
    rec_.assign(head, static_cast<std::size_t>(n));
    // Members in name order: f*, i*, u*.
    for (int k = 0; k < kTagsPerGroup; ++k) {
      rec_ += k ? ",\"f" : "\"f";
      rec_ += static_cast<char>('0' + k);
      rec_ += "\":";
      const double v = std::round(static_cast<double>(F32(d, k)) * 100) / 100;
      AppendNumber(rec_, v == 0 ? 0.0 : v);
    }
    for (int k = 0; k < kTagsPerGroup; ++k) {
      rec_ += ",\"i";
      rec_ += static_cast<char>('0' + k);
      rec_ += "\":";
      AppendNumber(
          rec_, (I16(d, k) - kMinRaw) * (kMaxValue - kMinValue) / (kMaxRaw - kMinRaw) + kMinValue);
    }
    for (int k = 0; k < kTagsPerGroup; ++k) {
      rec_ += ",\"u";
      rec_ += static_cast<char>('0' + k);
      rec_ += "\":";
      AppendNumber(rec_, U32(d, k));
    }
    const int t =
        std::snprintf(head, sizeof head, "},\"time\":%lld}", static_cast<long long>(NowMs()));
    rec_.append(head, static_cast<std::size_t>(t));
    AppendPublish(batch_, "data/", d.uid, rec_);
  }

  // {"message":MESSAGE,"time":"YYYY-MM-DD HH:MM:SS","uid":UID} on logs/debug/<uid>.
  void AppendLog(const Device& d, std::string_view message) {
    log_ = "{\"message\":\"";
    log_ += message;
    log_ += "\",\"time\":\"";
    log_ += Stamp();
    log_ += "\",\"uid\":\"";
    log_ += d.uid;
    log_ += "\"}";
    AppendPublish(batch_, "logs/debug/", d.uid, log_);
  }

  void LogReply(const Device& d, const Group& g, const std::uint8_t* data, std::size_t n) {
    char head[96];
    const int k =
        std::snprintf(head, sizeof head, "读取资产返回值: area=3,offset=%u,quantity=%u: [",
                      unsigned{g.address}, unsigned{g.quantity});
    text_.assign(head, static_cast<std::size_t>(k));
    for (std::size_t i = 0; i < n; ++i) {
      if (i) text_ += ' ';
      AppendNumber(text_, std::uint32_t{data[i]});
    }
    text_ += ']';
    AppendLog(d, text_);
  }

  void LogResult(const Device& d) {
    char head[256];
    int k = std::snprintf(head, sizeof head, "读取数据,返回值: {Id:%s Uid:%s Model:%s Tags:[",
                          d.node.c_str(), d.uid.c_str(), d.model.c_str());
    text_.assign(head, static_cast<std::size_t>(k));
    static constexpr char kPrefix[] = {'i', 'u', 'f'};
    for (std::size_t g = 0; g < kGroups.size(); ++g) {
      for (int t = 0; t < kTagsPerGroup; ++t) {
        const int offset = kGroups[g].address + (g == 0 ? t : 2 * t);
        k = std::snprintf(head, sizeof head,
                          "%s{ID:%c%d Name:%c%d Area:3 Offset:%d DataType:%s Value:",
                          g || t ? " " : "", kPrefix[g], t, kPrefix[g], t, offset, kGroups[g].type);
        text_.append(head, static_cast<std::size_t>(k));
        if (g == 0) {
          AppendNumber(text_, static_cast<double>(I16(d, t)));
        } else if (g == 1) {
          AppendNumber(text_, U32(d, t));
        } else {
          char buf[32];
          auto r = std::to_chars(buf, buf + sizeof buf, F32(d, t));
          text_.append(buf, r.ptr);
        }
        text_ += '}';
      }
    }
    text_ += "]}";
    AppendLog(d, text_);
  }

  // Local time of the second, made once a second.
  const std::string& Stamp() {
    const std::time_t now = std::time(nullptr);
    if (now != stamp_at_) {
      stamp_at_ = now;
      std::tm tm{};
      localtime_r(&now, &tm);
      char buf[32];
      stamp_.assign(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
    }
    return stamp_;
  }

  static constexpr double kMinRaw = 0, kMaxRaw = 1000, kMinValue = 0, kMaxValue = 100;

  std::vector<Device> devices_;
  std::vector<Host> hosts_;
  bool log_records_;
  bool serial_;
  int ep_;
  Conn broker_;
  std::string batch_, rec_, log_, text_, stamp_;
  std::time_t stamp_at_ = 0;
};

int ConnectBroker(int port) {
  const int fd = ConnectTcp("127.0.0.1", port);
  // CONNECT: MQTT 3.1.1, clean session, no keep-alive, client id "bare-peer".
  static constexpr std::string_view kId = "bare-peer";
  std::string p;
  p += static_cast<char>(0x10);
  AppendLength(p, 10 + 2 + kId.size());
  p += std::string_view("\0\4MQTT\4\2\0\0", 10);
  p += '\0';
  p += static_cast<char>(kId.size());
  p += kId;
  if (write(fd, p.data(), p.size()) != static_cast<ssize_t>(p.size())) Die("broker CONNECT");
  std::uint8_t ack[4];
  std::size_t got = 0;
  while (got < sizeof ack) {
    const ssize_t r = read(fd, ack + got, sizeof ack - got);
    if (r <= 0) Die("broker CONNACK");
    got += static_cast<std::size_t>(r);
  }
  if (ack[0] != 0x20 || ack[3] != 0) {
    std::fprintf(stderr, "bench_peers_bare: broker refused the connection (%u)\n", ack[3]);
    std::exit(1);
  }
  return fd;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_peers_bare --devices FILE --mqtt PORT [--log-records] [--serial]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  int mqtt_port = 0;
  bool log_records = false;
  bool serial = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--devices" && i + 1 < argc) {
      file = argv[++i];
    } else if (a == "--mqtt" && i + 1 < argc) {
      mqtt_port = std::atoi(argv[++i]);
    } else if (a == "--log-records") {
      log_records = true;
    } else if (a == "--serial") {
      serial = true;
    } else {
      return Usage();
    }
  }
  if (file.empty() || mqtt_port <= 0) return Usage();

  std::ifstream in(file);
  if (!in) Die(file.c_str());
  std::vector<Device> devices;
  std::vector<Host> hosts;
  std::map<std::pair<std::string, int>, std::size_t> host_index;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Device d;
    std::string addr;
    int port = 0, unit = 0;
    if (!(fields >> d.uid >> d.model >> d.node >> addr >> port >> unit)) continue;
    d.unit = static_cast<std::uint8_t>(unit);
    auto [it, added] = host_index.try_emplace({addr, port}, hosts.size());
    if (added) {
      hosts.emplace_back();
      hosts.back().conn.fd = ConnectTcp(addr, port);
    }
    d.host = it->second;
    hosts[d.host].devices.push_back(static_cast<std::uint32_t>(devices.size()));
    devices.push_back(std::move(d));
  }
  const int broker = ConnectBroker(mqtt_port);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::printf("ready\n");
  std::fflush(stdout);
  Program program(std::move(devices), std::move(hosts), broker, log_records, serial);
  return program.Run();
}
