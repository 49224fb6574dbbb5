// A private temporary directory per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

namespace swutil_test {

class TempDirTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static void Write(const std::string& path, const std::string& content) {
    testsupport::WriteFile(path, content);
  }
  static std::string Read(const std::string& path) { return testsupport::ReadFile(path); }

  testsupport::TempDir tmp_{"swutil"};
  std::string dir_ = tmp_.Path();
};

}  // namespace swutil_test
