// The contract between the driver runtime and an acquisition driver.
//
// Every platform call enters an acquisition driver through `Driver`; every sample and every
// per-device platform log record leaves it through `App`. Nothing else crosses between the two
// layers. `Point` and `Field` are plain values the driver builds and the runtime only reads.
//
// Errors are values: operations return std::expected with the error's text (the system's own
// Chinese message texts travel unchanged). No exception crosses this boundary.
//
// Threads
// -------
// Driver: `Start`, `Reload`, `Run`, `Debug`, `Schema` are called one at a time by the runtime's
// control-channel task (the very first `Start` may come from the initial start task; the runtime
// holds one lock around every driver call so they never overlap). `Stop` is called once from the
// main task at shutdown. The runtime never calls `Stop` before `Start`/`Reload`: each of those
// must replace any earlier configuration itself. Meanwhile the driver's own tasks (polls on its
// I/O threads) keep calling `App`.
//
// App: `WritePoints`, `GetLogger` and the `Log*` operations may be called from any thread,
// concurrently, at any time once the application object exists, including from the driver's
// I/O threads (Asio coroutines). They never wait on the network for long: conditioning and
// serialisation are CPU work (microseconds per point), and the broker send returns as soon as the
// broker client has taken the message (QoS 0: written to its socket or queued; while the broker
// is unreachable the send fails or the record is dropped at once, it never waits for the
// reconnection). A driver may therefore call them inline from a poll coroutine. They must not be
// called while holding a lock that the runtime could need (none of the driver's locks is).
//
// Batches: a driver that publishes from an event loop may instead build its records and log
// records into an `Outbox` (DeferPoints, DeferLog) during a turn of its loop and send them all
// with one `Flush` at the end of the turn; the broker connection then writes the messages of
// many polls in one system call. A caller that waits for the Flush before going on keeps every
// guarantee of the single calls: the same bytes, in the same order, sent once Flush returns.
//
// Lifetime: the `App` outlives every driver call and every driver task; the driver must not keep
// an `App&` beyond `Stop`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/driver/status.h"
#include "runtime/driver/value.h"

namespace logger {
class Logger;
}

namespace driver {

// ---- A data point's conditioning settings, as the runtime reads them from a tag ----------
// All members but ID and Name are optional; absent and JSON null both mean "not set".

struct TagValue {
  std::optional<double> MinValue;  // "minValue"
  std::optional<double> MaxValue;  // "maxValue"
  std::optional<double> MinRaw;    // "minRaw"
  std::optional<double> MaxRaw;    // "maxRaw"
  bool operator==(const TagValue&) const = default;
};

struct Range {
  std::optional<double> MinValue;     // "minValue"
  std::optional<double> MaxValue;     // "maxValue"
  std::optional<std::string> Active;  // "active": "fixed", "discard" or "boundary"
  std::optional<double> FixedValue;   // "fixedValue"
  bool operator==(const Range&) const = default;
};

struct Tag {
  std::string ID;                            // "id": key of the published value
  std::string Name;                          // "name"
  std::optional<driver::TagValue> TagValue;  // "tagValue": linear scaling
  std::optional<std::int32_t> Fixed;         // "fixed": decimal places kept (negative: tens, ...)
  std::optional<double> Mod;                 // "mod": multiplier applied last
  std::optional<driver::Range> Range;        // "range": valid range and its rule
  bool operator==(const Tag&) const = default;
};

// Strict decoding of a tag's JSON form (the driver's whole configured tag record, as a Value
// object) into the runtime `Tag`: member names match exactly first, then ignoring letter case;
// unknown members are ignored; a member of the wrong JSON kind fails (a quoted number, a fraction
// or an out-of-range number for `fixed`, a number for `active`). The error text is the reason
// that publishing appends to its "数据点序列化tag结构体错误" warning. Pure; any thread.
std::expected<Tag, std::string> DecodeTag(const Value& tag_json);

// A tag's members as a configuration record already holds them: ID and Name are text, the
// conditioning members still their configured JSON "any" value (null pointer or Null: not set).
// A view: what it points to must outlive only the DecodeTag call.
struct TagMembers {
  std::string_view id;
  std::string_view name;
  const Object* tag_value = nullptr;  // "tagValue"
  const Value* fixed = nullptr;       // "fixed"
  const Value* mod = nullptr;         // "mod"
  const Value* range = nullptr;       // "range"
};

// The same decoding without a JSON form of the whole tag: the result, error texts included, is
// the one DecodeTag(Value) gives for an object with exactly these members. Pure; any thread.
std::expected<Tag, std::string> DecodeTag(const TagMembers& members);

// A field's tag as handed to publishing: decoded once, when the driver loads its configuration,
// and shared by every poll (polls never re-encode tags). `decoded` holds the decoding result; a
// tag that does not decode keeps its error so that publishing warns about it on every poll, as if
// it had decoded it there.
struct FieldTag {
  std::expected<Tag, std::string> decoded;

  static std::shared_ptr<const FieldTag> FromJson(const Value& tag_json) {
    return std::make_shared<const FieldTag>(FieldTag{DecodeTag(tag_json)});
  }
  static std::shared_ptr<const FieldTag> FromMembers(const TagMembers& members) {
    return std::make_shared<const FieldTag>(FieldTag{DecodeTag(members)});
  }
};

// One sample.
struct Field {
  std::shared_ptr<const FieldTag> Tag;  // "tag": null means absent (skipped with a warning)
  driver::Value Value;                  // "value": Null means absent
};

// One device's samples of one poll.
struct Point {
  std::string Uid;            // "uid": device uid; last element of topic/routing key
  std::string ModelId;        // "modelId"
  std::string NodeId;         // "nodeId": device id
  std::vector<Field> Fields;  // "fields"
  std::int64_t UnixTime = 0;  // "time": milliseconds since the Unix epoch
};

class Driver;

// Levels of the platform log records, most detailed first.
enum class LogLevel { Debug, Info, Warn, Error };

// Messages an App built for later sending (App::NewOutbox). Used by one thread at a time.
class Outbox {
 public:
  virtual ~Outbox() = default;
};

// Optional start/stop hooks run by App::Start (in list order).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// Implemented by the runtime's application object.
class App {
 public:
  virtual ~App() = default;

  // The application logger (standard output, level from log.level). Lives as long as the App.
  virtual logger::Logger& GetLogger() = 0;

  // Per-device log records for the platform ("logs/<level>/<uid>"). Never fail visibly: a
  // record that cannot be sent is lost. Block only as long as the broker client takes to accept
  // the record (see Threads above).
  virtual void LogDebug(std::string_view uid, const Value& message) = 0;
  virtual void LogError(std::string_view uid, const Value& message) = 0;
  virtual void LogInfo(std::string_view uid, const Value& message) = 0;
  virtual void LogWarn(std::string_view uid, const Value& message) = 0;

  // Runs the process: signals, hooks, control channel, initial start, shutdown, exit. Never
  // returns. `handlers` are not owned and must live until the process exits.
  [[noreturn]] virtual void Start(Driver& driver, const std::vector<Handler*>& handlers) = 0;

  // Conditions and publishes one device's samples. The point is taken by value; nothing of it
  // is kept after the call.
  virtual Status WritePoints(Point point) = 0;

  // ---- Batches (see Batches above). The forms given here send at once, so an App that does
  // not batch needs none of them.

  // Whether platform log records of `level` are published at all; a caller may skip building
  // the message of one that is not.
  virtual bool LogsAt(LogLevel /*level*/) const { return true; }
  // An empty outbox of this App.
  virtual std::unique_ptr<Outbox> NewOutbox() { return std::make_unique<SentOutbox>(); }
  // LogDebug, LogInfo, LogWarn or LogError, sent by the next Flush of `out`.
  virtual void DeferLog(Outbox& out, LogLevel level, std::string_view uid, const Value& message) {
    (void)out;
    switch (level) {
      case LogLevel::Debug:
        LogDebug(uid, message);
        break;
      case LogLevel::Info:
        LogInfo(uid, message);
        break;
      case LogLevel::Warn:
        LogWarn(uid, message);
        break;
      case LogLevel::Error:
        LogError(uid, message);
        break;
    }
  }
  // WritePoints, sent by the next Flush of `out`. An error that WritePoints would return before
  // sending comes back now; otherwise the record's number in `out`, under which Flush reports
  // how its sending went.
  virtual std::expected<std::size_t, std::string> DeferPoints(Outbox& out, Point point) {
    auto& o = static_cast<SentOutbox&>(out);
    auto r = WritePoints(std::move(point));
    o.results.push_back(r);
    return o.results.size() - 1;
  }
  // Sends everything deferred to `out`, in the order it was deferred, and returns once the
  // broker clients have finished with all of it. `results[n]` is the outcome of record n.
  // `out` is empty afterwards. May be called on any thread, one Flush per outbox at a time.
  virtual void Flush(Outbox& out, std::vector<Status>& results) {
    auto& o = static_cast<SentOutbox&>(out);
    results.swap(o.results);
    o.results.clear();
  }
  // True when Flush of `out` as it stands would wait for the broker's answer (a round trip, not
  // only a write): a caller on an event loop then runs it on a thread of its own, so that the
  // loop goes on meanwhile.
  virtual bool FlushWaitsForBroker(const Outbox& /*out*/) const { return false; }

 private:
  // The default outbox: everything was sent when deferred; only the outcomes wait.
  struct SentOutbox final : Outbox {
    std::vector<Status> results;
  };
};

// Implemented by an acquisition driver (here the Modbus driver).
class Driver {
 public:
  virtual ~Driver() = default;

  // "debug" request: `data` is the JSON text of the request's data member.
  virtual std::expected<Value, std::string> Debug(App& app, std::string_view data) = 0;
  // "reload" request: the configuration document as fetched from the platform.
  virtual Status Reload(App& app, std::string_view config) = 0;
  // "run" request: `device_id` is the command's nodeId; `command` the JSON text of its command.
  // The result may be Null (nothing to report).
  virtual std::expected<Value, std::string> Run(App& app, std::string_view device_id,
                                                std::string_view command) = 0;
  // "schema" request.
  virtual std::expected<std::string, std::string> Schema(App& app) = 0;
  // First start and every "start" request. `config` may be empty (configuration fetch failed).
  virtual Status Start(App& app, std::string_view config) = 0;
  // Once, at shutdown, from the main task.
  virtual Status Stop(App& app) = 0;
};

}  // namespace driver
