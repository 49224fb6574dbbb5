#include "baseapp/app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "baseapp/log.h"
#include "baseapp/path.h"
#include "test_util.h"

namespace baseapp {
namespace {

using testing::ReadFile;
using testing::RunInChild;
using testing::TempDir;

// A station directory with the logger writing plain lines to standard output.
void PrepareStation(const TempDir& dir) {
  // StatusDir is derived from the path given here, so this has to come before the directory is
  // created.
  SetPaths(dir.path + "/fieldrtu");
  ASSERT_TRUE(ExistsDir(StatusDir, true));
  LogConfig cfg;
  cfg.Level = static_cast<uint32_t>(Level::Info);
  InitLoggerWith(cfg, dir.path + "/unused.log");
}

TEST(App, SafeExitRunsTheWatcherWhichRemovesTheLock) {
  TempDir dir;
  auto r = RunInChild([&] {
    PrepareStation(dir);
    BlockStopSignals();
    SingleInstanceRun();
    const std::string lock = StatusDir + "/fieldrtu.lock";
    if (ReadFile(lock) != std::to_string(getpid())) _exit(3);
    const rt::Context child = rt::Context::WithCancel(StopContext());
    if (IsExit1() || IsExit2().Closed() || StopContext().Done()) _exit(4);
    SafeExit();
    if (!IsExit1() || !IsExit2().Closed()) _exit(5);
    if (!StopContext().Done() || !child.Done()) _exit(7);
    if (access(lock.c_str(), F_OK) == 0) _exit(6);
  });
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("[info]: Received signal: user defined signal 1\n")) << r.out;
}

// RequestStop (the station's own stop, e.g. on the MCU's power-off warning)
// stops the work under the stop context, yet it is no signal: the exit flag and
// channel stay as they are, and a later signal still sets them.
TEST(App, RequestStopCancelsTheStopContextButIsNoSignal) {
  TempDir dir;
  auto r = RunInChild([&] {
    PrepareStation(dir);
    BlockStopSignals();
    SingleInstanceRun();
    const rt::Context child = rt::Context::WithCancel(StopContext());
    RequestStop();
    if (!StopContext().Done() || !child.Done()) _exit(3);
    if (IsExit1() || IsExit2().Closed()) _exit(4);
    SafeExit();
    if (!IsExit1() || !IsExit2().Closed()) _exit(5);
  });
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
}

TEST(App, SecondInstanceLogsAndExitsWithZero) {
  TempDir dir;
  ASSERT_TRUE(ExistsDir(dir.path + "/status", true));
  const std::string lock = dir.path + "/status/fieldrtu.lock";
  int fd = open(lock.c_str(), O_RDONLY | O_CREAT, 0750);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file description, so the child's own open of the same path still
  // conflicts with this one. The descriptor is closed only after the child has ended, as closing
  // it would release the lock.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);  // this process is the running instance
  testing::WriteFile(lock, "1234");
  auto r = RunInChild([&] {
    PrepareStation(dir);
    SingleInstanceRun();
    _exit(9);  // not reached
  });
  close(fd);
  EXPECT_EQ(r.exitStatus, 0);
  auto lines = testing::Lines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_TRUE(lines[0].ends_with("[warning]: Another instance is already running!"));
  EXPECT_TRUE(lines[1].ends_with("[info]: Exited"));
  EXPECT_EQ(ReadFile(lock), "1234") << "the running instance's PID stays";
}

TEST(App, UnopenableLockFileIsFatal) {
  TempDir dir;
  auto r = RunInChild([&] {
    SetPaths(dir.path + "/fieldrtu");  // StatusDir was never made
    LogConfig cfg;
    InitLoggerWith(cfg, dir.path + "/unused.log");
    SingleInstanceRun();
  });
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.out.find("[fatal]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no such file or directory"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace baseapp
