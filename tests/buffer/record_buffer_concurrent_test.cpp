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
// out in order, across the memory part, the disk part and segment rolls: complete when the bounds
// are large enough, increasing (with gaps where the oldest were dropped) when they are not.
TEST(RecordBufferConcurrent, NothingLostOrReorderedPerDevice) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  const Record sample{"dev-0", "data/dev-0", std::string(200, 'x'), false};
  const std::uint64_t rb = RecordBytes(sample);
  const std::uint64_t fb = FrameBytes(sample);
  struct Case {
    const char* name;
    std::uint64_t memory;
    std::uint64_t disk;  // 0: memory only
    bool complete;
  } cases[] = {
      {"memory and disk, room for all", 50 * rb, 64u << 20, true},
      {"memory only, small", 40 * rb, 0, false},
      {"memory and disk, small", 20 * rb, 30 * fb, false},
  };
  for (const auto& c : cases) {
    std::string tmpl = (fs::temp_directory_path() / "rbufc-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    {
      Limits l{.memory_bytes = c.memory};
      if (c.disk > 0) {
        l.dir = dir;
        l.disk_bytes = c.disk;
      }
      auto opened = RecordBuffer::Open(l);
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
          EXPECT_GT(e.seq, after) << c.name;
          const int n = std::stoi(e.record.body.substr(0, e.record.body.find('x')));
          auto [it, fresh] = last.try_emplace(e.record.device, n);
          if (!fresh) {
            if (c.complete) {
              EXPECT_EQ(n, it->second + 2) << c.name << " " << e.record.device;
            } else {
              EXPECT_GT(n, it->second) << c.name << " " << e.record.device;
            }
            it->second = n;
          }
          after = e.seq;
          ++got;
        }
        b.Pop(after);
      }
      for (auto& p : pushers) p.join();
      // Every record was either handed out or counted as dropped; a record can be both when it
      // is dropped while handed out and not yet popped.
      EXPECT_LE(got, static_cast<std::uint64_t>(kThreads * kPerThread)) << c.name;
      EXPECT_GE(got + b.Dropped(), static_cast<std::uint64_t>(kThreads * kPerThread)) << c.name;
      if (c.complete) {
        EXPECT_EQ(b.Dropped(), 0u) << c.name;
      }
      EXPECT_EQ(b.Size(), 0u) << c.name;
      for (int d = 0; d < 2 * kThreads; ++d) {
        EXPECT_FALSE(b.Holds("dev-" + std::to_string(d))) << c.name;
      }
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace buffer
