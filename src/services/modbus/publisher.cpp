#include "services/modbus/publisher.h"

#include <boost/asio/post.hpp>

namespace services {

namespace asio = boost::asio;

void Publisher::Kick(const asio::any_io_executor& ex, driver::App& app) {
  Schedule(For(app), ex);
}

void Publisher::Await(const asio::any_io_executor& ex, driver::App& app, Waiter resume,
                      std::size_t record) {
  auto& b = For(app);
  b.waiters.push_back({std::move(resume), record});
  Schedule(b, ex);
}

void Publisher::Schedule(Batch& b, const asio::any_io_executor& ex) {
  b.pending = true;
  if (b.posted) return;
  b.posted = true;
  b.ex = ex;
  asio::post(ex, [this, &b] { Flush(b); });
}

Publisher::Batch& Publisher::For(driver::App& app) {
  for (auto& b : batches_)
    if (b->app == &app) return *b;
  auto b = std::make_unique<Batch>();
  b->app = &app;
  b->out = app.NewOutbox();
  batches_.push_back(std::move(b));
  return *batches_.back();
}

void Publisher::Flush(Batch& b) {
  b.posted = false;
  if (b.app->FlushWaitsForBroker(*b.out)) {
    // The batch out posts this flush again when it lands.
    if (!b.out_now) SendOffLoop(b);
    return;
  }
  b.pending = false;
  b.resuming.swap(b.waiters);
  b.app->Flush(*b.out, b.results);
  Resume(b.resuming, b.results);
}

// Resumed polls may defer again: that goes to the next batch.
void Publisher::Resume(std::vector<Wait>& waits, const std::vector<driver::Status>& results) {
  for (auto& w : waits) {
    auto resume = std::move(w.resume);
    resume(w.record < results.size() ? results[w.record] : driver::Status{});
  }
  waits.clear();
}

void Publisher::SendOffLoop(Batch& b) {
  if (!b.sending) b.sending = b.app->NewOutbox();
  b.out.swap(b.sending);
  b.sending_waits.swap(b.waiters);
  b.pending = false;
  b.out_now = true;
  if (!sender_) sender_.emplace(1);
  // The loop sets b.ex again meanwhile: the sender keeps its own copy.
  asio::post(*sender_, [this, &b, ex = b.ex] {
    b.app->Flush(*b.sending, b.sending_results);
    asio::post(ex, [this, &b] { Landed(b); });
  });
}

void Publisher::Landed(Batch& b) {
  b.out_now = false;
  Resume(b.sending_waits, b.sending_results);
  if (b.pending && !b.posted) {
    b.posted = true;
    asio::post(b.ex, [this, &b] { Flush(b); });
  }
}

void Publisher::shutdown() {
  // A batch that is out finishes first: the sender thread writes into it.
  if (sender_) sender_->join();
  for (auto& b : batches_) {
    b->waiters.clear();
    b->resuming.clear();
    b->sending_waits.clear();
  }
}

}  // namespace services
