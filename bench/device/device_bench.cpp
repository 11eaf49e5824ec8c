// Planning and decoding run on every poll of every device. Figures are CPU time per tag; each
// family has a baseline in the same run (copying the tags, or reading the registers without any
// type dispatch) and the ratios to it are printed at the end. Pin the process (taskset -c 1).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "services/device/decode.h"
#include "services/device/planning.h"

namespace {

using services::TagGroup;

models::Tag makeTag(int i, std::int64_t offset, std::int64_t length, std::string type,
                    std::int64_t area) {
  models::Tag t;
  t.ID = "tag-" + std::to_string(i);
  t.Name = "point " + std::to_string(i);
  t.Offset = offset;
  t.Length = length;
  t.DataType = std::move(type);
  t.Area = area;
  return t;
}

// A plausible device: runs of registers of a few types with small gaps, some bit tags and coils,
// listed in no particular address order.
std::vector<models::Tag> deviceTags(int n) {
  const char* types[] = {"UInt16BE", "FloatBE", "Int32LE", "Int16BE", "DoubleBE-"};
  const std::int64_t lengths[] = {1, 2, 2, 1, 4};
  std::vector<models::Tag> tags;
  std::int64_t next[5] = {0, 2000, 4000, 6000, 8000};
  std::int64_t coil = 0;
  for (int i = 0; i < n; ++i) {
    if (i % 10 == 9) {
      tags.push_back(makeTag(i, coil, 1, "Boolean", models::kAreaCoils));
      coil += 1 + i % 3;
      continue;
    }
    int k = (i * 7) % 5;
    auto t = makeTag(i, next[k], lengths[k], types[k], models::kAreaHoldingRegisters);
    if (i % 13 == 0) t.Index = i % 16;
    next[k] += lengths[k] + (i % 4 == 0 ? 3 : 0);
    tags.push_back(std::move(t));
  }
  // Interleave so that the planner has to sort.
  for (std::size_t i = 0; i + 7 < tags.size(); i += 7) std::swap(tags[i], tags[i + 7]);
  return tags;
}

void BM_TagsTrim(benchmark::State& state) {
  auto tags = deviceTags(1000);
  std::size_t groups = 0;
  for (auto _ : state) {
    auto plan = services::tagsTrim(tags);
    groups = plan.size();
    benchmark::DoNotOptimize(plan);
  }
  state.counters["groups"] = static_cast<double>(groups);
  state.counters["per_tag"] = benchmark::Counter(
      static_cast<double>(tags.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TagsTrim)->Name("plan/tagsTrim");

// Baseline: the copies every plan must make.
void BM_CopyTags(benchmark::State& state) {
  auto tags = deviceTags(1000);
  for (auto _ : state) {
    std::vector<models::Tag> copy(tags.begin(), tags.end());
    benchmark::DoNotOptimize(copy);
  }
  state.counters["per_tag"] = benchmark::Counter(
      static_cast<double>(tags.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CopyTags)->Name("plan/baseline_copy");

// One full 125-register group per type (bit-indexed: one tag per register).
struct Group {
  TagGroup tags;
  std::vector<std::uint8_t> reply;
};

Group registerGroup(const std::string& type, std::int64_t length, bool indexed = false) {
  Group g;
  int i = 0;
  for (std::int64_t off = 0; off + length <= 125; off += length, ++i) {
    auto t = makeTag(i, 1000 + off, length, type, models::kAreaHoldingRegisters);
    if (indexed) t.Index = i % 16;
    g.tags.push_back(std::move(t));
  }
  for (int b = 0; b < 250; ++b) g.reply.push_back(static_cast<std::uint8_t>(b * 37 + 11));
  return g;
}

Group coilGroup() {
  Group g;
  for (int i = 0; i < 2000; ++i) g.tags.push_back(makeTag(i, i, 1, "Boolean", models::kAreaCoils));
  for (int b = 0; b < 250; ++b) g.reply.push_back(static_cast<std::uint8_t>(b * 37 + 11));
  return g;
}

const std::vector<std::pair<std::string, Group>>& groups() {
  static const auto* g = new std::vector<std::pair<std::string, Group>>{
      {"UInt16BE", registerGroup("UInt16BE", 1)},
      {"Int16LE", registerGroup("Int16LE", 1)},
      {"UInt32LE", registerGroup("UInt32LE", 2)},
      {"FloatBE", registerGroup("FloatBE", 2)},
      {"FloatLE-", registerGroup("FloatLE-", 2)},
      {"DoubleBE-", registerGroup("DoubleBE-", 4)},
      {"BCD", registerGroup("BCD", 1)},
      {"bit-indexed", registerGroup("UInt16BE", 1, true)},
      {"String10", registerGroup("String", 10)},
      {"Boolean coils", coilGroup()},
  };
  return *g;
}

std::size_t mixedTags() {
  std::size_t n = 0;
  for (const auto& [name, g] : groups()) n += g.tags.size();
  return n;
}

void perTag(benchmark::State& state, std::size_t n) {
  state.counters["per_tag"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void BM_DecodeValues(benchmark::State& state, const Group* g) {
  std::vector<driver::Value> values;
  for (auto _ : state) {
    auto ok = services::decodeGroupValues(g->tags, g->reply, values);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(values.data());
  }
  perTag(state, g->tags.size());
}

void BM_ResultsConvert(benchmark::State& state, const Group* g) {
  for (auto _ : state) {
    auto r = services::resultsConvert(g->tags, g->reply);
    benchmark::DoNotOptimize(r);
  }
  perTag(state, g->tags.size());
}

// Every group above, one after the other, as one poll of a mixed device would.
void BM_MixedValues(benchmark::State& state) {
  std::vector<driver::Value> values;
  for (auto _ : state) {
    for (const auto& [name, g] : groups()) {
      auto ok = services::decodeGroupValues(g.tags, g.reply, values);
      benchmark::DoNotOptimize(ok);
    }
  }
  perTag(state, mixedTags());
}
BENCHMARK(BM_MixedValues)->Name("decode/mixed/decodeGroupValues");

void BM_MixedResults(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& [name, g] : groups()) {
      auto r = services::resultsConvert(g.tags, g.reply);
      benchmark::DoNotOptimize(r);
    }
  }
  perTag(state, mixedTags());
}
BENCHMARK(BM_MixedResults)->Name("decode/mixed/resultsConvert");

// Baseline: read every register as a big-endian 16-bit value into the caller's vector.
void BM_RawRegisters(benchmark::State& state) {
  const Group& g = groups().front().second;
  std::vector<driver::Value> values;
  for (auto _ : state) {
    values.clear();
    for (std::size_t i = 0; i < g.tags.size(); ++i)
      values.emplace_back(static_cast<std::uint16_t>(g.reply[2 * i] << 8 | g.reply[2 * i + 1]));
    benchmark::DoNotOptimize(values.data());
  }
  perTag(state, g.tags.size());
}
BENCHMARK(BM_RawRegisters)->Name("decode/baseline_raw_u16");

// Keeps CPU time per run name to print ratios to the baselines after the console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration)
        if (auto it = r.counters.find("per_tag"); it != r.counters.end())
          perTag_[r.benchmark_name()] = it->second.value;
  }
  void Print() const {
    auto ratio = [&](const std::string& a, const std::string& b) {
      auto x = perTag_.find(a), y = perTag_.find(b);
      if (x != perTag_.end() && y != perTag_.end() && y->second > 0)
        std::printf("%-45s %6.2fx %s\n", a.c_str(), x->second / y->second, b.c_str());
    };
    std::printf("\nCPU time per tag, ratios to the baselines:\n");
    ratio("plan/tagsTrim", "plan/baseline_copy");
    // Per-group figures relate to the raw read of the same number of registers.
    for (const auto& [name, g] : groups()) {
      ratio("decode/" + name + "/decodeGroupValues", "decode/baseline_raw_u16");
      ratio("decode/" + name + "/resultsConvert", "decode/" + name + "/decodeGroupValues");
    }
  }

 private:
  std::map<std::string, double> perTag_;  // CPU seconds per tag
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, g] : groups()) {
    benchmark::RegisterBenchmark(("decode/" + name + "/decodeGroupValues").c_str(), BM_DecodeValues,
                                 &g);
    benchmark::RegisterBenchmark(("decode/" + name + "/resultsConvert").c_str(), BM_ResultsConvert,
                                 &g);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print();
  benchmark::Shutdown();
  return 0;
}
