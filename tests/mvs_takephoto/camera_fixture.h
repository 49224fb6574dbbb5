// Shared set-up of the camera tests: a scratch directory, the stand-in's
// scenario file, the logger's entries, and the checks that every capture left
// nothing behind (SDK session, handle, frame, worker thread, lock file).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "camera_sim.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace camtest {

/// status/takephoto.lock beside the test binary, where the driver puts it.
std::string LockFilePath();
using testsupport::ThreadCount;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

struct ImageSize {
  int width = 0;
  int height = 0;
  int components = 0;
};
/// Decodes a JPEG file with libjpeg; nothing when it is not a valid JPEG.
bool DecodeJpeg(const std::string& path, ImageSize& size);

class CameraTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Writes the stand-in's scenario file (the events line is added).
  void Scenario(const std::string& text);
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  MvSimStats Stats() const;

  /// Logger entries (driver entries carry their "(from file:line): " prefix).
  std::vector<std::string> Lines() const;
  int Count(const std::string& needle) const;
  bool WaitFor(const std::string& needle, int ms) const;
  std::string EventsText() const { return ReadFile(Path("events")); }

 private:
  testsupport::TempDir tmp_{"camtest"};
  std::string dir_ = tmp_.Path();
  int threadsBefore_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace camtest
