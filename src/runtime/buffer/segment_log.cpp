// The segment log: where a record goes (memory or disk), what is dropped when both are full,
// and how the two parts are read as one FIFO.
#include "runtime/buffer/segment_log.h"

#include <algorithm>

#include "runtime/buffer/record_frame.h"

namespace buffer {

namespace {

constexpr std::uint64_t kMaxSegment = 4u << 20;
constexpr std::uint64_t kMinSegment = 64u << 10;

}  // namespace

// Segments are an eighth of the disk bound, 64 KiB to 4 MiB.
SegmentLog::SegmentLog(Limits limits)
    : limits_(std::move(limits)),
      disk_(!limits_.dir.empty() && limits_.disk_bytes > 0),
      files_(limits_.dir, std::clamp(limits_.disk_bytes / 8, kMinSegment, kMaxSegment), state_) {}

std::expected<void, std::string> SegmentLog::Open() {
  if (!disk_) return {};
  return files_.Open();
}

void SegmentLog::MemPush(HeldRecord h) {
  mem_bytes_ += RecordBytes(h.record);
  ++state_.held[h.device];
  mem_.push_back(std::move(h));
}

void SegmentLog::MemPopFront() {
  mem_bytes_ -= RecordBytes(mem_.front().record);
  --state_.held[mem_.front().device];
  mem_.pop_front();
}

bool SegmentLog::MoveUp() {
  bool moved = false;
  while (files_.Count() > 0) {
    HeldRecord h;
    switch (files_.ReadFront(h)) {
      case SegmentFiles::Front::kSetAside:
        moved = true;
        continue;
      case SegmentFiles::Front::kCorrupt:
        files_.PopCorruptFront();
        moved = true;
        continue;
      case SegmentFiles::Front::kRecord:
        if (mem_bytes_ + RecordBytes(h.record) > limits_.memory_bytes) return moved;
        files_.PopFront();
        moved = true;
        MemPush(std::move(h));
        continue;
    }
  }
  return moved;
}

void SegmentLog::DropOldest() {
  ++dropped_;
  if (!mem_.empty()) {
    MemPopFront();
    MoveUp();
  } else if (files_.Count() > 0) {
    files_.PopFront();
  }
}

std::uint64_t SegmentLog::Push(Record r, std::shared_ptr<Fd>& finished, std::shared_ptr<Fd>& due) {
  const std::uint64_t seq = state_.next_seq++;
  const std::uint64_t s = RecordBytes(r);
  const std::uint64_t f = FrameBytes(r);
  const bool fits_mem = s <= limits_.memory_bytes;
  const bool fits_disk = disk_ && f <= limits_.disk_bytes && f - kFrameHeader <= kMaxPayload;
  if (!fits_mem && !fits_disk) {
    ++dropped_;
    return seq;
  }
  const std::uint32_t dev = state_.DeviceId(r.device);
  for (;;) {
    if (files_.Count() == 0 && mem_bytes_ + s <= limits_.memory_bytes) {
      MemPush(HeldRecord{seq, dev, std::move(r)});
      break;
    }
    if (fits_disk && files_.Bytes() + f <= limits_.disk_bytes) {
      if (!files_.Append(seq, dev, r, finished)) ++dropped_;
      break;
    }
    // The disk part is full but memory has room (emptied by Pop, or after a restart, which
    // finds everything on disk): the oldest disk records move up before anything is dropped.
    if (files_.Count() > 0 && mem_bytes_ < limits_.memory_bytes && MoveUp()) continue;
    if (mem_.empty() && files_.Count() == 0) {  // cannot happen: it fits somewhere empty
      ++dropped_;
      break;
    }
    DropOldest();
  }
  due = files_.DueSync(std::chrono::steady_clock::now());
  return seq;
}

void SegmentLog::Peek(std::uint64_t after, std::size_t max, std::vector<Entry>& out) {
  auto mi = std::upper_bound(mem_.begin(), mem_.end(), after,
                             [](std::uint64_t a, const HeldRecord& e) { return a < e.seq; });
  for (; mi != mem_.end() && out.size() < max; ++mi) out.push_back(Entry{mi->seq, mi->record});
  files_.Peek(after, max, out);
}

void SegmentLog::Pop(std::uint64_t through) {
  while (!mem_.empty() && mem_.front().seq <= through) MemPopFront();
  state_.popped_through = std::max(state_.popped_through, std::min(through, state_.next_seq - 1));
  files_.PopThrough(through);
}

bool SegmentLog::Holds(std::string_view device) const {
  const auto it = state_.device_ids.find(device);
  return it != state_.device_ids.end() && state_.held[it->second] > 0;
}

std::uint64_t SegmentLog::Newest() const {
  if (files_.Count() > 0) return files_.Newest();
  return mem_.empty() ? 0 : mem_.back().seq;
}

Closed SegmentLog::Close() {
  Closed report;
  if (closed_) return report;
  closed_ = true;
  if (!disk_) {
    report.lost = mem_.size();  // nowhere to keep them; they stay counted in Size()
    return report;
  }
  files_.Spill(mem_, report);
  while (!mem_.empty()) MemPopFront();
  files_.Close();
  std::fill(state_.held.begin(), state_.held.end(), 0);
  disk_ = false;
  return report;
}

}  // namespace buffer
