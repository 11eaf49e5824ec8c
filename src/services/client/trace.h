// The frame trace of the Modbus TCP client: one line per frame sent or received, and a note when
// an idle connection is closed, on standard output (or another FILE).
//
// Line layout: the sink's prefix, the local date and time ("2006/01/02 15:04:05 ") and the text,
// then a newline.
//
// Buffering. Lines are not written one by one: a polling thread makes thousands a second. Each
// thread gathers the lines it makes in a buffer of its own and writes them with one system call
// once the handlers queued on its event loop have run: the first line put into an empty buffer
// posts a flush to the executor the line is made on. A buffer past 64 KiB is written at once. A
// line is never split; the lines of one thread keep their order. A buffer is written whole under
// the FILE's lock after flushing the FILE, so lines of different threads never mix and lines
// written through the FILE by others (the log) are never cut.
//
// Nothing is lost at the end: FlushFrameTrace writes every pending buffer (ModbusDriver::Stop
// calls it, tests call it before reading), a thread's buffer is written when the thread ends, all
// of them at process exit (std::exit included), and a posted flush that its executor destroys
// without running it writes as it is destroyed. Only a process killed outright loses the lines of
// its last turn.
//
// Threads: a TraceLog is immutable once made and may be shared; Line and Frame may be called from
// any thread, but must be called from a handler running on `ex` (the flush is posted there).
// Failures of the write are ignored, as for any console output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

namespace services {

class TraceLog {
 public:
  TraceLog(std::string prefix, std::FILE* out, boost::asio::any_io_executor ex);

  // One line: prefix, date and time, `text`.
  void Line(std::string_view text) const;
  // One line: prefix, date and time, `head`, then `bytes` in hex ("00 0a ff", as HexDump).
  void Frame(std::string_view head, std::span<const std::uint8_t> bytes) const;

 private:
  template <class Body>
  void emit(const Body& body) const;

  std::string prefix_;
  std::FILE* out_;
  boost::asio::any_io_executor ex_;
};

// Writes the pending trace lines of every thread now.
void FlushFrameTrace();

}  // namespace services
