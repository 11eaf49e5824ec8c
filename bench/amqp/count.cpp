// The consumer of the AMQP scale run (scale.py): declares the topic exchange the driver
// publishes to, binds a queue of its own to it and counts what arrives.
//
//   bench_amqp_count --port P [--user U --password W --exchange data --key data.#]
//
// Prints "ready" once it consumes, then every 100 ms one line
//   "c <records so far> <late ms>:<count>,<late ms>:<count>,..."
// where the pairs count the records of that interval by how late their "time" stamp is within
// its second (the stamp's milliseconds), as the MQTT counter of bench/peers/workload.py does.
// Ends on end of input or when the broker goes away.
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

namespace {

bool Ok(amqp_connection_state_t st, const char* what) {
  if (amqp_get_rpc_reply(st).reply_type == AMQP_RESPONSE_NORMAL) return true;
  std::fprintf(stderr, "bench_amqp_count: %s failed\n", what);
  return false;
}

// The milliseconds of the record's "time" stamp (its last member), or -1.
int LateMs(std::string_view body) {
  const auto at = body.rfind("\"time\":");
  if (at == std::string_view::npos) return -1;
  long long v = 0;
  bool any = false;
  for (std::size_t i = at + 7; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
    v = v * 10 + (body[i] - '0');
    any = true;
  }
  return any ? static_cast<int>(v % 1000) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 5672;
  std::string user = "bench", password = "bench", exchange = "data", key = "data.#";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--port") port = std::stoi(v);
    if (a == "--user") user = v;
    if (a == "--password") password = v;
    if (a == "--exchange") exchange = v;
    if (a == "--key") key = v;
  }
  amqp_connection_state_t st = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(st);
  if (amqp_socket_open(sock, "127.0.0.1", port) != AMQP_STATUS_OK) {
    std::fprintf(stderr, "bench_amqp_count: cannot connect\n");
    return 1;
  }
  if (amqp_login(st, "/", 0, 131072, 30, AMQP_SASL_METHOD_PLAIN, user.c_str(), password.c_str())
          .reply_type != AMQP_RESPONSE_NORMAL) {
    std::fprintf(stderr, "bench_amqp_count: login failed\n");
    return 1;
  }
  amqp_channel_open(st, 1);
  if (!Ok(st, "channel.open")) return 1;
  // As Amqp::Message declares it: topic, durable.
  amqp_exchange_declare(st, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"), 0,
                        1, 0, 0, amqp_empty_table);
  if (!Ok(st, "exchange.declare")) return 1;
  auto* q = amqp_queue_declare(st, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
  if (!Ok(st, "queue.declare")) return 1;
  const amqp_bytes_t queue = amqp_bytes_malloc_dup(q->queue);
  amqp_queue_bind(st, 1, queue, amqp_cstring_bytes(exchange.c_str()),
                  amqp_cstring_bytes(key.c_str()), amqp_empty_table);
  if (!Ok(st, "queue.bind")) return 1;
  amqp_basic_consume(st, 1, queue, amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
  if (!Ok(st, "basic.consume")) return 1;
  std::printf("ready\n");
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  long long records = 0;
  std::array<long long, 1000> late{};
  auto next = Clock::now() + std::chrono::milliseconds(100);
  for (;;) {
    timeval tv{0, 20000};
    amqp_envelope_t env;
    amqp_maybe_release_buffers(st);
    const auto r = amqp_consume_message(st, &env, &tv, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      ++records;
      const int ms =
          LateMs({static_cast<const char*>(env.message.body.bytes), env.message.body.len});
      if (ms >= 0) ++late[static_cast<std::size_t>(ms)];
      amqp_destroy_envelope(&env);
    } else if (!(r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
                 r.library_error == AMQP_STATUS_TIMEOUT)) {
      std::fprintf(stderr, "bench_amqp_count: %s\n",
                   r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION
                       ? amqp_error_string2(r.library_error)
                       : "consume ended");
      return 1;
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
      pollfd in{0, POLLIN, 0};
      if (::poll(&in, 1, 0) > 0) {  // end of input: scale.py is done with us
        char b;
        if (::read(0, &b, 1) <= 0) return 0;
      }
    }
  }
}
