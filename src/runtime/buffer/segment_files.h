// The record buffer's file layer: the segment files in `buffer.dir` that hold the newer part of
// the buffer once memory is full, and everything that touches them. The segment log
// (segment_log.h) decides what goes to disk and when; this layer only writes, reads back and
// removes.
//
// Disk layout of <dir>:
//   lock                         flock(LOCK_EX|LOCK_NB) for the life of the buffer
//   head                         popped-through and next sequence (24 bytes, checksummed),
//                                replaced by rename
//   <20-digit first seq>.seg     frames (record_frame.h), appended; a new segment once one
//                                reaches its size
//   *.tmp                        a segment being written whole (Close); removed by Open
//
// Lifecycle: owned by the segment log, and opened only when a directory and a disk bound are
// set (unopened, it holds nothing and writes nothing); Open locks the directory and reads it back
// (whole records kept in order, torn or corrupt tails cut off, unreadable files set aside); then
// Append, ReadFront/PopFront, Peek and PopThrough while the buffer runs; Spill and Close at stop.
// Not thread-safe: the buffer's lock serialises every call.
//
// Every record on disk is indexed in memory (24 bytes each: seq, offset, size, device), so Peek
// and Pop find a record without reading the files. The disk bound counts the frames of the
// records held; the first segment's file keeps its consumed prefix until the segment is done, or
// until Close.
//
// Durability. Appends are made durable with fdatasync at most once a second (DueSync, called by
// the buffer after a Push, the sync itself done outside the buffer's lock), when a segment is
// finished, and at Close; the directory is synced when a segment file is created. PopThrough
// persists progress in the head file at most once a second and whenever a segment file is
// deleted, without syncing: a power loss or crash may bring back records that were already
// acknowledged (duplicates), never lose one still held.
//
// Failure modes. A segment file that cannot be opened or read is set aside: its records leave
// the index (never popped, never sent), the file is renamed "<name>.seg.unreadable" and kept for
// the operator, counted in Unreadable(), and an error text waits in TakeErrors(). A failed append
// cuts the partial frame off and starts the next append in a new segment. A failed spill at
// Close is reported in `Closed` with the number of records lost.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/buffer/record_buffer.h"

namespace buffer {

// An owned file descriptor; -1 for none.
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

// What the segment log and its file layer share: the records held per device (so that Holds
// stays exact over both parts) and the sequence numbers the head file persists.
struct LogState {
  std::map<std::string, std::uint32_t, std::less<>> device_ids;
  std::vector<std::uint64_t> held;  // records held, by device id
  std::uint64_t next_seq = 1;
  std::uint64_t popped_through = 0;

  std::uint32_t DeviceId(std::string_view device);
};

// One record held in the buffer, with its sequence and device id.
struct HeldRecord {
  std::uint64_t seq = 0;
  std::uint32_t device = 0;
  Record record;
};

class SegmentFiles {
 public:
  // `segment_bytes`: the size at which a new segment file is started.
  SegmentFiles(std::filesystem::path dir, std::uint64_t segment_bytes, LogState& state);

  // Creates the directory when missing, locks it and reads it back, taking the sequence
  // numbers from the head file and the segments. Errors: "buffer.dir <dir>: in use by another
  // process", "buffer.dir <dir>: <reason>".
  std::expected<void, std::string> Open();

  // Appends one frame to the tail segment, starting a new one when it is full; `finished` is
  // set to the segment file left behind, to be synced outside the lock. False when the write
  // failed (the record is not held).
  bool Append(std::uint64_t seq, std::uint32_t device, const Record& r,
              std::shared_ptr<Fd>& finished);
  // The tail segment when appends are unsynced and the last sync is a second old (then marked
  // synced): the caller syncs it outside the lock. Null otherwise.
  std::shared_ptr<Fd> DueSync(std::chrono::steady_clock::time_point now);

  enum class Front {
    kRecord,    // `out` holds the oldest disk record
    kCorrupt,   // the oldest frame is damaged since Open: drop it with PopCorruptFront
    kSetAside,  // its segment could not be read and was set aside (the disk part shrank)
  };
  // Reads the oldest disk record. Count() must be > 0.
  Front ReadFront(HeldRecord& out);
  // Removes the oldest disk record; deletes its segment file once every record of it is gone.
  void PopFront();
  // PopFront for a damaged frame, counted as torn.
  void PopCorruptFront();
  // Removes every disk record with seq <= `through`, and persists progress in the head file.
  void PopThrough(std::uint64_t through);
  // Appends to `out` the disk records with seq > `after` until it holds `max`.
  void Peek(std::uint64_t after, std::size_t max, std::vector<Entry>& out);

  // Writes `mem` (the memory part, older than every disk record) out as segments before the
  // disk part, clearing nothing; counts in `report` what was written and what was lost.
  void Spill(const std::deque<HeldRecord>& mem, Closed& report);
  // Syncs, writes the head file, forgets the index and releases the lock.
  void Close();

  std::uint64_t Count() const { return count_; }  // records held on disk
  std::uint64_t Bytes() const { return bytes_; }  // frames held on disk
  std::uint64_t Newest() const;                   // seq of the newest disk record; Count() > 0
  const Recovery& Recovered() const { return recovery_; }
  std::uint64_t Unreadable() const { return unreadable_; }
  std::vector<std::string> TakeErrors();

 private:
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

  std::filesystem::path SegPath(std::uint64_t name) const;
  int ReadFd(const Segment& s);
  void SetAside(std::size_t i, const std::string& reason);
  // Writes the head file when Pop moved on and the last write is a second old, or when forced.
  void WriteHead(bool force);

  std::filesystem::path dir_;
  std::uint64_t segment_bytes_;
  LogState& state_;
  bool open_ = false;

  std::deque<Segment> segs_;
  std::uint64_t bytes_ = 0;
  std::uint64_t count_ = 0;
  std::shared_ptr<Fd> tail_;     // the last segment, open for appending
  bool tail_broken_ = false;     // a write to it failed: the next append starts a new segment
  std::uint64_t read_name_ = 0;  // segment whose descriptor `reader_` is
  std::unique_ptr<Fd> reader_;
  std::unique_ptr<Fd> lock_;

  std::uint64_t head_written_ = 0;  // popped_through last written to the head file
  std::chrono::steady_clock::time_point head_at_{};
  std::chrono::steady_clock::time_point synced_at_{};
  bool unsynced_ = false;

  std::uint64_t unreadable_ = 0;     // segments set aside since Open (Open's included)
  std::vector<std::string> errors_;  // not yet taken by TakeErrors
  Recovery recovery_;
  std::vector<std::byte> scratch_;
};

}  // namespace buffer
