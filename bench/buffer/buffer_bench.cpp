// The store-and-forward buffer's cost per record of ~600 bytes: a push/peek/pop cycle in memory
// and on disk (segment files under $TMPDIR), pushes alone to disk, the frame encoding and checked
// decoding, and Open reading 10,000 records back. The baseline is the same cycle over a plain
// std::deque of records (the copies any buffer makes); the ratios to it are printed at the end.
// Run pinned: taskset -c 1 bench_buffer. CPU time is what is compared; disk syncs (at most one a
// second) show in real time only.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/buffer/record_buffer.h"
#include "runtime/buffer/record_frame.h"

namespace {

namespace fs = std::filesystem;
using namespace buffer;

constexpr int kBatch = 256;  // records pushed, then peeked (64 at a time) and popped

Record Sample(int n) {
  const std::string dev = "device-" + std::to_string(1000 + n % 100);
  std::string body = "{\"uid\":\"" + dev + "\",\"time\":1700000000123,\"fields\":{";
  for (int i = 0; body.size() < 560; ++i) body += "\"tag" + std::to_string(i) + "\":12.34,";
  body.back() = '}';
  body += '}';
  return Record{dev, "data/" + dev, body, false};
}

const std::vector<Record>& Samples() {
  static const std::vector<Record> s = [] {
    std::vector<Record> v;
    for (int i = 0; i < kBatch; ++i) v.push_back(Sample(i));
    return v;
  }();
  return s;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bench-buffer-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void PerRecord(benchmark::State& state, int n) {
  state.counters["per_record"] = benchmark::Counter(
      n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * n);
}

void Cycle(benchmark::State& state, RecordBuffer& b) {
  std::vector<Entry> out;
  std::uint64_t after = 0;
  for (auto _ : state) {
    for (const Record& r : Samples()) b.Push(r);
    while (b.Peek(after, 64, out) > 0) {
      benchmark::DoNotOptimize(out.data());
      after = out.back().seq;
    }
    b.Pop(after);
  }
  PerRecord(state, kBatch);
}

void BM_Baseline(benchmark::State& state) {
  struct E {
    std::uint64_t seq;
    Record r;
  };
  std::deque<E> q;
  std::vector<Entry> out;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    for (const Record& r : Samples()) q.push_back(E{++seq, r});
    for (std::size_t i = 0; i < q.size(); i += 64) {
      out.clear();
      for (std::size_t k = i; k < std::min(q.size(), i + 64); ++k) {
        out.push_back(Entry{q[k].seq, q[k].r});
      }
      benchmark::DoNotOptimize(out.data());
    }
    q.clear();
  }
  PerRecord(state, kBatch);
}
BENCHMARK(BM_Baseline)->Name("buffer/baseline_deque");

void BM_Memory(benchmark::State& state) {
  auto b = RecordBuffer::Open({.memory_bytes = 64u << 20});
  Cycle(state, **b);
}
BENCHMARK(BM_Memory)->Name("buffer/memory_cycle");

void BM_Disk(benchmark::State& state) {
  TempDir dir;
  auto b = RecordBuffer::Open({.memory_bytes = 0, .dir = dir.path(), .disk_bytes = 1u << 30});
  Cycle(state, **b);
}
BENCHMARK(BM_Disk)->Name("buffer/disk_cycle");

// Pushes that go to disk behind records already there (the outage case), drained untimed.
void BM_DiskPush(benchmark::State& state) {
  TempDir dir;
  auto b = RecordBuffer::Open({.memory_bytes = 0, .dir = dir.path(), .disk_bytes = 1u << 30});
  for (auto _ : state) {
    for (const Record& r : Samples()) (*b)->Push(r);
    state.PauseTiming();
    (*b)->Pop(UINT64_MAX);
    state.ResumeTiming();
  }
  PerRecord(state, kBatch);
}
BENCHMARK(BM_DiskPush)->Name("buffer/disk_push");

void BM_Encode(benchmark::State& state) {
  std::vector<std::byte> out;
  for (auto _ : state) {
    out.clear();
    for (int i = 0; i < kBatch; ++i) AppendFrame(static_cast<std::uint64_t>(i), Samples()[i], out);
    benchmark::DoNotOptimize(out.data());
  }
  PerRecord(state, kBatch);
}
BENCHMARK(BM_Encode)->Name("buffer/frame_encode");

void BM_Decode(benchmark::State& state) {
  std::vector<std::byte> bytes;
  for (int i = 0; i < kBatch; ++i) AppendFrame(static_cast<std::uint64_t>(i), Samples()[i], bytes);
  for (auto _ : state) {
    const SegmentScan s = ScanSegment(bytes, 0, 0);
    benchmark::DoNotOptimize(s.frames.data());
  }
  PerRecord(state, kBatch);
}
BENCHMARK(BM_Decode)->Name("buffer/frame_scan");

// Open of a directory holding 10,000 records (~6 MB): what a restart costs before polling.
void BM_Open(benchmark::State& state) {
  TempDir dir;
  const Limits l{.memory_bytes = 0, .dir = dir.path(), .disk_bytes = 1u << 30};
  {
    auto b = RecordBuffer::Open(l);
    for (int i = 0; i < 10000; ++i) (*b)->Push(Samples()[i % kBatch]);
  }
  for (auto _ : state) {
    auto b = RecordBuffer::Open(l);
    benchmark::DoNotOptimize(b->get());
  }
  PerRecord(state, 10000);
}
BENCHMARK(BM_Open)->Name("buffer/open_10k");

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      if (auto it = r.counters.find("per_record"); it != r.counters.end()) {
        per_[r.benchmark_name()] = it->second.value;
      }
    }
  }
  void Print() const {
    const auto base = per_.find("buffer/baseline_deque");
    if (base == per_.end() || base->second <= 0) return;
    std::printf("\nCPU time per record (~600 bytes), ratio to buffer/baseline_deque:\n");
    for (const auto& [name, v] : per_) {
      std::printf("%-28s %9.0f ns  %7.2fx\n", name.c_str(), v * 1e9, v / base->second);
    }
  }

 private:
  std::map<std::string, double> per_;  // CPU seconds per record
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print();
  benchmark::Shutdown();
  return 0;
}
