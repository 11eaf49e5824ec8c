// Store-and-forward buffer: the records (data points) that could not be handed to the broker,
// kept oldest first until the connection takes them.
//
// One RecordBuffer per process, opened at start-up when `buffer.memoryMB` (and optionally
// `buffer.dir` with `buffer.diskMB`) are set, owned by the application object's sink and closed at
// stop. Platform log records are never put here.
//
// Order and bounds
// ----------------
// The buffer is one FIFO. Each record gets a sequence number, increasing across the life of the
// buffer (and across restarts when a directory is used). The oldest records are held in memory
// (at most `memory_bytes` of record data), newer ones on disk (at most `disk_bytes` of file data)
// once memory is full; a Push while the disk part holds records goes to disk too, so the order is
// never broken. When the disk part is full while memory has room (memory emptied by Pop, or a
// restart, which finds every record on disk), the oldest disk records move up into memory first.
// Only when both are full are the oldest records dropped to make room (counted in Dropped()); a
// record larger than the whole buffer is dropped itself. With no directory there is no disk
// part.
//
// Disk part
// ---------
// Segment files in `dir`, each named by the sequence number of its first record, holding framed
// records (length, checksum, bytes). A record is removed from disk only by Pop, that is after the
// connection acknowledged it (or, where the transport has no acknowledgement, after it was
// written to the connection). Open reads the directory back: every whole record is kept, in
// order; a torn or corrupt tail (power loss during a write) is cut off and counted in
// Recovered().torn, never handed out. Only one process may use a directory: Open takes an
// exclusive lock on a lock file in it and fails while another process holds it. Close spills
// the memory part to disk (in order, before the disk part) when a directory is set, so a clean
// stop loses nothing; a spill that fails (disk full, permission) is reported by Close with the
// number of records lost.
//
// A segment file that cannot be opened or read (at Open, or later by Peek or when its records
// move up) is never skipped silently: its records leave the buffer without being popped, the
// file stays in the directory renamed to "<name>.seg.unreadable" (ignored by later Opens, for
// the operator), it is counted in Unreadable() (and Recovered().unreadable at Open), and an error
// text naming it and the number of records waits in TakeErrors().
//
// Threads: every member is safe to call from any thread; one internal lock serialises them.
// Push is called by the publishing threads, Peek/Pop by the one sender.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace buffer {

struct Limits {
  std::uint64_t memory_bytes = 0;  // buffer.memoryMB * 2^20
  std::filesystem::path dir;       // buffer.dir; empty: memory only
  std::uint64_t disk_bytes = 0;    // buffer.diskMB * 2^20; 0 with a dir: no disk part
};

// One record as it will be published.
struct Record {
  std::string device;  // the device uid: order is kept per device
  std::string route;   // MQTT topic, or AMQP routing key (exchange "data")
  std::string body;    // the JSON record
  bool amqp = false;
};

struct Entry {
  std::uint64_t seq = 0;
  Record record;
};

struct Recovery {
  std::uint64_t records = 0;     // whole records found on disk at Open
  std::uint64_t torn = 0;        // torn or corrupt tails cut off
  std::uint64_t unreadable = 0;  // segment files that could not be read, set aside (kept)
};

// What Close did with the records still held.
struct Closed {
  std::uint64_t spilled = 0;  // memory records written to the directory
  std::uint64_t lost = 0;     // memory records that could not be kept (no directory, or failed)
  std::string error;          // the first write failure, "buffer.dir <dir>: <file>: <reason>"
};

class RecordBuffer {
 public:
  // Opens the buffer; with a directory: creates it when missing, locks it, reads it back.
  // Errors (texts for the log): "buffer.dir <dir>: in use by another process",
  // "buffer.dir <dir>: <reason>".
  static std::expected<std::unique_ptr<RecordBuffer>, std::string> Open(Limits limits);
  ~RecordBuffer();  // Close()
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;

  // Appends at the end; drops the oldest when full (see above). Returns the record's sequence.
  std::uint64_t Push(Record r);
  // Copies up to `max` records from the front whose seq > `after` into `out` (cleared first), in
  // order; the records stay in the buffer. Returns how many were copied.
  std::size_t Peek(std::uint64_t after, std::size_t max, std::vector<Entry>& out);
  // Removes every record with seq <= `through` (acknowledged).
  void Pop(std::uint64_t through);
  // Whether records of `device` are in the buffer (not yet popped).
  bool Holds(std::string_view device) const;

  std::uint64_t Size() const;         // records held
  std::uint64_t MemoryBytes() const;  // of record data in memory
  std::uint64_t DiskBytes() const;    // of file data on disk
  std::uint64_t Dropped() const;      // dropped for room since Open
  Recovery Recovered() const;
  const std::filesystem::path& Dir() const;  // buffer.dir, empty for none
  // Sequence of the newest record held, 0 when empty.
  std::uint64_t Newest() const;
  // Segment files set aside because they could not be read, since Open (Open's included).
  std::uint64_t Unreadable() const;
  // Error texts for the log since the last call (segments set aside), oldest first.
  std::vector<std::string> TakeErrors();

  // Spills memory to disk when a directory is set, flushes, releases the lock, and says what
  // became of the records in memory. Idempotent: later calls return an empty report. Without a
  // directory the records in memory are reported lost (and stay counted in Size()).
  Closed Close();

  struct Impl;

 private:
  explicit RecordBuffer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace buffer
