// Everything of one broker connection behind `rabbit::Amqp`, and its owner thread.
//
// Lifecycle: NewAmqp dials once on its own thread (Open), then the owner thread runs the link
// until it is lost, dials again with the back-off (at once, then 1, 2, 4 ... 512, 600 s) until
// it is up or the connection is closed, and so on (Run). Close (or the destructor) stops it.
//
// Threads and ownership: callers hand publications over through `queue` (under `q_mu`) and wait
// on their own Waiter; the owner takes them, writes every frame, reads every frame and finishes
// every publication. The members under "the owner's" are touched only by the owner (and by
// Open before the owner starts): rabbitmq-c's connection state is not thread-safe, and after
// the login rabbitmq-c only encodes, decodes and, at the end of the link, frees; the socket I/O
// (plain or through OpenSSL) is the owner's own, non-blocking (see link_io.cpp). The `Dialer`
// lives as long as the connection, since OpenSSL's callbacks of a TLS link report into it.
#pragma once

#include <amqp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "runtime/conn/rabbit/channels.h"
#include "runtime/conn/rabbit/consumers.h"
#include "runtime/conn/rabbit/dial.h"
#include "runtime/conn/rabbit/rabbit.h"
#include "runtime/conn/rabbit/wire.h"

namespace rabbit {

enum class LinkState { kUp, kDown, kClosed };

struct Connection {
  Connection(DialTarget target, PublishOptions publish)
      : dialer(std::move(target)), channels(out, publish) {}
  ~Connection();

  // ---- any thread ----
  // The first link, dialled on the calling thread, then the owner thread; the reason (without
  // the "创建Amqp连接错误," prefix) when the dial failed.
  std::expected<void, std::string> Open();
  // Hands `reqs` to the owner, to be finished through `w`; the reason when none can go out
  // (then nothing was handed over). One lock and at most one wake-up for all of them.
  std::optional<std::string> Submit(std::span<PublishRequest> reqs, Waiter& w);
  // Ends reconnection for good and joins the owner, which runs the link's close handshake
  // first; nothing once closing has begun.
  void Close();
  void Wake();

  Dialer dialer;

  // ---- shared with callers ----
  std::mutex q_mu;
  std::vector<PublishRequest*> queue;  // handed over, not yet taken by the owner
  // Written under q_mu (so that nothing is handed over to a link that is gone), readable
  // without it for the quick checks.
  std::atomic<LinkState> link{LinkState::kDown};
  std::atomic<bool> blocked{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> wake_pending{false};
  mutable std::mutex why_mu;
  std::string down_why, blocked_why;

  std::mutex fd_mu;
  int live_fd = -1;  // the link's socket, for LocalAddr

  std::mutex cb_mu;
  std::function<void(std::string)> on_close;
  std::function<void(bool, std::string)> on_blocked;
  std::function<void(bool)> on_link;
  bool reported_usable = true;  // what on_link was last told (NewAmqp returns a link up)

  int wake_fd = -1;  // eventfd: hand-overs and Close wake the owner through it
  std::thread owner;

  // ---- the owner's ----
  amqp_connection_state_t state = nullptr;  // the current link; null while down or closed
  SSL* ssl = nullptr;       // over TLS, the current link's TLS connection (rabbitmq-c owns it)
  bool tls_unread = false;  // the last ReadTls stopped before OpenSSL had to wait for the socket
  // Bytes at the front of `out` that OpenSSL took into a record it could not write yet: they
  // are handed to it again, unchanged and with the same length, and are never withdrawn.
  std::size_t tls_held = 0;
  int heartbeat = 0;  // seconds; 0: none
  std::vector<PublishRequest*> taken;
  Outgoing out;
  Channels channels;
  std::unique_ptr<char[]> in;
  Clock::time_point last_read, last_write, next_scan;
  // When the broker last answered on a channel, and whether anything waits for it to.
  Clock::time_point last_progress;
  bool awaiting = false;
  bool close_started = false, close_ok = false;
  Clock::time_point close_deadline;

  // Consumers and pass-through channels (consumers.h). Last: it is destroyed first, joining the
  // consumer threads while everything their handlers may still call is there.
  Consumers consumers{*this};

 private:
  // ---- the owner loop (amqp.cpp) ----
  std::optional<std::string> Unavailable() const;
  void DrainWake();
  void Accept(PublishRequest* r);
  void Take();
  bool OnFrame(const amqp_frame_t& f);
  bool OnConnectionMethod(const amqp_method_t& m);
  void SetBlocked(bool on, std::string reason);
  // Tells on_link whether publications can go now, when that changed.
  void ReportLink();
  void OnBlocked(std::string reason);
  void TearDown(std::string reason);
  void Install(const Dialed& link);
  void StartClose();
  bool Timers();
  int PollTimeout() const;
  void RunLink();
  void Pause(Clock::duration d);
  void Reconnect();
  void Run();

  // ---- the link's socket I/O (link_io.cpp) ----
  // Writes what the socket takes without waiting; false once the link is gone.
  bool Flush();
  bool FlushTls();
  // Reads what has arrived and acts on every frame; false once the link is gone.
  bool Read();
  bool ReadTls();
  bool Feed(char* data, std::size_t len);
  std::string TlsIoError(int e) const;
  // The end of the bytes that can no longer be withdrawn: written, or taken by OpenSSL.
  std::uint64_t Committed() const { return out.Written() + tls_held; }
};

}  // namespace rabbit
