// The record buffer: order across memory and disk, the bounds and what is dropped, Peek/Pop,
// Holds, restart and crash recovery (torn and corrupt files), the directory lock.
#include "runtime/buffer/record_buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/buffer/record_frame.h"

namespace buffer {
namespace {

namespace fs = std::filesystem;

// A private directory under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "rbuf-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Record Rec(const std::string& device, int n, std::size_t body = 0) {
  std::string b = "{\"n\":" + std::to_string(n) + "}";
  if (b.size() < body) b.append(body - b.size(), ' ');
  return Record{device, "data/" + device, b, n % 2 == 1};
}

// Size in record bytes of Rec(device, n, body) for a given device name and body size.
std::uint64_t Bytes(const std::string& device, std::size_t body) {
  return RecordBytes(Rec(device, 0, body));
}

std::vector<Entry> All(RecordBuffer& b, std::uint64_t after = 0) {
  std::vector<Entry> out;
  b.Peek(after, SIZE_MAX, out);
  return out;
}

std::vector<std::uint64_t> Seqs(const std::vector<Entry>& es) {
  std::vector<std::uint64_t> s;
  for (const auto& e : es) s.push_back(e.seq);
  return s;
}

std::vector<std::string> Bodies(const std::vector<Entry>& es) {
  std::vector<std::string> s;
  for (const auto& e : es) s.push_back(e.record.body.substr(0, e.record.body.find('}') + 1));
  return s;
}

std::string Body(int n) {
  return "{\"n\":" + std::to_string(n) + "}";
}

std::vector<std::string> BodiesOf(int from, int to) {
  std::vector<std::string> s;
  for (int n = from; n <= to; ++n) s.push_back(Body(n));
  return s;
}

std::unique_ptr<RecordBuffer> MustOpen(Limits l) {
  auto b = RecordBuffer::Open(std::move(l));
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error());
  return b ? std::move(*b) : nullptr;
}

std::vector<fs::path> Segments(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".seg") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void CopyDir(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from)) {
    if (e.path().filename() != "lock") fs::copy_file(e.path(), to / e.path().filename());
  }
}

// ---- framing (pure) ----

TEST(RecordFrame, RoundTripsEveryField) {
  const std::vector<Record> cases = {
      {"", "", "", false},
      {"dev-1", "data/dev-1", "{\"a\":1}", false},
      {"d", "data.d", std::string(5000, 'x'), true},
      {std::string("a\0b", 3), "r", std::string("\xff\x00\xb7RB1", 6), true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::byte> bytes;
    AppendFrame(1000 + i, cases[i], bytes);
    ASSERT_EQ(bytes.size(), FrameBytes(cases[i]));
    const Decoded d = DecodeFrame(bytes);
    ASSERT_EQ(d.status, FrameStatus::kOk) << i;
    EXPECT_EQ(d.frame.seq, 1000 + i);
    EXPECT_EQ(d.frame.size, bytes.size());
    const Record r = ToRecord(d.frame);
    EXPECT_EQ(r.device, cases[i].device);
    EXPECT_EQ(r.route, cases[i].route);
    EXPECT_EQ(r.body, cases[i].body);
    EXPECT_EQ(r.amqp, cases[i].amqp);
  }
}

TEST(RecordFrame, Crc32MatchesKnownValuesWholeAndInPieces) {
  struct Case {
    std::string text;
    std::uint32_t crc;
  } cases[] = {
      {"", 0u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto& c : cases) {
    const auto bytes = std::as_bytes(std::span(c.text.data(), c.text.size()));
    EXPECT_EQ(Crc32(bytes), c.crc) << c.text;
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      EXPECT_EQ(Crc32(bytes.subspan(cut), Crc32(bytes.first(cut))), c.crc) << c.text << cut;
    }
  }
}

TEST(RecordFrame, EveryPrefixIsIncompleteAndEveryFlippedByteIsRejected) {
  std::vector<std::byte> bytes;
  AppendFrame(7, Rec("dev", 7), bytes);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const Decoded d = DecodeFrame(std::span<const std::byte>(bytes).first(n));
    EXPECT_NE(d.status, FrameStatus::kOk) << n;
    if (n < 4) continue;  // shorter than the magic: nothing to tell yet
    EXPECT_EQ(d.status, FrameStatus::kIncomplete) << n;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (std::uint8_t bit : {0x01, 0x80}) {
      auto bad = bytes;
      bad[i] ^= std::byte{bit};
      EXPECT_NE(DecodeFrame(bad).status, FrameStatus::kOk) << "byte " << i;
    }
  }
}

TEST(RecordFrame, ScanKeepsWholeFramesAndSkipsBadRegions) {
  std::vector<std::byte> f1, f2, f3;
  AppendFrame(1, Rec("a", 1), f1);
  AppendFrame(2, Rec("a", 2), f2);
  AppendFrame(3, Rec("a", 3), f3);
  auto cat = [](std::initializer_list<const std::vector<std::byte>*> parts) {
    std::vector<std::byte> out;
    for (auto* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
  };
  std::vector<std::byte> garbage(10, std::byte{0x42});
  auto torn = f3;
  torn.resize(f3.size() / 2);
  auto flipped = f2;
  flipped[f2.size() - 1] ^= std::byte{1};
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    std::uint64_t after;
    std::uint64_t prev;
    std::vector<std::uint64_t> seqs;
    std::size_t bad;
    bool inside;
  } cases[] = {
      {"clean", cat({&f1, &f2, &f3}), 0, 0, {1, 2, 3}, 0, false},
      {"torn tail", cat({&f1, &f2, &torn}), 0, 0, {1, 2}, 1, false},
      {"garbage tail", cat({&f1, &garbage}), 0, 0, {1}, 1, false},
      {"flipped middle", cat({&f1, &flipped, &f3}), 0, 0, {1, 3}, 1, true},
      {"leading garbage", cat({&garbage, &f2, &f3}), 0, 0, {2, 3}, 1, true},
      {"popped skipped", cat({&f1, &f2, &f3}), 2, 0, {3}, 0, false},
      {"not increasing", cat({&f2, &f1, &f3}), 0, 0, {2, 3}, 1, true},
      {"after previous segment", cat({&f1, &f2, &f3}), 0, 2, {3}, 1, true},
      {"empty", {}, 0, 0, {}, 0, false},
  };
  for (const auto& c : cases) {
    const SegmentScan s = ScanSegment(c.bytes, c.after, c.prev);
    std::vector<std::uint64_t> seqs;
    for (const auto& f : s.frames) seqs.push_back(f.frame.seq);
    EXPECT_EQ(seqs, c.seqs) << c.name;
    EXPECT_EQ(s.bad_regions, c.bad) << c.name;
    EXPECT_EQ(s.bad_inside, c.inside) << c.name;
  }
}

TEST(RecordFrame, HeadAndSegmentNames) {
  std::uint64_t p = 0, n = 0;
  const auto head = EncodeHead(41, 99);
  ASSERT_TRUE(DecodeHead(head, p, n));
  EXPECT_EQ(p, 41u);
  EXPECT_EQ(n, 99u);
  for (std::size_t i = 0; i < head.size(); ++i) {
    auto bad = head;
    bad[i] ^= std::byte{4};
    EXPECT_FALSE(DecodeHead(bad, p, n)) << i;
  }
  EXPECT_EQ(SegmentName(42), "00000000000000000042.seg");
  std::uint64_t s = 0;
  EXPECT_TRUE(ParseSegmentName("18446744073709551615.seg", s));
  EXPECT_EQ(s, UINT64_MAX);
  for (const char* bad : {"18446744073709551616.seg", "0000000000000000004.seg", "lock", "head",
                          "0000000000000000004x.seg", "00000000000000000042.tmp"}) {
    EXPECT_FALSE(ParseSegmentName(bad, s)) << bad;
  }
}

// ---- memory and disk ----

TEST(RecordBuffer, MemoryOnlyKeepsOrderAndPopsAcknowledged) {
  auto b = MustOpen({.memory_bytes = 1 << 20});
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(b->Push(Rec("a", n)), static_cast<std::uint64_t>(n));
  EXPECT_EQ(b->Size(), 5u);
  std::vector<Entry> out;
  EXPECT_EQ(b->Peek(0, 2, out), 2u);
  EXPECT_EQ(Seqs(out), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(b->Peek(2, 10, out), 3u);
  EXPECT_EQ(Seqs(out), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(out[0].record.route, "data/a");
  EXPECT_TRUE(out[0].record.amqp);
  EXPECT_EQ(b->Peek(5, 10, out), 0u);
  b->Pop(3);
  EXPECT_EQ(Seqs(All(*b)), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_EQ(b->MemoryBytes(), 2 * Bytes("a", 0));
  b->Pop(100);
  EXPECT_EQ(b->Size(), 0u);
  EXPECT_EQ(b->MemoryBytes(), 0u);
  EXPECT_EQ(b->DiskBytes(), 0u);
}

TEST(RecordBuffer, PeekAndPopAcrossMemoryAndDisk) {
  TempDir dir;
  const std::uint64_t rb = Bytes("a", 100);
  auto b = MustOpen({.memory_bytes = 3 * rb, .dir = dir.path(), .disk_bytes = 1 << 20});
  for (int n = 1; n <= 10; ++n) b->Push(Rec("a", n, 100));
  EXPECT_EQ(b->MemoryBytes(), 3 * rb);
  EXPECT_EQ(b->DiskBytes(), 7 * FrameBytes(Rec("a", 0, 100)));
  EXPECT_EQ(Bodies(All(*b)), BodiesOf(1, 10));
  struct Case {
    std::uint64_t after;
    std::size_t max;
    std::vector<std::uint64_t> want;
  } cases[] = {
      {0, 0, {}},           {0, 1, {1}}, {2, 2, {3, 4}}, {3, 2, {4, 5}},
      {7, 100, {8, 9, 10}}, {10, 5, {}}, {99, 5, {}},    {0, 4, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    std::vector<Entry> out{Entry{}};  // cleared by Peek
    EXPECT_EQ(b->Peek(c.after, c.max, out), c.want.size());
    EXPECT_EQ(Seqs(out), c.want) << c.after << "/" << c.max;
  }
  b->Pop(2);  // memory only
  EXPECT_EQ(Seqs(All(*b)), (std::vector<std::uint64_t>{3, 4, 5, 6, 7, 8, 9, 10}));
  b->Pop(5);  // into the disk part
  EXPECT_EQ(Seqs(All(*b)), (std::vector<std::uint64_t>{6, 7, 8, 9, 10}));
  EXPECT_EQ(b->MemoryBytes(), 0u);
  // While disk holds records new ones go to disk, after them.
  EXPECT_EQ(b->Push(Rec("a", 11, 100)), 11u);
  EXPECT_EQ(b->MemoryBytes(), 0u);
  EXPECT_EQ(Bodies(All(*b)), BodiesOf(6, 11));
  b->Pop(11);
  EXPECT_EQ(b->Size(), 0u);
  EXPECT_EQ(b->DiskBytes(), 0u);
  EXPECT_TRUE(Segments(dir.path()).empty());
  // Empty again: memory first.
  b->Push(Rec("a", 12, 100));
  EXPECT_EQ(b->MemoryBytes(), rb);
}

TEST(RecordBuffer, HoldsCountsPerDeviceUntilPopped) {
  TempDir dir;
  const std::uint64_t rb = Bytes("a", 10);
  auto b = MustOpen({.memory_bytes = 2 * rb, .dir = dir.path(), .disk_bytes = 1 << 20});
  EXPECT_FALSE(b->Holds("a"));
  b->Push(Rec("a", 1, 10));  // memory
  b->Push(Rec("b", 2, 10));  // memory
  b->Push(Rec("c", 3, 10));  // disk
  b->Push(Rec("a", 4, 10));  // disk
  EXPECT_TRUE(b->Holds("a") && b->Holds("b") && b->Holds("c"));
  EXPECT_FALSE(b->Holds("d"));
  b->Pop(1);
  EXPECT_TRUE(b->Holds("a"));
  b->Pop(3);
  EXPECT_FALSE(b->Holds("b"));
  EXPECT_FALSE(b->Holds("c"));
  EXPECT_TRUE(b->Holds("a"));
  b->Close();
  auto again = MustOpen({.memory_bytes = 2 * rb, .dir = dir.path(), .disk_bytes = 1 << 20});
  EXPECT_TRUE(again->Holds("a"));
  EXPECT_FALSE(again->Holds("b"));
  again->Pop(4);
  EXPECT_FALSE(again->Holds("a"));
}

// Drop-oldest at both bounds: the records kept are always the newest that fit, in order, and
// every one missing was counted.
TEST(RecordBuffer, DropsTheOldestWhenFull) {
  const std::uint64_t rb = Bytes("a", 100);
  const std::uint64_t fb = FrameBytes(Rec("a", 0, 100));
  struct Case {
    const char* name;
    std::uint64_t mem_records;
    std::uint64_t disk_records;  // 0: no disk part
    int pushes;
  } cases[] = {
      {"memory only", 4, 0, 10},     {"memory only, exact", 4, 0, 4},
      {"memory and disk", 3, 5, 20}, {"memory and disk, long", 3, 5, 200},
      {"disk only", 0, 5, 12},       {"memory and disk, exact", 3, 5, 8},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Limits l{.memory_bytes = c.mem_records * rb};
    if (c.disk_records > 0) {
      l.dir = dir.path();
      l.disk_bytes = c.disk_records * fb;
    }
    auto b = MustOpen(l);
    for (int n = 1; n <= c.pushes; ++n) b->Push(Rec("a", n, 100));
    const int kept =
        static_cast<int>(std::min<std::uint64_t>(c.pushes, c.mem_records + c.disk_records));
    EXPECT_EQ(Bodies(All(*b)), BodiesOf(c.pushes - kept + 1, c.pushes)) << c.name;
    EXPECT_EQ(b->Dropped(), static_cast<std::uint64_t>(c.pushes - kept)) << c.name;
    EXPECT_LE(b->MemoryBytes(), l.memory_bytes) << c.name;
    EXPECT_LE(b->DiskBytes(), l.disk_bytes) << c.name;
    EXPECT_EQ(b->Size(), static_cast<std::uint64_t>(kept)) << c.name;
  }
}

// Nothing is dropped while either part has room: a disk part that is full while memory is empty
// (emptied by Pop, or a restart, which finds memory's spilled records on disk too) first moves its
// oldest records up. Only with both full do the oldest go, one for one, oldest first.
TEST(RecordBuffer, DropsOnlyWhenMemoryAndDiskAreBothFull) {
  const std::uint64_t rb = Bytes("a", 100);
  const std::uint64_t fb = FrameBytes(Rec("a", 0, 100));
  struct Case {
    const char* name;
    int first;      // pushed before
    int pop;        // popped through, then
    bool restart;   // closed and opened again, then
    int then;       // pushed after
    int kept_from;  // the records held at the end: kept_from..first+then
    int dropped;    // counted after the restart (or in all, without one)
  } cases[] = {
      {"disk full, memory emptied by Pop", 8, 3, false, 3, 4, 0},
      {"disk full, memory emptied by Pop, then over", 8, 3, false, 5, 6, 2},
      {"restart with memory spilled, room for none", 8, 0, true, 1, 2, 1},
      {"restart with memory spilled, after a Pop", 8, 2, true, 2, 3, 0},
      {"restart with memory spilled, long", 8, 0, true, 20, 21, 20},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const Limits l{.memory_bytes = 3 * rb, .dir = dir.path(), .disk_bytes = 5 * fb};
    auto b = MustOpen(l);
    for (int n = 1; n <= c.first; ++n) b->Push(Rec("a", n, 100));
    ASSERT_EQ(b->Dropped(), 0u) << c.name;
    b->Pop(static_cast<std::uint64_t>(c.pop));
    if (c.restart) {
      const Closed closed = b->Close();
      EXPECT_EQ(closed.spilled, static_cast<std::uint64_t>(3 - std::min(3, c.pop))) << c.name;
      EXPECT_EQ(closed.lost, 0u) << c.name;
      b = MustOpen(l);
      EXPECT_EQ(b->Size(), static_cast<std::uint64_t>(c.first - c.pop)) << c.name;
    }
    for (int n = c.first + 1; n <= c.first + c.then; ++n) b->Push(Rec("a", n, 100));
    EXPECT_EQ(Bodies(All(*b)), BodiesOf(c.kept_from, c.first + c.then)) << c.name;
    EXPECT_EQ(b->Dropped(), static_cast<std::uint64_t>(c.dropped)) << c.name;
    EXPECT_LE(b->MemoryBytes(), l.memory_bytes) << c.name;
    EXPECT_LE(b->DiskBytes(), l.disk_bytes) << c.name;
  }
}

TEST(RecordBuffer, ARecordLargerThanTheWholeBufferIsDroppedItself) {
  TempDir dir;
  auto b = MustOpen({.memory_bytes = 1000, .dir = dir.path(), .disk_bytes = 2000});
  b->Push(Rec("a", 1));
  const std::uint64_t big = b->Push(Rec("a", 2, 5000));
  b->Push(Rec("a", 3));
  EXPECT_EQ(Bodies(All(*b)), (std::vector<std::string>{Body(1), Body(3)}));
  EXPECT_EQ(b->Dropped(), 1u);
  EXPECT_EQ(big, 2u);  // it had its sequence all the same
  auto mem = MustOpen({.memory_bytes = 100});
  mem->Push(Rec("a", 1, 101));
  EXPECT_EQ(mem->Size(), 0u);
  EXPECT_EQ(mem->Dropped(), 1u);
  // Larger than memory but fits on disk: goes to disk.
  TempDir dir2;
  auto d = MustOpen({.memory_bytes = 100, .dir = dir2.path(), .disk_bytes = 10000});
  d->Push(Rec("a", 1, 500));
  EXPECT_EQ(d->Size(), 1u);
  EXPECT_EQ(d->MemoryBytes(), 0u);
  EXPECT_EQ(d->Dropped(), 0u);
}

// ---- restart ----

TEST(RecordBuffer, ReopenGivesBackEveryRecordNotPoppedInOrderAndSequencesGoOn) {
  TempDir dir;
  const std::uint64_t rb = Bytes("a", 200);
  const Limits l{.memory_bytes = 5 * rb, .dir = dir.path(), .disk_bytes = 1 << 20};
  {
    auto b = MustOpen(l);
    for (int n = 1; n <= 40; ++n) b->Push(Rec(n % 3 == 0 ? "b" : "a", n, 200));
    b->Pop(3);
    // Destroyed without an explicit Close: the destructor closes.
  }
  auto b = MustOpen(l);
  EXPECT_EQ(b->Recovered().records, 37u);
  EXPECT_EQ(b->Recovered().torn, 0u);
  EXPECT_EQ(b->MemoryBytes(), 0u);
  auto all = All(*b);
  EXPECT_EQ(Bodies(all), BodiesOf(4, 40));
  EXPECT_EQ(all.front().seq, 4u);
  EXPECT_EQ(all.back().seq, 40u);
  EXPECT_EQ(all[1].record.device, "a");
  EXPECT_EQ(all[2].record.device, "b");
  EXPECT_EQ(all[2].record.route, "data/b");
  EXPECT_EQ(b->Push(Rec("a", 41, 200)), 41u);
  b->Pop(40);
  b->Close();
  b->Close();  // idempotent
  b.reset();
  // Everything popped but one, then a clean stop: the sequence still goes on.
  b = MustOpen(l);
  EXPECT_EQ(Bodies(All(*b)), BodiesOf(41, 41));
  b->Pop(41);
  b.reset();
  b = MustOpen(l);
  EXPECT_EQ(b->Size(), 0u);
  EXPECT_EQ(b->Push(Rec("a", 42)), 42u);
}

TEST(RecordBuffer, ReopenAfterOverflowKeepsTheNewestInOrder) {
  TempDir dir;
  const std::uint64_t rb = Bytes("a", 100);
  const std::uint64_t fb = FrameBytes(Rec("a", 0, 100));
  const Limits l{.memory_bytes = 4 * rb, .dir = dir.path(), .disk_bytes = 6 * fb};
  {
    auto b = MustOpen(l);
    for (int n = 1; n <= 25; ++n) b->Push(Rec("a", n, 100));
    b->Pop(16);
    EXPECT_EQ(Bodies(All(*b)), BodiesOf(17, 25));
  }
  auto b = MustOpen(l);
  EXPECT_EQ(Bodies(All(*b)), BodiesOf(17, 25));
  EXPECT_EQ(b->Recovered().torn, 0u);
  EXPECT_EQ(b->Push(Rec("a", 26, 100)), 26u);
}

TEST(RecordBuffer, ManySegmentsRollAndAreDeletedWhenPopped) {
  TempDir dir;
  // 128 KiB segments (an eighth of the disk bound), ~650-byte frames.
  const Limits l{.memory_bytes = 0, .dir = dir.path(), .disk_bytes = 1 << 20};
  auto b = MustOpen(l);
  for (int n = 1; n <= 1000; ++n) b->Push(Rec("d" + std::to_string(n % 7), n, 600));
  EXPECT_EQ(b->Size(), 1000u);
  EXPECT_GE(Segments(dir.path()).size(), 5u);
  std::vector<Entry> out;
  std::uint64_t after = 0;
  int expect = 1;
  while (b->Peek(after, 37, out) > 0) {
    for (const auto& e : out) {
      EXPECT_EQ(e.record.body.substr(0, Body(expect).size()), Body(expect));
      ++expect;
    }
    after = out.back().seq;
    if (after > 500) b->Pop(after);
  }
  EXPECT_EQ(expect, 1001);
  EXPECT_LE(Segments(dir.path()).size(), 2u);
  b.reset();
  b = MustOpen(l);
  EXPECT_EQ(b->Size(), 0u);
}

// ---- crash recovery ----

// A crash: the directory as it is before Close (copied), opened elsewhere.
TEST(RecordBuffer, CrashLosesNothingThatReachedDiskAndMayRepeatPopped) {
  TempDir dir, copy;
  const std::uint64_t rb = Bytes("a", 100);
  const Limits l{.memory_bytes = 2 * rb, .dir = dir.path(), .disk_bytes = 1 << 20};
  auto b = MustOpen(l);
  for (int n = 1; n <= 30; ++n) b->Push(Rec("a", n, 100));
  b->Pop(10);
  CopyDir(dir.path(), copy.path() / "c");
  auto after = MustOpen({.memory_bytes = 2 * rb, .dir = copy.path() / "c", .disk_bytes = 1 << 20});
  const auto all = All(*after);
  ASSERT_FALSE(all.empty());
  // Records 1-2 were in memory (lost with the process); 3..30 were on disk. Popped ones may come
  // back (the head file is written at most once a second), the rest must.
  EXPECT_EQ(all.back().seq, 30u);
  EXPECT_LE(all.front().seq, 11u);
  EXPECT_GE(all.front().seq, 3u);
  EXPECT_EQ(Bodies(all), BodiesOf(static_cast<int>(all.front().seq), 30));
  EXPECT_EQ(after->Recovered().torn, 0u);
  EXPECT_EQ(after->Push(Rec("a", 31)), 31u);
}

// Power loss in the middle of the last append: the file ends at any byte of the last frame.
TEST(RecordBuffer, TornTailAtEveryByteOfTheLastRecordIsCutOff) {
  TempDir src;
  const Limits l{.memory_bytes = 0, .dir = src.path(), .disk_bytes = 1 << 20};
  {
    auto b = MustOpen(l);
    for (int n = 1; n <= 4; ++n) b->Push(Rec("a", n, 50));
  }
  const auto segs = Segments(src.path());
  ASSERT_EQ(segs.size(), 1u);
  const std::uint64_t full = fs::file_size(segs[0]);
  const std::uint64_t last = FrameBytes(Rec("a", 4, 50));
  for (std::uint64_t cut = full - last; cut < full; ++cut) {
    TempDir dir;
    CopyDir(src.path(), dir.path() / "c");
    const fs::path seg = dir.path() / "c" / segs[0].filename();
    fs::resize_file(seg, cut);
    auto b = MustOpen({.memory_bytes = 0, .dir = dir.path() / "c", .disk_bytes = 1 << 20});
    EXPECT_EQ(Bodies(All(*b)), BodiesOf(1, 3)) << cut;
    EXPECT_EQ(b->Recovered().records, 3u);
    EXPECT_EQ(b->Recovered().torn, cut == full - last ? 0u : 1u) << cut;
    EXPECT_EQ(fs::file_size(seg), full - last) << cut;
    // Appends go on after the cut, and come back whole.
    EXPECT_EQ(b->Push(Rec("a", 5, 50)), 5u);
    b.reset();
    b = MustOpen({.memory_bytes = 0, .dir = dir.path() / "c", .disk_bytes = 1 << 20});
    EXPECT_EQ(Bodies(All(*b)), (std::vector<std::string>{Body(1), Body(2), Body(3), Body(5)}))
        << cut;
    EXPECT_EQ(b->Recovered().torn, 0u);
  }
}

TEST(RecordBuffer, ACorruptByteInsideARecordLosesThatRecordOnly) {
  TempDir src;
  const Limits l{.memory_bytes = 0, .dir = src.path(), .disk_bytes = 1 << 20};
  {
    auto b = MustOpen(l);
    for (int n = 1; n <= 5; ++n) b->Push(Rec("a", n, 50));
  }
  const auto segs = Segments(src.path());
  ASSERT_EQ(segs.size(), 1u);
  const std::uint64_t fb = FrameBytes(Rec("a", 1, 50));
  // One byte in each field of the third frame: magic, length, checksum, seq, flags, lengths,
  // device, route, body.
  for (std::uint64_t at : {0u, 5u, 9u, 13u, 20u, 22u, 26u, 30u, 33u, 35u, 45u, 80u}) {
    TempDir dir;
    CopyDir(src.path(), dir.path() / "c");
    const fs::path seg = dir.path() / "c" / segs[0].filename();
    {
      std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(2 * fb + at));
      char c = 0;
      f.get(c);
      f.seekp(static_cast<std::streamoff>(2 * fb + at));
      f.put(static_cast<char>(c ^ 0x10));
    }
    auto b = MustOpen({.memory_bytes = 0, .dir = dir.path() / "c", .disk_bytes = 1 << 20});
    EXPECT_EQ(Bodies(All(*b)), (std::vector<std::string>{Body(1), Body(2), Body(4), Body(5)}))
        << at;
    EXPECT_EQ(b->Recovered().torn, 1u) << at;
    b.reset();
    // The damaged region was removed from the file: the next Open finds it clean.
    b = MustOpen({.memory_bytes = 0, .dir = dir.path() / "c", .disk_bytes = 1 << 20});
    EXPECT_EQ(b->Recovered().torn, 0u) << at;
    EXPECT_EQ(b->Size(), 4u) << at;
  }
}

// Damage after Open (the disk, or someone, changed a file): the record is never handed out, and
// popping past it clears it like any other.
TEST(RecordBuffer, ARecordDamagedAfterOpenIsSkippedByPeek) {
  TempDir dir;
  auto b = MustOpen({.memory_bytes = 0, .dir = dir.path(), .disk_bytes = 1 << 20});
  b->Push(Rec("a", 1, 50));
  b->Push(Rec("b", 2, 50));
  b->Push(Rec("a", 3, 50));
  const auto segs = Segments(dir.path());
  ASSERT_EQ(segs.size(), 1u);
  {
    std::fstream f(segs[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(FrameBytes(Rec("a", 1, 50)) + 40));
    f.put('#');
  }
  EXPECT_EQ(Bodies(All(*b)), (std::vector<std::string>{Body(1), Body(3)}));
  EXPECT_TRUE(b->Holds("b"));
  b->Pop(2);
  EXPECT_FALSE(b->Holds("b"));
  EXPECT_EQ(Bodies(All(*b)), (std::vector<std::string>{Body(3)}));
}

// A segment file that cannot be read (here: replaced by a directory, which opens but cannot be
// read, also as root), found at Open or by Peek: reported with its record count, set aside on
// disk, counted, and its records are never popped as if sent; the others go on.
TEST(RecordBuffer, ASegmentThatCannotBeReadIsReportedKeptAndCounted) {
  const std::size_t body = 1000;  // about 130 records a 128 KiB segment
  for (const bool at_open : {true, false}) {
    SCOPED_TRACE(at_open ? "at Open" : "by Peek");
    TempDir dir;
    const Limits l{.memory_bytes = 0, .dir = dir.path(), .disk_bytes = 1 << 20};
    auto b = MustOpen(l);
    for (int n = 1; n <= 400; ++n) b->Push(Rec("a", n, body));
    const auto segs = Segments(dir.path());
    ASSERT_GE(segs.size(), 3u);
    if (at_open) b.reset();
    // The second segment becomes unreadable (its reader was never opened).
    fs::rename(segs[1], dir.path() / "moved");
    fs::create_directory(segs[1]);
    fs::rename(dir.path() / "moved", segs[1] / "data");
    if (at_open) b = MustOpen(l);
    ASSERT_TRUE(b);
    const auto got = All(*b);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().seq, 1u);
    EXPECT_EQ(got.back().seq, 400u);
    const std::uint64_t lost = 400 - got.size();
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(b->Size(), got.size());
    EXPECT_EQ(b->Unreadable(), 1u);
    EXPECT_EQ(b->Recovered().unreadable, at_open ? 1u : 0u);
    fs::path kept = segs[1];
    kept += ".unreadable";
    const auto errors = b->TakeErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("buffer.dir " + dir.path().string() + ": " +
                                      segs[1].filename().string() + " cannot be read ("))
        << errors[0];
    EXPECT_TRUE(errors[0].ends_with("kept as " + kept.string())) << errors[0];
    if (!at_open) {
      EXPECT_NE(errors[0].find(std::to_string(lost) + " records not sent"), std::string::npos)
          << errors[0];
    }
    EXPECT_TRUE(b->TakeErrors().empty());
    b->Pop(UINT64_MAX);
    EXPECT_EQ(b->Size(), 0u);
    EXPECT_TRUE(fs::exists(kept / "data"));
    b.reset();
    b = MustOpen(l);
    EXPECT_EQ(b->Size(), 0u);
    EXPECT_TRUE(fs::exists(kept / "data"));
  }
}

TEST(RecordBuffer, LeftoversOfAnInterruptedCloseAndStrangersAreIgnored) {
  TempDir dir;
  fs::create_directories(dir.path());
  std::ofstream(dir.path() / "00000000000000000001.seg.tmp") << "half";
  std::ofstream(dir.path() / "notes.txt") << "keep me";
  std::ofstream(dir.path() / "head") << "not a head file";
  std::ofstream(dir.path() / "00000000000000000009.seg") << "garbage only";
  auto b = MustOpen({.memory_bytes = 0, .dir = dir.path(), .disk_bytes = 1 << 20});
  EXPECT_EQ(b->Size(), 0u);
  EXPECT_EQ(b->Recovered().torn, 1u);
  EXPECT_FALSE(fs::exists(dir.path() / "00000000000000000001.seg.tmp"));
  EXPECT_FALSE(fs::exists(dir.path() / "00000000000000000009.seg"));
  EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
  EXPECT_EQ(b->Push(Rec("a", 1)), 1u);
}

// A segment named after its records (copied in, renamed by hand): its records still come first,
// and so they do after the next restart, with what was pushed meanwhile after them.
TEST(RecordBuffer, ASegmentNamedAfterItsRecordsIsRenamed) {
  TempDir dir;
  std::vector<std::byte> bytes;
  for (std::uint64_t seq : {5u, 6u}) AppendFrame(seq, Rec("a", static_cast<int>(seq)), bytes);
  fs::create_directories(dir.path());
  {
    std::ofstream f(dir.path() / SegmentName(900), std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
  const Limits l{.memory_bytes = 0, .dir = dir.path(), .disk_bytes = 1 << 20};
  {
    auto b = MustOpen(l);
    EXPECT_EQ(Seqs(All(*b)), (std::vector<std::uint64_t>{5, 6}));
    EXPECT_EQ(b->Push(Rec("a", 7, 200000)), 7u);  // larger than a segment: one of its own
  }
  EXPECT_TRUE(fs::exists(dir.path() / SegmentName(5)));
  auto b = MustOpen(l);
  EXPECT_EQ(Seqs(All(*b)), (std::vector<std::uint64_t>{5, 6, 7}));
  EXPECT_EQ(b->Recovered().torn, 0u);
}

// Writes that fail (here: a file size limit, as a full disk would): the record is dropped and
// counted, the next goes to a new segment, and every record kept reads back whole, also after a
// restart.
TEST(RecordBuffer, AFailedWriteDropsThatRecordAndTheNextGoOn) {
  TempDir dir;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    const rlim_t hard = lim.rlim_max;
    lim.rlim_cur = 1000;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const Limits l{.memory_bytes = 0, .dir = dir.path(), .disk_bytes = 1 << 20};
    int fails = 0;
    auto check = [&](bool c) { fails += c ? 0 : 1; };
    std::vector<std::string> kept;
    {
      auto b = RecordBuffer::Open(l);
      if (!b) ::_exit(2);
      for (int n = 1; n <= 30; ++n) {
        const std::uint64_t dropped = (*b)->Dropped();
        (*b)->Push(Rec("a", n, 150));
        if ((*b)->Dropped() == dropped) kept.push_back(Body(n));
      }
      check((*b)->Dropped() > 0 && kept.size() > 10);
      check(Bodies(All(**b)) == kept);
      check((*b)->Size() == kept.size());
      lim.rlim_cur = hard;
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    auto b = RecordBuffer::Open(l);
    if (!b) ::_exit(3);
    check(Bodies(All(**b)) == kept);
    check((*b)->Recovered().torn == 0);
    (*b)->Pop(UINT64_MAX);
    check(!(*b)->Holds("a") && (*b)->Size() == 0);
    ::_exit(fails);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Close says what became of the records in memory: spilled, or lost (no directory, or the spill
// cannot be written: here a file size limit, as a full disk would).
TEST(RecordBuffer, CloseReportsTheRecordsItCouldNotKeep) {
  {
    auto b = MustOpen({.memory_bytes = 1 << 20});
    for (int n = 1; n <= 7; ++n) b->Push(Rec("a", n));
    b->Pop(2);
    const Closed c = b->Close();
    EXPECT_EQ(c.lost, 5u);
    EXPECT_EQ(c.spilled, 0u);
    EXPECT_EQ(b->Close().lost, 0u);  // once
  }
  TempDir dir;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const Limits l{.memory_bytes = 1 << 20, .dir = dir.path(), .disk_bytes = 1 << 20};
    auto b = RecordBuffer::Open(l);
    if (!b) ::_exit(2);
    for (int n = 1; n <= 50; ++n) (*b)->Push(Rec("a", n, 100));
    struct rlimit lim {};
    ::getrlimit(RLIMIT_FSIZE, &lim);
    lim.rlim_cur = 1000;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const Closed c = (*b)->Close();
    const bool ok = c.lost == 50 && c.spilled == 0 &&
                    c.error.starts_with("buffer.dir " + dir.path().string() + ": ") &&
                    c.error.ends_with("File too large");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- the directory ----

TEST(RecordBuffer, OneProcessPerDirectory) {
  TempDir dir;
  const Limits l{.memory_bytes = 1000, .dir = dir.path(), .disk_bytes = 1 << 20};
  auto first = MustOpen(l);
  // flock locks belong to the open file description: a second Open in this process conflicts.
  auto second = RecordBuffer::Open(l);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "buffer.dir " + dir.path().string() + ": in use by another process");
  // And another process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto b = RecordBuffer::Open(l);
    ::_exit(!b && b.error().ends_with(": in use by another process") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  first->Close();
  EXPECT_TRUE(RecordBuffer::Open(l).has_value());  // released by Close
}

TEST(RecordBuffer, ADirectoryThatCannotBeCreatedIsAnError) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  struct Case {
    fs::path path;
  } cases[] = {{dir.path() / "file" / "sub"}, {dir.path() / "file"}};
  for (const auto& c : cases) {
    auto b = RecordBuffer::Open({.memory_bytes = 1000, .dir = c.path, .disk_bytes = 1 << 20});
    ASSERT_FALSE(b.has_value()) << c.path;
    EXPECT_TRUE(b.error().starts_with("buffer.dir " + c.path.string() + ": ")) << b.error();
  }
  if (::geteuid() != 0) {
    fs::create_directories(dir.path() / "ro");
    fs::permissions(dir.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    auto b = RecordBuffer::Open(
        {.memory_bytes = 1000, .dir = dir.path() / "ro" / "buf", .disk_bytes = 1 << 20});
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error(),
              "buffer.dir " + (dir.path() / "ro" / "buf").string() + ": Permission denied");
  }
}

TEST(RecordBuffer, ADirectoryWithoutDiskBytesIsNotUsed) {
  TempDir dir;
  auto b = MustOpen({.memory_bytes = 1000, .dir = dir.path() / "x", .disk_bytes = 0});
  b->Push(Rec("a", 1));
  b->Close();
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

}  // namespace
}  // namespace buffer
