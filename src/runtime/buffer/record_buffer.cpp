// The buffer's shell: memory deque, segment files, lock and head file. The frame format and the
// scan of a segment's bytes are pure (record_frame.cpp).
//
// Disk layout of <dir>:
//   lock                         flock(LOCK_EX|LOCK_NB) for the life of the buffer
//   head                         popped-through and next sequence (24 bytes, checksummed),
//                                replaced by rename
//   <20-digit first seq>.seg     frames, appended; a new segment once one reaches its size
//   *.tmp                        a segment being written whole (Close); removed by Open
//
// Every record on disk is indexed in memory (24 bytes each: seq, offset, size, device), so Peek
// and Pop find a record without reading the files, and Holds stays exact. The disk bound counts
// the frames of the records held; the first segment's file keeps its consumed prefix until the
// segment is done (segments are an eighth of the bound, 64 KiB to 4 MiB), or until Close.
//
// Durability. Appends are made durable with fdatasync at most once a second (after the Push that
// finds the last sync a second old, outside the buffer's lock), when a segment is finished, and
// at Close; the directory is synced when a segment file is created. Syncing every record would
// cost a flash write per record and cap the rate at which the publishing threads can hand records
// over, for the sake of the last second of data on a power loss, which the frame checksums
// already keep from coming back as garbage. Pop persists its progress in the head file at most
// once a second and whenever a segment file is deleted, without syncing: a power loss or crash
// may bring back records that were already acknowledged (duplicates), never lose one still held.
//
// When the disk part is full, its oldest records move up into memory while memory has room (it
// empties as the backlog is popped, and a restart finds memory's spilled records on disk); only
// when both parts are full are the oldest records, which are then in memory, dropped. Like every
// record in memory, the ones moved up are lost if the process dies before Close (a crash loses at
// most what memory holds, as always). Records a crash leaves on disk although they had moved up,
// been dropped or been popped since the last head update come back at the next Open (duplicates at
// worst).
#include "runtime/buffer/record_buffer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "runtime/buffer/record_frame.h"

namespace buffer {

namespace fs = std::filesystem;

namespace {

constexpr auto kSyncEvery = std::chrono::seconds(1);
constexpr auto kHeadEvery = std::chrono::seconds(1);
constexpr std::uint64_t kMaxSegment = 4u << 20;
constexpr std::uint64_t kMinSegment = 64u << 10;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string Errno() {
  return std::strerror(errno);
}

bool WriteAll(int fd, std::span<const std::byte> b) {
  while (!b.empty()) {
    const ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) errno = ENOSPC;
    if (n <= 0) return false;
    b = b.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool PreadAll(int fd, std::span<std::byte> b, std::uint64_t at) {
  while (!b.empty()) {
    const ssize_t n = ::pread(fd, b.data(), b.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b = b.subspan(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool ReadFile(const fs::path& p, std::vector<std::byte>& out) {
  out.clear();
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  out.resize(static_cast<std::size_t>(st.st_size));
  if (!PreadAll(fd.get(), out, 0)) {
    out.clear();
    return false;
  }
  return true;
}

void SyncDir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Writes `bytes` as <dir>/<name> through <name>.tmp, synced, so the file appears whole or not.
bool WriteWhole(const fs::path& dir, const std::string& name, std::span<const std::byte> bytes,
                bool sync) {
  const fs::path tmp = dir / (name + ".tmp");
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0 || !WriteAll(fd.get(), bytes) || (sync && ::fdatasync(fd.get()) != 0)) {
      const int e = errno == 0 ? EIO : errno;  // a short write sets none
      ::unlink(tmp.c_str());
      errno = e;
      return false;
    }
  }
  return ::rename(tmp.c_str(), (dir / name).c_str()) == 0;
}

std::string DirError(const fs::path& dir, const std::string& reason) {
  return "buffer.dir " + dir.string() + ": " + reason;
}

struct IndexEntry {
  std::uint64_t seq;
  std::uint32_t offset;
  std::uint32_t size;
  std::uint32_t device;
};

struct Segment {
  std::uint64_t name = 0;  // sequence in the file name
  std::uint64_t file_size = 0;
  std::vector<IndexEntry> index;  // every frame in the file, in order
  std::size_t head = 0;           // index of the first record still held
  bool Empty() const { return head == index.size(); }
};

struct MemEntry {
  std::uint64_t seq;
  std::uint32_t device;
  Record record;
};

}  // namespace

struct RecordBuffer::Impl {
  Limits limits;
  bool disk = false;  // a disk part is in use
  std::uint64_t segment_bytes = kMaxSegment;

  mutable std::mutex mu;
  std::deque<MemEntry> mem;
  std::uint64_t mem_bytes = 0;
  std::deque<Segment> segs;
  std::uint64_t disk_bytes = 0;  // frames held on disk
  std::uint64_t disk_count = 0;
  std::shared_ptr<Fd> tail;     // the last segment, open for appending
  bool tail_broken = false;     // a write to it failed: the next append starts a new segment
  std::uint64_t read_name = 0;  // segment whose descriptor `reader` is
  std::unique_ptr<Fd> reader;

  std::map<std::string, std::uint32_t, std::less<>> device_ids;
  std::vector<std::uint64_t> held;  // by device id

  std::uint64_t next_seq = 1;
  std::uint64_t popped_through = 0;
  std::uint64_t head_written = 0;  // popped_through last written to the head file
  std::chrono::steady_clock::time_point head_at{};
  std::chrono::steady_clock::time_point synced_at{};
  bool unsynced = false;
  std::uint64_t dropped = 0;
  std::uint64_t unreadable = 0;     // segments set aside since Open (Open's included)
  std::vector<std::string> errors;  // not yet taken by TakeErrors
  Recovery recovery;
  std::unique_ptr<Fd> lock;
  bool closed = false;
  std::vector<std::byte> scratch;

  std::uint32_t DeviceId(std::string_view device) {
    auto it = device_ids.find(device);
    if (it == device_ids.end()) {
      it = device_ids.emplace(std::string(device), static_cast<std::uint32_t>(held.size())).first;
      held.push_back(0);
    }
    return it->second;
  }

  fs::path SegPath(std::uint64_t name) const { return limits.dir / SegmentName(name); }

  // --- memory part ---
  void MemPush(std::uint64_t seq, std::uint32_t dev, Record r) {
    mem_bytes += RecordBytes(r);
    ++held[dev];
    mem.push_back(MemEntry{seq, dev, std::move(r)});
  }
  void MemPopFront() {
    mem_bytes -= RecordBytes(mem.front().record);
    --held[mem.front().device];
    mem.pop_front();
  }

  // --- disk part ---
  int ReadFd(const Segment& s) {
    if (&s == &segs.back() && tail) return tail->get();
    if (!reader || read_name != s.name) {
      reader = std::make_unique<Fd>(::open(SegPath(s.name).c_str(), O_RDONLY | O_CLOEXEC));
      read_name = s.name;
    }
    return reader->get();
  }

  // Removes the oldest disk record from the accounting; deletes its segment once done.
  void DiskPopFront() {
    Segment& s = segs.front();
    const IndexEntry& e = s.index[s.head++];
    --held[e.device];
    disk_bytes -= e.size;
    --disk_count;
    if (!s.Empty()) return;
    if (segs.size() == 1) tail.reset();
    if (reader && read_name == s.name) reader.reset();
    ::unlink(SegPath(s.name).c_str());
    segs.pop_front();
    WriteHead(/*force=*/true);  // keeps the next sequence when the disk part empties
  }

  // A segment whose file cannot be opened or read: its records leave the index (they were not
  // sent and are never popped), the file stays on disk, renamed so that no later Open or Pop
  // takes it for a segment of this buffer, and the error is kept for TakeErrors.
  void SetAside(std::size_t i, const std::string& reason) {
    Segment& s = segs[i];
    const std::uint64_t n = s.index.size() - s.head;
    for (std::size_t k = s.head; k < s.index.size(); ++k) {
      --held[s.index[k].device];
      disk_bytes -= s.index[k].size;
    }
    disk_count -= n;
    if (i + 1 == segs.size()) {
      tail.reset();
      tail_broken = true;  // the next append starts a new segment
    }
    if (reader && read_name == s.name) reader.reset();
    const fs::path path = SegPath(s.name);
    fs::path kept = path;
    kept += ".unreadable";
    if (::rename(path.c_str(), kept.c_str()) != 0) kept = path;
    ++unreadable;
    errors.push_back(DirError(limits.dir, SegmentName(s.name) + " cannot be read (" + reason +
                                              "): " + std::to_string(n) +
                                              " records not sent, kept as " + kept.string()));
    segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(i));
  }

  enum class Read { kOk, kCorrupt, kUnreadable };
  // Reads the oldest disk record.
  Read ReadFront(Record& out, std::string& reason) {
    const Segment& s = segs.front();
    const IndexEntry& e = s.index[s.head];
    scratch.resize(e.size);
    const int fd = ReadFd(s);
    if (fd < 0 || !PreadAll(fd, scratch, e.offset)) {
      reason = errno == 0 ? "short read" : Errno();
      return Read::kUnreadable;
    }
    const Decoded d = DecodeFrame(scratch);
    if (d.status != FrameStatus::kOk || d.frame.seq != e.seq) return Read::kCorrupt;
    out = ToRecord(d.frame);
    return Read::kOk;
  }

  // Moves the oldest disk records into memory while they fit there. Returns whether the disk
  // part shrank.
  bool MoveUp() {
    bool moved = false;
    while (disk_count > 0) {
      const Segment& s = segs.front();
      const IndexEntry e = s.index[s.head];
      Record r;
      std::string reason;
      errno = 0;
      const Read got = ReadFront(r, reason);
      if (got == Read::kUnreadable) {
        SetAside(0, reason);
        moved = true;
        continue;
      }
      if (got == Read::kOk && mem_bytes + RecordBytes(r) > limits.memory_bytes) return moved;
      DiskPopFront();
      moved = true;
      if (got == Read::kOk) {
        MemPush(e.seq, e.device, std::move(r));
      } else {
        ++recovery.torn;
      }
    }
    return moved;
  }

  // Appends one frame to the tail segment, starting a new one when it is full.
  bool Append(std::uint64_t seq, std::uint32_t dev, const Record& r,
              std::shared_ptr<Fd>& finished) {
    const std::uint64_t f = FrameBytes(r);
    bool fresh = segs.empty() || tail_broken || segs.back().file_size + f > segment_bytes;
    if (!fresh && !tail) {
      // The last segment read back at Open: go on appending to it.
      auto fd = std::make_shared<Fd>(
          ::open(SegPath(segs.back().name).c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
      if (fd->get() >= 0) {
        tail = std::move(fd);
      } else {
        fresh = true;
      }
    }
    if (fresh) {
      auto fd = std::make_shared<Fd>(
          ::open(SegPath(seq).c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (fd->get() < 0) return false;
      SyncDir(limits.dir);
      finished = std::move(tail);
      tail = std::move(fd);
      tail_broken = false;
      segs.push_back(Segment{seq, 0, {}, 0});
    }
    Segment& s = segs.back();
    scratch.clear();
    AppendFrame(seq, r, scratch);
    if (!WriteAll(tail->get(), scratch)) {
      // Cut off the partial frame (if that fails too, Open cuts it as a torn tail) and write the
      // next record to a new segment: appends land at the file's real end, not at the index's.
      [[maybe_unused]] const int cut = ::ftruncate(tail->get(), static_cast<off_t>(s.file_size));
      tail_broken = true;
      if (s.index.empty()) {  // a new segment that holds nothing: not kept
        ::unlink(SegPath(s.name).c_str());
        segs.pop_back();
        tail.reset();
      }
      return false;
    }
    s.index.push_back(IndexEntry{seq, static_cast<std::uint32_t>(s.file_size),
                                 static_cast<std::uint32_t>(f), dev});
    s.file_size += f;
    disk_bytes += f;
    ++disk_count;
    ++held[dev];
    unsynced = true;
    return true;
  }

  // Writes the head file when Pop moved on and the last write is a second old, or when forced.
  void WriteHead(bool force) {
    if (!disk) return;
    const auto t = std::chrono::steady_clock::now();
    if (!force && (popped_through == head_written || t - head_at < kHeadEvery)) return;
    const auto bytes = EncodeHead(popped_through, next_seq);
    if (WriteWhole(limits.dir, "head", bytes, /*sync=*/false)) {
      head_written = popped_through;
      head_at = t;
    }
  }

  // Drops the oldest record (memory first, then disk) and refills memory from disk.
  void DropOldest() {
    ++dropped;
    if (!mem.empty()) {
      MemPopFront();
      MoveUp();
    } else if (disk_count > 0) {
      DiskPopFront();
    }
  }

  std::expected<void, std::string> OpenDisk();
  void Spill(Closed& report);
};

std::expected<void, std::string> RecordBuffer::Impl::OpenDisk() {
  const fs::path& dir = limits.dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(DirError(dir, ec.message()));
  lock = std::make_unique<Fd>(::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lock->get() < 0) return std::unexpected(DirError(dir, Errno()));
  if (::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(DirError(dir, "in use by another process"));
    return std::unexpected(DirError(dir, Errno()));
  }

  std::vector<std::byte> bytes;
  std::uint64_t head_next = 0;
  if (ReadFile(dir / "head", bytes) && DecodeHead(bytes, popped_through, head_next)) {
    head_written = popped_through;
  } else {
    popped_through = 0;
  }

  std::vector<std::uint64_t> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::uint64_t seq = 0;
    if (name.ends_with(".tmp")) {
      fs::remove(it->path(), ec);
      ec.clear();
    } else if (ParseSegmentName(name, seq)) {
      names.push_back(seq);
    }
  }
  if (ec) return std::unexpected(DirError(dir, ec.message()));
  std::sort(names.begin(), names.end());

  std::uint64_t last = 0;
  for (std::uint64_t name : names) {
    const fs::path path = SegPath(name);
    errno = 0;
    if (!ReadFile(path, bytes)) {
      // Kept for whoever can read it, out of the way of the segments made from now on.
      const std::string reason = errno == 0 ? "short read" : Errno();
      fs::path kept = path;
      kept += ".unreadable";
      if (::rename(path.c_str(), kept.c_str()) != 0) kept = path;
      ++recovery.unreadable;
      ++unreadable;
      errors.push_back(DirError(dir, SegmentName(name) + " cannot be read (" + reason +
                                         "): its records are not sent, kept as " + kept.string()));
      continue;
    }
    const SegmentScan scan = ScanSegment(bytes, popped_through, last);
    last = std::max(last, scan.last_seq);
    recovery.torn += scan.bad_regions;
    if (scan.frames.empty()) {
      ::unlink(path.c_str());
      continue;
    }
    Segment s{name, 0, {}, 0};
    if (scan.bad_inside) {
      // Keep only the held frames, written afresh.
      std::vector<std::byte> kept;
      for (const FrameAt& f : scan.frames) {
        const auto* p = bytes.data() + f.offset;
        kept.insert(kept.end(), p, p + f.frame.size);
      }
      if (!WriteWhole(dir, SegmentName(name), kept, /*sync=*/true)) {
        return std::unexpected(DirError(dir, path.string() + ": " + Errno()));
      }
      std::uint32_t at = 0;
      for (const FrameAt& f : scan.frames) {
        s.index.push_back(IndexEntry{f.frame.seq, at, static_cast<std::uint32_t>(f.frame.size),
                                     DeviceId(f.frame.device)});
        at += static_cast<std::uint32_t>(f.frame.size);
      }
      s.file_size = kept.size();
    } else {
      if (scan.valid_end < bytes.size() &&
          ::truncate(path.c_str(), static_cast<off_t>(scan.valid_end)) != 0) {
        return std::unexpected(DirError(dir, path.string() + ": " + Errno()));
      }
      for (const FrameAt& f : scan.frames) {
        s.index.push_back(IndexEntry{f.frame.seq, static_cast<std::uint32_t>(f.offset),
                                     static_cast<std::uint32_t>(f.frame.size),
                                     DeviceId(f.frame.device)});
      }
      s.file_size = scan.valid_end;
    }
    if (s.name > s.index.front().seq) {
      // Named after its records (a file not written by us): renamed so that the segments made
      // from now on, named by their first sequence, sort after it.
      const std::uint64_t fixed = s.index.front().seq;
      if (::rename(path.c_str(), SegPath(fixed).c_str()) == 0) s.name = fixed;
    }
    for (const IndexEntry& e : s.index) {
      ++held[e.device];
      disk_bytes += e.size;
    }
    disk_count += s.index.size();
    recovery.records += s.index.size();
    segs.push_back(std::move(s));
  }
  next_seq = std::max({next_seq, head_next, popped_through + 1, last + 1});
  SyncDir(dir);
  return {};
}

// Writes memory out as segments before the disk part (Close); what cannot be written is counted
// in `report` as lost.
void RecordBuffer::Impl::Spill(Closed& report) {
  // A head segment partly consumed (popped, moved up or dropped) is rewritten from its first
  // held record and named by it: the consumed records do not come back, and the memory
  // segments, whose records are older, sort before it.
  if (!segs.empty() && (segs.front().head > 0 || segs.front().index.front().offset > 0)) {
    Segment& s = segs.front();
    const std::uint64_t from = s.index[s.head].offset;
    std::vector<std::byte> rest(s.file_size - from);
    if (PreadAll(ReadFd(s), rest, from)) {
      const std::uint64_t name = s.index[s.head].seq;
      if (WriteWhole(limits.dir, SegmentName(name), rest, /*sync=*/true)) {
        if (segs.size() == 1) tail.reset();
        reader.reset();
        ::unlink(SegPath(s.name).c_str());
        s.name = name;
        s.index.erase(s.index.begin(), s.index.begin() + static_cast<std::ptrdiff_t>(s.head));
        s.head = 0;
        for (IndexEntry& e : s.index) e.offset -= static_cast<std::uint32_t>(from);
        s.file_size = rest.size();
      }
    }
  }
  std::vector<std::byte> out;
  std::uint64_t first = 0;
  std::uint64_t records = 0;
  auto flush = [&] {
    if (out.empty()) return;
    errno = 0;
    if (WriteWhole(limits.dir, SegmentName(first), out, /*sync=*/true)) {
      report.spilled += records;
    } else {
      report.lost += records;
      if (report.error.empty())
        report.error =
            DirError(limits.dir, SegmentName(first) + ": " +
                                     (errno == 0 ? std::string("write failed") : Errno()));
    }
    out.clear();
    records = 0;
  };
  for (const MemEntry& m : mem) {
    if (out.empty()) first = m.seq;
    AppendFrame(m.seq, m.record, out);
    ++records;
    if (out.size() >= segment_bytes) flush();
  }
  flush();
  while (!mem.empty()) MemPopFront();
}

RecordBuffer::RecordBuffer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RecordBuffer::~RecordBuffer() {
  Close();
}

std::expected<std::unique_ptr<RecordBuffer>, std::string> RecordBuffer::Open(Limits limits) {
  auto impl = std::make_unique<Impl>();
  impl->disk = !limits.dir.empty() && limits.disk_bytes > 0;
  impl->segment_bytes = std::clamp(limits.disk_bytes / 8, kMinSegment, kMaxSegment);
  impl->limits = std::move(limits);
  if (impl->disk) {
    if (auto r = impl->OpenDisk(); !r) return std::unexpected(r.error());
  }
  impl->synced_at = impl->head_at = std::chrono::steady_clock::now();
  return std::unique_ptr<RecordBuffer>(new RecordBuffer(std::move(impl)));
}

std::uint64_t RecordBuffer::Push(Record r) {
  Impl& m = *impl_;
  std::shared_ptr<Fd> sync_a, sync_b;
  std::uint64_t seq = 0;
  {
    std::lock_guard g(m.mu);
    seq = m.next_seq++;
    const std::uint64_t s = RecordBytes(r);
    const std::uint64_t f = FrameBytes(r);
    const bool fits_mem = s <= m.limits.memory_bytes;
    const bool fits_disk = m.disk && f <= m.limits.disk_bytes && f - kFrameHeader <= kMaxPayload;
    if (!fits_mem && !fits_disk) {
      ++m.dropped;
      return seq;
    }
    const std::uint32_t dev = m.DeviceId(r.device);
    for (;;) {
      if (m.disk_count == 0 && m.mem_bytes + s <= m.limits.memory_bytes) {
        m.MemPush(seq, dev, std::move(r));
        break;
      }
      if (fits_disk && m.disk_bytes + f <= m.limits.disk_bytes) {
        if (!m.Append(seq, dev, r, sync_a)) ++m.dropped;
        break;
      }
      // The disk part is full but memory has room (emptied by Pop, or after a restart, which
      // finds everything on disk): the oldest disk records move up before anything is dropped.
      if (m.disk_count > 0 && m.mem_bytes < m.limits.memory_bytes && m.MoveUp()) continue;
      if (m.mem.empty() && m.disk_count == 0) {  // cannot happen: it fits somewhere empty
        ++m.dropped;
        break;
      }
      m.DropOldest();
    }
    const auto now = std::chrono::steady_clock::now();
    if (m.unsynced && m.tail && now - m.synced_at >= kSyncEvery) {
      sync_b = m.tail;
      m.unsynced = false;
      m.synced_at = now;
    }
  }
  // Outside the lock, so that other publishing threads are not held up by the flash.
  if (sync_a) ::fdatasync(sync_a->get());
  if (sync_b) ::fdatasync(sync_b->get());
  return seq;
}

std::size_t RecordBuffer::Peek(std::uint64_t after, std::size_t max, std::vector<Entry>& out) {
  out.clear();
  Impl& m = *impl_;
  std::lock_guard g(m.mu);
  auto mi = std::upper_bound(m.mem.begin(), m.mem.end(), after,
                             [](std::uint64_t a, const MemEntry& e) { return a < e.seq; });
  for (; mi != m.mem.end() && out.size() < max; ++mi) out.push_back(Entry{mi->seq, mi->record});
  for (std::size_t si = 0; si < m.segs.size() && out.size() < max; ++si) {
    Segment& s = m.segs[si];
    if (s.Empty() || s.index.back().seq <= after) continue;
    auto it =
        std::upper_bound(s.index.begin() + static_cast<std::ptrdiff_t>(s.head), s.index.end(),
                         after, [](std::uint64_t a, const IndexEntry& e) { return a < e.seq; });
    const auto n =
        std::min<std::size_t>(static_cast<std::size_t>(s.index.end() - it), max - out.size());
    const std::uint64_t from = it->offset;
    const std::uint64_t to = (it + static_cast<std::ptrdiff_t>(n) - 1)->offset +
                             (it + static_cast<std::ptrdiff_t>(n) - 1)->size;
    m.scratch.resize(to - from);
    errno = 0;
    const int fd = m.ReadFd(s);
    if (fd < 0 || !PreadAll(fd, m.scratch, from)) {
      // Not skipped silently (a later Pop would remove records never sent): set aside.
      m.SetAside(si--, errno == 0 ? "short read" : Errno());
      continue;
    }
    for (std::size_t k = 0; k < n; ++k, ++it) {
      const Decoded d =
          DecodeFrame(std::span<const std::byte>(m.scratch).subspan(it->offset - from, it->size));
      // Damaged since Open: never handed out; Pop or a drop removes it from the index.
      if (d.status != FrameStatus::kOk || d.frame.seq != it->seq) continue;
      out.push_back(Entry{it->seq, ToRecord(d.frame)});
    }
  }
  return out.size();
}

void RecordBuffer::Pop(std::uint64_t through) {
  Impl& m = *impl_;
  std::lock_guard g(m.mu);
  while (!m.mem.empty() && m.mem.front().seq <= through) m.MemPopFront();
  m.popped_through = std::max(m.popped_through, std::min(through, m.next_seq - 1));
  while (m.disk_count > 0 && m.segs.front().index[m.segs.front().head].seq <= through) {
    m.DiskPopFront();
  }
  m.WriteHead(/*force=*/false);
}

bool RecordBuffer::Holds(std::string_view device) const {
  const Impl& m = *impl_;
  std::lock_guard g(m.mu);
  const auto it = m.device_ids.find(device);
  return it != m.device_ids.end() && m.held[it->second] > 0;
}

std::uint64_t RecordBuffer::Size() const {
  std::lock_guard g(impl_->mu);
  return impl_->mem.size() + impl_->disk_count;
}

std::uint64_t RecordBuffer::MemoryBytes() const {
  std::lock_guard g(impl_->mu);
  return impl_->mem_bytes;
}

std::uint64_t RecordBuffer::DiskBytes() const {
  std::lock_guard g(impl_->mu);
  return impl_->disk_bytes;
}

std::uint64_t RecordBuffer::Dropped() const {
  std::lock_guard g(impl_->mu);
  return impl_->dropped;
}

Recovery RecordBuffer::Recovered() const {
  std::lock_guard g(impl_->mu);
  return impl_->recovery;
}

const std::filesystem::path& RecordBuffer::Dir() const {
  return impl_->limits.dir;
}

std::uint64_t RecordBuffer::Newest() const {
  const Impl& m = *impl_;
  std::lock_guard g(m.mu);
  if (m.disk_count > 0) return m.segs.back().index.back().seq;
  return m.mem.empty() ? 0 : m.mem.back().seq;
}

std::uint64_t RecordBuffer::Unreadable() const {
  std::lock_guard g(impl_->mu);
  return impl_->unreadable;
}

std::vector<std::string> RecordBuffer::TakeErrors() {
  std::lock_guard g(impl_->mu);
  std::vector<std::string> out;
  out.swap(impl_->errors);
  return out;
}

Closed RecordBuffer::Close() {
  Closed report;
  if (!impl_) return report;
  Impl& m = *impl_;
  std::lock_guard g(m.mu);
  if (m.closed) return report;
  m.closed = true;
  if (!m.disk) {
    report.lost = m.mem.size();  // nowhere to keep them; they stay counted in Size()
    return report;
  }
  m.Spill(report);
  if (m.tail) ::fdatasync(m.tail->get());
  m.WriteHead(/*force=*/true);
  SyncDir(m.limits.dir);
  m.tail.reset();
  m.reader.reset();
  m.segs.clear();
  m.disk_bytes = 0;
  m.disk_count = 0;
  std::fill(m.held.begin(), m.held.end(), 0);
  m.disk = false;
  m.lock.reset();
  return report;
}

}  // namespace buffer
