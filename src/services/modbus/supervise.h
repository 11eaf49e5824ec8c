// Supervision of a start's connections: the first connection to every host, the task that
// reconnects the hosts left without one, and the teardown that aborts them all. The driver
// (modbus_driver.cpp) decides when a start begins and ends; this file keeps its connections.
//
// Lifecycle
// ---------
//  ConnectAll          at Start: one attempt per host, all at once, completing when every one has
//                      finished (the driver waits for it on the control thread). A host whose
//                      attempt fails stays without a connection; its devices' polls fail as not
//                      connected until the supervision task connects it.
//  StartSupervision    right after: a task that, every `period`, makes one attempt for each host
//                      still without a connection, and waits for all of them before sleeping
//                      again. It ends when the start's run context ends ("重启关闭连接检查").
//  CloseConnections    at teardown (reload, a new start) and Stop: ends the run context, wakes
//                      the supervision task and aborts every connection the start holds or is
//                      dialling. A connection is set once per host and kept for the start's life;
//                      a handler reconnects by itself, so supervision only fills empty places.
//
// Executors
// ---------
// Each attempt runs on its host's executor (the I/O thread the host was dealt to), so the
// connection lives where its polls run. WhenAll spawns its tasks on the executor it is given
// (the driver's first io_context) and counts their completions on the awaiting coroutine's
// strand; the supervision task and its timer run on the start's strand. CloseConnections may be
// called from any thread, also while ConnectAll is in progress.
//
// Failure modes
// -------------
// A failed attempt is logged on the start's App ("初始化连接 [<host>] 错误,<reason>" for the first
// one, "重新连接 [<host>] 错误,<reason>" afterwards), unless the start has ended meanwhile (the
// failure is then the teardown's doing). An attempt that succeeds after the start was closed, or
// for a host already connected, is aborted instead of stored. A task that throws is counted as
// finished; attempts report their own failures.
#pragma once

#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "services/modbus/internal.h"

namespace services {

// Attempts the first connection to every host of `s` in parallel on their executors; `ex` runs
// the attempts' bookkeeping. Completes when every attempt has finished. Must be awaited on a
// strand.
boost::asio::awaitable<void> ConnectAll(std::shared_ptr<Session> s,
                                        boost::asio::any_io_executor ex);

// Starts the start's supervision task on its strand (see above).
void StartSupervision(const std::shared_ptr<Session>& s, boost::asio::any_io_executor ex,
                      std::chrono::milliseconds period);

// Ends the session's run context and aborts every connection it has or is dialling, at once and
// for good: a request in progress, however long, ends with an error. Any thread; idempotent.
void CloseConnections(const std::shared_ptr<Session>& s);

// Runs every task at once on `ex`; completes when all have finished. The calling coroutine
// must run on a strand (its count lives there).
boost::asio::awaitable<void> WhenAll(
    boost::asio::any_io_executor ex,
    std::vector<std::function<boost::asio::awaitable<void>()>>& tasks);

}  // namespace services
