#include "runtime/metrics/metrics.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "tests/e2e/http_client.h"
#include "tests/support/brokers.h"

namespace {

bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(Metrics, DeviceAndHostSeriesCountAndShowInTheExposition) {
  metrics::Metrics m;
  auto d = m.Device("u1");
  d->polls->Increment();
  d->polls->Increment();
  d->skipped->Increment();
  d->failed->Increment();
  d->published->Increment();
  d->read_failures->Increment();
  d->duration->Observe(0.003);
  auto h = m.Host("127.0.0.1:502");
  h->connects->Increment();
  h->reconnects->Increment();
  h->requests->Increment();
  h->up->Set(1);
  h->Error(metrics::ErrorKind::Timeout);
  h->Error(metrics::ErrorKind::Refused);
  h->Error(metrics::ErrorKind::Exception, 2);
  h->Error(metrics::ErrorKind::Exception, 2);
  h->Error(metrics::ErrorKind::Exception, 11);
  m.Records(false, true).Increment();
  m.Records(true, false).Increment();
  m.dropped().Increment(3);
  m.broker_connected().Set(1);
  m.generation().Increment();

  const auto t = m.Text();
  for (const char* line : {
           R"(modbus_driver_polls_total{uid="u1"} 2)",
           R"(modbus_driver_polls_skipped_total{uid="u1"} 1)",
           R"(modbus_driver_polls_failed_total{uid="u1"} 1)",
           R"(modbus_driver_records_published_total{uid="u1"} 1)",
           R"(modbus_driver_read_failures_total{uid="u1"} 1)",
           R"(modbus_driver_poll_duration_seconds_count{uid="u1"} 1)",
           R"(modbus_driver_poll_duration_seconds_bucket{uid="u1",le="0.005"} 1)",
           R"(modbus_driver_poll_duration_seconds_bucket{uid="u1",le="0.0025"} 0)",
           R"(modbus_driver_host_up{host="127.0.0.1:502"} 1)",
           R"(modbus_driver_host_connects_total{host="127.0.0.1:502"} 1)",
           R"(modbus_driver_host_reconnects_total{host="127.0.0.1:502"} 1)",
           R"(modbus_driver_host_requests_total{host="127.0.0.1:502"} 1)",
           R"(modbus_driver_host_request_errors_total{host="127.0.0.1:502",kind="timeout"} 1)",
           R"(modbus_driver_host_request_errors_total{host="127.0.0.1:502",kind="refused"} 1)",
           R"(modbus_driver_host_request_errors_total{host="127.0.0.1:502",kind="exception_02"} 2)",
           R"(modbus_driver_host_request_errors_total{host="127.0.0.1:502",kind="exception_11"} 1)",
           R"(modbus_driver_records_total{result="ok",transport="mqtt"} 1)",
           R"(modbus_driver_records_total{result="error",transport="mqtt"} 0)",
           R"(modbus_driver_records_total{result="error",transport="rabbit"} 1)",
           R"(modbus_driver_records_dropped_total 3)",
           R"(modbus_driver_broker_connected 1)",
           R"(modbus_driver_control_connected 0)",
           R"(modbus_driver_config_generation 1)",
       })
    EXPECT_TRUE(Has(t, line)) << line << "\n" << t;
  // Kinds that never happened make no series.
  EXPECT_EQ(t.find(R"(kind="reset")"), std::string::npos) << t;
}

// The TLS state of each broker connection: 0 (plain TCP) until the start sets it.
TEST(Metrics, BrokerTlsStatePerBroker) {
  metrics::Metrics m;
  EXPECT_TRUE(Has(m.Text(), R"(modbus_driver_broker_tls{broker="mqtt"} 0)")) << m.Text();
  m.broker_tls(false).Set(1);
  const auto t = m.Text();
  EXPECT_TRUE(Has(t, R"(modbus_driver_broker_tls{broker="mqtt"} 1)")) << t;
  EXPECT_TRUE(Has(t, R"(modbus_driver_broker_tls{broker="rabbit"} 0)")) << t;
}

// A reload that keeps a device hands out a second handle before the first start lets go of its
// own: the series and its count survive; the last handle's release removes every series of the
// device or host.
TEST(Metrics, SeriesStayWhileAnyStartHoldsThemAndGoWithTheLast) {
  metrics::Metrics m;
  auto first = m.Device("kept");
  auto dropped = m.Device("dropped");
  auto host = m.Host("10.0.0.1:502");
  first->polls->Increment();
  dropped->polls->Increment();
  host->Error(metrics::ErrorKind::Exception, 2);

  auto second = m.Device("kept");  // the reload's start
  EXPECT_EQ(second->polls, first->polls);
  first.reset();
  dropped.reset();
  host.reset();
  second->polls->Increment();

  const auto t = m.Text();
  EXPECT_TRUE(Has(t, R"(modbus_driver_polls_total{uid="kept"} 2)")) << t;
  EXPECT_EQ(t.find(R"(uid="dropped")"), std::string::npos) << t;
  EXPECT_EQ(t.find("10.0.0.1:502"), std::string::npos) << t;

  second.reset();
  const auto empty = m.Text();
  EXPECT_EQ(empty.find("uid="), std::string::npos) << empty;
  // A device that comes back starts from zero.
  auto again = m.Device("kept");
  EXPECT_TRUE(Has(m.Text(), R"(modbus_driver_polls_total{uid="kept"} 0)")) << m.Text();
}

// The host's framing as an info series: replaced when a reload changes it, gone with the host.
TEST(Metrics, HostFramingInfo) {
  metrics::Metrics m;
  auto host = m.Host("10.0.0.9:4001");
  m.HostFraming("10.0.0.9:4001", "rtuovertcp");
  auto t = m.Text();
  EXPECT_TRUE(Has(t, R"(modbus_driver_host_info{framing="rtuovertcp",host="10.0.0.9:4001"} 1)"))
      << t;
  auto again = m.Host("10.0.0.9:4001");  // a reload that keeps the host with plain TCP
  m.HostFraming("10.0.0.9:4001", "tcp");
  t = m.Text();
  EXPECT_TRUE(Has(t, R"(modbus_driver_host_info{framing="tcp",host="10.0.0.9:4001"} 1)")) << t;
  EXPECT_EQ(t.find("rtuovertcp"), std::string::npos) << t;
  m.HostFraming("10.0.0.10:502", "tcp");  // no such host: nothing made
  EXPECT_EQ(m.Text().find("10.0.0.10"), std::string::npos);
  host.reset();
  again.reset();
  t = m.Text();
  EXPECT_EQ(t.find("10.0.0.9:4001"), std::string::npos) << t;
}

TEST(Metrics, ErrorLabels) {
  using metrics::ErrorKind;
  const std::pair<ErrorKind, std::uint8_t> kinds[] = {
      {ErrorKind::Timeout, 0},   {ErrorKind::Refused, 0},    {ErrorKind::Reset, 0},
      {ErrorKind::Aborted, 0},   {ErrorKind::BrokenPipe, 0}, {ErrorKind::Eof, 0},
      {ErrorKind::Mismatch, 0},  {ErrorKind::Malformed, 0},  {ErrorKind::Other, 0},
      {ErrorKind::Exception, 1}, {ErrorKind::Exception, 10}, {ErrorKind::Exception, 255}};
  const char* want[] = {"timeout",     "refused",      "reset",        "aborted",
                        "broken_pipe", "eof",          "mismatch",     "malformed",
                        "other",       "exception_01", "exception_10", "exception_255"};
  for (std::size_t i = 0; i < std::size(kinds); ++i)
    EXPECT_EQ(metrics::ErrorLabel(kinds[i].first, kinds[i].second), want[i]);
}

TEST(Metrics, ListenAddress) {
  struct Case {
    const char* listen;
    bool ok;
  };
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
      EXPECT_EQ(r.error().rfind("metrics.listen: ", 0), 0u) << r.error();
    }
  }
}

TEST(Metrics, ServesTheRegistryOverHttpAndReportsAnAddressInUse) {
  const int port = testsupport::FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  auto served = metrics::Metrics::Serve(listen);
  ASSERT_TRUE(served) << served.error();
  auto d = (*served)->Device("u9");
  d->polls->Increment();
  auto answer = e2e::HttpRequest(static_cast<std::uint16_t>(port), "/metrics");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(Has(answer.body, R"(modbus_driver_polls_total{uid="u9"} 1)")) << answer.body;

  auto second = metrics::Metrics::Serve(listen);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().rfind("metrics.listen: cannot listen on " + listen + ": ", 0), 0u)
      << second.error();

  auto bad = metrics::Metrics::Serve("nowhere");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("metrics.listen: ", 0), 0u) << bad.error();
}

}  // namespace
