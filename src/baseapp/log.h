// The process-wide levelled logger. Configured once by InitLogger from the [Log]
// section of config.ini; safe to call from any thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/format.h"

namespace baseapp {

/// Smaller is more severe; an entry is written when its level is at most the
/// configured one.
enum class Level : uint32_t { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

/// Where entries go: bit 2 console (standard output), bit 4 file; 0 nowhere.
inline constexpr uint32_t kTargetConsole = 2;
inline constexpr uint32_t kTargetFile = 4;

/// The [Log] section of config.ini.
struct LogConfig {
  uint32_t Level = static_cast<uint32_t>(baseapp::Level::Trace);  // key "Level"
  uint32_t Target = kTargetConsole;                               // key "Target"
  int64_t MaxSize = 0;     // "MaxFileSize", megabytes; 0 means 100
  int64_t MaxAge = 0;      // "MaxReserveDays"; 0 keeps backups regardless of age
  int64_t MaxBackups = 0;  // "MaxBackupFileCnts"; 0 keeps any number
  bool Compress = true;    // "IsCompress"
};

/// Level and target words as config.ini has them ("warn", "FILE"); unknown
/// level words give Info, unknown target words give no output.
Level LevelFromString(std::string_view word);
uint32_t TargetFromString(std::string_view word);

/// Reads the [Log] section of `iniPath` over the defaults; a missing file or
/// section gives the defaults.
LogConfig LoadLogConfig(const std::string& iniPath);
/// Builds the logger from `cfg`, with `logFile` for the file output. Replaces a
/// logger built before.
void InitLoggerWith(const LogConfig& cfg, const std::string& logFile);

/// Reads ConfigDir/config.ini and builds the logger (LogDir/ExeName.log).
/// Before this runs entries go to standard output at every level.
void InitLogger();
/// From now on entries are discarded; the log file is closed.
void ExitLogger();

/// Sees every entry that passes the level check, as level and message, before it
/// is written (also when no output is configured). Exists for tests; the callback
/// runs under the logger's lock and must not log. Null removes it.
using LogObserver = std::function<void(Level level, std::string_view message)>;
void SetLogObserver(LogObserver observer);

/// The last entries written (kept in memory, without their line ends), oldest
/// first: of those after entry number `after`, at most the last `max`. `next`
/// gets the number to pass as `after` next time. Any thread.
std::vector<std::string> RecentLogLines(uint64_t after, size_t max, uint64_t& next);
/// Changes the level until the next start; the outputs stay as configured.
void SetLogLevel(Level level);
/// The level entries are written at now.
Level CurrentLogLevel();

/// True when an entry of this level would be written (checked before formatting).
bool LogEnabled(Level level);
/// Writes one already formatted entry. A Fatal entry ends the process (status 1).
void LogWrite(Level level, const std::source_location& where, std::string_view message);

namespace log {

/// A format text together with the position of the statement that logs it.
struct Fmt {
  std::string_view text;
  std::source_location where;
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval Fmt(const S& s, std::source_location w = std::source_location::current())
      : text(s), where(w) {}
};

// Texts and errors given as arguments are often from outside (a request, a
// server's reply): their control characters are escaped (rt::FormatForLog).
template <class... A>
void Trace(Fmt f, const A&... a) {
  if (LogEnabled(Level::Trace)) LogWrite(Level::Trace, f.where, rt::FormatForLog(f.text, a...));
}
template <class... A>
void Debug(Fmt f, const A&... a) {
  if (LogEnabled(Level::Debug)) LogWrite(Level::Debug, f.where, rt::FormatForLog(f.text, a...));
}
template <class... A>
void Info(Fmt f, const A&... a) {
  if (LogEnabled(Level::Info)) LogWrite(Level::Info, f.where, rt::FormatForLog(f.text, a...));
}
template <class... A>
void Warn(Fmt f, const A&... a) {
  if (LogEnabled(Level::Warning)) LogWrite(Level::Warning, f.where, rt::FormatForLog(f.text, a...));
}
template <class... A>
void Error(Fmt f, const A&... a) {
  if (LogEnabled(Level::Error)) LogWrite(Level::Error, f.where, rt::FormatForLog(f.text, a...));
}
/// Writes the entry and ends the process at once with status 1.
template <class... A>
[[noreturn]] void Fatal(Fmt f, const A&... a) {
  LogWrite(Level::Fatal, f.where, rt::FormatForLog(f.text, a...));
  std::_Exit(1);
}

}  // namespace log
}  // namespace baseapp

extern "C" {
/// The driver level's way into the logger. `level` is one of "trace", "debug",
/// "info", "warn", "error", "fatal"; any other word is dropped. Any thread.
void LogFromApp(const char* level, const char* file, int line, const char* message);
}
