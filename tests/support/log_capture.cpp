/*
 * Keeps the application's log records in one global list that tests copy, count, clear or wait on.
 * LogFromApp appends under the shared mutex and then wakes the waiters; a fatal record also ends
 * the process.
 */
#include "support/log_capture.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace testsupport {
namespace {
std::mutex g_mu;
std::condition_variable g_cv;
std::vector<LogRecord> g_records;
}  // namespace

std::vector<LogRecord> CapturedLog() {
  std::lock_guard lk(g_mu);
  // Returns a copy, so the caller can read it while other threads go on logging.
  return g_records;
}

void ClearLog() {
  std::lock_guard lk(g_mu);
  g_records.clear();
}

int CountLog(const std::string& needle) {
  std::lock_guard lk(g_mu);
  int n = 0;
  for (const auto& r : g_records) n += r.message.find(needle) != std::string::npos;
  return n;
}

bool WaitForLog(const std::string& needle, int ms) {
  std::unique_lock lk(g_mu);
  // The condition is tested before the first sleep, so a record logged earlier counts at once.
  return g_cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
    for (const auto& r : g_records)
      if (r.message.find(needle) != std::string::npos) return true;
    return false;
  });
}

}  // namespace testsupport

extern "C" void LogFromApp(const char* level, const char* file, int line, const char* message) {
  using namespace testsupport;
  std::string lv = level ? level : "";
  {
    std::lock_guard lk(g_mu);
    g_records.push_back({lv, file ? file : "", line, message ? message : ""});
  }
  g_cv.notify_all();
  if (lv == "fatal") {
    std::fprintf(stderr, "fatal: %s\n", message ? message : "");
    std::_Exit(1);
  }
}
