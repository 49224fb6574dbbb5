// The AT channel against the modem simulator on a real pty.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "air720u/driver/air720u.h"
#include "modem_sim.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Eventually;
namespace fs = std::filesystem;

double Since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The first captured record that contains `needle`, or empty.
std::string Record(const std::string& needle) {
  for (const auto& r : testsupport::CapturedLog())
    if (r.message.find(needle) != std::string::npos) return r.level + " " + r.message;
  return "";
}

// Bytes the channel logged as dropped, over all its "discarded N bytes" lines.
int DiscardedBytes() {
  int total = 0;
  for (const auto& r : testsupport::CapturedLog()) {
    const auto at = r.message.find("discarded ");
    // The offset 10 is the length of "discarded " with its blank, so atoi starts at the number and
    // stops at the blank behind it: "discarded 9 bytes" adds 9. Bytes may be dropped in several
    // batches, so only the sum is reliable.
    if (at != std::string::npos) total += std::atoi(r.message.c_str() + at + 10);
  }
  return total;
}

// The channel is process-wide: the Air720U calls take no handle. TearDown therefore closes it
// after each test, and it runs before sim_ is destroyed, so the pty still exists at that point.
class Channel : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::ClearLog(); }
  void TearDown() override { Air720U_ComExit(); }
  // A failed ASSERT returns from this helper only, so callers wrap it in ASSERT_NO_FATAL_FAILURE
  // to end the test as well.
  void Open() { ASSERT_EQ(Air720U_ComInitOn(sim_.SlavePath().c_str()), 0); }
  modemsim::ModemSim sim_;
};

TEST_F(Channel, OpenAndQueryAHealthyModem) {
  ASSERT_NO_FATAL_FAILURE(Open());
  char imei[16] = {};
  EXPECT_EQ(Air720U_GetIMEI(imei), 15);
  EXPECT_STREQ(imei, "866714041234565");
  EXPECT_EQ(Air720U_GetCregState(), 1);
  EXPECT_EQ(Air720U_GetRSSIFromCSQ(), 24);
  EXPECT_EQ(Air720U_IsSimCardReady(), 1);
  char iccid[21] = {};
  EXPECT_EQ(Air720U_GetSimICCID(iccid), 20);
  EXPECT_STREQ(iccid, "89860321245512345678");
  // The list is compared whole and in order: ATE0 comes from opening, then one command per query.
  // A retry or an extra probe would fail here.
  EXPECT_EQ(sim_.Commands(), (std::vector<std::string>{"ATE0", "AT+CGSN", "AT+CREG?", "AT+CSQ",
                                                       "AT+CPIN?", "AT+ICCID"}));
  std::string sent = Record("send a cmd(4 bytes): ATE0");
  // rfind with position 0 is a prefix test. A missing record is an empty string and fails it too.
  EXPECT_EQ(sent.rfind("debug [Air720U] [/dev/pts/", 0), 0u) << sent;
  EXPECT_NE(Record("received a cmd ack(").find("debug"), std::string::npos);
  EXPECT_EQ(testsupport::CapturedLog().front().file, "air720u");
  EXPECT_EQ(Air720U_ComExit(), 0);
  EXPECT_EQ(Air720U_GetRSSIFromCSQ(), -1) << "a closed channel answers nothing";
}

TEST_F(Channel, PortThatCannotBeOpened) {
  EXPECT_EQ(Air720U_ComInitOn("/nonexistent/ttyUSB0"), -1);
  EXPECT_EQ(Record("failed to open"),
            "error [Air720U] failed to open the \"/nonexistent/ttyUSB0:115200(none parity)\" "
            "device!!");
}

TEST_F(Channel, EchoCommandAnsweredByErrorAlone) {
  sim_.SetReply("ATE0", {{"\r\nERROR\r\n"}});
  sim_.SetEcho(false);  // the reply is the nine bytes alone
  // The positive 7 means that the modem answered but refused, while a port that cannot be opened
  // gives -1.
  EXPECT_EQ(Air720U_ComInitOn(sim_.SlavePath().c_str()), 7);
  EXPECT_EQ(Record("echo mode"), "error [Air720U] failed to close echo mode!!");
  EXPECT_EQ(Air720U_GetCregState(), -1) << "the channel is closed again";
  sim_.SetReply("ATE0", {{"\r\nOK\r\n"}});
  EXPECT_EQ(Air720U_ComInitOn(sim_.SlavePath().c_str()), 0) << "and can be opened anew";
}

TEST_F(Channel, ErrorAloneEndsTheWaitAfterTheSettleTime) {
  ASSERT_NO_FATAL_FAILURE(Open());
  sim_.SetReply("AT+CSQ", {{"\r\nERROR\r\n"}});
  auto t0 = Clock::now();
  // The parser gives -7 to a reply that has neither the +CSQ line nor OK. The time limits below
  // show that the wait lasted the 50 ms settle time but ended far ahead of the nine-second
  // timeout.
  EXPECT_EQ(Air720U_GetRSSIFromCSQ(), -7);
  EXPECT_GE(Since(t0), 0.050);
  EXPECT_LT(Since(t0), 3.0);
}

TEST_F(Channel, ReplyGrowingAfterOkIsTakenOnceQuiet) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string head = "\r\n+CSQ: 17,99\r\n\r\nOK\r\n";
  const std::string tail = "\r\n+CREG: 1\r\n";
  // The tail comes 30 ms after the head, inside the 50 ms of quiet that the channel waits for, so
  // the wait starts again. The ack must then count 21 + 12 = 33 bytes; a channel that returned at
  // the first OK would report 21.
  sim_.SetReply("AT+CSQ", {{head, 0}, {tail, 30}});
  // Record returns the first match, so the ack of the ATE0 sent by Open has to be cleared away
  // first.
  testsupport::ClearLog();
  auto t0 = Clock::now();
  EXPECT_EQ(Air720U_GetRSSIFromCSQ(), 17);
  EXPECT_GE(Since(t0), 0.080) << "30 ms of growth plus 50 ms of quiet";
  std::string ack = Record("received a cmd ack(");
  EXPECT_NE(ack.find("ack(" + std::to_string(head.size() + tail.size()) + " bytes)"),
            std::string::npos)
      << ack;
  EXPECT_EQ(testsupport::CountLog("discarded"), 0) << "a taken reply is cleared silently";
}

TEST_F(Channel, UnsolicitedBytesAreDiscarded) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string ring = "\r\nRING\r\n";
  sim_.SendUnsolicited(ring);
  ASSERT_TRUE(testsupport::WaitForLog("bytes of meaningless data!", 5000));
  // The simulator sends them a byte at a time: the command goes out once all are dropped.
  EXPECT_TRUE(Eventually([&] { return DiscardedBytes() == static_cast<int>(ring.size()); }))
      << DiscardedBytes() << " bytes discarded";
  testsupport::ClearLog();
  EXPECT_EQ(Air720U_GetRSSIFromCSQ(), 24);
  std::string ack = Record("received a cmd ack(");
  EXPECT_EQ(ack.find("RING"), std::string::npos) << ack;
}

TEST_F(Channel, SilentModemTimesOutAfterNineSeconds) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // The reply stops in mid-line without an OK, so it never counts as complete. Its 9 bytes (CR, LF
  // and seven characters) are the ones reported as dropped below.
  sim_.SetReply("AT+CSQ", {{"\r\n+CSQ: 2"}});
  testsupport::ClearLog();
  auto t0 = Clock::now();
  EXPECT_EQ(Air720U_GetRSSIFromCSQ(), -1);
  EXPECT_GT(Since(t0), 8.5);
  EXPECT_LT(Since(t0), 11.0);
  EXPECT_NE(Record("timeout occurred").find("error [Air720U] [/dev/pts/"), std::string::npos);
  EXPECT_NE(Record("timeout occurred").find("waiting for the \"AT+CSQ\" command's ack!!"),
            std::string::npos);
  // The receive thread logs the dropped bytes after it has woken the caller.
  ASSERT_TRUE(testsupport::WaitForLog("discarded 9 bytes of meaningless data!", 5000));
  EXPECT_NE(Record("the received buffer has 9 bytes").find("trace"), std::string::npos);
  EXPECT_NE(Record("discarded 9 bytes of meaningless data!").find("warn"), std::string::npos);
}

// With the budget shortened to 2 s (the production 9 s is covered above): a
// query that waited 0.5 s for the channel has 1.5 s left for its reply.
TEST_F(Channel, LockWaitCountsAgainstTheReplyBudget) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // The budget is process-wide, so the destructor restores it even when an ASSERT leaves the test
  // early. It is declared before the future, whose destructor waits for the first query, so the
  // old value returns only after that query has ended.
  struct Budget {
    uint32_t saved = Air720U_SetExchangeBudgetMs(2000);
    ~Budget() { Air720U_SetExchangeBudgetMs(saved); }
  } budget;
  sim_.SetReply("AT+CGSN", {{"\r\n866714041234565\r\n\r\nOK\r\n", 500}});
  // With no reply at all, the second query can end only by running out of its budget.
  sim_.SetReply("AT+CSQ", {});
  auto first = std::async(std::launch::async, [] {
    char imei[16];
    return Air720U_GetIMEI(imei);
  });
  // The first holds the channel once its command is out.
  ASSERT_TRUE(testsupport::Eventually([&] {
    for (const std::string& c : sim_.Commands())
      if (c.find("AT+CGSN") != std::string::npos) return true;
    return false;
  }));
  auto t0 = Clock::now();
  EXPECT_EQ(Air720U_GetRSSIFromCSQ(), -1);
  double took = Since(t0);
  EXPECT_GT(took, 1.7) << "about 0.4 s for the lock and 1.5 s for the reply";
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(first.get(), 15);
}

class Repower : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ + "/gpio116");
    for (const char* f : {"/export", "/unexport", "/gpio116/direction", "/gpio116/value"})
      std::ofstream(dir_ + f) << "";
  }
  std::string Read(const std::string& f) { return testsupport::ReadFile(dir_ + f); }
  // Must stay declared before dir_, which is initialised from it.
  testsupport::TempDir tmp_{"air720u-gpio"};
  std::string dir_ = tmp_.Path();
};

TEST_F(Repower, HighThenLowAndTheModemComesBack) {
  modemsim::ModemSim sim;
  sim.WatchPower(dir_ + "/gpio116/value", 200, nullptr);
  EXPECT_EQ(Air720U_RepowerOn(dir_.c_str(), 300), 0);
  EXPECT_EQ(Read("/export"), "116");
  EXPECT_EQ(Read("/unexport"), "116");
  EXPECT_EQ(Read("/gpio116/direction"), "out");
  // A plain file shows just the final write. The high phase before it can be seen only through the
  // cycle that the simulator counts.
  EXPECT_EQ(Read("/gpio116/value"), "0");
  // The result is ignored on purpose: the check below decides, and it also fails on a second
  // cycle.
  Eventually([&] { return sim.PowerCycles() != 0; }, 2s, 20ms);
  EXPECT_EQ(sim.PowerCycles(), 1);
}

// The damage adds up from the last step back to the first. Each new fault hits an earlier step
// than the one before, so its code is returned although the later faults remain; the blocks cannot
// be reordered.
TEST_F(Repower, FailuresByStep) {
  fs::remove(dir_ + "/unexport");
  EXPECT_EQ(Air720U_RepowerOn(dir_.c_str(), 0), 0) << "unexport is allowed to fail";
  fs::remove(dir_ + "/gpio116/value");
  // A directory cannot be opened for writing even by root, whereas file permissions would not stop
  // root. The direction file is still intact, so only the value step fails.
  fs::create_directory(dir_ + "/gpio116/value");
  EXPECT_EQ(Air720U_RepowerOn(dir_.c_str(), 0), -4);
  fs::remove_all(dir_ + "/gpio116");
  EXPECT_EQ(Air720U_RepowerOn(dir_.c_str(), 0), -3);
  fs::remove(dir_ + "/export");
  EXPECT_EQ(Air720U_RepowerOn(dir_.c_str(), 0), -2);
  EXPECT_FALSE(fs::exists(dir_ + "/export")) << "sysfs files are never created";
}

}  // namespace
