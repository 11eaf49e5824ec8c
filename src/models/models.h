// Configuration records of the Modbus driver, as the platform sends them (a JSON array of
// models), and the effective per-device configuration derived from them.
//
// Areas: a tag names its area by number (1 coils, 2 discrete inputs, 3 holding registers,
// 4 input registers), a write operation by text ("coil" or "register"). Offsets and lengths
// count bits in bit areas and 16-bit registers in register areas. Unknown numbers, texts and
// data type names are carried here and fail only when a request is made.
//
// Ownership: plain values. Every effective device owns its own tag and command lists; "any"
// members (driver::Value) share immutable containers, which is safe because nothing mutates them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/driver/value.h"

namespace models {

// Object areas of a tag.
inline constexpr std::int64_t kAreaCoils = 1;
inline constexpr std::int64_t kAreaDiscreteInputs = 2;
inline constexpr std::int64_t kAreaHoldingRegisters = 3;
inline constexpr std::int64_t kAreaInputRegisters = 4;
// Object areas of a write operation.
inline constexpr std::string_view kOpAreaCoil = "coil";
inline constexpr std::string_view kOpAreaRegister = "register";

struct Tag {
  std::string ID;                          // "id"
  std::string Name;                        // "name"
  driver::Value Value;                     // "Value": the decoded value; a configured one is unused
  std::int64_t Offset = 0;                 // "offset": zero-based, after the autoAddr adjustment
  std::int64_t Area = 0;                   // "area": 1..4
  std::string DataType;                    // "dataType"
  std::int64_t Length = 0;                 // "length": 0 = from the data type (TypeToQua)
  std::optional<std::int64_t> Index;       // "index": bit number of a bit-indexed tag
  std::optional<driver::Object> TagValue;  // "tagValue": text-keyed map of any
  driver::Value Fixed;                     // "fixed": any
  driver::Value Mod;                       // "mod": any
  driver::Value Range;                     // "range": any
};

struct Op {
  std::optional<std::int64_t> Index;     // "index": present = set/clear one bit in a register
  std::int64_t Offset = 0;               // "offset"
  std::string Area;                      // "area": "coil" or "register"
  std::string DataType;                  // "dataType"
  std::string Param;                     // "param": name of the parameter supplying the value
  driver::Value Value;                   // "Value": replaced by Params[Param] when present
  std::int64_t Length = 0;               // no key: units written, computed from the encoding
  std::vector<std::uint8_t> ValueBytes;  // no key: the encoded value
};

struct Command {
  std::string Id;         // "id"
  std::string Name;       // "name"
  std::vector<Op> Ops;    // "ops"
  driver::Object Params;  // "params": text-keyed map of any
};

struct Settings {
  std::string Model;          // no key: the model's id, set by derivation
  std::string Ip;             // "ip": IPv4/IPv6 literal (no brackets) or host name
  std::int64_t Port = 0;      // "port"
  std::int64_t Unit = 0;      // "unit": requests carry the low 8 bits
  std::int64_t Interval = 0;  // "interval": seconds
  bool AutoAddr = false;      // "autoAddr"
  driver::Value Value;        // "value": any, carried only
  bool OverWrite = false;     // "overWrite"
  driver::Value ModelValue;   // no key: carried only
  std::string Framing;        // "framing": "tcp" (also when empty) or "rtuovertcp"
  std::int64_t DelayMs = 0;   // "delayMs": least milliseconds between requests to the host
  std::int64_t Pipeline = 0;  // "pipeline": requests in flight on the host's connection (0: 1)
  std::string Dtu;            // "dtu": registration id of the dial-in DTU (text or "hex:..")
};

struct DeviceConfig {
  std::vector<Tag> Tags;          // "tags"
  std::vector<Command> Commands;  // "commands"
  models::Settings Settings;      // "settings"
};

struct Device {
  std::string Id;                     // "id": node id, key of the device table
  std::string Uid;                    // "uid": names the device in logs and points
  models::DeviceConfig DeviceConfig;  // "device"
};

struct Model {
  std::string Id;                     // "id"
  models::DeviceConfig DeviceConfig;  // "device"
  std::vector<Device> Devices;        // "devices"
};

}  // namespace models
