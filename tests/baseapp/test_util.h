// Helpers for the baseapp tests: running a piece of code in a child process with
// its standard output and error captured (the logger is process-wide, so each
// case gets a fresh process).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace baseapp::testing {

/// A scratch directory, `path`, removed with everything in it.
struct TempDir {
  testsupport::TempDir holder{"baseapp_test"};
  const std::string path = holder.Path();
};

struct ChildResult {
  int exitStatus = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

/// Runs `fn` in a forked child (which exits 0 after it unless `fn` ends the
/// process itself). The child is killed after 60 s so a hang fails the test.
ChildResult RunInChild(const std::function<void()>& fn);

using testsupport::ReadFile;
using testsupport::WriteFile;
/// Lines of `text` without their newline characters.
std::vector<std::string> Lines(const std::string& text);

}  // namespace baseapp::testing
