// The eth2 DHCP client's pid file: whatever it holds, only a real process id is
// ever signalled.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "air720u/nicmgr.h"
#include "baseapp/path.h"
#include "support/temp_dir.h"

namespace {

class PidFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // StatusDir is process-wide, so each test points it at its own temporary directory before it
    // touches the pid file.
    baseapp::StatusDir = dir_;
  }
  void TearDown() override {
    std::remove(air720u::eth2PidFile().c_str());
  }
  void Write(const std::string& text) {
    std::ofstream(air720u::eth2PidFile(), std::ios::trunc) << text;
  }
  testsupport::TempDir tmp_{"nicmgr-test"};
  std::string dir_ = tmp_.Path();
};

TEST_F(PidFile, OnlyAProcessIdThatKillCanNameCounts) {
  // Zero and negative numbers parse well, but kill reads them as process groups: 0 is the caller's
  // own group and -5 is group 5. They must come back as errors, not as a client that is merely
  // dead.
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      // 2^32 + 1 would reach process 1 once cut to a pid_t.
      {"beyond pid_t", "4294967297"},
      // More digits than a 32-bit long holds.
      {"beyond 32 bits", "99999999999999999999"},
      {"zero", "0"},
      {"negative", "-5"},
      {"not a number", "12ab"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    Write(c.text);
    EXPECT_FALSE(air720u::udhcpcEth2Exists().has_value()) << c.name;
    EXPECT_FALSE(air720u::killEth2Udhcpc().has_value()) << c.name;
  }
}

TEST_F(PidFile, ALiveClientIsFoundAndStopped) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child sleeps until a signal ends it; _exit keeps it from running the test program's own
    // exit code.
    pause();
    _exit(0);
  }
  // The blank and the line break around the number must be accepted.
  Write(" " + std::to_string(child) + "\n");
  auto exists = air720u::udhcpcEth2Exists();
  ASSERT_TRUE(exists.has_value()) << exists.error().Message();
  EXPECT_TRUE(*exists);
  EXPECT_TRUE(air720u::killEth2Udhcpc().has_value());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The wait status proves that SIGTERM ended the child, not a normal exit or another signal.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

}  // namespace
