// The file layer's shell: descriptors, reads and writes, renames. The frame format and the scan
// of a segment's bytes are pure (record_frame.cpp).
#include "runtime/buffer/segment_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>

#include "runtime/buffer/record_frame.h"

namespace buffer {

namespace fs = std::filesystem;

namespace {

constexpr auto kSyncEvery = std::chrono::seconds(1);
constexpr auto kHeadEvery = std::chrono::seconds(1);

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

}  // namespace

std::uint32_t LogState::DeviceId(std::string_view device) {
  auto it = device_ids.find(device);
  if (it == device_ids.end()) {
    it = device_ids.emplace(std::string(device), static_cast<std::uint32_t>(held.size())).first;
    held.push_back(0);
  }
  return it->second;
}

SegmentFiles::SegmentFiles(fs::path dir, std::uint64_t segment_bytes, LogState& state)
    : dir_(std::move(dir)), segment_bytes_(segment_bytes), state_(state) {}

fs::path SegmentFiles::SegPath(std::uint64_t name) const {
  return dir_ / SegmentName(name);
}

int SegmentFiles::ReadFd(const Segment& s) {
  if (&s == &segs_.back() && tail_) return tail_->get();
  if (!reader_ || read_name_ != s.name) {
    reader_ = std::make_unique<Fd>(::open(SegPath(s.name).c_str(), O_RDONLY | O_CLOEXEC));
    read_name_ = s.name;
  }
  return reader_->get();
}

std::expected<void, std::string> SegmentFiles::Open() {
  const fs::path& dir = dir_;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(DirError(dir, ec.message()));
  lock_ = std::make_unique<Fd>(::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lock_->get() < 0) return std::unexpected(DirError(dir, Errno()));
  if (::flock(lock_->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(DirError(dir, "in use by another process"));
    return std::unexpected(DirError(dir, Errno()));
  }
  open_ = true;

  std::vector<std::byte> bytes;
  std::uint64_t head_next = 0;
  if (ReadFile(dir / "head", bytes) && DecodeHead(bytes, state_.popped_through, head_next)) {
    head_written_ = state_.popped_through;
  } else {
    state_.popped_through = 0;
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
      ++recovery_.unreadable;
      ++unreadable_;
      errors_.push_back(DirError(dir, SegmentName(name) + " cannot be read (" + reason +
                                          "): its records are not sent, kept as " + kept.string()));
      continue;
    }
    const SegmentScan scan = ScanSegment(bytes, state_.popped_through, last);
    last = std::max(last, scan.last_seq);
    recovery_.torn += scan.bad_regions;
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
                                     state_.DeviceId(f.frame.device)});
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
                                     state_.DeviceId(f.frame.device)});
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
      ++state_.held[e.device];
      bytes_ += e.size;
    }
    count_ += s.index.size();
    recovery_.records += s.index.size();
    segs_.push_back(std::move(s));
  }
  state_.next_seq = std::max({state_.next_seq, head_next, state_.popped_through + 1, last + 1});
  SyncDir(dir);
  synced_at_ = head_at_ = std::chrono::steady_clock::now();
  return {};
}

bool SegmentFiles::Append(std::uint64_t seq, std::uint32_t device, const Record& r,
                          std::shared_ptr<Fd>& finished) {
  const std::uint64_t f = FrameBytes(r);
  bool fresh = segs_.empty() || tail_broken_ || segs_.back().file_size + f > segment_bytes_;
  if (!fresh && !tail_) {
    // The last segment read back at Open: go on appending to it.
    auto fd = std::make_shared<Fd>(
        ::open(SegPath(segs_.back().name).c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    if (fd->get() >= 0) {
      tail_ = std::move(fd);
    } else {
      fresh = true;
    }
  }
  if (fresh) {
    auto fd = std::make_shared<Fd>(
        ::open(SegPath(seq).c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd->get() < 0) return false;
    SyncDir(dir_);
    finished = std::move(tail_);
    tail_ = std::move(fd);
    tail_broken_ = false;
    segs_.push_back(Segment{seq, 0, {}, 0});
  }
  Segment& s = segs_.back();
  scratch_.clear();
  AppendFrame(seq, r, scratch_);
  if (!WriteAll(tail_->get(), scratch_)) {
    // Cut off the partial frame (if that fails too, Open cuts it as a torn tail) and write the
    // next record to a new segment: appends land at the file's real end, not at the index's.
    [[maybe_unused]] const int cut = ::ftruncate(tail_->get(), static_cast<off_t>(s.file_size));
    tail_broken_ = true;
    if (s.index.empty()) {  // a new segment that holds nothing: not kept
      ::unlink(SegPath(s.name).c_str());
      segs_.pop_back();
      tail_.reset();
    }
    return false;
  }
  s.index.push_back(IndexEntry{seq, static_cast<std::uint32_t>(s.file_size),
                               static_cast<std::uint32_t>(f), device});
  s.file_size += f;
  bytes_ += f;
  ++count_;
  ++state_.held[device];
  unsynced_ = true;
  return true;
}

std::shared_ptr<Fd> SegmentFiles::DueSync(std::chrono::steady_clock::time_point now) {
  if (!unsynced_ || !tail_ || now - synced_at_ < kSyncEvery) return nullptr;
  unsynced_ = false;
  synced_at_ = now;
  return tail_;
}

SegmentFiles::Front SegmentFiles::ReadFront(HeldRecord& out) {
  const Segment& s = segs_.front();
  const IndexEntry& e = s.index[s.head];
  out.seq = e.seq;
  out.device = e.device;
  scratch_.resize(e.size);
  errno = 0;
  const int fd = ReadFd(s);
  if (fd < 0 || !PreadAll(fd, scratch_, e.offset)) {
    SetAside(0, errno == 0 ? "short read" : Errno());
    return Front::kSetAside;
  }
  const Decoded d = DecodeFrame(scratch_);
  if (d.status != FrameStatus::kOk || d.frame.seq != e.seq) return Front::kCorrupt;
  out.record = ToRecord(d.frame);
  return Front::kRecord;
}

void SegmentFiles::PopFront() {
  Segment& s = segs_.front();
  const IndexEntry& e = s.index[s.head++];
  --state_.held[e.device];
  bytes_ -= e.size;
  --count_;
  if (!s.Empty()) return;
  if (segs_.size() == 1) tail_.reset();
  if (reader_ && read_name_ == s.name) reader_.reset();
  ::unlink(SegPath(s.name).c_str());
  segs_.pop_front();
  WriteHead(/*force=*/true);  // keeps the next sequence when the disk part empties
}

void SegmentFiles::PopCorruptFront() {
  PopFront();
  ++recovery_.torn;
}

void SegmentFiles::PopThrough(std::uint64_t through) {
  while (count_ > 0 && segs_.front().index[segs_.front().head].seq <= through) PopFront();
  WriteHead(/*force=*/false);
}

// A segment whose file cannot be opened or read: its records leave the index (they were not
// sent and are never popped), the file stays on disk, renamed so that no later Open or Pop takes
// it for a segment of this buffer, and the error is kept for TakeErrors.
void SegmentFiles::SetAside(std::size_t i, const std::string& reason) {
  Segment& s = segs_[i];
  const std::uint64_t n = s.index.size() - s.head;
  for (std::size_t k = s.head; k < s.index.size(); ++k) {
    --state_.held[s.index[k].device];
    bytes_ -= s.index[k].size;
  }
  count_ -= n;
  if (i + 1 == segs_.size()) {
    tail_.reset();
    tail_broken_ = true;  // the next append starts a new segment
  }
  if (reader_ && read_name_ == s.name) reader_.reset();
  const fs::path path = SegPath(s.name);
  fs::path kept = path;
  kept += ".unreadable";
  if (::rename(path.c_str(), kept.c_str()) != 0) kept = path;
  ++unreadable_;
  errors_.push_back(DirError(dir_, SegmentName(s.name) + " cannot be read (" + reason +
                                       "): " + std::to_string(n) + " records not sent, kept as " +
                                       kept.string()));
  segs_.erase(segs_.begin() + static_cast<std::ptrdiff_t>(i));
}

void SegmentFiles::Peek(std::uint64_t after, std::size_t max, std::vector<Entry>& out) {
  for (std::size_t si = 0; si < segs_.size() && out.size() < max; ++si) {
    Segment& s = segs_[si];
    if (s.Empty() || s.index.back().seq <= after) continue;
    auto it =
        std::upper_bound(s.index.begin() + static_cast<std::ptrdiff_t>(s.head), s.index.end(),
                         after, [](std::uint64_t a, const IndexEntry& e) { return a < e.seq; });
    const auto n =
        std::min<std::size_t>(static_cast<std::size_t>(s.index.end() - it), max - out.size());
    const std::uint64_t from = it->offset;
    const std::uint64_t to = (it + static_cast<std::ptrdiff_t>(n) - 1)->offset +
                             (it + static_cast<std::ptrdiff_t>(n) - 1)->size;
    scratch_.resize(to - from);
    errno = 0;
    const int fd = ReadFd(s);
    if (fd < 0 || !PreadAll(fd, scratch_, from)) {
      // Not skipped silently (a later Pop would remove records never sent): set aside.
      SetAside(si--, errno == 0 ? "short read" : Errno());
      continue;
    }
    for (std::size_t k = 0; k < n; ++k, ++it) {
      const Decoded d =
          DecodeFrame(std::span<const std::byte>(scratch_).subspan(it->offset - from, it->size));
      // Damaged since Open: never handed out; Pop or a drop removes it from the index.
      if (d.status != FrameStatus::kOk || d.frame.seq != it->seq) continue;
      out.push_back(Entry{it->seq, ToRecord(d.frame)});
    }
  }
}

void SegmentFiles::WriteHead(bool force) {
  if (!open_) return;
  const auto t = std::chrono::steady_clock::now();
  if (!force && (state_.popped_through == head_written_ || t - head_at_ < kHeadEvery)) return;
  const auto bytes = EncodeHead(state_.popped_through, state_.next_seq);
  if (WriteWhole(dir_, "head", bytes, /*sync=*/false)) {
    head_written_ = state_.popped_through;
    head_at_ = t;
  }
}

void SegmentFiles::Spill(const std::deque<HeldRecord>& mem, Closed& report) {
  // A head segment partly consumed (popped, moved up or dropped) is rewritten from its first
  // held record and named by it: the consumed records do not come back, and the memory
  // segments, whose records are older, sort before it.
  if (!segs_.empty() && (segs_.front().head > 0 || segs_.front().index.front().offset > 0)) {
    Segment& s = segs_.front();
    const std::uint64_t from = s.index[s.head].offset;
    std::vector<std::byte> rest(s.file_size - from);
    if (PreadAll(ReadFd(s), rest, from)) {
      const std::uint64_t name = s.index[s.head].seq;
      if (WriteWhole(dir_, SegmentName(name), rest, /*sync=*/true)) {
        if (segs_.size() == 1) tail_.reset();
        reader_.reset();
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
    if (WriteWhole(dir_, SegmentName(first), out, /*sync=*/true)) {
      report.spilled += records;
    } else {
      report.lost += records;
      if (report.error.empty())
        report.error = DirError(
            dir_, SegmentName(first) + ": " + (errno == 0 ? std::string("write failed") : Errno()));
    }
    out.clear();
    records = 0;
  };
  for (const HeldRecord& m : mem) {
    if (out.empty()) first = m.seq;
    AppendFrame(m.seq, m.record, out);
    ++records;
    if (out.size() >= segment_bytes_) flush();
  }
  flush();
}

void SegmentFiles::Close() {
  if (tail_) ::fdatasync(tail_->get());
  WriteHead(/*force=*/true);
  SyncDir(dir_);
  tail_.reset();
  reader_.reset();
  segs_.clear();
  bytes_ = 0;
  count_ = 0;
  open_ = false;
  lock_.reset();
}

std::uint64_t SegmentFiles::Newest() const {
  return segs_.back().index.back().seq;
}

std::vector<std::string> SegmentFiles::TakeErrors() {
  std::vector<std::string> out;
  out.swap(errors_);
  return out;
}

}  // namespace buffer
