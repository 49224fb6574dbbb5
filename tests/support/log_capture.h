// Test stand-in for the application's LogFromApp: records every driver-level
// log record so tests can look for them. Link test_support instead of baseapp.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct LogRecord {
  std::string level;  // "trace", "debug", "info", "warn", "error", "fatal"
  std::string file;
  int line;
  std::string message;
};

/// Every record since the last ClearLog(), oldest first.
std::vector<LogRecord> CapturedLog();
void ClearLog();
/// Number of captured records whose message contains `needle`.
int CountLog(const std::string& needle);
/// Waits up to `ms` for a record containing `needle`; true when seen.
bool WaitForLog(const std::string& needle, int ms);

}  // namespace testsupport
