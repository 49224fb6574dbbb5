#include "camera_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "baseapp/log.h"
#include "support/eventually.h"

namespace camtest {

std::string LockFilePath() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/status/takephoto.lock";
}

// A thread that was just joined may still be listed for a moment (under
// user-mode emulation the join returns before the thread has gone): the count
// once it has stopped falling, within a second.
int SettledThreadCount() {
  int count = ThreadCount();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int now = ThreadCount();
    if (now >= count) return now;
    count = now;
  }
  return count;
}

// Waits up to two seconds for the count to come down to `want`.
int ThreadCountDownTo(int want) {
  int count = ThreadCount();
  testsupport::Eventually([&] { return (count = ThreadCount()) <= want; }, std::chrono::seconds(2),
                          std::chrono::milliseconds(10));
  return count;
}

void CameraTest::SetUp() {
  setenv(MVCAM_SIM_SCENARIO_ENV, Path("scenario").c_str(), 1);
  Scenario("preset = manual");
  // A test that broke off earlier may have left the status directory replaced.
  const std::string status = std::filesystem::path(LockFilePath()).parent_path().string();
  if (Exists(status) && !std::filesystem::is_directory(status)) std::filesystem::remove(status);

  baseapp::LogConfig quiet;
  quiet.Target = 0;  // entries reach the observer only
  baseapp::InitLoggerWith(quiet, "");
  baseapp::SetLogObserver([this](baseapp::Level, std::string_view message) {
    {
      std::lock_guard lk(mu_);
      lines_.emplace_back(message);
    }
    cv_.notify_all();
  });
  MvSim_ResetStats();
  // A sanitizer starts a helper thread along with the first thread of the
  // process: let that happen before counting.
  std::thread([] {}).join();
  threadsBefore_ = SettledThreadCount();
}

void CameraTest::TearDown() {
  const MvSimStats s = Stats();
  EXPECT_EQ(s.sessions, 0) << "SDK left initialised";
  EXPECT_EQ(s.liveHandles, 0) << "handle leaked";
  EXPECT_EQ(s.openDevices, 0);
  EXPECT_EQ(s.grabbing, 0);
  EXPECT_EQ(s.framesOutstanding, 0) << "frame not returned";
  EXPECT_EQ(s.initCalls, s.finalizeCalls);
  EXPECT_FALSE(Exists(LockFilePath())) << "lock file left on disk";
  EXPECT_EQ(ThreadCountDownTo(threadsBefore_), threadsBefore_) << "thread left behind";
  baseapp::SetLogObserver(nullptr);
  unsetenv(MVCAM_SIM_SCENARIO_ENV);
}

void CameraTest::Scenario(const std::string& text) {
  WriteFile(Path("scenario"), text + "\nevents = " + Path("events") + "\n");
}

MvSimStats CameraTest::Stats() const {
  MvSimStats s{};
  MvSim_GetStats(&s);
  return s;
}

std::vector<std::string> CameraTest::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

int CameraTest::Count(const std::string& needle) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

bool CameraTest::WaitFor(const std::string& needle, int ms) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  });
}

}  // namespace camtest
