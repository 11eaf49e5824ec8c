// modbus-sim: a Modbus TCP device simulator for tests, demos and benchmarks.
//
// One process serves many simulated hosts, each on its own listen address (any 127.x.y.z and
// port, so thousands of hosts fit on one machine). Every host answers read coils (0x01), read
// discrete inputs (0x02), read holding registers (0x03), read input registers (0x04), write
// multiple coils (0x0F) and write multiple registers (0x10) for its unit identifiers, from tables
// that are generated (fixed patterns, counters, ramps, sine waves) and overlaid by writes.
// Faults can be switched per host at run time through a control socket.
//
// Command line
//   modbus-sim [--config FILE] [--control ADDR:PORT] [--hosts SPEC] [--port N] [--units SPEC]
//              [--gen KIND] [--size N] [--framing tcp|rtuovertcp]
//   --hosts SPEC   IPv4 addresses to serve: "127.0.0.1", a range "127.0.1.1-127.0.8.250" or a
//                  comma list of those; each listens on --port (default 1502; 0 = a free port
//                  per host, reported on standard output).
//   --units SPEC   unit identifiers answered, e.g. "1-5,9" (default "any": every unit). Other
//                  units get exception 11 (gateway target device failed to respond).
//   --gen KIND     table contents (default pattern):
//                    pattern  coil/discrete input i on when i % 3 == 0, holding register i = i,
//                             input register i = 0x1000 + i (16-bit wrap)
//                    zero     everything 0 / off
//                    counter  register i = i + tenths of a second since start; bits follow bit 0
//                    ramp     register i = (i + seconds since start * 10) % 1000
//                    sine     register i = 1000 + 1000 * sin(2 pi (t / 60 s + i / 100))
//   --size N       addresses 0..N-1 exist in every area (default 65536); beyond: exception 2.
//   --config FILE  control commands run at start, one per line ('#' starts a comment); a "host"
//                  command adds hosts (see below). Flags and config may be combined.
//   --control A:P  control socket address (default 127.0.0.1:0 = a free port).
//   --framing F    tcp (default: Modbus TCP, MBAP header) or rtuovertcp (every host speaks RTU
//                  frames over TCP as a serial gateway does: unit, PDU, CRC-16; a request whose
//                  CRC does not check closes the connection).
//   --dtu H:P      act as cellular DTUs that dial in to a server at H:P instead of listening:
//   --register ID  one DTU per --register (repeatable; ID as text, or "hex:" + hex digits).
//                  Each connects, sends ID as its registration packet, then serves --units in
//                  RTU framing; when the connection drops or fails it dials again 0.5 s later.
//   --heartbeat T  the DTUs' heartbeat packet (text or "hex:.."), sent every --every SECONDS
//   --every S      (default 30) while connected.
//
// Standard output: "listen ADDR:PORT" for every host whose port was chosen by the system,
// "control ADDR:PORT", then "ready" once everything listens. SIGINT/SIGTERM end the process with
// status 0. The soft limit on open files is raised to the hard limit at start.
//
// Control protocol: line based over TCP; each command line gets one reply line, "ok[ ...]" or
// "error <why>". HOST is "ADDR:PORT", a range "127.0.1.1-127.0.1.9:502" or "all".
//   host ADDRSPEC:PORT [units=SPEC] [gen=KIND] [size=N]   add hosts (ADDRSPEC as --hosts)
//   dtu H:P register=ID [heartbeat=T] [every=S] [units=SPEC] [gen=KIND] [size=N]
//                                add a DTU that dials in to H:P (as --dtu); in the commands
//                                below it is the host "dtu:ID" (kick drops its connection and
//                                it redials; refuse/vanish stop its dialling until "none")
//   fault HOST delay MS          answer every request MS milliseconds late
//   fault HOST drop              read requests, never answer
//   fault HOST exception CODE    answer every request with exception CODE
//   fault HOST close-mid         write half of the reply, then close the connection
//   fault HOST garbage           answer with as many bytes as the reply would have, none of
//                                them valid Modbus (protocol id and length are wrong)
//   fault HOST vanish            refuse and kick together: the host is gone until "none"
//   fault HOST serial            take one request at a time, as many serial gateways do: a
//                                request that arrives while an earlier one on the same
//                                connection is unanswered (every request after the first of one
//                                read) is answered with exception 6 (server device busy)
//   fault HOST refuse            close the listener: new connections are refused (open ones
//                                stay; combine with kick to drop them too)
//   fault HOST kick              close open connections once (the listener stays)
//   fault HOST none              clear the faults (and listen again after refuse)
//   unit HOST UNIT silent        one unit behind the host stops answering (a dead unit behind
//                                a gateway that stays silent); the connection stays open
//   unit HOST UNIT gateway-failed [MS]  one unit is answered with exception 11 (gateway target
//                                failed to respond), MS milliseconds late (the gateway's own
//                                serial time-out; default 0)
//   unit HOST UNIT answer        the unit answers again
//   set HOST UNIT AREA ADDR V... write values; AREA coil|discrete|holding|input; V decimal or 0x..
//   get HOST UNIT AREA ADDR N    -> "ok v1 v2 ..."
//   stats HOST                   -> "ok requests=R connections=C open=O" (summed over HOST; for
//                                a DTU, connections counts its successful dials)
//   ping                         -> "ok"
//   quit                         end the process (status 0)
#include <utility>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "services/client/dtu_stream.h"
#include "services/client/frame.h"
#include "services/client/rtu_frame.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Bytes = std::vector<std::uint8_t>;

namespace {

enum class Gen { Pattern, Zero, Counter, Ramp, Sine };
enum Area { kCoil = 0, kDiscrete = 1, kHolding = 2, kInput = 3 };

const auto kStart = std::chrono::steady_clock::now();

std::optional<Gen> ParseGen(std::string_view s) {
  if (s == "pattern") return Gen::Pattern;
  if (s == "zero") return Gen::Zero;
  if (s == "counter") return Gen::Counter;
  if (s == "ramp") return Gen::Ramp;
  if (s == "sine") return Gen::Sine;
  return std::nullopt;
}

std::optional<Area> ParseArea(std::string_view s) {
  if (s == "coil") return kCoil;
  if (s == "discrete") return kDiscrete;
  if (s == "holding") return kHolding;
  if (s == "input") return kInput;
  return std::nullopt;
}

template <class T>
bool ParseNum(std::string_view s, T& out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// "1-5,9" or "any".
bool ParseUnits(std::string_view s, std::bitset<256>& out) {
  out.reset();
  if (s == "any") {
    out.set();
    return true;
  }
  while (!s.empty()) {
    auto comma = s.find(',');
    auto part = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    auto dash = part.find('-');
    unsigned a = 0, b = 0;
    if (!ParseNum(part.substr(0, dash), a)) return false;
    b = a;
    if (dash != std::string_view::npos && !ParseNum(part.substr(dash + 1), b)) return false;
    if (a > 255 || b > 255 || a > b) return false;
    for (unsigned u = a; u <= b; ++u) out.set(u);
  }
  return true;
}

// "127.0.1.1-127.0.1.9,127.0.0.5" -> addresses.
bool ParseAddrs(std::string_view s, std::vector<asio::ip::address_v4>& out) {
  while (!s.empty()) {
    auto comma = s.find(',');
    auto part = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    auto dash = part.find('-');
    error_code ec;
    auto a = asio::ip::make_address_v4(std::string(part.substr(0, dash)), ec);
    if (ec) return false;
    auto b = a;
    if (dash != std::string_view::npos) {
      b = asio::ip::make_address_v4(std::string(part.substr(dash + 1)), ec);
      if (ec || b.to_uint() < a.to_uint()) return false;
    }
    for (auto v = a.to_uint(); v <= b.to_uint(); ++v) {
      out.push_back(asio::ip::address_v4(v));
      if (v == 0xFFFFFFFFu) break;
    }
  }
  return true;
}

// Values written by clients or the control socket, over the generated contents.
struct Overlay {
  std::vector<std::uint16_t> value;
  std::vector<bool> written;
};

struct Unit {
  std::array<std::unique_ptr<Overlay>, 4> areas;
};

struct Host;

struct Connection {
  tcp::socket socket;
  asio::steady_timer timer;  // the delay fault's wait, cancelled at shutdown
  asio::steady_timer beat;   // a DTU's heartbeat period
  bool writing = false;      // a reply is being written (a DTU's heartbeat waits its turn)
  explicit Connection(tcp::socket s)
      : socket(std::move(s)), timer(socket.get_executor()), beat(socket.get_executor()) {}
};

struct Fault {
  int delay_ms = 0;
  bool drop = false;
  std::uint8_t exception = 0;
  bool close_mid = false;
  bool garbage = false;
  bool refuse = false;
  bool serial = false;
};

struct Host {
  tcp::endpoint endpoint;
  std::bitset<256> units;
  Gen gen = Gen::Pattern;
  std::uint32_t size = 65536;
  Fault fault;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::weak_ptr<Connection>> conns;
  std::array<std::unique_ptr<Unit>, 256> unit_state;
  // Per-unit faults ("unit" command): a dead unit behind the gateway.
  enum class UnitFault : std::uint8_t { None, Silent, GatewayFailed };
  std::array<UnitFault, 256> unit_fault{};
  std::array<int, 256> unit_delay_ms{};
  std::uint64_t requests = 0;
  std::uint64_t connections = 0;
  std::uint64_t open = 0;
  // A DTU dials `endpoint` instead of listening on it.
  bool dtu = false;
  std::string dtu_id;     // registration bytes
  std::string heartbeat;  // bytes; empty: none
  int every_s = 30;
  std::unique_ptr<asio::steady_timer> redial;  // the pause before dialling again

  std::string key() const {
    if (dtu) return "dtu:" + services::EscapeDtuId(dtu_id, 256);
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
  }

  std::uint16_t Generated(Area area, std::uint8_t unit, std::uint32_t addr) const {
    using namespace std::chrono;
    const double t = duration<double>(steady_clock::now() - kStart).count();
    std::uint32_t v = 0;
    switch (gen) {
      case Gen::Zero:
        return 0;
      case Gen::Pattern:
        if (area == kCoil || area == kDiscrete) return addr % 3 == 0;
        return static_cast<std::uint16_t>(area == kInput ? 0x1000 + addr : addr);
      case Gen::Counter:
        v = addr + static_cast<std::uint32_t>(t * 10) + unit;
        break;
      case Gen::Ramp:
        v = (addr + static_cast<std::uint32_t>(t * 10)) % 1000;
        break;
      case Gen::Sine:
        v = static_cast<std::uint32_t>(
            std::lround(1000 + 1000 * std::sin(2 * M_PI * (t / 60.0 + addr / 100.0))));
        break;
    }
    if (area == kCoil || area == kDiscrete) return v & 1;
    return static_cast<std::uint16_t>(v);
  }

  std::uint16_t Get(Area area, std::uint8_t unit, std::uint32_t addr) const {
    if (const auto& u = unit_state[unit]) {
      if (const auto& o = u->areas[area]; o && o->written[addr]) return o->value[addr];
    }
    return Generated(area, unit, addr);
  }

  void Set(Area area, std::uint8_t unit, std::uint32_t addr, std::uint16_t v) {
    auto& u = unit_state[unit];
    if (!u) u = std::make_unique<Unit>();
    auto& o = u->areas[area];
    if (!o) {
      o = std::make_unique<Overlay>();
      o->value.assign(size, 0);
      o->written.assign(size, false);
    }
    o->value[addr] = (area == kCoil || area == kDiscrete) ? (v != 0) : v;
    o->written[addr] = true;
  }
};

class Simulator {
 public:
  explicit Simulator(asio::io_context& io, bool rtu = false) : io_(io), rtu_(rtu) {}

  std::string AddHosts(std::string_view spec, std::string_view units, std::string_view gen,
                       std::uint32_t size) {
    auto colon = spec.rfind(':');
    if (colon == std::string_view::npos) return "error host needs ADDR:PORT";
    std::vector<asio::ip::address_v4> addrs;
    if (!ParseAddrs(spec.substr(0, colon), addrs)) return "error bad address " + std::string(spec);
    unsigned port = 0;
    if (!ParseNum(spec.substr(colon + 1), port) || port > 65535) return "error bad port";
    std::bitset<256> unit_set;
    if (!ParseUnits(units, unit_set)) return "error bad units " + std::string(units);
    auto g = ParseGen(gen);
    if (!g) return "error bad gen " + std::string(gen);
    if (size < 1 || size > 65536) return "error bad size";
    for (const auto& a : addrs) {
      auto h = std::make_unique<Host>();
      h->endpoint = tcp::endpoint(a, static_cast<std::uint16_t>(port));
      h->units = unit_set;
      h->gen = *g;
      h->size = size;
      if (auto err = Listen(*h); !err.empty()) return err;
      if (port == 0) {
        std::printf("listen %s\n", h->key().c_str());
        std::fflush(stdout);
      }
      hosts_.emplace(h->key(), std::move(h));
    }
    return "ok";
  }

  std::string Command(std::string_view line) {
    std::vector<std::string_view> w;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      if (j > i) w.push_back(line.substr(i, j - i));
      i = j;
    }
    if (w.empty() || w[0].front() == '#') return "ok";
    if (w[0] == "ping") return "ok";
    if (w[0] == "quit") {
      io_.stop();
      return "ok";
    }
    if (w[0] == "host" && w.size() >= 2) {
      std::string_view units = "any", gen = "pattern";
      std::uint32_t size = 65536;
      for (std::size_t i = 2; i < w.size(); ++i) {
        if (w[i].starts_with("units="))
          units = w[i].substr(6);
        else if (w[i].starts_with("gen="))
          gen = w[i].substr(4);
        else if (w[i].starts_with("size=")) {
          if (!ParseNum(w[i].substr(5), size)) return "error bad size";
        } else {
          return "error unknown option " + std::string(w[i]);
        }
      }
      return AddHosts(w[1], units, gen, size);
    }
    if (w[0] == "dtu" && w.size() >= 3) {
      std::string_view units = "any", gen = "pattern", id, hb;
      std::uint32_t size = 65536;
      int every = 30;
      for (std::size_t i = 2; i < w.size(); ++i) {
        if (w[i].starts_with("units="))
          units = w[i].substr(6);
        else if (w[i].starts_with("gen="))
          gen = w[i].substr(4);
        else if (w[i].starts_with("register="))
          id = w[i].substr(9);
        else if (w[i].starts_with("heartbeat="))
          hb = w[i].substr(10);
        else if (w[i].starts_with("every=")) {
          if (!ParseNum(w[i].substr(6), every) || every < 1) return "error bad every";
        } else if (w[i].starts_with("size=")) {
          if (!ParseNum(w[i].substr(5), size)) return "error bad size";
        } else {
          return "error unknown option " + std::string(w[i]);
        }
      }
      return AddDtu(w[1], id, hb, every, units, gen, size);
    }
    if (w.size() < 2) return "error unknown command";
    std::vector<Host*> sel;
    if (auto err = Select(w[1], sel); !err.empty()) return err;
    if (w[0] == "fault" && w.size() >= 3) return DoFault(sel, w);
    if (w[0] == "unit" && (w.size() == 4 || w.size() == 5)) return DoUnit(sel, w);
    if (w[0] == "set" && w.size() >= 6) return DoSet(sel, w);
    if (w[0] == "get" && w.size() == 6) return DoGet(sel, w);
    if (w[0] == "stats") {
      std::uint64_t r = 0, c = 0, o = 0;
      for (auto* h : sel) r += h->requests, c += h->connections, o += h->open;
      return "ok requests=" + std::to_string(r) + " connections=" + std::to_string(c) +
             " open=" + std::to_string(o);
    }
    return "error unknown command";
  }

  // Ends every coroutine's wait (listeners, connections, delay timers, control sessions) so
  // that one more run of the io_context lets them all return. Their frames point at the hosts,
  // so they must finish while this object is alive, not be destroyed later by the io_context's
  // destructor.
  void Shutdown() {
    error_code ec;
    stopping_ = true;
    for (auto& [k, h] : hosts_) {
      if (h->redial) h->redial->cancel();
      if (h->acceptor) h->acceptor->close(ec);
      for (auto& w : h->conns) {
        if (auto c = w.lock()) {
          c->socket.close(ec);
          c->timer.cancel();
          c->beat.cancel();
        }
      }
    }
    for (auto& w : controls_) {
      if (auto s = w.lock()) s->close(ec);
    }
  }

  asio::awaitable<void> ControlSession(tcp::socket socket) {
    auto sp = std::make_shared<tcp::socket>(std::move(socket));
    std::erase_if(controls_, [](const auto& w) { return w.expired(); });
    controls_.push_back(sp);
    tcp::socket& s = *sp;
    asio::streambuf buf;
    for (;;) {
      error_code ec;
      std::size_t n = co_await asio::async_read_until(
          s, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n - 1);
      buf.consume(n);
      std::string reply = Command(line) + "\n";
      co_await asio::async_write(s, asio::buffer(reply),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

 private:
  std::string Select(std::string_view spec, std::vector<Host*>& out) {
    if (spec == "all") {
      for (auto& [k, h] : hosts_) out.push_back(h.get());
      return {};
    }
    if (spec.starts_with("dtu:")) {
      auto it = hosts_.find(std::string(spec));
      if (it == hosts_.end()) return "error no host " + std::string(spec);
      out.push_back(it->second.get());
      return {};
    }
    auto colon = spec.rfind(':');
    if (colon == std::string_view::npos) return "error host needs ADDR:PORT";
    std::vector<asio::ip::address_v4> addrs;
    if (!ParseAddrs(spec.substr(0, colon), addrs)) return "error bad address";
    const std::string port(spec.substr(colon + 1));
    for (const auto& a : addrs) {
      auto it = hosts_.find(a.to_string() + ":" + port);
      if (it == hosts_.end()) return "error no host " + a.to_string() + ":" + port;
      out.push_back(it->second.get());
    }
    return {};
  }

  static void CloseAll(Host& h) {
    for (auto& w : h.conns) {
      if (auto c = w.lock()) {
        error_code ec;
        c->socket.close(ec);
      }
    }
    h.conns.clear();
  }

  std::string DoUnit(std::vector<Host*>& sel, const std::vector<std::string_view>& w) {
    int unit = 0, delay = 0;
    if (!ParseNum(w[2], unit) || unit < 0 || unit > 255) return "error bad unit";
    Host::UnitFault f;
    if (w[3] == "silent" && w.size() == 4) {
      f = Host::UnitFault::Silent;
    } else if (w[3] == "gateway-failed") {
      f = Host::UnitFault::GatewayFailed;
      if (w.size() == 5 && (!ParseNum(w[4], delay) || delay < 0)) return "error bad delay";
    } else if (w[3] == "answer" && w.size() == 4) {
      f = Host::UnitFault::None;
    } else {
      return "error unknown unit fault";
    }
    for (auto* h : sel) {
      h->unit_fault[unit] = f;
      h->unit_delay_ms[unit] = delay;
    }
    return "ok";
  }

  std::string DoFault(std::vector<Host*>& sel, const std::vector<std::string_view>& w) {
    const auto kind = w[2];
    for (auto* h : sel) {
      if (kind == "delay" && w.size() == 4) {
        if (!ParseNum(w[3], h->fault.delay_ms)) return "error bad delay";
      } else if (kind == "drop") {
        h->fault.drop = true;
      } else if (kind == "exception" && w.size() == 4) {
        if (!ParseNum(w[3], h->fault.exception)) return "error bad code";
      } else if (kind == "close-mid") {
        h->fault.close_mid = true;
      } else if (kind == "garbage") {
        h->fault.garbage = true;
      } else if (kind == "serial") {
        h->fault.serial = true;
      } else if (kind == "refuse" || kind == "vanish") {
        if (kind == "vanish") CloseAll(*h);
        h->fault.refuse = true;
        if (h->acceptor) {
          error_code ec;
          h->acceptor->close(ec);
          h->acceptor.reset();
        }
      } else if (kind == "kick") {
        CloseAll(*h);
      } else if (kind == "none") {
        const bool relisten = h->fault.refuse;
        h->fault = Fault{};
        if (relisten && h->dtu && h->redial) {
          h->redial->cancel();  // dial again now
        } else if (relisten) {
          if (auto err = Listen(*h); !err.empty()) return err;
        }
      } else {
        return "error unknown fault";
      }
    }
    return "ok";
  }

  std::string DoSet(std::vector<Host*>& sel, const std::vector<std::string_view>& w) {
    unsigned unit = 0, addr = 0;
    auto area = ParseArea(w[3]);
    if (!ParseNum(w[2], unit) || unit > 255) return "error bad unit";
    if (!area) return "error bad area";
    if (!ParseNum(w[4], addr)) return "error bad address";
    std::vector<std::uint16_t> vals;
    for (std::size_t i = 5; i < w.size(); ++i) {
      std::uint16_t v = 0;
      if (!ParseNum(w[i], v)) return "error bad value " + std::string(w[i]);
      vals.push_back(v);
    }
    for (auto* h : sel) {
      if (addr + vals.size() > h->size) return "error address out of range";
      for (std::size_t i = 0; i < vals.size(); ++i) {
        h->Set(*area, static_cast<std::uint8_t>(unit), static_cast<std::uint32_t>(addr + i),
               vals[i]);
      }
    }
    return "ok";
  }

  std::string DoGet(std::vector<Host*>& sel, const std::vector<std::string_view>& w) {
    unsigned unit = 0, addr = 0, n = 0;
    auto area = ParseArea(w[3]);
    if (!ParseNum(w[2], unit) || unit > 255) return "error bad unit";
    if (!area) return "error bad area";
    if (!ParseNum(w[4], addr) || !ParseNum(w[5], n)) return "error bad address";
    if (sel.size() != 1) return "error get needs one host";
    auto* h = sel[0];
    if (addr + n > h->size) return "error address out of range";
    std::string out = "ok";
    for (unsigned i = 0; i < n; ++i) {
      out += " " + std::to_string(h->Get(*area, static_cast<std::uint8_t>(unit), addr + i));
    }
    return out;
  }

  std::string Listen(Host& h) {
    auto a = std::make_unique<tcp::acceptor>(io_);
    error_code ec;
    a->open(h.endpoint.protocol(), ec);
    if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a->bind(h.endpoint, ec);
    if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "error listen " + h.key() + ": " + ec.message();
    h.endpoint = a->local_endpoint();
    h.acceptor = std::move(a);
    asio::co_spawn(io_, Accept(&h, h.acceptor.get()), asio::detached);
    return {};
  }

  // A connection of the host's, accepted or dialled: counted and remembered (for kick).
  static std::shared_ptr<Connection> Adopt(Host* h, tcp::socket s) {
    error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<Connection>(std::move(s));
    ++h->connections;
    ++h->open;
    // Forget connections that are gone before remembering the new one.
    std::erase_if(h->conns, [](const auto& w) { return w.expired(); });
    h->conns.push_back(c);
    return c;
  }

  asio::awaitable<void> Accept(Host* h, tcp::acceptor* acceptor) {
    for (;;) {
      error_code ec;
      tcp::socket s =
          co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        continue;  // e.g. out of descriptors: keep serving the others
      }
      asio::co_spawn(io_, Serve(h, Adopt(h, std::move(s)), rtu_), asio::detached);
    }
  }

 public:
  std::string AddDtu(std::string_view server, std::string_view id, std::string_view heartbeat,
                     int every, std::string_view units, std::string_view gen, std::uint32_t size) {
    const auto colon = server.rfind(':');
    if (colon == std::string_view::npos) return "error dtu needs HOST:PORT";
    error_code ec;
    const auto addr = asio::ip::make_address(std::string(server.substr(0, colon)), ec);
    unsigned port = 0;
    if (ec || !ParseNum(server.substr(colon + 1), port) || port == 0 || port > 65535)
      return "error bad server " + std::string(server);
    auto reg = services::ParseDtuPacket(id);
    if (!reg || reg->empty()) return "error bad register " + std::string(id);
    auto hb = services::ParseDtuPacket(heartbeat);
    if (!hb) return "error bad heartbeat " + std::string(heartbeat);
    std::bitset<256> unit_set;
    if (!ParseUnits(units, unit_set)) return "error bad units " + std::string(units);
    auto g = ParseGen(gen);
    if (!g) return "error bad gen " + std::string(gen);
    if (size < 1 || size > 65536) return "error bad size";
    auto h = std::make_unique<Host>();
    h->endpoint = tcp::endpoint(addr, static_cast<std::uint16_t>(port));
    h->units = unit_set;
    h->gen = *g;
    h->size = size;
    h->dtu = true;
    h->dtu_id = std::move(*reg);
    h->heartbeat = std::move(*hb);
    h->every_s = every;
    h->redial = std::make_unique<asio::steady_timer>(io_);
    const auto key = h->key();
    if (hosts_.contains(key)) return "error dtu " + key + " exists";
    Host* raw = h.get();
    hosts_.emplace(key, std::move(h));
    asio::co_spawn(io_, Dial(raw), asio::detached);
    return "ok";
  }

 private:
  // A DTU's life: dial, register, serve until the connection ends, pause, dial again.
  asio::awaitable<void> Dial(Host* h) {
    for (;;) {
      if (stopping_) co_return;
      error_code ec;
      if (!h->fault.refuse) {
        tcp::socket s(io_);
        co_await s.async_connect(h->endpoint, asio::redirect_error(asio::use_awaitable, ec));
        if (stopping_) co_return;
        if (!ec && !h->fault.refuse) {
          auto c = Adopt(h, std::move(s));
          co_await asio::async_write(c->socket, asio::buffer(h->dtu_id),
                                     asio::redirect_error(asio::use_awaitable, ec));
          if (!h->heartbeat.empty())
            asio::co_spawn(io_, Heartbeat(h, std::weak_ptr<Connection>(c)), asio::detached);
          co_await Serve(h, c, /*rtu=*/true);
          c->socket.close(ec);
          c->timer.cancel();
          c->beat.cancel();
          if (stopping_) co_return;
        }
      }
      h->redial->expires_after(std::chrono::milliseconds(500));
      co_await h->redial->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  asio::awaitable<void> Heartbeat(Host* h, std::weak_ptr<Connection> w) {
    for (;;) {
      auto c = w.lock();
      if (!c || !c->socket.is_open() || stopping_) co_return;
      error_code ec;
      c->beat.expires_after(std::chrono::seconds(h->every_s));
      auto wait = c->beat.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      c.reset();  // the connection may go meanwhile; its end cancels the wait
      co_await std::move(wait);
      c = w.lock();
      if (!c || !c->socket.is_open() || stopping_) co_return;
      if (c->writing) continue;  // a reply is going out; the next beat is soon enough
      asio::write(c->socket, asio::buffer(h->heartbeat), ec);
      if (ec) co_return;
    }
  }

  // Appends the reply to one request to `out`; false = answer nothing. `silent` is set when
  // nothing is answered on purpose (a dead unit), so the connection stays; `delay_ms` is raised to
  // the unit's delay when it has one. `busy`: an earlier request of the connection is still
  // unanswered and the host takes one at a time (the serial fault).
  bool Answer(Host& h, std::span<const std::uint8_t> frame, Bytes& out, bool& silent, int& delay_ms,
              bool busy) {
    ++h.requests;
    auto r = services::ParseRequest(frame);
    if (!r) {
      const auto& e = r.error();
      if (e.exception == 0) return false;
      services::EncodeException(e.transaction, e.unit, e.function, e.exception, out);
      return true;
    }
    if (busy) {
      // A gateway busy on its serial line refuses before it looks at the unit.
      services::EncodeException(r->transaction, r->unit, r->function, services::kServerDeviceBusy,
                                out);
      return true;
    }
    switch (h.unit_fault[r->unit]) {
      case Host::UnitFault::Silent:
        silent = true;
        return false;
      case Host::UnitFault::GatewayFailed:
        delay_ms = std::max(delay_ms, h.unit_delay_ms[r->unit]);
        services::EncodeException(r->transaction, r->unit, r->function,
                                  services::kGatewayTargetFailed, out);
        return true;
      case Host::UnitFault::None:
        break;
    }
    if (!h.units[r->unit]) {
      services::EncodeException(r->transaction, r->unit, r->function,
                                services::kGatewayTargetFailed, out);
      return true;
    }
    if (h.fault.exception) {
      services::EncodeException(r->transaction, r->unit, r->function, h.fault.exception, out);
      return true;
    }
    if (static_cast<std::uint32_t>(r->address) + r->quantity > h.size) {
      services::EncodeException(r->transaction, r->unit, r->function, services::kIllegalDataAddress,
                                out);
      return true;
    }
    std::uint8_t pdu[kMaxReplyData];
    std::size_t n = 0;
    switch (r->function) {
      case 0x01:
      case 0x02: {
        const Area area = r->function == 0x01 ? kCoil : kDiscrete;
        const std::size_t bytes = (r->quantity + 7u) / 8u;
        pdu[n++] = static_cast<std::uint8_t>(bytes);
        std::fill(pdu + 1, pdu + 1 + bytes, 0);
        for (unsigned i = 0; i < r->quantity; ++i) {
          if (h.Get(area, r->unit, r->address + i))
            pdu[1 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        }
        n += bytes;
        break;
      }
      case 0x03:
      case 0x04: {
        const Area area = r->function == 0x03 ? kHolding : kInput;
        pdu[n++] = static_cast<std::uint8_t>(2 * r->quantity);
        for (unsigned i = 0; i < r->quantity; ++i) {
          const std::uint16_t v = h.Get(area, r->unit, r->address + i);
          pdu[n++] = static_cast<std::uint8_t>(v >> 8);
          pdu[n++] = static_cast<std::uint8_t>(v & 0xFF);
        }
        break;
      }
      case 0x0F:
      case 0x10: {
        for (unsigned i = 0; i < r->quantity; ++i) {
          const std::uint16_t v =
              r->function == 0x0F ? (r->data[i / 8] >> (i % 8)) & 1
                                  : static_cast<std::uint16_t>((r->data[std::size_t{2} * i] << 8) |
                                                               r->data[std::size_t{2} * i + 1]);
          h.Set(r->function == 0x0F ? kCoil : kHolding, r->unit, r->address + i, v);
        }
        pdu[n++] = static_cast<std::uint8_t>(r->address >> 8);
        pdu[n++] = static_cast<std::uint8_t>(r->address & 0xFF);
        pdu[n++] = static_cast<std::uint8_t>(r->quantity >> 8);
        pdu[n++] = static_cast<std::uint8_t>(r->quantity & 0xFF);
        break;
      }
      default:
        break;
    }
    services::EncodeReply(r->transaction, r->unit, r->function, {pdu, n}, out);
    return true;
  }

  asio::awaitable<void> Serve(Host* h, std::shared_ptr<Connection> c, bool rtu) {
    struct Gone {
      Host* h;
      ~Gone() { --h->open; }
    } gone{h};
    std::array<std::uint8_t, 4096> in{};
    std::size_t have = 0;
    Bytes out;
    out.reserve(1024);
    for (;;) {
      error_code ec;
      const std::size_t n =
          co_await c->socket.async_read_some(asio::buffer(in.data() + have, in.size() - have),
                                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      have += n;
      // Answer every complete request in the buffer (clients may pipeline).
      std::size_t at = 0;
      out.clear();
      bool close = false;
      int unit_delay_ms = 0;
      int taken = 0;  // requests of this read so far: all but the first wait on it
      for (;;) {
        const std::span<const std::uint8_t> rest(in.data() + at, have - at);
        if (rtu) {
          const auto size = services::CheckRtuRequestSize(rest);
          if (size.status == services::FrameSize::NeedMore) break;
          auto mbap = size.status == services::FrameSize::Complete
                          ? services::RtuToMbap(rest.first(size.size))
                          : std::nullopt;
          if (!mbap) {
            close = true;  // not a frame we can answer: the stream is out of step
            break;
          }
          rtu_reply_.clear();
          bool silent = false;
          if (!Answer(*h, *mbap, rtu_reply_, silent, unit_delay_ms,
                      h->fault.serial && taken++ > 0) &&
              !h->fault.drop && !silent)
            close = true;
          if (!rtu_reply_.empty()) {
            const auto frame = services::MbapToRtu(rtu_reply_);
            out.insert(out.end(), frame.begin(), frame.end());
          }
          at += size.size;
          continue;
        }
        if (rest.size() < services::kMbapSize) break;
        const std::size_t len = (rest[4] << 8) | rest[5];
        if (len < 2 || len > services::kMaxPduSize + 1) {
          close = true;  // not Modbus: drop the connection
          break;
        }
        const std::size_t total = services::kMbapSize - 1 + len;
        if (rest.size() < total) break;
        bool silent = false;
        if (!Answer(*h, rest.first(total), out, silent, unit_delay_ms,
                    h->fault.serial && taken++ > 0) &&
            !h->fault.drop && !silent)
          close = true;
        at += total;
      }
      std::copy(in.begin() + at, in.begin() + have, in.begin());
      have -= at;
      if (h->fault.drop) out.clear();
      if (!out.empty()) {
        if (const int delay = std::max(h->fault.delay_ms, unit_delay_ms); delay > 0) {
          c->timer.expires_after(std::chrono::milliseconds(delay));
          co_await c->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (!c->socket.is_open()) co_return;
        }
        if (h->fault.garbage) {
          // 0xA5 everywhere: protocol id 0xA5A5 and length 0xA5A5 make any client reject it.
          std::fill(out.begin(), out.end(), std::uint8_t{0xA5});
        }
        if (h->fault.close_mid) {
          out.resize(std::max<std::size_t>(1, out.size() / 2));
          close = true;
        }
        c->writing = true;
        co_await asio::async_write(c->socket, asio::buffer(out),
                                   asio::redirect_error(asio::use_awaitable, ec));
        c->writing = false;
        if (ec) co_return;
      }
      if (close) {
        c->socket.close(ec);
        co_return;
      }
    }
  }

  static constexpr std::size_t kMaxReplyData = services::kMaxPduSize;

  asio::io_context& io_;
  bool rtu_ = false;
  bool stopping_ = false;
  Bytes rtu_reply_;  // one MBAP reply before its conversion (the io_context has one thread)
  std::map<std::string, std::unique_ptr<Host>> hosts_;
  std::vector<std::weak_ptr<tcp::socket>> controls_;
};

void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: modbus-sim [--config FILE] [--control ADDR:PORT] [--hosts SPEC] [--port N]\n"
      "                  [--units SPEC] [--gen pattern|zero|counter|ramp|sine] [--size N]\n"
      "                  [--framing tcp|rtuovertcp]\n"
      "                  [--dtu HOST:PORT --register ID... [--heartbeat T --every S]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  RaiseFileLimit();
  std::signal(SIGPIPE, SIG_IGN);
  std::string config, control = "127.0.0.1:0", hosts, port = "1502", units = "any", gen = "pattern";
  std::uint32_t size = 65536;
  bool rtu = false;
  std::string dtu_server, heartbeat;
  std::vector<std::string> registers;
  int every = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--config" && (v = next()))
      config = v;
    else if (a == "--control" && (v = next()))
      control = v;
    else if (a == "--hosts" && (v = next()))
      hosts = v;
    else if (a == "--port" && (v = next()))
      port = v;
    else if (a == "--units" && (v = next()))
      units = v;
    else if (a == "--gen" && (v = next()))
      gen = v;
    else if (a == "--framing" && (v = next())) {
      const auto f = services::ParseFraming(v);
      if (!f) return Usage();
      rtu = *f == services::Framing::RtuOverTcp;
    } else if (a == "--size" && (v = next())) {
      if (!ParseNum(std::string_view(v), size)) return Usage();
    } else if (a == "--dtu" && (v = next())) {
      dtu_server = v;
    } else if (a == "--register" && (v = next())) {
      registers.emplace_back(v);
    } else if (a == "--heartbeat" && (v = next())) {
      heartbeat = v;
    } else if (a == "--every" && (v = next())) {
      if (!ParseNum(std::string_view(v), every) || every < 1) return Usage();
    } else {
      return Usage();
    }
  }

  asio::io_context io(1);
  Simulator sim(io, rtu);
  if (!hosts.empty()) {
    auto r = sim.AddHosts(hosts + ":" + port, units, gen, size);
    if (r != "ok") {
      std::fprintf(stderr, "modbus-sim: %s\n", r.c_str());
      return 1;
    }
  }
  if (dtu_server.empty() != registers.empty()) return Usage();
  for (const auto& id : registers) {
    auto r = sim.AddDtu(dtu_server, id, heartbeat, every, units, gen, size);
    if (r != "ok") {
      std::fprintf(stderr, "modbus-sim: %s\n", r.c_str());
      return 1;
    }
  }
  if (!config.empty()) {
    std::ifstream in(config);
    if (!in) {
      std::fprintf(stderr, "modbus-sim: cannot read %s\n", config.c_str());
      return 1;
    }
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      auto r = sim.Command(line);
      if (r.rfind("ok", 0) != 0) {
        std::fprintf(stderr, "modbus-sim: %s:%d: %s\n", config.c_str(), n, r.c_str());
        return 1;
      }
    }
  }

  const auto colon = control.rfind(':');
  error_code ec;
  unsigned cport = 0;
  const auto caddr = asio::ip::make_address(control.substr(0, colon), ec);
  if (colon == std::string::npos || ec ||
      !ParseNum(std::string_view(control).substr(colon + 1), cport) || cport > 65535) {
    return Usage();
  }
  tcp::acceptor ctl(io, tcp::endpoint(caddr, static_cast<std::uint16_t>(cport)));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          error_code aec;
          tcp::socket s = co_await ctl.async_accept(asio::redirect_error(asio::use_awaitable, aec));
          if (aec) {
            if (!ctl.is_open()) co_return;
            continue;
          }
          asio::co_spawn(io, sim.ControlSession(std::move(s)), asio::detached);
        }
      },
      asio::detached);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const error_code& sec, int) {
    if (!sec) io.stop();
  });

  const auto ep = ctl.local_endpoint();
  std::printf("control %s:%u\nready\n", ep.address().to_string().c_str(), ep.port());
  std::fflush(stdout);
  io.run();

  // Orderly end: stop accepting, end every connection and session, and let their coroutines
  // return before the simulator and the io_context are destroyed.
  ctl.close(ec);
  signals.cancel(ec);
  sim.Shutdown();
  io.restart();
  io.run();
  return 0;
}
