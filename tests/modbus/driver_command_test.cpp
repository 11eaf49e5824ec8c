// Command execution of the Modbus driver against an in-process simulated device.
#include <utility>

#include <cstdint>
#include <limits>
#include <thread>

#include "driver_fixture.h"

namespace drvtest {
namespace {

using testsupport::SimDevice;

// Drives the driver's Run path against the simulated device `dev_`, checking both the Modbus
// requests it receives and the platform records and local logs the driver produces.
class CommandTest : public DriverTest {
 protected:
  // One device "d1"/"u1" on the simulated device; polls are far apart (interval 1000).
  void StartDevice(bool autoAddr = false, json commands = json::array()) {
    MakeDriver();
    // Settings take the simulated device's port, interval 1000, unit 1 and the autoAddr flag.
    auto s = Settings(dev_.port(), 1000, 1, autoAddr);
    ASSERT_TRUE(Start(json::array({Model(json::array({Tag("t1", 3, 0, "UInt16BE")}), s,
                                         json::array({Dev("d1", "u1")}), commands)})));
  }
  // Commands are passed as JSON text, as the platform delivers them, and are addressed by device
  // id, not uid.
  std::expected<driver::Value, std::string> Run(const json& cmd, std::string id = "d1") {
    return drv_->Run(app_, id, cmd.dump());
  }
  // The value goes under "Value" only when not null, so passing nullptr yields an operation with
  // no value at all, as the "no value" case needs.
  static json Op(int offset, std::string area, std::string type, json value = nullptr,
                 json extra = json::object()) {
    json o = {{"offset", offset}, {"area", area}, {"dataType", type}};
    if (!value.is_null()) o["Value"] = value;
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
  }
  // Every command has id "c1" and name "set", which appear in the logged command text.
  static json Cmd(json ops, json params = json::object()) {
    return {{"id", "c1"}, {"name", "set"}, {"ops", ops}, {"params", params}};
  }
  // Keeps only writes: function 0x0F writes multiple coils and 0x10 writes multiple registers, so
  // reads made for bit operations are excluded.
  std::vector<SimDevice::Req> Writes() {
    std::vector<SimDevice::Req> w;
    for (auto& r : dev_.Requests())
      if (r.function == 0x0F || r.function == 0x10) w.push_back(r);
    return w;
  }

  SimDevice dev_;
};

TEST_F(CommandTest, ParametersOverrideValuesAndTheOwnValueStaysOtherwise) {
  StartDevice();
  // "sp" is in the parameters, so the first op writes 12.5 instead of its own 1.0; "other" is not,
  // so the second op keeps its own value 5.
  auto r = Run(Cmd(json::array({Op(100, "register", "FloatBE", 1.0, {{"param", "sp"}}),
                                Op(110, "register", "UInt16BE", 5, {{"param", "other"}})}),
                   {{"sp", 12.5}}));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->is_null());
  // 12.5f has the IEEE bits 0x41480000; big-endian word order puts the high word in register 100
  // and the zero low word in 101.
  EXPECT_EQ(dev_.Holding(100), 0x4148);  // 12.5f
  EXPECT_EQ(dev_.Holding(101), 0x0000);
  EXPECT_EQ(dev_.Holding(110), 5);
  // The full command text is logged locally at debug level under the device id.
  EXPECT_TRUE(app_.HasLocal(
      Level::Debug, "资产 [d1] 指令: " +
                        Cmd(json::array({Op(100, "register", "FloatBE", 1.0, {{"param", "sp"}}),
                                         Op(110, "register", "UInt16BE", 5, {{"param", "other"}})}),
                            {{"sp", 12.5}})
                            .dump()));
  // One success record per write request, here one for each of the two separate operations.
  EXPECT_TRUE(app_.HasRecord("info", "u1", "register写入指令成功:[0 2]"));
  EXPECT_TRUE(app_.HasRecord("info", "u1", "register写入指令成功:[0 1]"));
  // The device's configured commands are recorded when it starts; none were configured here, so
  // the list is empty.
  EXPECT_TRUE(app_.HasRecord("info", "u1", "指令自动化处理开始:[]"));
}

TEST_F(CommandTest, ContiguousOperationsGoInOneRequestAndAutoAddrShiftsOffsets) {
  StartDevice(/*autoAddr=*/true,
              json::array({Cmd(json::array({Op(10, "register", "UInt16BE", 1)}))}));
  // With autoAddr, offsets 11 and 12 become 10 and 11, which are contiguous and merge into one
  // request, while offset 1 becomes 0 and is sent alone.
  auto r = Run(
      Cmd(json::array({Op(11, "register", "UInt16BE", 0x1234),
                       Op(12, "register", "UInt16BE", 0x5678), Op(1, "register", "Int16BE", -2)})));
  ASSERT_TRUE(r.has_value()) << r.error();
  auto w = Writes();
  ASSERT_EQ(w.size(), 2u);
  // Sorting by address keeps the checks independent of which request was sent first.
  std::sort(w.begin(), w.end(), [](auto& a, auto& b) { return a.address < b.address; });
  EXPECT_EQ(w[0].address, 0);
  EXPECT_EQ(w[0].quantity, 1);
  EXPECT_EQ(w[1].address, 10);
  EXPECT_EQ(w[1].quantity, 2);
  EXPECT_EQ(w[1].data, (std::vector<std::uint8_t>{0x12, 0x34, 0x56, 0x78}));
  // Int16BE -2 is written as its two's-complement 0xFFFE.
  EXPECT_EQ(dev_.Holding(0), 0xFFFE);
  // The device's configured commands are logged with their offsets already shifted.
  bool seen = false;
  for (const auto& rec : app_.Records())
    seen =
        seen ||
        (rec.level == "info" &&
         rec.text().starts_with("指令自动化处理开始:[{Id:c1 Name:set Ops:[{Index:<nil> Offset:9 "));
  EXPECT_TRUE(seen);
}

// The lowest configurable offset wraps like the configuration's own adjustment (no signed
// overflow): the request goes to the top address.
TEST_F(CommandTest, AutoAddrAtTheLowestOffsetWrapsToTheTopAddress) {
  // autoAddr makes the driver subtract one from each offset.
  StartDevice(/*autoAddr=*/true);
  json op = Op(0, "register", "UInt16BE", 5);
  // The smallest int64 minus one wraps rather than overflowing, which lands the request on 0xFFFF,
  // the top address.
  op["offset"] = std::numeric_limits<std::int64_t>::min();
  auto r = Run(Cmd(json::array({op})));
  auto w = Writes();
  // Either outcome shows the wrap: a request at 0xFFFF, or the device refusing that address before
  // recording it.
  if (w.empty()) {
    // The simulated device refuses the last address before recording the request.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("illegal data address"), std::string::npos) << r.error();
  } else {
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].address, 0xFFFF);
  }
}

// Devices inheriting their model's commands all see them adjusted once, a device with its own
// sees only its own, and running commands changes none of them.
TEST_F(CommandTest, InheritedCommandsAreAdjustedOnceAndRunsLeaveThemUnchanged) {
  MakeDriver();
  auto s = Settings(dev_.port(), 1000, 1, /*autoAddr=*/true);
  // The device's own command at offset 5 should appear as 4 after the single autoAddr adjustment.
  auto own = json::array({Cmd(json::array({Op(5, "register", "UInt16BE", 1)}))});
  own[0]["id"] = "own";
  ASSERT_TRUE(Start(json::array(
      {Model(json::array({Tag("t1", 3, 0, "UInt16BE")}), s,
             json::array({Dev("d1", "u1"), Dev("d2", "u2"), Dev("d3", "u3", {{"commands", own}})}),
             json::array({Cmd(json::array({Op(10, "register", "UInt16BE", 1)}))}))})));
  const std::pair<const char*, const char*> want[] = {
      {"u1", "指令自动化处理开始:[{Id:c1 Name:set Ops:[{Index:<nil> Offset:9 "},
      {"u2", "指令自动化处理开始:[{Id:c1 Name:set Ops:[{Index:<nil> Offset:9 "},
      {"u3", "指令自动化处理开始:[{Id:own Name:set Ops:[{Index:<nil> Offset:4 "}};
  // Two rounds show that running a command does not re-adjust the configured commands or the
  // command being run.
  for (int round = 0; round < 2; ++round) {
    for (const char* id : {"d1", "d2", "d3"}) {
      auto r = Run(Cmd(json::array({Op(21, "register", "UInt16BE", 3)})), id);
      ASSERT_TRUE(r.has_value()) << r.error();
    }
  }
  // Each device must log its configured commands once per run, twice in total, always with the
  // same once-adjusted offset.
  for (const auto& [uid, prefix] : want) {
    int seen = 0;
    for (const auto& rec : app_.Records())
      if (rec.level == "info" && rec.uid == uid && rec.text().starts_with("指令自动化处理开始:")) {
        ++seen;
        EXPECT_TRUE(rec.text().starts_with(prefix)) << rec.text();
      }
    EXPECT_EQ(seen, 2) << uid;
  }
  // Offset 21 becomes 20 on every run for every device, so the run commands are shifted exactly
  // once too.
  for (const auto& w : Writes()) EXPECT_EQ(w.address, 20);
}

TEST_F(CommandTest, AnOddLengthStringFillsWholeRegistersPaddedWithZero) {
  StartDevice();
  // "abc" is 3 bytes, which is rounded up to 2 registers with a zero byte added.
  auto r = Run(Cmd(json::array({Op(20, "register", "String", "abc")})));
  ASSERT_TRUE(r.has_value()) << r.error();
  auto w = Writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].address, 20);
  EXPECT_EQ(w[0].quantity, 2);
  EXPECT_EQ(w[0].data, (std::vector<std::uint8_t>{'a', 'b', 'c', 0}));
  // Characters are packed big-endian: 'a' in the high byte and 'b' in the low byte of register 20.
  EXPECT_EQ(dev_.Holding(20), 0x6162);
  EXPECT_EQ(dev_.Holding(21), 0x6300);
}

TEST_F(CommandTest, ContiguousCoilsAreWrittenInOneRequestPacked) {
  StartDevice();
  // Coil 7 is preset on, so the test shows the write actually clears it.
  dev_.SetCoil(7, true);
  // Values 1, "true", 0 and 1 give bits 1,1,0,1 for coils 5..8; packed least-significant bit
  // first, that is 0b1011 = 0x0B in a single write.
  auto r = Run(Cmd(json::array({Op(5, "coil", "Boolean", 1), Op(6, "coil", "Boolean", "true"),
                                Op(7, "coil", "Boolean", 0), Op(8, "coil", "Boolean", 1)})));
  ASSERT_TRUE(r.has_value()) << r.error();
  auto w = Writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].function, 0x0F);
  EXPECT_EQ(w[0].address, 5);
  EXPECT_EQ(w[0].quantity, 4);
  EXPECT_EQ(w[0].data, (std::vector<std::uint8_t>{0x0B}));
  EXPECT_TRUE(dev_.Coil(5));
  EXPECT_TRUE(dev_.Coil(6));
  EXPECT_FALSE(dev_.Coil(7));
  EXPECT_TRUE(dev_.Coil(8));
}

TEST_F(CommandTest, BitOperationsReadModifyWriteHoldingRegisters) {
  struct Case {
    const char* name;
    json op;
    std::uint16_t before, after;
    const char* record;  // platform record expected ("" = the success record)
  } cases[] = {
      {"set", Op(20, "register", "UInt16BE", 1, {{"index", 3}}), 0x0100, 0x0108, ""},
      {"clear already clear", Op(20, "register", "UInt16BE", 0, {{"index", 3}}), 0x0100, 0x0100,
       ""},
      {"clear", Op(20, "register", "UInt16BE", false, {{"index", 8}}), 0x0100, 0x0000, ""},
      {"index 9 is bit 1 of the first byte", Op(20, "register", "UInt16BE", 1, {{"index", 9}}),
       0x0100, 0x0300, ""},
      {"text 0 sets", Op(20, "register", "UInt16BE", "0", {{"index", 0}}), 0x0000, 0x0001, ""},
      {"empty text clears", Op(20, "register", "UInt16BE", "", {{"index", 0}}), 0x0001, 0x0000, ""},
      {"two registers", Op(20, "register", "Int32BE", 1, {{"index", 16}}), 0x0000, 0x0001, ""},
      {"parameter value", Op(20, "register", "UInt16BE", 0, {{"index", 2}, {"param", "p"}}), 0, 4,
       ""},
      {"index out of range", Op(20, "register", "UInt16BE", 1, {{"index", 16}}), 0x0100, 0x0100,
       "根据下标下发指令失败,读取数据长度不存在对应下标"},
      {"negative index", Op(20, "register", "UInt16BE", 1, {{"index", -1}}), 0x0100, 0x0100,
       "根据下标下发指令失败,读取数据长度不存在对应下标"},
      {"coil area", Op(20, "coil", "UInt16BE", 1, {{"index", 1}}), 0x0100, 0x0100,
       "根据下标下发指令失败,非保持寄存器区域"},
      {"no value", Op(20, "register", "UInt16BE", nullptr, {{"index", 0}}), 0x0100, 0x0100,
       "根据下标下发指令失败,值为空"},
  };
  StartDevice();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records and requests are cleared per case so each case checks only its own write and
    // records.
    app_.Clear();
    dev_.ClearRequests();
    dev_.SetHolding(20, c.before);
    // Register 21 is zeroed and checked after, to show that single-register operations never touch
    // it and the Int32 case leaves its low word unchanged.
    dev_.SetHolding(21, 0);
    // Every case gets the parameter p = 1, which only the "parameter value" case refers to.
    auto r = Run(Cmd(json::array({c.op}), {{"p", 1}}));
    ASSERT_TRUE(r.has_value()) << r.error();  // bit operations never fail the command
    EXPECT_EQ(dev_.Holding(20), c.after);
    EXPECT_EQ(dev_.Holding(21), 0);
    if (std::string(c.record).empty()) {
      EXPECT_TRUE(app_.HasRecord("info", "u1", "根据下标下发指令成功"));
      EXPECT_TRUE(app_.HasLocal(Level::Info, "u1 根据下标下发指令成功"));
      ASSERT_EQ(Writes().size(), 1u);
      // A two-register type is read and written back as two registers; the others take one.
      EXPECT_EQ(Writes()[0].quantity, c.op["dataType"] == "Int32BE" ? 2 : 1);
    } else {
      EXPECT_TRUE(app_.HasRecord("error", "u1", c.record));
      EXPECT_TRUE(Writes().empty());
    }
  }
}

TEST_F(CommandTest, ABitOperationWhoseReadFailsIsReportedAndTheCommandSucceeds) {
  StartDevice();
  // Every read of holding registers (function 0x03) is answered with an exception, so the bit
  // operation cannot read its current value.
  dev_.FailFunction(0x03, services::kIllegalDataAddress);
  auto r = Run(Cmd(json::array(
      {Op(20, "register", "UInt16BE", 1, {{"index", 0}}), Op(30, "register", "UInt16BE", 7)})));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(app_.HasRecord("error", "u1", "根据下标下发指令失败,读取实时值失败"));
  // The failed bit operation is only reported; the plain write after it still happens.
  EXPECT_EQ(dev_.Holding(30), 7);
}

TEST_F(CommandTest, FailuresAreReturnedAndReported) {
  StartDevice();
  struct Case {
    const char* name;
    std::string id;
    std::string cmd;
    std::string error;  // exact, or prefix when ends_with "*"
    bool platform;      // "指令执行失败:%s" expected
  } cases[] = {
      {"unknown device", "nope", Cmd(json::array({Op(1, "register", "UInt16BE", 1)})).dump(),
       "未找到相关资产配置", false},
      // A run request without data reaches Run with an empty id and the command text null.
      {"null command, no id", "", "null", "未找到相关资产配置", false},
      {"no operations", "d1", Cmd(json::array()).dump(),
       "modbus：写入命令数组为空, {Id:c1 Name:set Ops:[] Params:map[]}", true},
      {"overlap", "d1",
       Cmd(json::array({Op(40, "register", "UInt16BE", 1), Op(40, "register", "UInt16BE", 2)}))
           .dump(),
       "点表地址重合", true},
      {"value not encodable", "d1", Cmd(json::array({Op(40, "register", "UInt16BE", true)})).dump(),
       "写入命令,值转换,无相应的数据类型:bool", true},
      {"unknown type", "d1", Cmd(json::array({Op(40, "register", "Bogus", 1)})).dump(),
       "writeTypeConvertFromString无相应类型:Bogus", true},
  };
  // Run is called directly, so the id may be empty and the command text need not be an object.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.Clear();
    auto r = drv_->Run(app_, c.id, c.cmd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // A platform failure record is written only once the device is found; an unknown device or
    // empty id just returns the error.
    EXPECT_EQ(app_.HasRecord("error", "u1", "指令执行失败:" + c.error), c.platform);
  }
  // A command that does not decode: the decoder's error, nothing reported.
  app_.Clear();
  // "ops" is a number, so the command does not decode; the error is returned without any record or
  // write.
  auto r = drv_->Run(app_, "d1", R"({"ops": 5})");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(app_.Records().empty());
  EXPECT_TRUE(Writes().empty());
}

TEST_F(CommandTest, OverlappingOperationsWriteNothingButEarlierBitOperationsStay) {
  StartDevice();
  dev_.SetHolding(20, 0);
  // The bit operation at 20 is carried out before the overlap at 50 is found, and it is not
  // undone.
  auto r =
      Run(Cmd(json::array({Op(20, "register", "UInt16BE", 1, {{"index", 4}}),
                           Op(50, "register", "UInt32BE", 1), Op(50, "register", "UInt32BE", 2)})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "点表地址重合");
  // Bit 4 set: 0x10 remains although the command failed.
  EXPECT_EQ(dev_.Holding(20), 0x10);
  EXPECT_EQ(dev_.Holding(50), 0);
  EXPECT_EQ(dev_.Holding(51), 0);
  EXPECT_TRUE(app_.HasRecord("error", "u1", "指令执行失败:点表地址重合"));
}

TEST_F(CommandTest, NoConnectionForTheHost) {
  // A port with nothing listening, so the driver starts but holds no connection for the host.
  const auto port = SimDevice::FreePort();
  MakeDriver();
  ASSERT_TRUE(Start(json::array({Model(json::array({Tag("t1", 3, 0, "UInt16BE")}),
                                       Settings(port, 1000), json::array({Dev("d1", "u1")}))})));
  auto r = Run(Cmd(json::array({Op(1, "register", "UInt16BE", 1)})));
  ASSERT_FALSE(r.has_value());
  const std::string want = "未找到 [127.0.0.1:" + std::to_string(port) + "] 连接";
  EXPECT_EQ(r.error(), want);
  EXPECT_TRUE(app_.HasRecord("error", "u1", "指令执行失败:" + want));
}

// Two bit operations on the same register from two callers: each holds the host across its
// read and its write, so neither overwrites the other's bit.
TEST_F(CommandTest, ConcurrentBitOperationsOnOneRegisterLoseNoUpdate) {
  StartDevice();
  // A 5 ms delay per reply widens the gap between each caller's read and write, so interleaving
  // would lose bits if the host were not held across both.
  dev_.SetDelay(5ms);
  // Several rounds make an interleaving likely to show up.
  for (int round = 0; round < 6; ++round) {
    dev_.SetHolding(60, 0);
    std::vector<std::thread> ts;
    for (int bit = 0; bit < 3; ++bit)
      ts.emplace_back([&, bit] {
        auto r = Run(Cmd(json::array({Op(60, "register", "UInt16BE", 1, {{"index", bit}})})));
        EXPECT_TRUE(r.has_value());
      });
    for (auto& t : ts) t.join();
    // Bits 0, 1 and 2 all set gives 0x7; a lost update would leave one of them clear.
    EXPECT_EQ(dev_.Holding(60), 0x7) << "round " << round;
  }
}

}  // namespace
}  // namespace drvtest
