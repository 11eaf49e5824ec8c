// Decoding plus derivation of a configuration of 1,000 devices with 100 data points each (the
// goal: at most 100 ms), against a bare JSON parse of the same bytes as the baseline.
// Run pinned to one core: taskset -c 1 ./bench_models
// Every iteration frees the whole result, so glibc hands the memory back to the system and the
// next iteration faults it in again, as a first start does. To see the cost with the heap kept
// (a reload in a process that already held a configuration), run with
// GLIBC_TUNABLES=glibc.malloc.trim_threshold=2000000000:glibc.malloc.mmap_threshold=2000000000
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "models/decode.h"
#include "services/modbus/config.h"

namespace {

// 10 models of 100 devices. Every device carries its own 100 tags; every other device merges
// them with the model's 100 (overWrite), and odd models use one-based addresses.
std::string MakeDocument() {
  std::string doc = "[";
  for (int m = 0; m < 10; ++m) {
    if (m) doc += ',';
    doc += R"({"id":"model-)" + std::to_string(m) + R"(","device":{"settings":{"ip":"10.0.0.)" +
           std::to_string(m) + R"(","port":502,"unit":1,"interval":5,"autoAddr":)" +
           (m % 2 ? "true" : "false") + R"(},"tags":[)";
    for (int t = 0; t < 100; ++t) {
      if (t) doc += ',';
      doc +=
          R"({"id":"t)" + std::to_string(t) + R"(","name":"model tag )" + std::to_string(t) +
          R"(","offset":)" + std::to_string(t * 2) +
          R"(,"area":3,"dataType":"FloatBE","fixed":2,"tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":1000}})";
    }
    doc +=
        R"(],"commands":[{"id":"c1","name":"set","params":{"v":1},"ops":[{"offset":10,"area":"register","dataType":"UInt16BE","param":"v"}]}]},"devices":[)";
    for (int d = 0; d < 100; ++d) {
      if (d) doc += ',';
      doc += R"({"id":"node-)" + std::to_string(m * 100 + d) + R"(","uid":"uid-)" +
             std::to_string(m * 100 + d) + R"(","device":{"settings":{"ip":"10.1.)" +
             std::to_string(m) + "." + std::to_string(d) + R"(","overWrite":)" +
             (d % 2 ? "true" : "false") + R"(},"tags":[)";
      for (int t = 0; t < 100; ++t) {
        if (t) doc += ',';
        doc += R"({"id":"t)" + std::to_string(t) + R"(","name":"温度 )" + std::to_string(t) +
               R"(","offset":)" + std::to_string(t * 2 + 1) +
               R"(,"area":3,"dataType":"FloatBE","index":null,"fixed":null,"mod":1.5})";
      }
      doc += "]}}";
    }
    doc += "]}";
  }
  doc += "]";
  return doc;
}

const std::string& Document() {
  static const std::string doc = MakeDocument();
  return doc;
}

struct NullSax : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

void BM_BareParse(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    NullSax sax;
    bool ok = nlohmann::json::sax_parse(doc, &sax);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    auto models = models::DecodeModels(doc);
    if (!models) state.SkipWithError(models.error().c_str());
    benchmark::DoNotOptimize(models);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_DecodeAndDerive(benchmark::State& state) {
  const std::string& doc = Document();
  std::size_t devices = 0, tags = 0;
  for (auto _ : state) {
    auto models = models::DecodeModels(doc);
    if (!models) {
      state.SkipWithError(models.error().c_str());
      break;
    }
    std::map<std::string, models::Device> table;
    devices = tags = 0;
    for (auto& m : *models) {
      for (auto& d : m.Devices) {
        auto eff = services::DeriveDevice(m, std::move(d));
        if (!eff) continue;
        ++devices;
        tags += eff->DeviceConfig.Tags.size();
        std::string id = eff->Id;
        table.insert_or_assign(std::move(id), std::move(*eff));
      }
    }
    benchmark::DoNotOptimize(table);
  }
  state.counters["devices"] = static_cast<double>(devices);
  state.counters["tags"] = static_cast<double>(tags);
}
BENCHMARK(BM_DecodeAndDerive)->Unit(benchmark::kMillisecond);

void BM_DeriveOnly(benchmark::State& state) {
  auto decoded = models::DecodeModels(Document());
  if (!decoded) {
    state.SkipWithError(decoded.error().c_str());
    return;
  }
  for (auto _ : state) {
    std::map<std::string, models::Device> table;
    for (const auto& m : *decoded) {
      for (const auto& d : m.Devices) {
        auto eff = services::DeriveDevice(m, d);
        if (eff) table.insert_or_assign(eff->Id, std::move(*eff));
      }
    }
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(BM_DeriveOnly)->Unit(benchmark::kMillisecond);

// Keeps the CPU time of each run to print the ratios to the baseline at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        cpu_ms[r.benchmark_name()] = r.GetAdjustedCPUTime();  // in the benchmark's unit (ms)
      }
    }
  }
  std::map<std::string, double> cpu_ms;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("document: %zu bytes, 1000 devices x 100 tags\n", Document().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto base = reporter.cpu_ms.find("BM_BareParse");
  if (base != reporter.cpu_ms.end() && base->second > 0) {
    for (const auto& [name, ms] : reporter.cpu_ms) {
      std::printf("%-22s %8.1f ms CPU  %5.2fx bare parse\n", name.c_str(), ms, ms / base->second);
    }
  }
  auto full = reporter.cpu_ms.find("BM_DecodeAndDerive");
  if (full != reporter.cpu_ms.end()) {
    std::printf("decode + derive: %.1f ms CPU (goal: at most 100 ms)\n", full->second);
  }
  benchmark::Shutdown();
  return 0;
}
