// The MCU frame protocol through a real pty, byte for byte.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "frame_codec.h"
#include "mcu_ctrl_board/driver/mcu_ctrl_board.h"
#include "mcu_sim.h"
#include "pty_pair.h"
#include "stubs.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "swapi/swutil.h"

namespace {

using mcusim::Bytes;
using testsupport::ClearLog;
using testsupport::CountLog;
using testsupport::Eventually;
using testsupport::WaitForLog;

constexpr int kWaitMs = 5000;  // generous: the machine may be loaded

// Takes the place of the real clock call for every McuLink test. Returning 0 reports success to
// the driver, and only the whole seconds are kept for the tests to compare.
int FakeClock(const struct timeval* tv) {
  stubs::Get().clockSetTo = tv->tv_sec;
  return 0;
}

// Sample i is made from first + i, so the same arguments with hostOrder set give the bytes
// expected at the callback for what was sent on the wire.
Bytes Samples(int count, uint32_t first = 0, bool hostOrder = false) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    auto s = mcusim::Sample::Make(first + static_cast<uint32_t>(i));
    Bytes b = hostOrder ? s.HostOrder() : s.Wire();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

class McuLink : public ::testing::Test {
 protected:
  // The fake clock and the reset state come before the port is opened, so that no received time
  // can reach the machine's clock. The log is cleared last, which keeps the records of the opening
  // out of the counts.
  void SetUp() override {
    sw_set_clock_setter(FakeClock);
    stubs::Get().Reset();
    ASSERT_TRUE(pty_.Ok());
    ASSERT_EQ(MCBComInitDevice(pty_.SlavePath().c_str()), 0);
    ClearLog();
  }
  // Runs before pty_ is destroyed, so the driver lets go of the slave side while the master is
  // still open.
  void TearDown() override { MCBComExit(); }

  void Write(const Bytes& b) {
    // A short write fails the test, but the ASSERT leaves only this helper: the caller goes on to
    // its own checks.
    ASSERT_EQ(write(pty_.Master(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }

  // Reads exactly n bytes (fewer on time-out).
  Bytes Read(size_t n, int ms = kWaitMs) {
    Bytes out;
    // One deadline for the whole answer: bytes arriving in small pieces do not extend the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{pty_.Master(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t buf[512];
      // Asks for no more than is still missing, for example 6 bytes when 4 of 10 are in. Anything
      // beyond n stays in the pty for the next Read or for NothingMore.
      ssize_t r = read(pty_.Master(), buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

  // The answer to `wire`, or nothing once `doneLog` is logged.
  Bytes Exchange(const Bytes& wire, size_t answerSize) {
    Write(wire);
    // A time-out shows up as a shorter result, which then fails the caller's comparison.
    return Read(answerSize);
  }

  // Only a time-out of poll counts as silence. Call it after a sign that the driver has dealt with
  // the input, such as a log record or a callback count; otherwise it could pass before the frame
  // is even looked at.
  bool NothingMore(int ms = 150) {
    pollfd p{pty_.Master(), POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

  mcusim::Pty pty_;
};

TEST(Crc16, ModbusCheckValues) {
  const auto* digits = reinterpret_cast<const uint8_t*>("123456789");
  EXPECT_EQ(CRC16(digits, 9), 0x4B37);
  // With no bytes the result is the start value of the CRC.
  EXPECT_EQ(CRC16(digits, 0), 0xFFFF);
  // The CRC travels low byte first: 0x23C0 ends the sample request as C0 23, and 0xE181 ends the
  // group acknowledgement as 81 E1.
  const uint8_t req[] = {0x01, 0x05}, ack[] = {0x01, 0x02};
  EXPECT_EQ(CRC16(req, 2), 0x23C0);
  EXPECT_EQ(CRC16(ack, 2), 0xE181);
}

TEST(McuLinkOpen, MissingDeviceFailsWithMinusTwo) {
  testsupport::ClearLog();
  EXPECT_EQ(MCBComInitDevice("/nonexistent/ttyX"), -2);
  EXPECT_EQ(CountLog("[MCUCtrlBoard] failed to open the \"/nonexistent/ttyX:115200(none parity)\" "
                     "device!!"),
            1);
  // Closed: everything that needs the link refuses.
  EXPECT_EQ(MCBSetCamStateBit(1), -1);
  EXPECT_EQ(MCBSetEnvStateBit(1), -1);
  EXPECT_EQ(MCBSetMNTStateBit(1), -1);
  EXPECT_EQ(MCBReqEnvCurData(), -1);
  // Closing after a failed open still reports success.
  EXPECT_EQ(MCBComExit(), 0);
}

// Frames that must be refused or ignored: the record that says why, and no answer.
TEST_F(McuLink, RefusedInputIsLoggedAndNeverAnswered) {
  Bytes badCrc = mcusim::BuildFrame(0x01, Bytes{0x00});
  // The frame is 7D 01 01 00, two CRC bytes and 7E, so index 4 is the low CRC byte. It is changed
  // before escaping, so the wire form stays well formed and only the CRC is wrong.
  badCrc[4] ^= 0x40;
  struct Case {
    const char* name;
    Bytes wire;
    std::string record;
  } cases[] = {
      {"sample request sent by the MCU",
       {0x7D, 0x01, 0x05, 0xC0, 0x23, 0x7E},
       "received a request with invalid data length!!"},
      {"group of 25 samples", mcusim::Encode(0x02, Samples(25)),
       "received a request with invalid data length!!"},
      {"group payload of 15 bytes", mcusim::Encode(0x02, Bytes(15, 0x11)),
       "received a request with invalid data length!!"},
      {"poll without code", mcusim::Encode(0x01, Bytes{}),
       "received a request with invalid data length!!"},
      {"time of 3 bytes", mcusim::Encode(0x03, Bytes{1, 2, 3}),
       "received a request with invalid data length!!"},
      {"unknown type 07", mcusim::Encode(0x07, Bytes{}), "unknown a data req(type=0x07)!"},
      {"wrong CRC", mcusim::Escape(badCrc), "received a request with invalid crc16("},
      {"lone byte", {0x41}, "discarded 1 bytes of meaningless data!"},
      {"escape at the start", {0x7D, 0x5D}, "discarded 2 bytes of meaningless data!"},
      {"too short once unescaped",
       {0x7D, 0x01, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E},
       "failed to unescape the received request(5)!!"},
  };
  // All cases share one open link, so bytes left over from one would spoil the next. In the last
  // case 7D 01 7D 5E 7D 5D 7E shrinks to 7D 01 7E 7D 7E: five bytes, one fewer than a frame
  // without payload.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases expect the same record, so one left by an earlier case would end the wait too
    // soon.
    ClearLog();
    Write(c.wire);
    EXPECT_TRUE(WaitForLog(c.record, kWaitMs));
    EXPECT_TRUE(NothingMore());
  }
  EXPECT_EQ(stubs::Get().oneCalls + stubs::Get().groupCalls, 0);
  // The port prefix comes with the records about the line.
  EXPECT_GE(CountLog("[MCUCtrlBoard] [" + pty_.SlavePath() + ":115200(no parity)]"), 1);
}

// 24 samples are the most a group may hold; the 25 of the test above are refused. The
// acknowledgement repeats type 02 and has no payload.
TEST_F(McuLink, GroupOf24IsAcknowledgedAndHandedOverInHostOrder) {
  Bytes answer = Exchange(mcusim::Encode(0x02, Samples(24)), 6);
  EXPECT_EQ(answer, (Bytes{0x7D, 0x01, 0x02, 0x81, 0xE1, 0x7E}));
  // Read without waiting, so the driver has to hand the group over before it acknowledges it.
  EXPECT_EQ(stubs::Get().groupCalls, 1);
  std::lock_guard lk(stubs::Get().mu);
  EXPECT_EQ(stubs::Get().lastGroup, Samples(24, 0, true));
}

TEST_F(McuLink, OneSampleIsHandedOverAndNotAnswered) {
  Write(mcusim::Encode(0x05, Samples(1, 7)));
  // There is no answer to wait for, so the counter is the signal. The stub raises it after storing
  // the bytes, so lastOne is complete by then.
  ASSERT_TRUE(Eventually([] { return stubs::Get().oneCalls == 1; }));
  EXPECT_TRUE(NothingMore());
  std::lock_guard lk(stubs::Get().mu);
  EXPECT_EQ(stubs::Get().lastOne, Samples(1, 7, true));
}

TEST_F(McuLink, EscapedBytesAreRestoredAndALoneEscapeIsKept) {
  // Temperature 0x7E7E travels as 7D 5E 7D 5E.
  mcusim::Sample s = mcusim::Sample::Make(3);
  s.temperature = 0x7E7E;
  Write(mcusim::Encode(0x05, s.Wire()));
  ASSERT_TRUE(Eventually([] { return stubs::Get().oneCalls == 1; }));
  {
    std::lock_guard lk(stubs::Get().mu);
    EXPECT_EQ(stubs::Get().lastOne, s.HostOrder());
  }

  // Illuminance 00 7D 01 00 with its 7D sent bare: it stays a 7D.
  s.illuminance = 0x007D0100;
  Bytes frame = mcusim::BuildFrame(0x05, s.Wire());
  Bytes wire{frame.front()};
  // Escapes the inner bytes one at a time, leaving the 7D and 7E at the ends alone. Each byte is
  // wrapped in two zeros for Escape: a result of 3 bytes means it needed no escape, and a longer
  // one holds the pair to copy between the zeros.
  for (size_t i = 1; i + 1 < frame.size(); ++i) {
    // 7D 01 is no escape pair, unlike 7D 5D and 7D 5E, so the receiver has to keep both bytes.
    bool bare = frame[i] == 0x7D && frame[i + 1] == 0x01;
    Bytes one = mcusim::Escape(Bytes{0x00, frame[i], 0x00});
    if (bare || one.size() == 3) {
      wire.push_back(frame[i]);
    } else {
      wire.insert(wire.end(), one.begin() + 1, one.end() - 1);
    }
  }
  wire.push_back(frame.back());
  Write(wire);
  ASSERT_TRUE(Eventually([] { return stubs::Get().oneCalls == 2; }));
  std::lock_guard lk(stubs::Get().mu);
  EXPECT_EQ(stubs::Get().lastOne, s.HostOrder());
}

TEST_F(McuLink, AnswerCrcBytesAreEscaped) {
  // A time whose answer CRC holds 7D or 7E (and the time itself neither).
  uint32_t t = 0x10000000;
  // The plain frame has 10 bytes, with the CRC at 7 and 8. A size of 11 after escaping means
  // exactly one escaped byte, and crcNeeds puts it in the CRC.
  for (;; ++t) {
    Bytes frame = mcusim::BuildFrame(
        0x03, Bytes{uint8_t(t >> 24), uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)});
    bool crcNeeds = frame[7] == 0x7D || frame[7] == 0x7E || frame[8] == 0x7D || frame[8] == 0x7E;
    if (crcNeeds && mcusim::Escape(frame).size() == 11) break;
  }
  Bytes payload{uint8_t(t >> 24), uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)};
  Bytes expected = mcusim::Encode(0x03, payload);
  ASSERT_EQ(expected.size(), 11u);
  EXPECT_EQ(Exchange(expected, 11), expected);  // the MCU's time is echoed
  EXPECT_EQ(stubs::Get().clockSetTo, static_cast<int64_t>(t));
}

// Code 3 passes nothing on, the first code 1 does, and the 2 and 1 after it leave the count at 1.
TEST_F(McuLink, OnlyTheFirstPhotoRequestIsPassedOn) {
  mcusim::McuSim sim(pty_.Master());
  ASSERT_TRUE(sim.StatusPoll(3).has_value());
  EXPECT_EQ(stubs::Get().photoCalls, 0);
  ASSERT_TRUE(sim.StatusPoll(1).has_value());
  ASSERT_TRUE(sim.StatusPoll(2).has_value());
  ASSERT_TRUE(sim.StatusPoll(1).has_value());
  EXPECT_EQ(stubs::Get().photoCalls, 1);
}

// The state travels as four bytes, high byte first, which makes a 10-byte answer. Bit 0 needs both
// the Internet and the login; the setters supply the other bits.
TEST_F(McuLink, StateWordOnTheWire) {
  auto& st = stubs::Get();
  ASSERT_EQ(MCBSetCamStateBit(1), 0);
  EXPECT_EQ(Exchange(mcusim::Encode(0x01, Bytes{0}), 10),
            mcusim::Encode(0x01, Bytes{0x00, 0x00, 0x00, 0x04}));
  EXPECT_EQ(st.loginCalls, 0);  // not asked while the Internet is down

  st.inet = 1;
  st.login = 1;
  EXPECT_EQ(Exchange(mcusim::Encode(0x01, Bytes{0}), 10),
            mcusim::Encode(0x01, Bytes{0x00, 0x00, 0x00, 0x05}));

  // A photo under way: the warning is answered but not passed on.
  EXPECT_EQ(Exchange(mcusim::Encode(0x06, Bytes{0x01}), 10),
            mcusim::Encode(0x06, Bytes{0x00, 0x00, 0x00, 0x05}));
  EXPECT_EQ(st.powerOffCalls, 0);

  mcusim::McuSim sim(pty_.Master());
  // Values 1 and 16 select different bits: 0x04 and 0x08 for Cam, 0x10 and 0x20 for Env. Each
  // replaces the other, and 0 clears both. MNT has 0x02 alone and takes no 16.
  struct Step {
    int (*setter)(uint8_t);
    uint8_t value;
    uint32_t state;  // with bit 0 from the poll
  } steps[] = {
      {MCBSetCamStateBit, 16, 0x09}, {MCBSetCamStateBit, 0, 0x01}, {MCBSetEnvStateBit, 1, 0x11},
      {MCBSetEnvStateBit, 16, 0x21}, {MCBSetEnvStateBit, 0, 0x01}, {MCBSetMNTStateBit, 1, 0x03},
      {MCBSetMNTStateBit, 0, 0x01},  {MCBSetCamStateBit, 1, 0x05}, {MCBSetCamStateBit, 0, 0x01},
  };
  for (const auto& s : steps) {
    ASSERT_EQ(s.setter(s.value), 0);
    auto state = sim.StatusPoll(0);
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(*state, s.state) << int(s.value);
  }
  EXPECT_EQ(MCBSetCamStateBit(2), -1);
  EXPECT_EQ(MCBSetEnvStateBit(17), -1);
  EXPECT_EQ(MCBSetMNTStateBit(16), -1);

  // Nothing under way (bit 0 alone): the warning goes to the application.
  auto state = sim.PowerOffWarning();
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(*state, 0x01u);
  EXPECT_EQ(st.powerOffCalls, 1);
  EXPECT_EQ(CountLog("notified \"RTU\" to power off!"), 1);
}

TEST_F(McuLink, TimeSync) {
  auto& st = stubs::Get();
  // Beyond what the clock call takes: refused, warned about, still echoed.
  EXPECT_EQ(Exchange(mcusim::Encode(0x03, Bytes{0x80, 0x00, 0x00, 0x00}), 10),
            mcusim::Encode(0x03, Bytes{0x80, 0x00, 0x00, 0x00}));
  EXPECT_EQ(CountLog("failed to set local time to 2147483648 with MCU clock!"), 1);
  // Still the value from Reset, so the clock setter was not called.
  EXPECT_EQ(st.clockSetTo, -1);

  EXPECT_EQ(Exchange(mcusim::Encode(0x03, Bytes{0x65, 0x00, 0x00, 0x00}), 10),
            mcusim::Encode(0x03, Bytes{0x65, 0x00, 0x00, 0x00}));
  EXPECT_EQ(st.clockSetTo, 0x65000000);
  EXPECT_EQ(CountLog("set local time to 1694498816 with MCU clock"), 1);

  // Set by NTP: the station's own time goes back and the clock stays alone.
  st.ntp = 1;
  // Back to -1, or the time set above would hide whether the setter is called again.
  st.clockSetTo = -1;
  mcusim::McuSim sim(pty_.Master());
  // The 5 sent is far from the present time, so a mere echo would fail the comparison below.
  auto answer = sim.TimeSync(5);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_NEAR(static_cast<double>(*answer), static_cast<double>(time(nullptr)), 5.0);
  EXPECT_EQ(st.clockSetTo, -1);
}

// The 10 payload bytes are the version in four, high byte first, then 1, 10, 0 and 23 in one byte
// each, and 60 in two (00 3C). Framing adds 6, which gives 16.
TEST_F(McuLink, ParamsQuery) {
  ASSERT_EQ(MCBConfParameters(1, 1, 10, 0, 23, 60), 0);
  EXPECT_EQ(
      Exchange(mcusim::Encode(0x04, Bytes{0, 0, 0, 0}), 16),
      mcusim::Encode(0x04, Bytes{0x00, 0x00, 0x00, 0x01, 0x01, 0x0A, 0x00, 0x17, 0x00, 0x3C}));
  EXPECT_EQ(stubs::Get().loadCalls, 1);

  // The application could not reload them: no answer.
  stubs::Get().loadResult = -2;
  Write(mcusim::Encode(0x04, Bytes{9, 9, 9, 9}));
  // The parameters are reloaded at each query, so the second call shows that this one was handled
  // before the silence is checked.
  ASSERT_TRUE(Eventually([] { return stubs::Get().loadCalls == 2; }));
  EXPECT_TRUE(NothingMore());
}

TEST_F(McuLink, RequestForTheCurrentSample) {
  ASSERT_EQ(MCBReqEnvCurData(), 0);
  EXPECT_EQ(Read(6), (Bytes{0x7D, 0x01, 0x05, 0xC0, 0x23, 0x7E}));
  EXPECT_EQ(CountLog("[MCUCtrlBoard] sent a request(6 bytes)(hex): 7d0105c0237e"), 1);
  MCBComExit();
  EXPECT_EQ(MCBReqEnvCurData(), -1);
}

TEST_F(McuLink, DisturbedLine) {
  mcusim::McuSim sim(pty_.Master());
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    // The fixed seeds make every run send the same noise, and the poll after each shows that the
    // link has recovered.
    auto r = sim.SendGarbage(64, seed);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(sim.StatusPoll(0).has_value());
  }
  const uint8_t code[] = {0};
  auto damaged = sim.SendDamaged(mcusim::Type::StatusPoll, code);
  ASSERT_TRUE(damaged.has_value()) << damaged.error();

  // Split into pieces with pauses: still one frame.
  Bytes poll = mcusim::Encode(0x01, Bytes{0});
  ASSERT_TRUE(sim.WriteSplit(poll, 4, 30));
  auto f = sim.ReadFrame(kWaitMs);
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->type, 0x01);

  // A frame cut short swallows the next one; the one after that is answered.
  Write(Bytes(poll.begin(), poll.end() - 2));
  // The damaged frame sent earlier may have logged the same record.
  ClearLog();
  Write(poll);
  EXPECT_TRUE(WaitForLog("invalid crc16", kWaitMs));
  EXPECT_TRUE(NothingMore());
  EXPECT_TRUE(sim.StatusPoll(0).has_value());
}

}  // namespace
