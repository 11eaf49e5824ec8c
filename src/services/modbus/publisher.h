// Publisher: sends what the polls of one io_context publish, in batches.
//
// What it batches. A poll defers its record and its log records to the outbox of its App
// (Outbox(app)) and then either waits for them (Sent) or only asks for them to go (Kick). The
// first deferral of a batch posts its flush, which runs once the handlers already queued on the
// io_context have run (the replies of one turn of the loop, typically those of many hosts),
// sends the whole batch through App::Flush, and then resumes every poll that waited, in order,
// with its record's outcome. So a poll goes on only once its messages are out, as if it had sent
// them itself, and one turn of the loop costs one write to the broker. There is one batch per
// App.
//
// Which thread. Everything but the sending of one kind of batch runs on the io_context's own
// thread (the driver runs each io_context with one thread; the polls of its hosts are
// coroutines on it). A batch whose Flush waits for the broker's answer
// (App::FlushWaitsForBroker: records over AMQP with confirms take a round trip) is sent off the
// loop, on a sender thread of this Publisher: the loop goes on reading meanwhile, and what the
// polls defer gathers in a second outbox. Such batches go one at a time, in the order they were
// made; a batch that does not wait (log records only) goes on the loop at once, even while one
// is out. Neither can reorder a device's messages: a device that has messages in the batch out
// waits for it, so it has none in the next one. Callers fetch Outbox(app) again after every
// wait: the outbox they deferred to may be the one out. The sender thread touches only the batch
// that is out.
//
// Lifecycle and ownership. It is a service of its io_context (asio::use_service), made by the
// first start that polls on that context and owned by the context: every start's hosts on it
// share it and keep a plain pointer to it (Session::Host::publisher). Its batches and their
// outboxes live as long as it does. The context's shutdown waits for a batch that is out, then
// destroys the waits still here (the polls waiting in them end with their coroutines).
#pragma once

#include <utility>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/driver/driver.h"

namespace services {

class Publisher : public boost::asio::execution_context::service {
 public:
  using key_type = Publisher;
  static inline boost::asio::execution_context::id id;
  using Waiter = std::move_only_function<void(driver::Status)>;
  static constexpr std::size_t kNoRecord = static_cast<std::size_t>(-1);

  explicit Publisher(boost::asio::execution_context& ctx) : service(ctx) {}

  // The outbox to defer to for `app`; valid until the caller's next wait.
  driver::Outbox& Outbox(driver::App& app) { return *For(app).out; }

  // Has what was deferred to Outbox(app) so far sent, without waiting for it. `ex` is the
  // io_context's executor (the flush is posted to it).
  void Kick(const boost::asio::any_io_executor& ex, driver::App& app);

  // Completes once what was deferred to Outbox(app) so far has been sent, with the outcome of
  // record `record` (kNoRecord: none asked for).
  template <class Token>
  auto Sent(const boost::asio::any_io_executor& ex, driver::App& app, std::size_t record,
            Token&& token) {
    return boost::asio::async_initiate<Token, void(driver::Status)>(
        [this, ex, &app, record](auto handler) {
          Await(ex, app, Waiter(std::move(handler)), record);
        },
        token);
  }

 private:
  struct Wait {
    Waiter resume;
    std::size_t record;
  };
  struct Batch {
    driver::App* app = nullptr;
    std::unique_ptr<driver::Outbox> out;
    std::vector<Wait> waiters, resuming;
    std::vector<driver::Status> results;
    bool posted = false;
    bool pending = false;  // deferred to `out` since its last flush
    boost::asio::any_io_executor ex;
    // Off the loop: the batch with the sender thread, its waits and outcomes.
    std::unique_ptr<driver::Outbox> sending;
    std::vector<Wait> sending_waits;
    std::vector<driver::Status> sending_results;
    bool out_now = false;
  };

  Batch& For(driver::App& app);
  // Files a wait with app's batch and has the batch sent.
  void Await(const boost::asio::any_io_executor& ex, driver::App& app, Waiter resume,
             std::size_t record);
  // Marks the batch pending and posts its flush unless one is posted.
  void Schedule(Batch& b, const boost::asio::any_io_executor& ex);
  void Flush(Batch& b);
  static void Resume(std::vector<Wait>& waits, const std::vector<driver::Status>& results);
  void SendOffLoop(Batch& b);
  void Landed(Batch& b);
  void shutdown() override;

  std::vector<std::unique_ptr<Batch>> batches_;
  std::optional<boost::asio::thread_pool> sender_;  // one thread, made for the first batch sent off
};

}  // namespace services
