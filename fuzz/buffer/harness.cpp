// A buffer directory after power loss, disk damage or tampering: arbitrary bytes as segment files
// (and sometimes a head file), opened as the driver does at start. Open must not crash, and every
// record it hands out must be a whole, checksummed frame that is present in the files as written;
// a second Open after Close must find the directory clean and give the same records (and the
// one pushed meanwhile).
//
// Input layout: byte 0 picks the shape (bit 0: split the rest in two segments at byte 1's
// fraction; bit 1: the first 24 bytes of the rest are the head file), the rest is file content.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "runtime/buffer/record_buffer.h"
#include "runtime/buffer/record_frame.h"

namespace fs = std::filesystem;
using namespace buffer;

namespace {

const fs::path& Root() {
  // Never destroyed, so that the exit handler can still remove it.
  static const fs::path* root = [] {
    // tmpfs where there is one: the buffer syncs files and directories, which on a disk would
    // make each run cost milliseconds.
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "fuzz-buffer-XXXXXX").string();
    auto* made = new fs::path(::mkdtemp(tmpl.data()));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Root(), ec);
    });
    return made;
  }();
  return *root;
}

void Write(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool Contains(std::span<const std::uint8_t> hay, const std::vector<std::byte>& needle) {
  const auto* n = reinterpret_cast<const std::uint8_t*>(needle.data());
  return std::search(hay.begin(), hay.end(), n, n + needle.size()) != hay.end();
}

std::vector<Entry> ReadAll(RecordBuffer& b) {
  std::vector<Entry> all, out;
  std::uint64_t after = 0;
  while (b.Peek(after, 7, out) > 0) {
    for (auto& e : out) {
      if (e.seq <= after) __builtin_trap();  // order
      after = e.seq;
      all.push_back(std::move(e));
    }
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t shape = data[0];
  std::span<const std::uint8_t> rest(data + 2, size - 2);
  const fs::path dir = Root() / "d";
  fs::remove_all(dir);
  fs::create_directories(dir);
  if ((shape & 2) && rest.size() >= kHeadBytes) {
    Write(dir / "head", rest.first(kHeadBytes));
    rest = rest.subspan(kHeadBytes);
  }
  const std::span<const std::uint8_t> files = rest;
  if (shape & 1) {
    const std::size_t cut = rest.size() * data[1] / 256;
    Write(dir / SegmentName(1), rest.first(cut));
    Write(dir / SegmentName(1000), rest.subspan(cut));
  } else {
    Write(dir / SegmentName(1), rest);
  }

  const Limits limits{.memory_bytes = 1 << 10, .dir = dir, .disk_bytes = 1 << 20};
  std::vector<Entry> first;
  {
    auto b = RecordBuffer::Open(limits);
    if (!b) __builtin_trap();
    first = ReadAll(**b);
    if (first.size() != (*b)->Size() || first.size() != (*b)->Recovered().records) {
      __builtin_trap();
    }
    std::vector<std::byte> frame;
    for (const Entry& e : first) {
      frame.clear();
      AppendFrame(e.seq, e.record, frame);
      if (!Contains(files, frame)) __builtin_trap();  // only frames that were in the files
      if (!(*b)->Holds(e.record.device)) __builtin_trap();
    }
    // The next record gets a sequence after everything read back, and joins them on disk.
    const std::uint64_t seq = (*b)->Push(Record{"x", "data/x", "{}", false});
    if (!first.empty() && seq <= first.back().seq) __builtin_trap();
    first.push_back(Entry{seq, Record{"x", "data/x", "{}", false}});
  }
  auto again = RecordBuffer::Open(limits);
  if (!again || (*again)->Recovered().torn != 0) __builtin_trap();
  const std::vector<Entry> second = ReadAll(**again);
  if (second.size() != first.size()) __builtin_trap();
  for (std::size_t i = 0; i < second.size(); ++i) {
    if (second[i].seq != first[i].seq || second[i].record.body != first[i].record.body) {
      __builtin_trap();
    }
  }
  return 0;
}
