// The client's own QoS 0 PUBLISH packets on their way to the library's socket (or, over TLS,
// through the library's TLS session on it), and Flush: the one place where bytes are written to
// that connection, ours and the library's.
//
// Why we write at all: libmosquitto writes one packet per system call, and on loopback a small
// write costs as much as the rest of a poll. The senders' packets (encoded by packet.h) are
// appended here and go out together, so the messages of many polls take one system call. Each
// record is encoded once (packet.h) and these bytes are what goes on the wire, over TLS too.
//
// Our packets and the library's never interleave, even when a write is partial because the
// socket is full: the library only queues its packets (the client runs it in its "threaded"
// mode, so nothing it does inside a read, a publish or its housekeeping writes), and Flush
// starts a packet of one writer only while the other has none partly out (a partial packet of
// ours is finished, then the library's queue goes, then ours continue).
//
// Over TLS the same rule holds for the TLS session: our packets go to SSL_write in whole
// packets, up to one TLS record (16 KiB) at a time, so that the library's packets can go in
// between. An SSL_write that found the socket full must be repeated with the same bytes before
// anything else is written through the session (OpenSSL holds its record half sent): until then
// our bytes count as partly out and the library waits, exactly as for a packet half written over
// TCP. Those bytes may move in memory meanwhile (appends, the buffer let go from the front), so
// the session is told to accept a moved buffer (their content never changes). A failed SSL_write
// counts like the library's own: "Protocol error" (EPROTO), the connection lost.
//
// Byte positions count over the client's life: End() after an Append is the position a sender
// waits for (WrittenTo), whether its bytes were written or dropped with a lost connection.
//
// Threads and ownership: one RawWriter per client, part of its state (client.h). Every call is
// made under the client's lock, from a sender's thread, the loop thread or the closing thread;
// the library is only ever called under that lock too, so the TLS session is never used by two
// threads at once (OpenSSL asks no more). It owns the bytes not yet written; the library's
// client (its socket and TLS session) is the caller's, lent for each Flush.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mqtt {

class RawWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // A failed write, which the caller takes for the connection's loss: our send() (`ours`, its
  // errno in `err`) or the library's write (its code `rc`, errno `err`).
  struct Failure {
    bool ours = false;
    int rc = 0;
    int err = 0;
  };

  // Over TLS (`on`): written through the library's TLS session. Set before the first Append.
  void UseTls(bool on) { tls_ = on; }
  // Bytes of ours not written yet.
  bool Pending() const { return off_ < raw_.size(); }
  // Queues whole packets (as EncodePublish makes them).
  void Append(std::string_view packets);
  // The position just after the last byte queued, and whether the bytes up to `end` are gone
  // (written, or dropped).
  std::uint64_t End() const { return base_ + raw_.size(); }
  bool WrittenTo(std::uint64_t end) const { return base_ + off_ >= end; }
  // Everything queued counts as gone (a lost or closed connection): waiters see their bytes
  // consumed and return.
  void Drop();
  // Our packets not written in full (the one partly out among them).
  std::size_t Unwritten();
  // Last time our bytes went out, or were first queued after none waited: the ping watch's
  // measure of a broker that stopped reading.
  Clock::time_point Progress() const { return progress_; }

  // Writes as much as the socket of `m` takes now, never starting a packet of one writer while
  // the other has one partly out. The library goes first when it has something queued (its
  // packets are few and small: pings, acknowledgements, QoS 1 messages); ours then continue.
  std::expected<void, Failure> Flush(mosquitto* m);

 private:
  // Length of our packet that starts at raw_[at].
  std::size_t PacketAt(std::size_t at) const;
  // True when none of our packets is partly written; moves `mark_` up to `off_` as far as
  // whole packets go.
  bool AtBoundary();
  // True when the library must not write now: one of our packets is partly written, or over
  // TLS an SSL_write of ours waits to be repeated.
  bool PartlyOut() { return retry_ != 0 || !AtBoundary(); }
  // Writes as much of raw_[off_, end) as the connection takes now (`end` is a packet boundary),
  // then lets go of what is written.
  std::expected<void, Failure> Write(mosquitto* m, std::size_t end);
  std::expected<void, Failure> Send(int sock, std::size_t end);
  std::expected<void, Failure> SendTls(void* ssl, std::size_t end);
  // Over TLS: how many bytes from off_ the next SSL_write takes: whole packets up to a record,
  // at least the (rest of the) packet at off_.
  std::size_t TlsChunk(std::size_t end);

  // Whole packets not yet written; the first `off_` bytes are out, `mark_` is the start of a
  // packet at or before `off_`, and `base_` bytes were consumed before raw_ began.
  std::string raw_;
  std::size_t off_ = 0;
  std::size_t mark_ = 0;
  std::uint64_t base_ = 0;
  Clock::time_point progress_{};
  bool tls_ = false;
  // Over TLS: the length of an SSL_write of raw_[off_, ...) that found the socket full and must
  // be repeated as it was; 0 when none waits.
  std::size_t retry_ = 0;
};

}  // namespace mqtt
