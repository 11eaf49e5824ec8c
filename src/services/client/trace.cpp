#include "services/client/trace.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "services/client/frame.h"

namespace services {

namespace {

constexpr std::size_t kWriteAt = std::size_t{64} * 1024;

// "2006/01/02 15:04:05 ", recomputed once per second per thread.
std::string_view LocalStamp() {
  thread_local std::time_t last = -1;
  thread_local char buf[32] = {};
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    last = now;
  }
  return buf;
}

// The pending lines of one thread. Its own thread appends; a posted flush, FlushFrameTrace and
// the exit handler may write it from elsewhere, hence the lock.
struct Buffer {
  std::mutex mu;
  std::FILE* out = nullptr;  // where `text` goes
  std::string text;
  bool flush_posted = false;
  // Where the pending flush was posted. A line made on another executor posts one there too, so
  // that a flush always lies queued behind the handler that made a line: the handlers of one
  // executor (a strand on a pool) may run on different threads, and their lines keep their order
  // only so.
  boost::asio::any_io_executor posted_to;
};

// Under b.mu.
void WriteLocked(Buffer& b) {
  if (b.text.empty()) return;
  std::FILE* out = b.out;
  flockfile(out);
  // What others wrote through the FILE comes first, and nothing of ours lands inside it.
  fflush_unlocked(out);
  const int fd = fileno(out);
  const char* p = b.text.data();
  std::size_t n = b.text.size();
  if (fd < 0) {
    fwrite_unlocked(p, 1, n, out);
    fflush_unlocked(out);
    n = 0;
  }
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;  // nowhere to write to: the lines are dropped, as the FILE would
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  funlockfile(out);
  b.text.clear();
}

void Write(Buffer& b) {
  std::lock_guard lk(b.mu);
  WriteLocked(b);
}

// Every thread's buffer. Never destroyed: threads may still end, and leave, while the process
// exits.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<Buffer>> buffers;
};

Registry& Buffers() {
  static Registry* const r = [] {
    auto* reg = new Registry;
    std::atexit(FlushFrameTrace);
    return reg;
  }();
  return *r;
}

struct ThreadBuffer {
  std::shared_ptr<Buffer> b = std::make_shared<Buffer>();
  ThreadBuffer() {
    auto& r = Buffers();
    std::lock_guard lk(r.mu);
    r.buffers.push_back(b);
  }
  ~ThreadBuffer() {
    Write(*b);
    auto& r = Buffers();
    std::lock_guard lk(r.mu);
    std::erase(r.buffers, b);
  }
  ThreadBuffer(const ThreadBuffer&) = delete;
  ThreadBuffer& operator=(const ThreadBuffer&) = delete;
};

const std::shared_ptr<Buffer>& MyBuffer() {
  thread_local ThreadBuffer t;
  return t.b;
}

// The end-of-turn write. Also written when destroyed unrun (its executor went away first).
class PostedFlush {
 public:
  explicit PostedFlush(std::shared_ptr<Buffer> b) : b_(std::move(b)) {}
  PostedFlush(PostedFlush&&) noexcept = default;
  PostedFlush& operator=(PostedFlush&&) = delete;
  PostedFlush(const PostedFlush&) = delete;
  PostedFlush& operator=(const PostedFlush&) = delete;
  ~PostedFlush() { run(); }
  void operator()() { run(); }

 private:
  void run() {
    if (!b_) return;
    const auto b = std::move(b_);
    std::lock_guard lk(b->mu);
    b->flush_posted = false;
    WriteLocked(*b);
  }
  std::shared_ptr<Buffer> b_;
};

}  // namespace

TraceLog::TraceLog(std::string prefix, std::FILE* out, boost::asio::any_io_executor ex)
    : prefix_(std::move(prefix)), out_(out ? out : stdout), ex_(std::move(ex)) {}

template <class Body>
void TraceLog::emit(const Body& body) const {
  const auto& buf = MyBuffer();
  Buffer& b = *buf;
  bool post = false;
  {
    std::lock_guard lk(b.mu);
    if (b.out != out_) {
      WriteLocked(b);
      b.out = out_;
    }
    b.text.append(prefix_).append(LocalStamp());
    body(b.text);
    b.text.push_back('\n');
    if (b.text.size() >= kWriteAt) {
      WriteLocked(b);
    } else if (!b.flush_posted || b.posted_to != ex_) {
      b.flush_posted = true;
      b.posted_to = ex_;
      post = true;
    }
  }
  // Outside the lock: a flush that cannot be queued runs (destroyed) right here.
  if (post) boost::asio::post(ex_, PostedFlush(buf));
}

void TraceLog::Line(std::string_view text) const {
  emit([text](std::string& s) { s.append(text); });
}

void TraceLog::Frame(std::string_view head, std::span<const std::uint8_t> bytes) const {
  emit([head, bytes](std::string& s) {
    s.append(head);
    AppendHexDump(s, bytes);
  });
}

void FlushFrameTrace() {
  auto& r = Buffers();
  std::lock_guard lk(r.mu);
  for (const auto& b : r.buffers) Write(*b);
}

}  // namespace services
