// The record buffer under its real use: publishing threads push while one sender peeks and pops.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/buffer/record_buffer.h"
#include "runtime/buffer/record_frame.h"

namespace buffer {
namespace {

namespace fs = std::filesystem;

// Pushers write numbered records per device; the sender checks that each device's numbers come
// out complete and in order, across the memory part, the disk part and segment rolls.
TEST(RecordBufferConcurrent, NothingLostOrReorderedPerDevice) {
  std::string tmpl = (fs::temp_directory_path() / "rbufc-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  const Record sample{"dev-0", "data/dev-0", std::string(200, 'x'), false};
  {
    auto opened = RecordBuffer::Open(
        {.memory_bytes = 50 * RecordBytes(sample), .dir = dir, .disk_bytes = 64u << 20});
    ASSERT_TRUE(opened.has_value());
    RecordBuffer& b = **opened;
    std::atomic<int> done{0};
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
      pushers.emplace_back([&, t] {
        for (int n = 0; n < kPerThread; ++n) {
          // Two devices per thread, so one device's records come from one thread in order.
          const std::string dev = "dev-" + std::to_string(2 * t + n % 2);
          b.Push(Record{dev, "data/" + dev, std::to_string(n) + std::string(190, 'x'), false});
        }
        done.fetch_add(1);
      });
    }
    std::map<std::string, int> last;
    std::uint64_t after = 0;
    std::uint64_t got = 0;
    std::vector<Entry> out;
    while (true) {
      const bool finished = done.load() == kThreads;
      if (b.Peek(after, 64, out) == 0) {
        if (finished) break;
        std::this_thread::yield();
        continue;
      }
      for (const auto& e : out) {
        EXPECT_GT(e.seq, after);
        const int n = std::stoi(e.record.body.substr(0, e.record.body.find('x')));
        auto [it, fresh] = last.try_emplace(e.record.device, n);
        if (!fresh) {
          EXPECT_EQ(n, it->second + 2) << e.record.device;
          it->second = n;
        }
        after = e.seq;
        ++got;
      }
      b.Pop(after);
    }
    for (auto& p : pushers) p.join();
    EXPECT_EQ(got, static_cast<std::uint64_t>(kThreads * kPerThread));
    EXPECT_EQ(b.Dropped(), 0u);
    EXPECT_EQ(b.Size(), 0u);
    for (int d = 0; d < 2 * kThreads; ++d) EXPECT_FALSE(b.Holds("dev-" + std::to_string(d)));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace buffer
