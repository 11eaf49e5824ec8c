// Internals of ModbusDriver shared by its source files (lifecycle, polling, commands).
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "models/models.h"
#include "runtime/driver/driver.h"
#include "services/client/dtu_link.h"
#include "services/client/handler.h"
#include "services/modbus/config.h"
#include "services/modbus/demotion.h"
#include "services/modbus/modbus_driver.h"
#include "services/modbus/plan_cache.h"
#include "services/modbus/scheduler.h"

namespace services {

using DeviceTable = std::unordered_map<std::string, std::shared_ptr<const DeviceEntry>>;

class Parking;    // where a host's runner waits while it has nothing to read (poll.cpp)
class Publisher;  // sends the polls' records of an io_context in batches (publisher.h)

// One poll of one device under way: the reads still to make and what the made ones gave.
struct PollRun {
  PollRun(const DeviceEntry* d, Scheduler::Done e)
      : dev(d), plan(d->plan.get()), done(std::move(e)) {}
  const DeviceEntry* dev;  // in its start's device table
  // The reads: the device's planned ones, or the split plan its host keeps for it (see
  // Host::split_plans); a split during the run moves it to the new plan.
  const DevicePlan* plan;
  Scheduler::Done done;                           // ends the job's run when called or dropped
  std::chrono::steady_clock::time_point started;  // set only when the device is counted
  std::size_t next = 0;                           // the next group to read
  bool probe = false;  // the first poll of a demoted device after its period (demotion.h)
  // A read failed by a time-out or a gateway exception: the poll's other reads are not sent.
  bool dead_unit = false;
  std::string cause;          // the first such read's error
  bool probe_failed = false;  // the probe read failed by such a cause (demoted again)
  driver::Point point;
  std::vector<const PollGroup*> decoded;  // the groups read and decoded, in order
};

// Everything one start creates. Jobs, connection attempts, the host runners and the supervision
// task hold it by shared_ptr; it is never reused by a later start.
struct Session {
  Session(const boost::asio::any_io_executor& ex) : strand(ex), supervision_timer(strand) {
    live.fetch_add(1, std::memory_order_relaxed);
  }
  ~Session() { live.fetch_sub(1, std::memory_order_relaxed); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Sessions alive in the process (tests check that a replaced start goes away).
  static inline std::atomic<long> live{0};

  driver::App* app = nullptr;
  DeviceTable devices;  // built before the session is shared

  // One per distinct host, in order of first appearance; the table is built before the session
  // is shared, only the connection is set later, once.
  struct Host {
    Host(std::string k, Scheduler::Executor ex) : key(std::move(k)), executor(std::move(ex)) {}
    std::string key;
    // One of the I/O threads' io_contexts, shared by the host's connection and its devices' jobs
    // (a poll's requests then need no hop).
    Scheduler::Executor executor;
    // Null until connected. Set once and kept as long as the session: a poll or command that
    // holds the session may use it without owning it. Published after `owner`.
    std::atomic<ModbusHandler*> conn{nullptr};
    std::shared_ptr<ModbusHandler> owner;  // written under mu
    // The polls of the host's devices under way, in turn for the host's next read, and whether
    // the host's runner waits for one (both touched on `executor` only).
    std::deque<PollRun> polls;
    bool idle = false;
    bool waking = false;  // a wake of the idle runner is posted
    // The runner's batch of reads in flight (pipeline above 1), kept for its capacity.
    struct Batch {
      std::vector<PollRun> runs;
      std::vector<ModbusHandler::ReadSpec> reads;
      std::vector<std::pair<std::size_t, const PollGroup*>> owners;  // run, group of each read
      std::vector<ModbusHandler::Outcome> outs;
    } batch;
    // The split plans of the host's devices whose merged reads were refused, latest last;
    // earlier ones stay alive for the poll that may still point into them. Touched on
    // `executor` only; a new start begins again from the planned reads.
    std::unordered_map<const DeviceEntry*, std::vector<std::shared_ptr<const DevicePlan>>>
        split_plans;
    // Merged reads refused with exception 04 whose split found no refused address (the device
    // failed as a whole, or only for a moment): a later 04 is taken as it is (executor only).
    std::unordered_set<const PollGroup*> unsplittable;
    // Demotion state of the host's devices that have failed by a dead-unit cause at least once
    // (demotion.h); touched on `executor` only, begun afresh by every start.
    std::unordered_map<const DeviceEntry*, UnitHealth> health;
    Parking* parking = nullptr;      // of `executor`'s io_context; set before the first poll
    Publisher* publisher = nullptr;  // likewise
    std::shared_ptr<const metrics::HostMetrics> metrics;  // null: not counted
    LinkSettings link;  // framing and delay agreed by the host's devices (before sharing)
    // Reads the runner hands the connection at once (EffectivePipeline of `link`, set when the
    // runner starts); 1 for the rest of the start once the host refused several in flight.
    // Touched on `executor` only.
    int pipeline = 1;
    // A DTU "host" (link.dtu not empty): its connection is the listener's link for that id.
  };
  std::deque<Host> hosts;                                   // deque: a Host does not move
  std::unordered_map<std::string, std::size_t> host_index;  // key -> place in hosts
  HandlerOptions handler_opts;
  std::shared_ptr<DtuListener> dtu;  // the driver's, or null
  bool split_refused = true;         // ModbusDriverOptions::split_refused
  DemotionSettings demotion;         // of ConnectionSettings, period in real time
  int demote_seconds = 30;           // the period as configured, for log lines

  std::mutex mu;        // guards every Host::owner, dialling and closed
  bool closed = false;  // torn down: new connections are aborted instead of stored
  std::vector<std::shared_ptr<ModbusHandler>> dialling;  // first connections being attempted

  std::vector<Scheduler::EntryID> entry_ids;  // written by the starting thread only
  std::atomic<std::size_t> entry_count{0};

  // The run context: ended by a teardown; wakes the supervision task.
  std::atomic<bool> ended{false};
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer supervision_timer;  // touched on `strand` only
  bool torn_down = false;                       // by the control thread only

  // The host's connection, or null; valid while the session lives. A session torn down has
  // none: its connections are closed, and a request would open them again.
  ModbusHandler* Connection(std::size_t host) const {
    if (ended.load(std::memory_order_acquire)) return nullptr;
    return hosts[host].conn.load(std::memory_order_acquire);
  }
};

struct ModbusDriver::Impl {
  explicit Impl(ModbusDriverOptions o);
  ~Impl();

  // An io_context whose pending work can be destroyed before the io_context itself.
  struct IoContext : boost::asio::io_context {
    IoContext() : boost::asio::io_context(1) {}
    void Shutdown() { shutdown(); }
  };

  ModbusDriverOptions opts;
  // One io_context per I/O thread. A host and everything on it (connection, polls) stays on one
  // of them, which runs one handler at a time: no strand is needed on the polling path, and the
  // threads share no queue. The first one also runs the driver's own tasks.
  std::vector<std::unique_ptr<IoContext>> ios;
  std::unique_ptr<Scheduler> scheduler;
  std::vector<std::thread> threads;

  boost::asio::io_context& io() { return *ios.front(); }

  std::mutex current_mu;
  std::shared_ptr<Session> current;  // the session Run and Reload see

  std::shared_ptr<Session> Current() {
    std::lock_guard lk(current_mu);
    return current;
  }

  // Runs a coroutine on a strand of the I/O threads and waits for it (control thread only).
  void Block(std::function<boost::asio::awaitable<void>()> f);

  void Teardown(const std::shared_ptr<Session>& s);

  // Set by Stop; a start then keeps no connection.
  bool stopped = false;               // under current_mu
  std::shared_ptr<Session> building;  // the session a Start is building, under current_mu

  std::shared_ptr<DtuListener> dtu;  // for the driver's life; null when none
};

// Polling. Each host has one runner, a coroutine on the host's executor that makes the reads of
// its devices' polls: one read per turn of the host's lock, the polls under way taking turns, so
// that commands and every poll of the host get their turns between two reads. A poll's start
// (the body of its device's job, on the host's executor) only files the poll with the runner,
// and wakes it in place when it waits: the first read of an idle host goes out at once, and a
// poll that waits behind others costs no more than its place in the queue.
//
// Refused reads. With split_refused, a read of several tags that the device refuses for its
// addresses (exception 02, 03 or 04; a merged read spanning a hole of its map) is split in the
// poll that saw the refusal: its halves are probed, each probe a turn of the host's lock like any
// read (commands get their turns between them; the host's other polls wait until the split is
// done, once per plan), refused halves halved again down to single tags (RefusalBisection). The
// device then polls with the split plan (kept by its host for the rest of the start; a reload
// begins again from the planned reads), and the poll goes on with the split reads' results as its
// own. One local line per split says which read was split, into how many, and which tags the
// device refuses, with their addresses; the refused single-tag reads are still made on every poll
// and fail as any read does, except that their local line is left out. A probe that fails
// otherwise (time-out, connection lost, another exception) abandons the split: the refusal is
// taken as it is, and the next refusal tries again. Time-outs, lost connections and other
// exceptions never split; nor does a refused read of one tag. When every refusal was an
// exception 04 (server device failure, which may be the device's state rather than its map), the
// split is kept only when its probes found both a read the device refuses and one it serves;
// otherwise the merged read stays as planned and is not probed again on a 04 in this start (a
// device failing as a whole would be probed on every poll). A split after 02 or 03 is kept.
//
// Dead units. A read that times out or is answered with exception 0x0A or 0x0B (the gateway
// cannot reach the unit) ends its poll at once: the rest of the device's reads are not sent, so
// that its neighbours on the connection do not wait out a time-out for each. Polls failed that
// way demote the device after ConnectionSettings::demote_after of them in a row (demotion.h): its
// due polls are then skipped without touching the connection, and after the period one poll probes
// it with its first read. Demotion, failed probes and restoration are logged locally and to the
// device's platform log. Commands are never held back by a demotion, nor change it.

// Starts a runner for each host of the start (once, after the connections were attempted).
void StartHostRunners(const std::shared_ptr<Session>& s);
// The start of one poll. `s` is the job's own, and `dev` belongs to its device table.
void PollDevice(const std::shared_ptr<Session>& s, const DeviceEntry& dev, Scheduler::Done done);
// Wakes the runners of a start that has ended, which drop the polls still filed and end.
void EndHostRunners(const std::shared_ptr<Session>& s);

// Executes a decoded command (values already filled from its parameters) on a device.
boost::asio::awaitable<std::expected<void, std::string>> writeCommand(driver::App& app, Session& s,
                                                                      const DeviceEntry& dev,
                                                                      models::Command& command);

// ---- text rendering of records for log lines ("%+v") -------------------------------------------
std::string RenderBytes(std::span<const std::uint8_t> b);
std::string RenderValue(const driver::Value& v);
std::string RenderCommands(const std::vector<models::Command>& cmds);
std::string RenderCommand(const models::Command& cmd);
// The poll's result device: id, uid, model and the decoded tags.
struct ResultView {
  const DeviceEntry* dev = nullptr;          // null when no group succeeded
  std::span<const PollGroup* const> groups;  // the groups that succeeded, in order
  std::span<const driver::Field> fields;     // their values, in the same order
};
// Appends the result's text to `out`.
void AppendResult(std::string& out, const ResultView& r);

}  // namespace services
