/*
 * Gives the board tests a controlled environment: a scratch config directory, captured log
 * entries, start values for a chosen device, and settable answers for the RTU status callbacks.
 * The callbacks read one process-wide Status, so a value a test changes stays until it is set
 * back. Linking this in also replaces the clock setter with one that does nothing.
 */
#include "test_env.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "baseapp/path.h"
#include "mcu_ctrl_board/driver/mcu_ctrl_board.h"
#include "swapi/swutil.h"
#include "support/files.h"

namespace boardtest {

ScratchConfigDir::ScratchConfigDir() {
  baseapp::ConfigDir = path_;
}

ScratchConfigDir::~ScratchConfigDir() {
  // Runs before tmp_ is destroyed, as members go after the destructor body; the error code keeps a
  // failure here from throwing.
  std::error_code ec;
  // A test may have taken the permissions away; the holder removes the rest.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
}

void ScratchConfigDir::Write(const std::string& text) const {
  testsupport::WriteFile(File(), text);
}

std::string ScratchConfigDir::Read() const {
  return testsupport::ReadFile(File());
}

mcu_ctrl_board::Deps DepsOn(const std::string& device) {
  mcu_ctrl_board::Deps deps = mcu_ctrl_board::DefaultDeps();
  deps.device = device;
  return deps;
}

LogLines::LogLines() {
  baseapp::SetLogObserver([this](baseapp::Level level, std::string_view message) {
    // The observer and the readers share mu_, so entries may be logged from other threads while a
    // test reads.
    std::lock_guard lk(mu_);
    entries_.push_back({level, std::string(message)});
  });
}

LogLines::~LogLines() { baseapp::SetLogObserver(nullptr); }

std::vector<std::string> LogLines::Lines(baseapp::Level level) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.level == level) out.push_back(e.message);
  return out;
}

int LogLines::Count(const std::string& needle) const {
  std::lock_guard lk(mu_);
  int n = 0;
  // Adds one per matching entry, however often the needle occurs in it.
  for (const auto& e : entries_) n += e.message.find(needle) != std::string::npos;
  return n;
}

mcu_ctrl_board::SensorEnvData FromSample(const mcusim::Sample& s) {
  mcusim::Bytes b = s.HostOrder();
  mcu_ctrl_board::SensorEnvData d;
  // Copies raw bytes, so HostOrder() must yield at least sizeof d bytes laid out as SensorEnvData.
  std::memcpy(&d, b.data(), sizeof d);
  return d;
}

Status& StatusAnswers() {
  static Status s;
  return s;
}

namespace {
// Tests never set the machine's clock.
int NoClock(const struct timeval*) { return 0; }
struct InstallNoClock {
  InstallNoClock() { sw_set_clock_setter(NoClock); }
} g_installNoClock;
}  // namespace

}  // namespace boardtest

extern "C" {
int RTU_IsInetAvailable(void) { return boardtest::StatusAnswers().inet; }
int RTU_IsLoginMqServer(void) { return boardtest::StatusAnswers().login; }
int RTU_IsSyncedNtpTime(void) { return boardtest::StatusAnswers().ntp; }
}
