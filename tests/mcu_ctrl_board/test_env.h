// Helpers of the board module tests: a scratch ConfigDir, captured log entries
// and the status callbacks of packages that are not part of this test.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "baseapp/log.h"
#include "frame_codec.h"
#include "mcu_ctrl_board/board.h"
#include "support/temp_dir.h"

namespace boardtest {

/// A fresh directory that becomes baseapp::ConfigDir; removed afterwards.
class ScratchConfigDir {
 public:
  ScratchConfigDir();
  ~ScratchConfigDir();
  const std::string& Path() const { return path_; }
  std::string File() const { return path_ + "/mcuparams.ini"; }
  void Write(const std::string& text) const;
  std::string Read() const;

 private:
  testsupport::TempDir tmp_{"mcu_board_test"};
  std::string path_ = tmp_.Path();
};

/// Records the logger's entries while it lives.
class LogLines {
 public:
  LogLines();
  ~LogLines();
  std::vector<std::string> Lines(baseapp::Level level) const;
  int Count(const std::string& needle) const;

 private:
  struct Entry {
    baseapp::Level level;
    std::string message;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

/// What the status callbacks answer (the Internet, the server login, NTP).
struct Status {
  std::atomic<int> inet{1}, login{1}, ntp{1};
};
Status& StatusAnswers();

/// The station's start values with another serial device (a pty); the
/// schedule file is the one in the ConfigDir set at the call.
mcu_ctrl_board::Deps DepsOn(const std::string& device);

/// The sample as the board module holds it.
mcu_ctrl_board::SensorEnvData FromSample(const mcusim::Sample& s);

}  // namespace boardtest
