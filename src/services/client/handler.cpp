/*
 * Runs Modbus requests for one host on a single serial executor, with an asynchronous lock so that
 * one request or locked sequence reaches the connection at a time. Read and Write build a Request
 * through prepareRead or prepareWrite, then runOnExecutor hops onto the handler's executor, takes
 * the lock unless a Guard already holds it, and exchanges over the current transport or a DTU
 * link. A failed exchange is classified by ClassifyFailure, which may close the transport and then
 * call connectOnExecutor, which dials a new transport and installs it. Abort posts to the same
 * executor and marks the handler so that later requests and reconnections fail at once.
 * Guard::ReadMany batches reads through readManyOnExecutor, which shares scratch vectors that only
 * the lock holder may touch.
 */
#include "services/client/handler.h"

#include <typeinfo>

#include <fmt/format.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/logger/logger.h"
#include "services/client/dtu_link.h"
#include "services/client/transport.h"

namespace services {

namespace asio = boost::asio;

// Maps an error kind to an action: Timeout closes and then reconnects; Aborted, Reset and
// BrokenPipe reconnect without closing; every other kind, exception replies included, does
// nothing.
FailureAction ClassifyFailure(client::ErrorKind kind) noexcept {
  using enum client::ErrorKind;
  switch (kind) {
    case Timeout:
      return FailureAction::CloseAndReconnect;
    case Aborted:
    case Reset:
    case BrokenPipe:
      return FailureAction::Reconnect;
    default:
      return FailureAction::None;
  }
}

namespace {
using Strand = asio::strand<asio::any_io_executor>;
using client::ErrorKind;

// A serial executor handed in is used as it is, so that work already on it reaches the handler
// directly.
asio::any_io_executor SerialOf(asio::any_io_executor ex, bool serial) {
  // Only strand<any_io_executor> is recognised through typeid; a strand of any other executor type
  // is wrapped in a new strand.
  if (serial || ex.target_type() == typeid(Strand)) return ex;
  return asio::make_strand(ex);
}
}  // namespace

// Executor equality: for a strand this is true only for that same strand, not for the executor
// beneath it.
bool ModbusHandler::OnExecutor(const asio::any_io_executor& ex) const {
  return ex == serial_;
}

// mu_ is built from serial_, so serial_ must stay declared before mu_ in the class or the mutex
// would get an uninitialised executor.
ModbusHandler::ModbusHandler(Private, asio::any_io_executor ex, std::string host_key,
                             HandlerOptions opts)
    : serial_(SerialOf(std::move(ex), opts.serial_executor)),
      host_(std::move(host_key)),
      opts_(std::move(opts)),
      mu_(serial_) {}

ModbusHandler::~ModbusHandler() = default;

ModbusHandler::Result<std::shared_ptr<ModbusHandler>> ModbusHandler::NewModbusHandler(
    asio::any_io_executor ex, std::string host_key, HandlerOptions opts,
    std::function<void(const std::shared_ptr<ModbusHandler>&)> created) {
  auto h = std::make_shared<ModbusHandler>(Private{}, std::move(ex), std::move(host_key),
                                           std::move(opts));
  // The callback runs before the first dial, so an owner can Abort a connection attempt that never
  // completes.
  if (created) created(h);
  // On failure the only reference, h, is dropped with the coroutine frame, so no half-connected
  // handler escapes.
  if (auto r = co_await h->connect(); !r) co_return std::unexpected(std::move(r.error()));
  co_return h;
}

ModbusHandler::Result<void> ModbusHandler::connect() {
  // transport_, dialling_ and aborted_ are touched only on serial_; shared_from_this keeps the
  // handler alive until the spawned coroutine ends.
  co_return co_await asio::co_spawn(serial_, connectOnExecutor(shared_from_this()),
                                    asio::use_awaitable);
}

ModbusHandler::Result<void> ModbusHandler::reConnect() {
  auto r = co_await connect();
  if (!r) co_return std::unexpected("modbus重新连接失败," + r.error());
  co_return r;
}

ModbusHandler::Result<void> ModbusHandler::connectOnExecutor(std::shared_ptr<ModbusHandler> self) {
  std::shared_ptr<const TraceLog> trace;
  if (self->opts_.frame_trace) {
    // The prefix names the transport being replaced (0x0 on the first connection).
    trace = std::make_shared<TraceLog>(
        fmt::format("链接 host={}: {}  ", self->host_,
                    fmt::ptr(static_cast<const void*>(self->transport_.get()))),
        self->opts_.trace_out ? self->opts_.trace_out : stdout, self->serial_);
  }
  const auto closed = [&self] {
    return std::unexpected("创建modbus连接失败,dial tcp " + self->host_ +
                           ": use of closed network connection");
  };
  // After Abort no dial is started at all; the error reads as an ordinary closed-connection
  // failure.
  if (self->aborted_) co_return closed();
  if (self->opts_.dtu) {
    // Nothing to dial: the DTU dials in; its link is looked up by each request.
    self->dtu_trace_ = std::move(trace);
    co_return std::expected<void, std::string>{};
  }
  // reopening is true whenever a transport has existed before, even if this is a reconnection
  // after a time-out.
  auto t = std::make_shared<Transport>(self->serial_, self->host_, self->opts_.timeout,
                                       self->opts_.idle, std::move(trace), self->opts_.metrics,
                                       /*reopening=*/self->transport_ != nullptr);
  // Passing the old transport's last_end carries the delay across the reconnection; on the first
  // connection the epoch time point imposes no wait.
  t->UseFraming(
      self->opts_.framing, self->opts_.delay,
      self->transport_ ? self->transport_->last_end() : std::chrono::steady_clock::time_point{});
  // Published so that Abort can shut down a dial under way.
  self->dialling_ = t;
  auto r = co_await t->Connect();
  // Cleared only if no later connect has replaced it meanwhile.
  if (self->dialling_ == t) self->dialling_.reset();
  if (!r) co_return std::unexpected("创建modbus连接失败," + r.error().text);
  // Abort arrived while dialling: the fresh connection is shut down instead of installed, so the
  // old transport_ stays as Abort left it.
  if (self->aborted_) {
    t->Shutdown();
    co_return closed();
  }
  // Replaces the previous transport; a request still holding its own copy of the old pointer keeps
  // it alive until it finishes.
  self->transport_ = std::move(t);
  co_return std::expected<void, std::string>{};
}

// For example area 3 gives function 0x03 and MakeReadRequest checks the quantity against 1..125;
// area 5 fails here with Invalid before any limit check.
ModbusHandler::Prepared ModbusHandler::prepareRead(std::int64_t area, std::uint16_t begin,
                                                   std::uint16_t quantity) {
  FunctionCode fc;
  switch (area) {
    case 1:
      fc = FunctionCode::ReadCoils;
      break;
    case 2:
      fc = FunctionCode::ReadDiscreteInputs;
      break;
    case 3:
      fc = FunctionCode::ReadHoldingRegisters;
      break;
    case 4:
      fc = FunctionCode::ReadInputRegisters;
      break;
    default:
      return std::unexpected(client::Error{ErrorKind::Invalid, "未找到相关函数"});
  }
  auto req = MakeReadRequest(fc, begin, quantity);
  // Only the quantity and limit errors get the prefix; the unknown-area error above is returned
  // bare.
  if (!req) req.error().text.insert(0, "设备数据读取失败,");
  return req;
}

ModbusHandler::Prepared ModbusHandler::prepareWrite(std::string_view area, std::uint16_t begin,
                                                    std::uint16_t quantity,
                                                    std::span<const std::uint8_t> value) {
  Prepared req;
  // Exact, case-sensitive match: "Coil" or "coils" fall through to the Invalid error.
  if (area == "coil") {
    req = MakeWriteCoils(begin, quantity, value);
  } else if (area == "register") {
    req = MakeWriteRegisters(begin, quantity, value);
  } else {
    return std::unexpected(client::Error{ErrorKind::Invalid, "未找到相关函数"});
  }
  if (!req) req.error().text.insert(0, "设备数据写入失败,");
  return req;
}

ModbusHandler::Reply ModbusHandler::Read(std::uint8_t slave_id, std::int64_t area,
                                         std::uint16_t begin, std::uint16_t quantity) {
  return run(slave_id, prepareRead(area, begin, quantity), false, false);
}

ModbusHandler::Reply ModbusHandler::Write(std::uint8_t slave_id, std::string_view area,
                                          std::uint16_t begin, std::uint16_t quantity,
                                          std::span<const std::uint8_t> value) {
  return run(slave_id, prepareWrite(area, begin, quantity, value), true, false);
}

ModbusHandler::Reply ModbusHandler::run(std::uint8_t slave_id, Prepared req, bool is_write,
                                        bool locked) {
  return runOnExecutor(shared_from_this(), slave_id, std::move(req), is_write, locked);
}

ModbusHandler::Reply ModbusHandler::runOnExecutor(std::shared_ptr<ModbusHandler> self,
                                                  std::uint8_t slave_id, Prepared req,
                                                  bool is_write, bool locked) {
  // Decided where the request is awaited: a caller whose own executor is the handler's needs no
  // hop. Merely running inside it is not enough: a caller on another executor can be resumed
  // within it by a completion dispatched from it, and the request's later steps would then
  // complete on the caller's executor, off the handler's.
  if (!self->OnExecutor(co_await asio::this_coro::executor)) {
    // The executor is copied out before self is moved into the call's arguments, whose order of
    // evaluation is unspecified.
    const auto ex = self->serial_;
    co_return co_await asio::co_spawn(
        ex, runOnExecutor(std::move(self), slave_id, std::move(req), is_write, locked),
        asio::use_awaitable);
  }
  // A request that failed to prepare is returned after the hop and without taking the lock.
  if (!req) co_return std::unexpected(std::move(req.error()));
  // try_lock avoids suspending when the lock is free; otherwise the coroutine waits without
  // holding a thread.
  if (!locked && !self->mu_.try_lock()) {
    boost::system::error_code ec;  // the hand-over's, not a failure
    co_await self->mu_.async_lock(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Unlocks on every co_return below, including failures; null when the caller's Guard owns the
  // lock, so that lock is not released here.
  struct Release {
    AsyncMutex* m;
    ~Release() {
      if (m) m->unlock();
    }
  } release{locked ? nullptr : &self->mu_};

  // DTU requests never reconnect or close: the link belongs to the listener.
  if (self->opts_.dtu) co_return co_await runDtu(self, slave_id, *req, is_write);
  // A local copy, so that a reconnection replacing transport_ cannot destroy the transport this
  // exchange still uses.
  auto t = self->transport_;
  if (!t) co_return std::unexpected(client::Error{ErrorKind::Closed, "连接为空"});
  auto reply = co_await t->Exchange(slave_id, *req);
  if (reply) co_return std::move(*reply);

  // The caller gets the request's kind and code whatever the reconnection gives; only the text
  // tells a failed reconnection.
  client::Error err = std::move(reply.error());
  // For example a Timeout closes t and then dials a new transport; a Reset dials without closing;
  // an exception reply skips both and only gets the prefix.
  const FailureAction action = ClassifyFailure(err.kind);
  if (action == FailureAction::CloseAndReconnect) {
    if (auto c = co_await t->Close(); !c) {
      logger::Default().Error("连接关闭失败," + c.error().text);
    }
  }
  // After Abort no reconnection is tried, and the error still gets the ordinary read or write
  // prefix.
  if (action != FailureAction::None && !self->aborted_) {
    auto r = co_await connectOnExecutor(self);
    if (!r) {
      // The text is replaced but kind and exception code stay the request's, so a time-out whose
      // reconnection failed is still reported as a time-out.
      err.text = "设备重连失败,modbus重新连接失败," + r.error();
      co_return std::unexpected(std::move(err));
    }
  }
  err.text.insert(0, is_write ? "设备数据写入失败," : "设备数据读取失败,");
  co_return std::unexpected(std::move(err));
}

asio::awaitable<void> ModbusHandler::readManyOnExecutor(std::shared_ptr<ModbusHandler> self,
                                                        std::span<const ReadSpec> reads,
                                                        std::span<Outcome> out) {
  if (!self->OnExecutor(co_await asio::this_coro::executor)) {
    const auto ex = self->serial_;
    co_return co_await asio::co_spawn(ex, readManyOnExecutor(std::move(self), reads, out),
                                      asio::use_awaitable);
  }
  // Each read runs with locked = true because the caller's Guard already holds the lock; a failing
  // read may reconnect before the next one runs.
  const auto one_by_one = [&]() -> asio::awaitable<void> {
    for (std::size_t i = 0; i < reads.size(); ++i) {
      const auto& r = reads[i];
      out[i] = co_await runOnExecutor(self, r.slave_id, prepareRead(r.area, r.begin, r.quantity),
                                      false, true);
    }
  };
  if (self->opts_.dtu || reads.size() == 1) co_return co_await one_by_one();
  auto t = self->transport_;
  if (!t) {
    // Every entry of out gets the error, including reads whose area or quantity is invalid.
    for (auto& o : out) o = std::unexpected(client::Error{ErrorKind::Closed, "连接为空"});
    co_return;
  }

  // Reads the client cannot make fail here; the others go to the connection together. The
  // holder of the lock is the only user of the scratch.
  auto& reqs = self->batch_.reqs;
  auto& batch = self->batch_.batch;
  auto& index = self->batch_.index;
  auto& got = self->batch_.got;
  reqs.clear();
  batch.clear();
  index.clear();
  for (std::size_t i = 0; i < reads.size(); ++i) {
    auto req = prepareRead(reads[i].area, reads[i].begin, reads[i].quantity);
    if (!req) {
      out[i] = std::unexpected(std::move(req.error()));
      continue;
    }
    reqs.push_back(std::move(*req));
    index.push_back(i);
  }
  // Pointers into reqs are taken only after reqs is complete, since push_back above may reallocate
  // and would leave earlier pointers dangling.
  for (std::size_t j = 0; j < reqs.size(); ++j)
    batch.push_back({reads[index[j]].slave_id, &reqs[j]});
  got.clear();
  // got is indexed like batch and reqs; index[j] maps it back to the caller's position in reads
  // and out.
  got.resize(batch.size());
  co_await t->ExchangeMany(batch, got);

  // One reconnection for the batch, by the gravest failure's kind.
  FailureAction action = FailureAction::None;
  for (const auto& g : got)
    if (!g) action = std::max(action, ClassifyFailure(g.error().kind));
  std::string reconnect_failed;
  if (action == FailureAction::CloseAndReconnect) {
    if (auto c = co_await t->Close(); !c) logger::Default().Error("连接关闭失败," + c.error().text);
  }
  if (action != FailureAction::None && !self->aborted_) {
    if (auto r = co_await connectOnExecutor(self); !r)
      reconnect_failed = "设备重连失败,modbus重新连接失败," + r.error();
  }
  for (std::size_t j = 0; j < got.size(); ++j) {
    auto& g = got[j];
    if (g) {
      out[index[j]] = std::move(g);
      continue;
    }
    auto& err = g.error();
    // Only failures that would themselves reconnect take the reconnection's text: in a batch with
    // a time-out and an exception reply, the exception keeps its own text with the read prefix.
    if (!reconnect_failed.empty() && ClassifyFailure(err.kind) != FailureAction::None)
      err.text = reconnect_failed;
    else
      err.text.insert(0, "设备数据读取失败,");
    out[index[j]] = std::move(g);
  }
}

ModbusHandler::Reply ModbusHandler::runDtu(std::shared_ptr<ModbusHandler> self,
                                           std::uint8_t slave_id, const Request& req,
                                           bool is_write) {
  const std::string_view failed = is_write ? "设备数据写入失败," : "设备数据读取失败,";
  const auto fail = [failed](ErrorKind kind, std::string_view text) {
    return std::unexpected(client::Error{kind, std::string(failed) + std::string(text)});
  };
  const std::string name = "dtu " + EscapeDtuId(self->opts_.dtu_id);
  if (self->aborted_)
    co_return fail(ErrorKind::Closed, name + ": use of closed network connection");
  // In RTU framing unit 0 is broadcast, so an exchange would wait for a reply that never comes; it
  // fails before any lookup.
  if (self->opts_.framing == Framing::RtuOverTcp && slave_id == kBroadcastUnit)
    co_return fail(ErrorKind::Invalid,
                   "modbus: unit id '0' is broadcast in RTU framing and gets no reply");
  auto link =
      self->opts_.dtu_listener ? self->opts_.dtu_listener->Find(self->opts_.dtu_id) : nullptr;
  if (!link) co_return fail(ErrorKind::Closed, name + ": not connected");
  // Published so that Abort can Wake this exchange; cleared once it completes.
  self->dtu_link_ = link;
  auto reply = co_await link->Exchange(slave_id, req, self->opts_.framing, self->opts_.timeout,
                                       self->opts_.delay, self->dtu_trace_, self->dtu_stop_);
  self->dtu_link_.reset();
  if (reply) co_return std::move(*reply);
  reply.error().text.insert(0, failed);
  co_return std::unexpected(std::move(reply.error()));
}

ModbusHandler::Result<void> ModbusHandler::Close() {
  // Spawned on serial_ but without the lock, so it can run while another request holds the lock.
  co_return co_await asio::co_spawn(serial_, closeOnExecutor(shared_from_this()),
                                    asio::use_awaitable);
}

void ModbusHandler::Abort() {
  // All shutdown steps run on serial_, where the state they touch lives; the caller returns
  // without waiting for them.
  asio::post(serial_, [self = shared_from_this()] {
    self->aborted_ = true;
    self->dtu_stop_->store(true);
    if (self->dtu_link_) self->dtu_link_->Wake();
    if (self->transport_) self->transport_->Shutdown();
    if (self->dialling_) self->dialling_->Shutdown();
  });
}

ModbusHandler::Result<void> ModbusHandler::closeOnExecutor(std::shared_ptr<ModbusHandler> self) {
  // In DTU mode Close succeeds without touching the listener's link.
  if (self->opts_.dtu) co_return std::expected<void, std::string>{};  // the link is not ours
  auto t = self->transport_;
  if (!t) co_return std::unexpected("连接为空");
  if (auto r = co_await t->Close(); !r) co_return std::unexpected(std::move(r.error().text));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<ModbusHandler::Guard> ModbusHandler::Lock() {
  // The mutex's wait completes straight into the guard, without a coroutine of its own.
  return asio::async_initiate<const asio::use_awaitable_t<>,
                              void(boost::system::error_code, Guard)>(
      [self = shared_from_this()](auto handler) mutable {
        // The awaiting coroutine's associated executor, so the guard is delivered where the caller
        // resumes rather than on serial_.
        auto ex = asio::get_associated_executor(handler, self->serial_);
        auto& mu = self->mu_;
        // The hand-over ends the wait with operation_aborted: not a failure.
        mu.async_lock(asio::bind_executor(ex, [h = std::move(handler), self = std::move(self)](
                                                  boost::system::error_code) mutable {
          // The error code is dropped: the lock is held when this runs, and the Guard takes over
          // the handler reference, releasing the lock when it is destroyed.
          std::move(h)(boost::system::error_code{}, Guard(std::move(self)));
        }));
      },
      asio::use_awaitable);
}

ModbusHandler::Guard ModbusHandler::TryLock() {
  // An empty guard holds no handler, so its destructor unlocks nothing.
  if (!mu_.try_lock()) return Guard();
  return Guard(shared_from_this());
}

ModbusHandler::Guard& ModbusHandler::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    // A guard assigned over releases the lock it held before taking the other one's.
    if (h_) h_->mu_.unlock();
    h_ = std::move(o.h_);
  }
  return *this;
}

ModbusHandler::Guard::~Guard() {
  if (h_) h_->mu_.unlock();
}

ModbusHandler::Reply ModbusHandler::Guard::Read(std::uint8_t slave_id, std::int64_t area,
                                                std::uint16_t begin, std::uint16_t quantity) {
  if (!h_) return NoLock();
  return h_->run(slave_id, prepareRead(area, begin, quantity), false, true);
}

ModbusHandler::Reply ModbusHandler::Guard::Write(std::uint8_t slave_id, std::string_view area,
                                                 std::uint16_t begin, std::uint16_t quantity,
                                                 std::span<const std::uint8_t> value) {
  if (!h_) return NoLock();
  return h_->run(slave_id, prepareWrite(area, begin, quantity, value), true, true);
}

asio::awaitable<void> ModbusHandler::Guard::ReadMany(std::span<const ReadSpec> reads,
                                                     std::span<Outcome> out) {
  if (!h_) {
    // out is filled before the returned awaitable is awaited; awaiting it only completes.
    for (auto& o : out) o = std::unexpected(client::Error{ErrorKind::Closed, "连接为空"});
    return [](std::span<Outcome>) -> asio::awaitable<void> { co_return; }(out);
  }
  return readManyOnExecutor(h_, reads, out);
}

ModbusHandler::Reply ModbusHandler::Guard::NoLock() {
  // A coroutine so that an empty guard's failure is awaited like any other Reply.
  co_return std::unexpected(client::Error{ErrorKind::Closed, "连接为空"});
}

}  // namespace services
