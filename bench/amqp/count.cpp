// The consumer of the AMQP benchmark runs: declares the topic exchange the driver publishes to,
// binds a queue to it and counts what arrives.
//
//   bench_amqp_count --port P [--user U --password W --exchange data --key data.#]
//                    [--queue NAME --out FILE]
//
// Prints "ready" once it consumes, then every 100 ms one line
//   "c <records so far> <late ms>:<count>,<late ms>:<count>,..."
// where the pairs count the records of that interval by how late their "time" stamp is within
// its second (the stamp's milliseconds), as the MQTT counter of bench/peers/workload.py does.
//
// Without --queue (scale.py) the queue is a server-named exclusive one, deliveries need no
// acknowledgement, and the program ends on end of input or when the broker goes away.
//
// With --queue (chaos.py) the queue is the named durable quorum queue NAME, which keeps what it
// took across a restart of the broker even though the driver publishes non-persistent
// messages. Each delivery is acknowledged only after its line is written to FILE (--out):
// "<uid> <time>" of the record, in arrival order, so a record the broker redelivers shows up
// twice there and none is lost between broker and file. When the broker goes away the program
// connects again (every 200 ms) and consumes the same queue; it ends on end of input only.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

namespace {

struct Options {
  int port = 5672;
  std::string user = "bench", password = "bench", exchange = "data", key = "data.#";
  std::string queue;  // empty: a server-named exclusive queue
  std::string out;
};

bool Ok(amqp_connection_state_t st, const char* what) {
  if (amqp_get_rpc_reply(st).reply_type == AMQP_RESPONSE_NORMAL) return true;
  std::fprintf(stderr, "bench_amqp_count: %s failed\n", what);
  return false;
}

// The value of the number member `name` (e.g. "\"time\":") searched from the end, or -1.
long long NumberAfter(std::string_view body, std::string_view name) {
  const auto at = body.rfind(name);
  if (at == std::string_view::npos) return -1;
  long long v = 0;
  bool any = false;
  for (std::size_t i = at + name.size(); i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
    v = v * 10 + (body[i] - '0');
    any = true;
  }
  return any ? v : -1;
}

// The record's "uid" (its first member of that name), or "?".
std::string_view Uid(std::string_view body) {
  constexpr std::string_view kName = "\"uid\":\"";
  const auto at = body.find(kName);
  if (at == std::string_view::npos) return "?";
  const auto end = body.find('"', at + kName.size());
  if (end == std::string_view::npos) return "?";
  return body.substr(at + kName.size(), end - at - kName.size());
}

bool ReadyToEnd() {
  pollfd in{0, POLLIN, 0};
  if (::poll(&in, 1, 0) > 0) {
    char b;
    if (::read(0, &b, 1) <= 0) return true;
  }
  return false;
}

// Opens a connection and consumes; nullptr (with the reason on stderr) when that failed.
amqp_connection_state_t Consume(const Options& o) {
  amqp_connection_state_t st = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(st);
  auto fail = [&](const char* what) -> amqp_connection_state_t {
    std::fprintf(stderr, "bench_amqp_count: %s\n", what);
    amqp_destroy_connection(st);
    return nullptr;
  };
  if (amqp_socket_open(sock, "127.0.0.1", o.port) != AMQP_STATUS_OK) return fail("cannot connect");
  if (amqp_login(st, "/", 0, 131072, 30, AMQP_SASL_METHOD_PLAIN, o.user.c_str(), o.password.c_str())
          .reply_type != AMQP_RESPONSE_NORMAL)
    return fail("login failed");
  amqp_channel_open(st, 1);
  if (!Ok(st, "channel.open")) return fail("no channel");
  // As the tests' AmqpConsumer (tests/support) declares it: topic, durable.
  amqp_exchange_declare(st, 1, amqp_cstring_bytes(o.exchange.c_str()), amqp_cstring_bytes("topic"),
                        0, 1, 0, 0, amqp_empty_table);
  if (!Ok(st, "exchange.declare")) return fail("no exchange");
  amqp_bytes_t queue;
  if (o.queue.empty()) {
    auto* q = amqp_queue_declare(st, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    if (!Ok(st, "queue.declare")) return fail("no queue");
    queue = amqp_bytes_malloc_dup(q->queue);
  } else {
    amqp_table_entry_t arg;
    arg.key = amqp_cstring_bytes("x-queue-type");
    arg.value.kind = AMQP_FIELD_KIND_UTF8;
    arg.value.value.bytes = amqp_cstring_bytes("quorum");
    amqp_table_t args{1, &arg};
    amqp_queue_declare(st, 1, amqp_cstring_bytes(o.queue.c_str()), 0, 1, 0, 0, args);
    if (!Ok(st, "queue.declare")) return fail("no queue");
    queue = amqp_bytes_malloc_dup(amqp_cstring_bytes(o.queue.c_str()));
    // Quorum queues need a bounded prefetch; acknowledgements keep it moving.
    amqp_basic_qos(st, 1, 0, 2000, 0);
    if (!Ok(st, "basic.qos")) return fail("no qos");
  }
  amqp_queue_bind(st, 1, queue, amqp_cstring_bytes(o.exchange.c_str()),
                  amqp_cstring_bytes(o.key.c_str()), amqp_empty_table);
  const bool bound = Ok(st, "queue.bind");
  amqp_basic_consume(st, 1, queue, amqp_empty_bytes, 0, o.queue.empty() ? 1 : 0, 0,
                     amqp_empty_table);
  amqp_bytes_free(queue);
  if (!bound || !Ok(st, "basic.consume")) return fail("no consumer");
  return st;
}

void Drop(amqp_connection_state_t st) {
  amqp_connection_close(st, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(st);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") o.port = std::stoi(v);
    if (a == "--user") o.user = v;
    if (a == "--password") o.password = v;
    if (a == "--exchange") o.exchange = v;
    if (a == "--key") o.key = v;
    if (a == "--queue") o.queue = v;
    if (a == "--out") o.out = v;
  }
  const bool durable = !o.queue.empty();
  std::FILE* out = nullptr;
  if (!o.out.empty()) {
    out = std::fopen(o.out.c_str(), "a");
    if (!out) {
      std::fprintf(stderr, "bench_amqp_count: cannot open %s\n", o.out.c_str());
      return 1;
    }
  }
  amqp_connection_state_t st = Consume(o);
  if (!st) return 1;
  std::printf("ready\n");
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  long long records = 0, reconnects = 0;
  std::array<long long, 1000> late{};
  auto next = Clock::now() + std::chrono::milliseconds(100);
  for (;;) {
    if (!st) {  // the broker went away: consume the same queue again once it is back
      if (ReadyToEnd()) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      st = Consume(o);
      if (st) std::fprintf(stderr, "bench_amqp_count: consuming again (%lld)\n", ++reconnects);
      continue;
    }
    timeval tv{0, 20000};
    amqp_envelope_t env;
    amqp_maybe_release_buffers(st);
    const auto r = amqp_consume_message(st, &env, &tv, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      ++records;
      const std::string_view body{static_cast<const char*>(env.message.body.bytes),
                                  env.message.body.len};
      const long long time = NumberAfter(body, "\"time\":");
      if (time >= 0) ++late[static_cast<std::size_t>(time % 1000)];
      if (out) {
        const auto uid = Uid(body);
        std::fprintf(out, "%.*s %lld\n", static_cast<int>(uid.size()), uid.data(), time);
      }
      // Written before acknowledged: what the broker forgets is in the file.
      if (durable) {
        if (out) std::fflush(out);
        amqp_basic_ack(st, env.channel, env.delivery_tag, 0);
      }
      amqp_destroy_envelope(&env);
    } else if (!(r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
                 r.library_error == AMQP_STATUS_TIMEOUT)) {
      std::fprintf(stderr, "bench_amqp_count: %s\n",
                   r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION
                       ? amqp_error_string2(r.library_error)
                       : "consume ended");
      if (!durable) return 1;
      Drop(st);
      st = nullptr;
      continue;
    }
    if (Clock::now() >= next) {
      next += std::chrono::milliseconds(100);
      std::string line = "c " + std::to_string(records) + " ";
      for (std::size_t i = 0; i < late.size(); ++i)
        if (late[i]) {
          line += std::to_string(i) + ":" + std::to_string(late[i]) + ",";
          late[i] = 0;
        }
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      if (ReadyToEnd()) return 0;  // end of input: the run is done with us
    }
  }
}
