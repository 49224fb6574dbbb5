// Helpers for the baseapp tests: temporary directories and running a piece of
// code in a child process with its standard output and error captured (the
// logger is process-wide, so each case gets a fresh process).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace baseapp::testing {

struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

struct ChildResult {
  int exitStatus = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

/// Runs `fn` in a forked child (which exits 0 after it unless `fn` ends the
/// process itself). The child is killed after 60 s so a hang fails the test.
ChildResult RunInChild(const std::function<void()>& fn);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
/// Lines of `text` without their newline characters.
std::vector<std::string> Lines(const std::string& text);

}  // namespace baseapp::testing
