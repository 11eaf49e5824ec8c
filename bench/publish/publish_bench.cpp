// The price of exactness: one 50-field point conditioned (scaling, rounding, multiplier, range on
// every field) and serialised by the publishing core, against the same record built with plain
// doubles in the same process. Run pinned: taskset -c 0 bench_publish
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "runtime/app/publish.h"
#include "runtime/conditioning/json_writer.h"

namespace {

using namespace driver;
namespace json = conditioning::json;

constexpr int kFields = 50;

Point MakePoint() {
  Point p;
  p.Uid = "device-0001";
  p.ModelId = "model-7";
  p.NodeId = "node-42";
  p.UnixTime = 1700000000123;
  for (int i = 0; i < kFields; ++i) {
    Object tv{{"minRaw", Value(0.0)},
              {"maxRaw", Value(4000.0 + i)},
              {"minValue", Value(-10.0)},
              {"maxValue", Value(100.5)}};
    Object range{
        {"minValue", Value(-5.0)}, {"maxValue", Value(150.0)}, {"active", Value("boundary")}};
    Object tag{{"id", Value("tag" + std::to_string(i))},
               {"tagValue", Value(std::move(tv))},
               {"fixed", Value(2.0)},
               {"mod", Value(0.1)},
               {"range", Value(std::move(range))}};
    p.Fields.push_back({FieldTag::FromJson(Value(std::move(tag))),
                        Value(static_cast<std::uint16_t>(1000 + 97 * i))});
  }
  return p;
}

// The same conditioning and record in doubles (inexact: 0.1 is not 0.1 here).
std::string PlainRecord(const Point& p) {
  struct E {
    std::string_view id;
    double v;
  };
  std::vector<E> es;
  es.reserve(p.Fields.size());
  for (const auto& f : p.Fields) {
    const Tag& t = *f.Tag->decoded;
    double v = 0;
    f.Value.to_double(v);
    const auto& tv = *t.TagValue;
    v = (v - *tv.MinRaw) / (*tv.MaxRaw - *tv.MinRaw) * (*tv.MaxValue - *tv.MinValue) + *tv.MinValue;
    const double scale = std::pow(10.0, *t.Fixed);
    v = std::round(v * scale) / scale;
    v *= *t.Mod;
    const auto& r = *t.Range;
    if (v < *r.MinValue) v = *r.MinValue;
    if (v > *r.MaxValue) v = *r.MaxValue;
    es.push_back({t.ID, v});
  }
  std::stable_sort(es.begin(), es.end(), [](const E& a, const E& b) { return a.id < b.id; });
  std::string out = "{\"uid\":";
  json::AppendString(out, p.Uid);
  out += ",\"modelId\":";
  json::AppendString(out, p.ModelId);
  out += ",\"nodeId\":";
  json::AppendString(out, p.NodeId);
  out += ",\"fields\":{";
  for (std::size_t i = 0; i < es.size(); ++i) {
    if (i) out += ',';
    json::AppendString(out, es[i].id);
    out += ':';
    json::AppendDouble(out, es[i].v);
  }
  out += "},\"time\":" + std::to_string(p.UnixTime) + "}";
  return out;
}

logger::Logger& Quiet() {
  static logger::Logger l(logger::Level::Error, std::fopen("/dev/null", "w"));
  return l;
}

void BM_ExactRecord(benchmark::State& state) {
  const Point p = MakePoint();
  for (auto _ : state) {
    auto rec = publish::BuildRecord(p, Quiet());
    benchmark::DoNotOptimize(rec);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_ExactRecord);

void BM_PlainDoubleRecord(benchmark::State& state) {
  const Point p = MakePoint();
  for (auto _ : state) {
    auto rec = PlainRecord(p);
    benchmark::DoNotOptimize(rec);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_PlainDoubleRecord);

// Conditioning alone, per field.
void BM_ConvertField(benchmark::State& state) {
  const Point p = MakePoint();
  const Tag& t = *p.Fields[7].Tag->decoded;
  for (auto _ : state) {
    auto d =
        publish::convertRange(t.Range, publish::convertValue(t, publish::Decimal::FromInt(1679)));
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertField);

// A float sample (shortest 32-bit form) through the same pipeline.
void BM_ExactRecordFloatSamples(benchmark::State& state) {
  Point p = MakePoint();
  for (int i = 0; i < kFields; ++i) p.Fields[i].Value = Value(21.345f + static_cast<float>(i));
  for (auto _ : state) {
    auto rec = publish::BuildRecord(p, Quiet());
    benchmark::DoNotOptimize(rec);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_ExactRecordFloatSamples);

// The text of a platform debug record as a poll makes it (a device's result line: mostly ASCII,
// some Chinese, a few characters to escape), written as a JSON string; beside it the plain copy
// of the same bytes, the floor for any escaping.
const std::string& LogText() {
  static const std::string text = [] {
    std::string t = "读取数据,返回值: {Id:nd12-3 Uid:d12-3 Model:m12 Tags:[";
    for (int i = 0; i < 30; ++i) {
      if (i) t += ' ';
      t += "{ID:t" + std::to_string(i) + " Name:温度" + std::to_string(i) +
           " Area:3 Offset:" + std::to_string(2 * i) + " DataType:FloatBE Value:21.5<x>}";
    }
    return t + "]}";
  }();
  return text;
}

void BM_JsonLogText(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::AppendString(out, LogText());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(LogText().size()));
}
BENCHMARK(BM_JsonLogText);

void BM_PlainCopyLogText(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    out += '"';
    out += LogText();
    out += '"';
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(LogText().size()));
}
BENCHMARK(BM_PlainCopyLogText);

}  // namespace

int main(int argc, char** argv) {
  // The two records must carry the same numbers for this workload (shown once).
  const Point p = MakePoint();
  auto exact = publish::BuildRecord(p, Quiet());
  std::printf("exact: %.160s...\nplain: %.160s...\n", exact->c_str(), PlainRecord(p).c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
