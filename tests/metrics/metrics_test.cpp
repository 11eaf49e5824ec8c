/*
 * Exercises the runtime's metrics registry by setting series through its accessors and searching
 * the text exposition for whole lines. It covers the process series, per-broker TLS gauges,
 * validation of the listen address, families registered by a layer type, and serving the same text
 * over HTTP, including the errors for a busy or invalid address.
 */
#include "runtime/metrics/metrics.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "tests/e2e/http_client.h"
#include "tests/support/brokers.h"

namespace {

// The trailing "\n" makes a match end at the line's end, so "x 1" does not match "x 10".
bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(Metrics, ProcessSeriesShowInTheExposition) {
  metrics::Metrics m;
  // These two calls surface as the mqtt/ok and rabbit/error series below. The mqtt/error series
  // shows 0 without ever being touched.
  m.Records(false, true).Increment();
  m.Records(true, false).Increment();
  m.dropped().Increment(3);
  m.broker_connected().Set(1);
  m.generation().Increment();
  m.buffer_records().Set(4);
  // true selects the disk series, so disk reads 100 and memory stays 0.
  m.buffer_bytes(true).Set(100);
  m.buffer_dropped().Increment();
  m.buffer_replayed().Increment(2);
  m.buffer_rejected().Increment();
  m.buffer_unreadable().Increment();

  const auto t = m.Text();
  // control_connected is never set here, yet must appear as 0, so it exists from construction.
  for (const char* line : {
           R"(modbus_driver_records_total{result="ok",transport="mqtt"} 1)",
           R"(modbus_driver_records_total{result="error",transport="mqtt"} 0)",
           R"(modbus_driver_records_total{result="error",transport="rabbit"} 1)",
           R"(modbus_driver_records_dropped_total 3)",
           R"(modbus_driver_broker_connected 1)",
           R"(modbus_driver_control_connected 0)",
           R"(modbus_driver_config_generation 1)",
           R"(modbus_driver_buffer_records 4)",
           R"(modbus_driver_buffer_bytes{medium="memory"} 0)",
           R"(modbus_driver_buffer_bytes{medium="disk"} 100)",
           R"(modbus_driver_buffer_dropped_total 1)",
           R"(modbus_driver_buffer_replayed_total 2)",
           R"(modbus_driver_buffer_rejected_total 1)",
           R"(modbus_driver_buffer_unreadable_total 1)",
       })
    EXPECT_TRUE(Has(t, line)) << line << "\n" << t;
}

// The TLS state of each broker connection: 0 (plain TCP) until the start sets it.
TEST(Metrics, BrokerTlsStatePerBroker) {
  metrics::Metrics m;
  // Present with value 0 before any Set. broker_tls(false) is the mqtt series, as the next checks
  // show.
  EXPECT_TRUE(Has(m.Text(), R"(modbus_driver_broker_tls{broker="mqtt"} 0)")) << m.Text();
  m.broker_tls(false).Set(1);
  const auto t = m.Text();
  EXPECT_TRUE(Has(t, R"(modbus_driver_broker_tls{broker="mqtt"} 1)")) << t;
  EXPECT_TRUE(Has(t, R"(modbus_driver_broker_tls{broker="rabbit"} 0)")) << t;
}

TEST(Metrics, ListenAddress) {
  struct Case {
    const char* listen;
    bool ok;
  };
  // Only a numeric IPv4 address or a bracketed IPv6 address, followed by a port from 1 to 65535,
  // is accepted. Host names, short dotted forms, bad octets, empty or zero ports and bare IPv6 are
  // all rejected.
  const Case cases[] = {
      {"127.0.0.1:9108", true},
      {"0.0.0.0:1", true},
      {"[::1]:9108", true},
      {"[::]:65535", true},
      {"", false},
      {"9108", false},
      {":9108", false},
      {"127.0.0.1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:0", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:91x", false},
      {"localhost:9108", false},
      {"1.2.3:9108", false},
      {"1.2.3.256:9108", false},
      {"::1:9108", false},
      {"[::1:9108", false},
      {"[zz]:9108", false},
  };
  for (const auto& c : cases) {
    auto r = metrics::ParseListen(c.listen);
    EXPECT_EQ(r.has_value(), c.ok) << c.listen;
    if (!r) {
      // Every rejection starts with "metrics.listen: ", so the setting at fault is named.
      EXPECT_EQ(r.error().rfind("metrics.listen: ", 0), 0u) << r.error();
    }
  }
}

// A layer above the runtime: one family, registered once however often it is asked for.
struct TestLayer {
  explicit TestLayer(prometheus::Registry& r)
      : gauge(&metrics::Gauges(r, "test_layer_gauge", "A layer's gauge.").Add({})) {}
  prometheus::Gauge* gauge;
};

// Families of a layer show in the exposition with the runtime's, each kind together and the
// layer's before the runtime's; asking again gives the same families.
TEST(Metrics, LayersRegisterTheirOwnFamilies) {
  metrics::Metrics m;
  EXPECT_EQ(m.Text().find("test_layer_gauge"), std::string::npos);
  auto& layer = m.Layer<TestLayer>();
  // Layer<T> makes one T per Metrics and hands back the same instance each time, as the equal
  // addresses show.
  EXPECT_EQ(&m.Layer<TestLayer>(), &layer);
  layer.gauge->Set(7);
  const auto t = m.Text();
  EXPECT_TRUE(Has(t, "test_layer_gauge 7")) << t;
  const auto layer_at = t.find("# TYPE test_layer_gauge gauge");
  ASSERT_NE(layer_at, std::string::npos) << t;
  // The counter family comes before the layer's gauge, and the layer's gauge comes before the
  // runtime's broker_connected gauge.
  EXPECT_LT(t.find("# TYPE modbus_driver_records_total counter"), layer_at) << t;
  EXPECT_LT(layer_at, t.find("# TYPE modbus_driver_broker_connected gauge")) << t;
}

TEST(Metrics, ServesTheRegistryOverHttpAndReportsAnAddressInUse) {
  const int port = testsupport::FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto served = metrics::Metrics::Serve(listen);
  ASSERT_TRUE(served) << served.error();
  (*served)->generation().Increment();
  (*served)->Layer<TestLayer>().gauge->Set(3);
  auto answer = e2e::HttpRequest(static_cast<std::uint16_t>(port), "/metrics");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(Has(answer.body, "modbus_driver_config_generation 1")) << answer.body;
  EXPECT_TRUE(Has(answer.body, "test_layer_gauge 3")) << answer.body;
  // After the HTTP server's own families, what Text() shows.
  EXPECT_TRUE(answer.body.ends_with((*served)->Text())) << answer.body;

  auto second = metrics::Metrics::Serve(listen);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().rfind("metrics.listen: cannot listen on " + listen + ": ", 0), 0u)
      << second.error();

  // A listen value that does not parse fails with the same "metrics.listen: " prefix.
  auto bad = metrics::Metrics::Serve("nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("metrics.listen: ", 0), 0u) << bad.error();
}

}  // namespace
