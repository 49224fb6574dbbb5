// Placeholder logger: console only, every level. Replaced by the full logger.
#include "baseapp/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace baseapp {
namespace {
std::mutex g_mu;
bool g_exited = false;
LogObserver g_observer;
const char* LevelText(Level l) {
  static const char* const kTexts[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  auto i = static_cast<uint32_t>(l);
  return i < 7 ? kTexts[i] : "unknown";
}
}  // namespace

void InitLogger() {}
void SetLogObserver(LogObserver observer) {
  std::lock_guard lk(g_mu);
  g_observer = std::move(observer);
}
void ExitLogger() {
  std::lock_guard lk(g_mu);
  g_exited = true;
}
bool LogEnabled(Level) { return true; }

void LogWrite(Level level, const std::source_location& where, std::string_view message) {
  std::lock_guard lk(g_mu);
  if (g_exited) return;
  if (g_observer) g_observer(level, message);
  char ts[32];
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tmv);
  const char* file = strrchr(where.file_name(), '/');
  file = file ? file + 1 : where.file_name();
  std::printf("[%s, PID: %d] [%s] (%s:%u): %.*s\n", ts, getpid(), LevelText(level), file,
              where.line(), static_cast<int>(message.size()), message.data());
  std::fflush(stdout);
}

}  // namespace baseapp

extern "C" void LogFromApp(const char* level, const char* file, int line, const char* message) {
  using baseapp::Level;
  std::string msg = message ? message : "";
  if (line > 0) msg = rt::Format("(from %s:%d): %s", file ? file : "", line, msg);
  std::string_view w = level ? level : "";
  Level l;
  if (w == "trace") l = Level::Trace;
  else if (w == "debug") l = Level::Debug;
  else if (w == "info") l = Level::Info;
  else if (w == "warn") l = Level::Warning;
  else if (w == "error") l = Level::Error;
  else if (w == "fatal") l = Level::Fatal;
  else return;
  baseapp::LogWrite(l, std::source_location::current(), msg);
  if (l == Level::Fatal) std::_Exit(1);
}
