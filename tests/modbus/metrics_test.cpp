// The Modbus layer's series on the process's metrics: devices, hosts, DTU links, and the
// exposition of both layers together.
#include "services/metrics/modbus_metrics.h"

#include <gtest/gtest.h>

#include "runtime/metrics/metrics.h"
#include "tests/e2e/http_client.h"
#include "tests/support/brokers.h"

namespace {

// The exact text the last test expects from one registry. Families run as Modbus counters, runtime
// counters, Modbus gauges, runtime gauges, then the histogram. Within a family u2 comes before u1
// even though u1's handle was made first, so this string also pins the registry's own series
// order. Device u2 and the reject reasons that never occurred show at zero, because a series
// exists once its handle or family is made. Host error kinds appear only after they have been
// counted.
constexpr const char* kExposition = R"(# HELP modbus_driver_polls_total Polls started, per device.
# TYPE modbus_driver_polls_total counter
modbus_driver_polls_total{uid="u2"} 0
modbus_driver_polls_total{uid="u1"} 1
# HELP modbus_driver_polls_skipped_total Due times skipped because the device's previous poll was still running.
# TYPE modbus_driver_polls_skipped_total counter
modbus_driver_polls_skipped_total{uid="u2"} 0
modbus_driver_polls_skipped_total{uid="u1"} 1
# HELP modbus_driver_polls_failed_total Polls that published no record.
# TYPE modbus_driver_polls_failed_total counter
modbus_driver_polls_failed_total{uid="u2"} 0
modbus_driver_polls_failed_total{uid="u1"} 1
# HELP modbus_driver_records_published_total Records of the device's polls accepted by the broker connection.
# TYPE modbus_driver_records_published_total counter
modbus_driver_records_published_total{uid="u2"} 0
modbus_driver_records_published_total{uid="u1"} 1
# HELP modbus_driver_read_failures_total Reads of polls that failed, per device.
# TYPE modbus_driver_read_failures_total counter
modbus_driver_read_failures_total{uid="u2"} 0
modbus_driver_read_failures_total{uid="u1"} 1
# HELP modbus_driver_device_demotions_total Times the device was demoted.
# TYPE modbus_driver_device_demotions_total counter
modbus_driver_device_demotions_total{uid="u2"} 0
modbus_driver_device_demotions_total{uid="u1"} 1
# HELP modbus_driver_device_polls_skipped_total Due polls left out because the device was demoted.
# TYPE modbus_driver_device_polls_skipped_total counter
modbus_driver_device_polls_skipped_total{uid="u2"} 0
modbus_driver_device_polls_skipped_total{uid="u1"} 1
# HELP modbus_driver_host_connects_total Connections opened to the host.
# TYPE modbus_driver_host_connects_total counter
modbus_driver_host_connects_total{host="127.0.0.1:502"} 1
# HELP modbus_driver_host_reconnects_total Connections to the host opened again after the first one.
# TYPE modbus_driver_host_reconnects_total counter
modbus_driver_host_reconnects_total{host="127.0.0.1:502"} 1
# HELP modbus_driver_host_requests_total Requests sent to the host.
# TYPE modbus_driver_host_requests_total counter
modbus_driver_host_requests_total{host="127.0.0.1:502"} 1
# HELP modbus_driver_host_request_errors_total Failed requests and connection attempts, by kind.
# TYPE modbus_driver_host_request_errors_total counter
modbus_driver_host_request_errors_total{host="127.0.0.1:502",kind="exception_02"} 1
modbus_driver_host_request_errors_total{host="127.0.0.1:502",kind="timeout"} 1
# HELP modbus_driver_dtu_redials_total Connections of a DTU that replaced its live link.
# TYPE modbus_driver_dtu_redials_total counter
modbus_driver_dtu_redials_total{dtu="R1"} 1
# HELP modbus_driver_dtu_rejected_total Dialled connections closed before registering, by reason.
# TYPE modbus_driver_dtu_rejected_total counter
modbus_driver_dtu_rejected_total{reason="oversized"} 0
modbus_driver_dtu_rejected_total{reason="limit"} 0
modbus_driver_dtu_rejected_total{reason="timeout"} 0
modbus_driver_dtu_rejected_total{reason="unknown"} 1
# HELP modbus_driver_records_total Records sent, by transport and result.
# TYPE modbus_driver_records_total counter
modbus_driver_records_total{result="error",transport="rabbit"} 1
modbus_driver_records_total{result="ok",transport="rabbit"} 0
modbus_driver_records_total{result="error",transport="mqtt"} 0
modbus_driver_records_total{result="ok",transport="mqtt"} 1
# HELP modbus_driver_records_dropped_total MQTT messages dropped while the broker connection was re-established.
# TYPE modbus_driver_records_dropped_total counter
modbus_driver_records_dropped_total 3
# HELP modbus_driver_buffer_dropped_total Oldest buffered records dropped because the buffer was full.
# TYPE modbus_driver_buffer_dropped_total counter
modbus_driver_buffer_dropped_total 1
# HELP modbus_driver_buffer_replayed_total Buffered records the broker took after an outage.
# TYPE modbus_driver_buffer_replayed_total counter
modbus_driver_buffer_replayed_total 2
# HELP modbus_driver_buffer_rejected_total Buffered records dropped because the broker can never take them.
# TYPE modbus_driver_buffer_rejected_total counter
modbus_driver_buffer_rejected_total 1
# HELP modbus_driver_buffer_unreadable_total Store-and-forward segment files that could not be read, set aside with their records.
# TYPE modbus_driver_buffer_unreadable_total counter
modbus_driver_buffer_unreadable_total 1
# HELP modbus_driver_device_demoted 1 while the device is demoted: left out of the scan after failed polls.
# TYPE modbus_driver_device_demoted gauge
modbus_driver_device_demoted{uid="u2"} 0
modbus_driver_device_demoted{uid="u1"} 1
# HELP modbus_driver_host_up 1 while the host's connection works, 0 after it failed.
# TYPE modbus_driver_host_up gauge
modbus_driver_host_up{host="127.0.0.1:502"} 1
# HELP modbus_driver_host_info 1 per host, labelled with its framing.
# TYPE modbus_driver_host_info gauge
modbus_driver_host_info{framing="rtuovertcp",host="127.0.0.1:502"} 1
# HELP modbus_driver_dtu_connected 1 while the DTU's link is up.
# TYPE modbus_driver_dtu_connected gauge
modbus_driver_dtu_connected{dtu="R1"} 1
# HELP modbus_driver_broker_connected 1 while the MQTT broker connection is up.
# TYPE modbus_driver_broker_connected gauge
modbus_driver_broker_connected 1
# HELP modbus_driver_broker_tls 1 when the broker connection uses TLS, 0 for plain TCP.
# TYPE modbus_driver_broker_tls gauge
modbus_driver_broker_tls{broker="rabbit"} 1
modbus_driver_broker_tls{broker="mqtt"} 0
# HELP modbus_driver_control_connected 1 while the control channel's WebSocket is open.
# TYPE modbus_driver_control_connected gauge
modbus_driver_control_connected 1
# HELP modbus_driver_config_generation Starts and reloads of the configuration.
# TYPE modbus_driver_config_generation gauge
modbus_driver_config_generation 1
# HELP modbus_driver_buffer_records Records waiting in the store-and-forward buffer.
# TYPE modbus_driver_buffer_records gauge
modbus_driver_buffer_records 4
# HELP modbus_driver_buffer_bytes Bytes of the store-and-forward buffer, in memory and on disk.
# TYPE modbus_driver_buffer_bytes gauge
modbus_driver_buffer_bytes{medium="disk"} 100
modbus_driver_buffer_bytes{medium="memory"} 0
# HELP modbus_driver_poll_duration_seconds Time from a poll's start to its record sent.
# TYPE modbus_driver_poll_duration_seconds histogram
modbus_driver_poll_duration_seconds_count{uid="u2"} 0
modbus_driver_poll_duration_seconds_sum{uid="u2"} 0
modbus_driver_poll_duration_seconds_bucket{uid="u2",le="0.001"} 0
modbus_driver_poll_duration_seconds_bucket{uid="u2",le="0.0025"} 0
modbus_driver_poll_duration_seconds_bucket{uid="u2",le="0.005"} 0
modbus_driver_poll_duration_seconds_bucket{uid="u2",le="0.01"} 0
modbus_driver_poll_duration_seconds_bucket{uid="u2",le="0.025"} 0
modbus_driver_poll_duration_seconds_bucket{uid="u2",le="0.05"} 0
modbus_driver_poll_duration_seconds_bucket{uid="u2",le="0.1"} 0
modbus_driver_poll_duration_seconds_bucket{uid="u2",le="0.25"} 0
modbus_driver_poll_duration_seconds_bucket{uid="u2",le="0.5"} 0
modbus_driver_poll_duration_seconds_bucket{uid="u2",le="1"} 0
modbus_driver_poll_duration_seconds_bucket{uid="u2",le="2.5"} 0
modbus_driver_poll_duration_seconds_bucket{uid="u2",le="5"} 0
modbus_driver_poll_duration_seconds_bucket{uid="u2",le="10"} 0
modbus_driver_poll_duration_seconds_bucket{uid="u2",le="30"} 0
modbus_driver_poll_duration_seconds_bucket{uid="u2",le="+Inf"} 0
modbus_driver_poll_duration_seconds_count{uid="u1"} 1
modbus_driver_poll_duration_seconds_sum{uid="u1"} 0.003
modbus_driver_poll_duration_seconds_bucket{uid="u1",le="0.001"} 0
modbus_driver_poll_duration_seconds_bucket{uid="u1",le="0.0025"} 0
modbus_driver_poll_duration_seconds_bucket{uid="u1",le="0.005"} 1
modbus_driver_poll_duration_seconds_bucket{uid="u1",le="0.01"} 1
modbus_driver_poll_duration_seconds_bucket{uid="u1",le="0.025"} 1
modbus_driver_poll_duration_seconds_bucket{uid="u1",le="0.05"} 1
modbus_driver_poll_duration_seconds_bucket{uid="u1",le="0.1"} 1
modbus_driver_poll_duration_seconds_bucket{uid="u1",le="0.25"} 1
modbus_driver_poll_duration_seconds_bucket{uid="u1",le="0.5"} 1
modbus_driver_poll_duration_seconds_bucket{uid="u1",le="1"} 1
modbus_driver_poll_duration_seconds_bucket{uid="u1",le="2.5"} 1
modbus_driver_poll_duration_seconds_bucket{uid="u1",le="5"} 1
modbus_driver_poll_duration_seconds_bucket{uid="u1",le="10"} 1
modbus_driver_poll_duration_seconds_bucket{uid="u1",le="30"} 1
modbus_driver_poll_duration_seconds_bucket{uid="u1",le="+Inf"} 1
)";

// Looks for the line followed by a newline, so a wanted value of 1 does not match a series whose
// value is 10 or 11. The start of the line is not anchored.
bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

// One handle per device and host is enough to count. Two poll increments read 2, and repeated
// Error calls with the same kind and code add to a single series, as the two exception-2 calls
// below show with a count of 2.
TEST(ModbusMetrics, DeviceAndHostSeriesCountAndShowInTheExposition) {
  metrics::Metrics registry;
  // Layer returns a reference to the Modbus layer held inside this registry, which is why its
  // series appear in registry.Text().
  auto& m = registry.Layer<metrics::ModbusMetrics>();
  // Device returns a handle for the uid, and the handle's members are the per-device counters,
  // gauges and histogram used below.
  auto d = m.Device("u1");
  d->polls->Increment();
  d->polls->Increment();
  d->skipped->Increment();
  d->failed->Increment();
  d->published->Increment();
  d->read_failures->Increment();
  // 0.003 seconds lies above the 0.0025 bound and at or below 0.005, so the 0.0025 bucket stays 0
  // while the 0.005 bucket and every higher one read 1.
  d->duration->Observe(0.003);
  auto h = m.Host("127.0.0.1:502");
  h->connects->Increment();
  h->reconnects->Increment();
  h->requests->Increment();
  h->up->Set(1);
  // Error takes a kind and, for Exception, a code. The label follows ErrorLabel, so code 2 becomes
  // exception_02 and code 11 becomes exception_11.
  h->Error(metrics::ErrorKind::Timeout);
  h->Error(metrics::ErrorKind::Refused);
  h->Error(metrics::ErrorKind::Exception, 2);
  h->Error(metrics::ErrorKind::Exception, 2);
  h->Error(metrics::ErrorKind::Exception, 11);

  // Text renders the whole registry in the exposition format that the checks below search.
  const auto t = registry.Text();
  // Each wanted line must occur whole. A failure prints the line and the full text, so the
  // difference is visible.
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
       })
    EXPECT_TRUE(Has(t, line)) << line << "\n" << t;
  // Kinds that never happened make no series.
  EXPECT_EQ(t.find(R"(kind="reset")"), std::string::npos) << t;
}

// A reload that keeps a device hands out a second handle before the first start lets go of its
// own: the series and its count survive; the last handle's release removes every series of the
// device or host.
TEST(ModbusMetrics, SeriesStayWhileAnyStartHoldsThemAndGoWithTheLast) {
  metrics::Metrics registry;
  auto& m = registry.Layer<metrics::ModbusMetrics>();
  // Two handles asked for the same uid share their series. The test keeps this one and later asks
  // for the uid again, as a reload would.
  auto first = m.Device("kept");
  auto dropped = m.Device("dropped");
  auto host = m.Host("10.0.0.1:502");
  first->polls->Increment();
  dropped->polls->Increment();
  host->Error(metrics::ErrorKind::Exception, 2);

  auto second = m.Device("kept");  // the reload's start
  // Pointer equality: the second handle holds the very counter object of the first, not a copy
  // that happens to have the same value.
  EXPECT_EQ(second->polls, first->polls);
  // Releasing the first handle keeps the uid's series while the second still holds it. The dropped
  // device and the host have no other handle, so their series go with these releases.
  first.reset();
  dropped.reset();
  host.reset();
  // This counts on from the first handle's 1, which is why the check below expects 2.
  second->polls->Increment();

  const auto t = registry.Text();
  EXPECT_TRUE(Has(t, R"(modbus_driver_polls_total{uid="kept"} 2)")) << t;
  EXPECT_EQ(t.find(R"(uid="dropped")"), std::string::npos) << t;
  // The host's exception error series goes too, so no line names the host.
  EXPECT_EQ(t.find("10.0.0.1:502"), std::string::npos) << t;

  // Once the last handle is gone, no series carries a uid label at all.
  second.reset();
  const auto empty = registry.Text();
  EXPECT_EQ(empty.find("uid="), std::string::npos) << empty;
  // A device that comes back starts from zero.
  auto again = m.Device("kept");
  // Making a handle alone creates the series at 0, before any increment.
  EXPECT_TRUE(Has(registry.Text(), R"(modbus_driver_polls_total{uid="kept"} 0)"))
      << registry.Text();
}

// The host's framing as an info series: replaced when a reload changes it, gone with the host.
TEST(ModbusMetrics, HostFramingInfo) {
  metrics::Metrics registry;
  auto& m = registry.Layer<metrics::ModbusMetrics>();
  // HostFraming only labels hosts that already have a handle (an unknown host makes nothing, as
  // checked below), so the handle must come first.
  auto host = m.Host("10.0.0.9:4001");
  // The framing is passed as free text and shows as the framing label beside the host label.
  m.HostFraming("10.0.0.9:4001", "rtuovertcp");
  auto t = registry.Text();
  EXPECT_TRUE(Has(t, R"(modbus_driver_host_info{framing="rtuovertcp",host="10.0.0.9:4001"} 1)"))
      << t;
  auto again = m.Host("10.0.0.9:4001");  // a reload that keeps the host with plain TCP
  // A new framing replaces the info series rather than adding a second one, so the old rtuovertcp
  // line must be gone.
  m.HostFraming("10.0.0.9:4001", "tcp");
  t = registry.Text();
  EXPECT_TRUE(Has(t, R"(modbus_driver_host_info{framing="tcp",host="10.0.0.9:4001"} 1)")) << t;
  EXPECT_EQ(t.find("rtuovertcp"), std::string::npos) << t;
  m.HostFraming("10.0.0.10:502", "tcp");  // no such host: nothing made
  EXPECT_EQ(registry.Text().find("10.0.0.10"), std::string::npos);
  // The info series lives as long as the host's other series. It goes only after both handles are
  // released.
  host.reset();
  again.reset();
  t = registry.Text();
  EXPECT_EQ(t.find("10.0.0.9:4001"), std::string::npos) << t;
}

TEST(ModbusMetrics, ErrorLabels) {
  using metrics::ErrorKind;
  // Non-exception kinds are paired with code 0, which their labels ignore. Exception codes are
  // written in decimal and padded to two digits, so 1 gives exception_01 and 10 gives
  // exception_10, while 255 keeps three digits.
  const std::pair<ErrorKind, std::uint8_t> kinds[] = {
      {ErrorKind::Timeout, 0},   {ErrorKind::Refused, 0},    {ErrorKind::Reset, 0},
      {ErrorKind::Aborted, 0},   {ErrorKind::BrokenPipe, 0}, {ErrorKind::Eof, 0},
      {ErrorKind::Mismatch, 0},  {ErrorKind::Malformed, 0},  {ErrorKind::Other, 0},
      {ErrorKind::Exception, 1}, {ErrorKind::Exception, 10}, {ErrorKind::Exception, 255}};
  // This array is indexed in step with kinds. Multi-word kinds are joined with an underscore, as
  // broken_pipe shows.
  const char* want[] = {"timeout",     "refused",      "reset",        "aborted",
                        "broken_pipe", "eof",          "mismatch",     "malformed",
                        "other",       "exception_01", "exception_10", "exception_255"};
  for (std::size_t i = 0; i < std::size(kinds); ++i)
    EXPECT_EQ(metrics::ErrorLabel(kinds[i].first, kinds[i].second), want[i]);
}

// The layer's series served on /metrics with the runtime's.
TEST(ModbusMetrics, ServedWithTheRuntimeSeries) {
  // FreePort supplies a port for the server to bind on loopback.
  const int port = testsupport::FreePort();
  // Serve returns a result that tests true on success and carries error() text otherwise. The
  // ASSERT stops the test there, since the rest needs a running server.
  auto served = metrics::Metrics::Serve("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(served) << served.error();
  // The layer is reached through the served registry, so its series appear in the HTTP answer.
  auto d = (*served)->Layer<metrics::ModbusMetrics>().Device("u9");
  d->polls->Increment();
  auto answer = e2e::HttpRequest(static_cast<std::uint16_t>(port), "/metrics");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(Has(answer.body, R"(modbus_driver_polls_total{uid="u9"} 1)")) << answer.body;
  // The runtime's generation gauge shows at 0 although nothing touched it. This shows that both
  // layers' series come back in one /metrics answer.
  EXPECT_TRUE(Has(answer.body, "modbus_driver_config_generation 0")) << answer.body;
}

// Every series of both layers, counted once: the exposition is exactly what one registry holding
// every family (the Modbus layer's registered first) gave, family order, help texts and all.
TEST(ModbusMetrics, ExpositionOfBothLayers) {
  metrics::Metrics registry;
  auto& m = registry.Layer<metrics::ModbusMetrics>();
  auto d = m.Device("u1");
  d->polls->Increment();
  d->skipped->Increment();
  d->failed->Increment();
  d->published->Increment();
  d->read_failures->Increment();
  d->duration->Observe(0.003);
  // demoted is a gauge and is set, not counted. demotions and demoted_skips are the counters that
  // go with it.
  d->demoted->Set(1);
  d->demotions->Increment();
  d->demoted_skips->Increment();
  // u2 is never touched. Its handle alone makes every per-device series, histogram included, show
  // at zero.
  auto d2 = m.Device("u2");
  auto h = m.Host("127.0.0.1:502");
  h->connects->Increment();
  h->reconnects->Increment();
  h->requests->Increment();
  h->up->Set(1);
  h->Error(metrics::ErrorKind::Timeout);
  h->Error(metrics::ErrorKind::Exception, 2);
  // This is called after the host has a handle, so the info series is made.
  m.HostFraming("127.0.0.1:502", "rtuovertcp");
  // The DTU series are reached through layer calls by name, with no handle, unlike devices and
  // hosts.
  m.DtuConnected("R1", true);
  m.DtuRedial("R1");
  // Only the unknown reason counts here. The other three reasons still show at zero in the
  // expected text.
  m.DtuRejected("unknown");
  // These two calls leave the rabbit/error and mqtt/ok series at 1. The other two transport and
  // result combinations show at 0.
  registry.Records(false, true).Increment();
  registry.Records(true, false).Increment();
  // Increment takes an amount, so one call adds 3.
  registry.dropped().Increment(3);
  registry.broker_connected().Set(1);
  // broker_tls(true) is the rabbit series, and the mqtt series shows at 0.
  registry.broker_tls(true).Set(1);
  registry.control_connected().Set(1);
  // The generation gauge starts at 0, as the served test shows, so one increment reads 1.
  registry.generation().Increment();
  registry.buffer_records().Set(4);
  // buffer_bytes(true) is the disk series, and the memory series stays at 0.
  registry.buffer_bytes(true).Set(100);
  registry.buffer_dropped().Increment();
  registry.buffer_replayed().Increment(2);
  registry.buffer_rejected().Increment();
  registry.buffer_unreadable().Increment();
  // This compares the whole text. Any change to family order, help text, label order or number
  // formatting breaks it.
  EXPECT_EQ(registry.Text(), kExposition);
}

}  // namespace
