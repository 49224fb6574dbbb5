// The whole link through a pty: simulator <-> driver <-> board channels.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "mcu_ctrl_board/board.h"
#include "mcu_ctrl_board/bridge.h"
#include "mcu_ctrl_board/params_cfg.h"
#include "mcu_sim.h"
#include "pty_pair.h"
#include "runtime/context.h"
#include "test_env.h"

namespace mcu_ctrl_board {
namespace {

using boardtest::FromSample;
using namespace std::chrono_literals;

class LinkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.Ok());
    dir_.Write(
        "[MCUSchedule]\nVersion=0.0.0.1\nCtrlMode=1\nLightDuration=10\nStartHour=0\n"
        "EndHour=23\nTakePhotoIntervalMinutes=60\n");
    ASSERT_TRUE(loadCfgParams().has_value());
    dir_.Write("[MCUSchedule]\nStartHour=6\n");
    ASSERT_TRUE(ModuleInitWith(boardtest::DepsOn(pty_.SlavePath())));
    Board->EnvDataOneCh.TryRecv();
    Board->EnvDataGrpCh.TryRecv();
    Board->ReqTakePhoCh.TryRecv();
  }
  void TearDown() override { ModuleExit(); }

  // Waits for the next entry of a channel, failing after a generous time.
  template <class T>
  std::optional<T> Next(const rt::Chan<T>& ch) {
    return ch.Recv(rt::Context::WithTimeout(rt::Context(), 10s));
  }

  boardtest::ScratchConfigDir dir_;
  mcusim::Pty pty_;
  mcusim::McuSim sim_{pty_.Master()};
};

TEST_F(LinkE2E, MCUDeliveriesReachTheChannels) {
  // The file read at start holds only StartHour=6, on top of the defaults.
  auto params = sim_.ParamsQuery();
  ASSERT_TRUE(params.has_value()) << params.error();
  EXPECT_EQ(*params, (mcusim::ParamBlock{0x00000001, 1, 10, 6, 23, 60}));

  std::vector<mcusim::Sample> group;
  for (uint32_t i = 0; i < 24; ++i) group.push_back(mcusim::Sample::Make(i));
  auto sent = sim_.SendGroup(group);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  auto list = Next(Board->EnvDataGrpCh);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 24u);
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ((*list)[i], FromSample(group[i])) << i;

  // The application asks for the current sample; the MCU replies.
  ASSERT_TRUE(MCBReqEnvCurData().has_value());
  auto request = sim_.ExpectEnvDataNowRequest(5000);
  ASSERT_TRUE(request.has_value()) << request.error();
  auto reply = sim_.SendNow(mcusim::Sample::Make(99));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(Next(Board->EnvDataOneCh), FromSample(mcusim::Sample::Make(99)));

  auto poll = sim_.StatusPoll(1);
  ASSERT_TRUE(poll.has_value()) << poll.error();
  EXPECT_EQ(*poll, 0x01u);  // online: the Internet is up and the server logged in
  EXPECT_EQ(Next(Board->ReqTakePhoCh), true);

  // The state set by the application reaches the MCU with the next poll.
  ASSERT_TRUE(MCBSetEnvStateBit(16).has_value());
  EXPECT_EQ(sim_.StatusPoll(0), 0x21u);
  ASSERT_TRUE(MCBSetEnvStateBit(0).has_value());
  auto bad = MCBSetCamStateBit(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "an error occurred while calling the C.MCBSetCamState function(-1)");
  EXPECT_EQ(bad.error().Code(), -1);

  // A new schedule reaches the MCU at its next query.
  ASSERT_TRUE(SaveCfgParams({.Version = "1.0.0.7",
                             .CtrlMode = 2,
                             .LightDuration = 12,
                             .StartHour = 7,
                             .EndHour = 19,
                             .TakePhotoInterval = 300})
                  .has_value());
  params = sim_.ParamsQuery();
  ASSERT_TRUE(params.has_value()) << params.error();
  EXPECT_EQ(*params, (mcusim::ParamBlock{0x01000007, 2, 12, 7, 19, 300}));

  // A damaged file: logged, and the query goes unanswered.
  boardtest::LogLines log;
  dir_.Write("[MCUSchedule]\nVersion=1.0.7\n");
  const uint8_t zero[4] = {};
  ASSERT_TRUE(sim_.Write(mcusim::Encode(mcusim::Type::ParamsQuery, zero)));
  EXPECT_TRUE(sim_.ExpectNoAnswer(500).has_value());
  EXPECT_EQ(log.Count("[MCUCtrlBoard] 加载MCU运行参数配置项失败: 配置文件"), 1);
}

TEST_F(LinkE2E, PowerOffWarningClosesTheChannel) {
  boardtest::LogLines log;
  rt::Chan<rt::Unit> off = NotifyPwrWillOff();
  ASSERT_TRUE(MCBSetCamStateBit(1).has_value());
  EXPECT_EQ(sim_.PowerOffWarning(), 0x04u);  // a photo under way: not passed on
  EXPECT_EQ(log.Count("to power off!"), 0);
  ASSERT_TRUE(MCBSetCamStateBit(0).has_value());

  EXPECT_EQ(sim_.PowerOffWarning(), 0x00u);
  EXPECT_FALSE(Next(off).has_value());  // closed: the wait ends without a value
  EXPECT_TRUE(off.Closed());
  EXPECT_EQ(log.Count("notified \"RTU\" to power off!"), 1);
  // The MCU repeats itself before the link closes: answered, nothing else.
  EXPECT_EQ(sim_.PowerOffWarning(), 0x00u);
}

TEST_F(LinkE2E, ScriptedLineWithFaults) {
  ASSERT_TRUE(sim_.SendGarbage(200, 7).has_value());
  const uint8_t code[] = {0};
  ASSERT_TRUE(sim_.SendDamaged(mcusim::Type::StatusPoll, code).has_value());
  std::vector<mcusim::Sample> one{mcusim::Sample::Make(1)};
  ASSERT_TRUE(sim_.SendGroup(one).has_value());
  EXPECT_EQ(Next(Board->EnvDataGrpCh)->size(), 1u);
  auto time = sim_.TimeSync(0x80000000u);  // synced by NTP here: the station's time comes back
  ASSERT_TRUE(time.has_value()) << time.error();
  EXPECT_GT(*time, 1600000000u);
}

}  // namespace
}  // namespace mcu_ctrl_board
