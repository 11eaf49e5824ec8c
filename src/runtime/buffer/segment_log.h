// The record buffer's segment log: one FIFO of records over two parts, the older records in
// memory and the newer ones in segment files (segment_files.h), with the sequence numbers, the
// bounds and the drop policy. RecordBuffer (record_buffer.h) wraps it behind one lock; the log
// itself is not thread-safe and does no I/O except through its file layer.
//
// Each record gets the next sequence number at Push. While the disk part is empty and memory
// has room, a record goes to memory (at most `memory_bytes` of record data); otherwise to disk
// (at most `disk_bytes` of frames), so the order is never broken. When the disk part is full
// while memory has room (memory emptied by Pop, or a restart, which finds every record on disk),
// the oldest disk records move up into memory first; only when both parts are full are the
// oldest records, which are then in memory, dropped (counted in Dropped()). A record larger than
// the whole buffer is dropped itself. Like every record in memory, the ones moved up are lost if
// the process dies before Close; records a crash leaves on disk although they had moved up, been
// dropped or been popped since the last head update come back at the next Open (duplicates at
// worst).
//
// Lifecycle: constructed with the limits, Open (reads the directory back when a disk part is
// set), Push/Peek/Pop while running, Close (spills memory to disk when there is a directory).
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/buffer/record_buffer.h"
#include "runtime/buffer/segment_files.h"

namespace buffer {

class SegmentLog {
 public:
  explicit SegmentLog(Limits limits);

  // Opens the disk part when a directory and a disk bound are set. Errors as RecordBuffer::Open.
  std::expected<void, std::string> Open();

  // Appends `r`, dropping the oldest when full. `finished` and `due` are set to segment files to
  // be synced once the caller has released its lock. Returns the record's sequence.
  std::uint64_t Push(Record r, std::shared_ptr<Fd>& finished, std::shared_ptr<Fd>& due);
  // As RecordBuffer::Peek, Pop, Holds and Close.
  void Peek(std::uint64_t after, std::size_t max, std::vector<Entry>& out);
  void Pop(std::uint64_t through);
  bool Holds(std::string_view device) const;
  Closed Close();

  std::uint64_t Size() const { return mem_.size() + files_.Count(); }
  std::uint64_t MemoryBytes() const { return mem_bytes_; }
  std::uint64_t DiskBytes() const { return files_.Bytes(); }
  std::uint64_t Dropped() const { return dropped_; }
  Recovery Recovered() const { return files_.Recovered(); }
  const std::filesystem::path& Dir() const { return limits_.dir; }
  std::uint64_t Newest() const;
  std::uint64_t Unreadable() const { return files_.Unreadable(); }
  std::vector<std::string> TakeErrors() { return files_.TakeErrors(); }

 private:
  void MemPush(HeldRecord h);
  void MemPopFront();
  // Moves the oldest disk records into memory while they fit there. Returns whether the disk
  // part shrank.
  bool MoveUp();
  // Drops the oldest record (memory first, then disk) and refills memory from disk.
  void DropOldest();

  Limits limits_;
  bool disk_ = false;  // a disk part is in use
  LogState state_;
  SegmentFiles files_;
  std::deque<HeldRecord> mem_;
  std::uint64_t mem_bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace buffer
