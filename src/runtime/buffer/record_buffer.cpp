// RecordBuffer: the segment log (segment_log.h) behind one lock. The only work done outside the
// lock is the fdatasync of segment files after a Push, so that other publishing threads are not
// held up by the flash; syncing every record would cost a flash write per record for the sake of
// the last second of data on a power loss, which the frame checksums already keep from coming
// back as garbage.
#include "runtime/buffer/record_buffer.h"

#include <mutex>

#include "runtime/buffer/segment_log.h"

namespace buffer {

struct RecordBuffer::Impl {
  explicit Impl(Limits limits) : log(std::move(limits)) {}
  mutable std::mutex mu;
  SegmentLog log;
};

RecordBuffer::RecordBuffer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RecordBuffer::~RecordBuffer() {
  Close();
}

std::expected<std::unique_ptr<RecordBuffer>, std::string> RecordBuffer::Open(Limits limits) {
  auto impl = std::make_unique<Impl>(std::move(limits));
  if (auto r = impl->log.Open(); !r) return std::unexpected(r.error());
  return std::unique_ptr<RecordBuffer>(new RecordBuffer(std::move(impl)));
}

std::uint64_t RecordBuffer::Push(Record r) {
  std::shared_ptr<Fd> finished, due;
  std::uint64_t seq = 0;
  {
    std::lock_guard g(impl_->mu);
    seq = impl_->log.Push(std::move(r), finished, due);
  }
  if (finished) ::fdatasync(finished->get());
  if (due) ::fdatasync(due->get());
  return seq;
}

std::size_t RecordBuffer::Peek(std::uint64_t after, std::size_t max, std::vector<Entry>& out) {
  out.clear();
  std::lock_guard g(impl_->mu);
  impl_->log.Peek(after, max, out);
  return out.size();
}

void RecordBuffer::Pop(std::uint64_t through) {
  std::lock_guard g(impl_->mu);
  impl_->log.Pop(through);
}

bool RecordBuffer::Holds(std::string_view device) const {
  std::lock_guard g(impl_->mu);
  return impl_->log.Holds(device);
}

std::uint64_t RecordBuffer::Size() const {
  std::lock_guard g(impl_->mu);
  return impl_->log.Size();
}

std::uint64_t RecordBuffer::MemoryBytes() const {
  std::lock_guard g(impl_->mu);
  return impl_->log.MemoryBytes();
}

std::uint64_t RecordBuffer::DiskBytes() const {
  std::lock_guard g(impl_->mu);
  return impl_->log.DiskBytes();
}

std::uint64_t RecordBuffer::Dropped() const {
  std::lock_guard g(impl_->mu);
  return impl_->log.Dropped();
}

Recovery RecordBuffer::Recovered() const {
  std::lock_guard g(impl_->mu);
  return impl_->log.Recovered();
}

const std::filesystem::path& RecordBuffer::Dir() const {
  return impl_->log.Dir();
}

std::uint64_t RecordBuffer::Newest() const {
  std::lock_guard g(impl_->mu);
  return impl_->log.Newest();
}

std::uint64_t RecordBuffer::Unreadable() const {
  std::lock_guard g(impl_->mu);
  return impl_->log.Unreadable();
}

std::vector<std::string> RecordBuffer::TakeErrors() {
  std::lock_guard g(impl_->mu);
  return impl_->log.TakeErrors();
}

Closed RecordBuffer::Close() {
  if (!impl_) return {};
  std::lock_guard g(impl_->mu);
  return impl_->log.Close();
}

}  // namespace buffer
