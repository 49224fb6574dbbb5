// Samples, channels and the driver callbacks of the board module.
#include "mcu_ctrl_board/board.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "frame_codec.h"
#include "mcu_ctrl_board/driver/mcu_ctrl_board.h"
#include "test_env.h"

namespace mcu_ctrl_board {
namespace {

using baseapp::Level;
using boardtest::FromSample;

// Copies the bytes as they are, which relies on both types having the same layout: sizeof s bytes
// are read from `d`.
MCBEnvSample ToDriver(const SensorEnvData& d) {
  MCBEnvSample s;
  std::memcpy(&s, &d, sizeof s);
  return s;
}

// The board exists from the first ModuleInit on, even when the start fails.
void MakeBoard() {
  boardtest::ScratchConfigDir dir;  // without mcuparams.ini
  EXPECT_FALSE(ModuleInit());
  // Inside a helper ASSERT ends only the helper, not the test that called it.
  ASSERT_NE(Board, nullptr);
  // The board is global and outlives each test, so values left waiting by an earlier one are taken
  // out first. Otherwise the first send of a test could already replace something and log a
  // warning.
  Board->EnvDataOneCh.TryRecv();
  Board->EnvDataGrpCh.TryRecv();
  Board->ReqTakePhoCh.TryRecv();
}

// Temperature, humidity and voltage are whole tenths: 65535 reads as 6553.5. The value -1 is the
// delicate one, since -1 / 10 is 0 in integer arithmetic and the sign must be kept separately to
// give -0.1.
TEST(SensorEnvData, Texts) {
  struct Case {
    const char* name;
    mcusim::Sample sample;
    std::array<std::string, 5> withUnit, withoutUnit;
  } cases[] = {
      {"negative tenth",
       {1700000000, -1, 1000, 0, 120},
       {"1700000000", "-0.1°C", "100.0%RH", "0lux", "12.0V"},
       {"1700000000", "-0.1", "100.0", "0", "12.0"}},
      {"signed temperature",
       {0, -55, 0, 4294967295u, 65535},
       {"0", "-5.5°C", "0.0%RH", "4294967295lux", "6553.5V"},
       {"0", "-5.5", "0.0", "4294967295", "6553.5"}},
      {"top of the unsigned range",
       {4294967295u, 327, 1, 123456, 1},
       {"4294967295", "32.7°C", "0.1%RH", "123456lux", "0.1V"},
       {"4294967295", "32.7", "0.1", "123456", "0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SensorEnvData d = FromSample(c.sample);
    EXPECT_EQ(d.StringWithUnit(), c.withUnit);
    EXPECT_EQ(d.StringWithoutUnit(), c.withoutUnit);
  }
  // Raw little-endian fields: FF FF is -1, E8 03 is 1000.
  SensorEnvData raw;
  // Sets the bytes directly, so the byte order is checked without the help of FromSample.
  raw.Temperature = {0xFF, 0xFF};
  raw.Humidity = {0xE8, 0x03};
  EXPECT_EQ(raw.StringWithUnit()[1], "-0.1°C");
  EXPECT_EQ(raw.StringWithUnit()[2], "100.0%RH");
}

TEST(SensorEnvData, LogStringShowsLocalTime) {
  // The log shows local time; a fixed zone makes the expected date the same on every machine.
  setenv("TZ", "UTC", 1);
  tzset();
  SensorEnvData d = FromSample({1700000000, 235, 456, 1200, 121});
  EXPECT_EQ(d.LogString(),
            "时间戳: 1700000000(2023-11-14 22:13:20), 温度: 23.5°C, 湿度: 45.6%RH, 光照: "
            "1200lux, 电压: 12.1V");
  // The MCU's 32-bit unsigned timestamps run to 2106; a 32-bit time_t would
  // turn the upper half into dates of 1901.
  struct Case {
    uint32_t timestamp;
    const char* date;
  } cases[] = {{0x80000000u, "2038-01-19 03:14:08"}, {0xFFFFFFFFu, "2106-02-07 06:28:15"}};
  // 0x80000000 is 2147483648, one more than a signed 32-bit number can hold.
  for (const Case& c : cases) {
    std::string text = FromSample({c.timestamp, 235, 456, 1200, 121}).LogString();
    EXPECT_NE(text.find(std::to_string(c.timestamp) + "(" + c.date + ")"), std::string::npos)
        << text;
  }
}

TEST(BoardCallbacks, WithoutBoardEverythingIsRefused) {
  // Another test in the same process may have made the board, and then this state cannot be had
  // again.
  if (Board != nullptr) GTEST_SKIP() << "the board already exists in this process";
  MCBEnvSample s{};
  EXPECT_EQ(RTU_SendOneEnvData(&s), -1);
  EXPECT_EQ(RTU_SendGrpEnvData(&s, 1), -1);
  EXPECT_EQ(RTU_RequestTakePhoto(), -1);
  EXPECT_EQ(RTU_LoadMCUParamsCfg(), -1);
  EXPECT_EQ(RTU_NotifyPwrWillOff(), -1);
  // Without a board the caller gets an invalid channel, which it has to check for before waiting
  // on it.
  EXPECT_FALSE(NotifyPwrWillOff().Valid());
}

// The channel holds one group. A newer one pushes out the whole waiting group, and each lost
// sample is logged with its number, counted from 1.
TEST(BoardCallbacks, SecondGroupReplacesTheWaitingOneWithAWarningPerSample) {
  MakeBoard();
  boardtest::LogLines log;
  SensorEnvData first[2] = {FromSample(mcusim::Sample::Make(1)),
                            FromSample(mcusim::Sample::Make(2))};
  SensorEnvData second[3] = {FromSample(mcusim::Sample::Make(3)),
                             FromSample(mcusim::Sample::Make(4)),
                             FromSample(mcusim::Sample::Make(5))};
  MCBEnvSample wire1[2] = {ToDriver(first[0]), ToDriver(first[1])};
  MCBEnvSample wire2[3] = {ToDriver(second[0]), ToDriver(second[1]), ToDriver(second[2])};
  ASSERT_EQ(RTU_SendGrpEnvData(wire1, 2), 0);
  ASSERT_EQ(RTU_SendGrpEnvData(wire2, 3), 0);

  EXPECT_EQ(log.Lines(Level::Warning),
            (std::vector<std::string>{
                "GropEnvData 通道满, 丢弃一组老数据: [01]: " + first[0].LogString() + "!",
                "GropEnvData 通道满, 丢弃一组老数据: [02]: " + first[1].LogString() + "!"}));
  auto got = Board->EnvDataGrpCh.TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::vector<SensorEnvData>(second, second + 3));
  // Empty after one receive: the first group is gone, not queued behind the second.
  EXPECT_FALSE(Board->EnvDataGrpCh.TryRecv().has_value());

  // A null pointer and a count of zero are both refused before anything reaches the channel.
  EXPECT_EQ(RTU_SendGrpEnvData(nullptr, 1), -1);
  EXPECT_EQ(RTU_SendGrpEnvData(wire1, 0), -1);
}

// The single-sample channel follows the same rule: the newest value wins and the lost one is
// logged.
TEST(BoardCallbacks, SecondSampleReplacesTheWaitingOne) {
  MakeBoard();
  boardtest::LogLines log;
  SensorEnvData a = FromSample(mcusim::Sample::Make(7)), b = FromSample(mcusim::Sample::Make(8));
  MCBEnvSample wa = ToDriver(a), wb = ToDriver(b);
  ASSERT_EQ(RTU_SendOneEnvData(&wa), 0);
  ASSERT_EQ(RTU_SendOneEnvData(&wb), 0);
  EXPECT_EQ(log.Lines(Level::Warning),
            std::vector<std::string>{"OneEnvData 通道满, 丢弃一条老数据: " + a.LogString() + "!"});
  EXPECT_EQ(Board->EnvDataOneCh.TryRecv(), b);
  EXPECT_EQ(RTU_SendOneEnvData(nullptr), -1);
}

// Requests carry no data, so one waiting request stands for all three and nothing is lost that
// would deserve a warning.
TEST(BoardCallbacks, PhotoRequestsMergeSilently) {
  MakeBoard();
  boardtest::LogLines log;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(RTU_RequestTakePhoto(), 0);
  EXPECT_EQ(Board->ReqTakePhoCh.TryRecv(), true);
  EXPECT_FALSE(Board->ReqTakePhoCh.TryRecv().has_value());
  EXPECT_TRUE(log.Lines(Level::Warning).empty());
}

TEST(BoardCallbacks, PowerOffClosesTheChannelOnceAndARepeatIsHarmless) {
  MakeBoard();
  // Taken before the power-off, as a waiting part of the station would do; the close must reach
  // this handle too.
  rt::Chan<rt::Unit> ch = NotifyPwrWillOff();
  ASSERT_TRUE(ch.Valid());
  EXPECT_EQ(RTU_NotifyPwrWillOff(), 0);
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Recv().has_value());  // a closed channel wakes every waiter at once
  // A second close must be harmless, since the MCU may repeat its notice.
  EXPECT_EQ(RTU_NotifyPwrWillOff(), 0);
}

}  // namespace
}  // namespace mcu_ctrl_board
