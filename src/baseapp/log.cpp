/*
 * Composes log entries and hands them to an observer, standard output, a rotating file and a short
 * in-memory history. Callers first test a lock-free threshold; LogWrite then tests it again under
 * the logger's mutex, builds the line in a shared buffer and passes it on. Set-up, level changes,
 * observer changes and shutdown take the same mutex and bring the threshold up to date.
 * RecentLogLines reads the history by entry number, which is how the control socket follows the
 * log, and LogFromApp maps the driver level's words onto the same path.
 */
#include "baseapp/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <deque>
#include <memory>

#include "baseapp/path.h"
#include "baseapp/rotating_file_writer.h"
#include "baseapp/run_record.h"
#include "runtime/file.h"
#include "runtime/ini.h"
#include "runtime/sys_error.h"
#include "runtime/thread_annotations.h"
#include "settings/settings.h"

namespace baseapp {
namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int64_t kDefaultMaxMegabytes = 100;

struct Logger {
  rt::Mutex mu;  // one entry at a time: formatting, and writing to every output
  bool discard GUARDED_BY(mu) = false;
  // Whether an entry names its source file and line; on when the level is Debug or Trace.
  bool recordPosition GUARDED_BY(mu) = true;
  bool console GUARDED_BY(mu) = true;
  std::unique_ptr<RotatingFileWriter> file GUARDED_BY(mu);
  LogObserver observer GUARDED_BY(mu);
  uint32_t level GUARDED_BY(mu) = static_cast<uint32_t>(Level::Trace);
  // The second that stamp was formatted for; -1 makes the first entry format it.
  time_t stampSecond GUARDED_BY(mu) = -1;
  char stamp[32] GUARDED_BY(mu) = {};
  // Reused from entry to entry, which saves an allocation each time.
  std::string line GUARDED_BY(mu);
  // The last entries, for the control socket's "log"; recentEnd counts every
  // entry ever kept, so a follower asks for what came after its last one.
  std::deque<std::string> recent GUARDED_BY(mu);
  uint64_t recentEnd GUARDED_BY(mu) = 0;
};

// Together with the limit below this bounds the history's text to 1000 times 1024 bytes, about one
// megabyte.
constexpr size_t kRecentLines = 1000;
constexpr size_t kRecentLineMax = 1024;

// Never destroyed: threads may still log while the process exits.
Logger& TheLogger() {
  static Logger* logger = new Logger();
  return *logger;
}

// Most verbose level that is written, or -1 when nothing is written. Read
// without the lock so that suppressed entries cost no formatting.
std::atomic<int> g_threshold{static_cast<int>(Level::Trace)};
// The configured level, for the driver bridge's source prefix.
std::atomic<uint32_t> g_configuredLevel{static_cast<uint32_t>(Level::Trace)};

const char* LevelText(Level l) {
  static const char* const kTexts[] = {"panic", "fatal", "error", "warning",
                                       "info",  "debug", "trace"};
  auto i = static_cast<uint32_t>(l);
  return i < 7 ? kTexts[i] : "unknown";
}

// Gives "b.cpp" for "src/a/b.cpp" and the whole text when there is no slash. The result points
// into the argument and lives no longer than it.
std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Writes to standard error directly, because LogWrite calls it with the logger's lock held and
// logging from here would need that lock again.
void ReportWriteFailure(const rt::Error& e) {
  std::string msg = rt::Format("Failed to write to log, %v\n", e);
  (void)rt::WriteAll(2, msg, "/dev/stderr");
}

void AppendInt(std::string& out, long long v) {
  // The longest value, -9223372036854775808, takes 20 characters and the null.
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%lld", v);
  out.append(buf, static_cast<size_t>(n));
}

// With no output and no observer, nothing is written and nothing formatted.
void UpdateThresholdLocked(const Logger& lg) REQUIRES(lg.mu) {
  const bool anyOutput = lg.console || lg.file != nullptr || lg.observer != nullptr;
  // The configured number may lie above Trace, so it is capped at 6. With Warning the threshold is
  // 3 and levels 0 to 3 pass; -1 is below every level and lets none through.
  const int level = static_cast<int>(std::min<uint32_t>(lg.level, 6));
  g_threshold.store(!lg.discard && anyOutput ? level : -1, std::memory_order_relaxed);
}

}  // namespace

Level LevelFromString(std::string_view word) {
  std::string w = Lower(word);
  if (w == "panic") return Level::Panic;
  if (w == "fatal") return Level::Fatal;
  if (w == "error") return Level::Error;
  if (w == "warn") return Level::Warning;
  if (w == "debug") return Level::Debug;
  if (w == "trace") return Level::Trace;
  return Level::Info;
}

uint32_t TargetFromString(std::string_view word) {
  std::string w = Lower(word);
  if (w == "console") return kTargetConsole;
  if (w == "file") return kTargetFile;
  if (w == "all") return kTargetConsole | kTargetFile;
  return 0;
}

LogConfig LoadLogConfig(const std::string& iniPath) {
  LogConfig cfg;
  auto ini = rt::Ini::Load(iniPath);
  if (!ini) return cfg;
  namespace key = settings::key;
  const rt::IniSection* sec = ini->Find(key::LogLevel.section);
  if (sec == nullptr) return cfg;
  // A value that does not parse keeps the field's current value.
  (void)sec->GetInt(key::LogMaxFileSize.key, cfg.MaxSize);
  (void)sec->GetInt(key::LogMaxReserveDays.key, cfg.MaxAge);
  (void)sec->GetInt(key::LogMaxBackupFileCnts.key, cfg.MaxBackups);
  (void)sec->GetBool(key::LogIsCompress.key, cfg.Compress);
  // A missing key keeps the default, Trace, while a word that is present but unknown gives Info.
  if (const std::string* v = sec->Value(key::LogLevel.key))
    cfg.Level = static_cast<uint32_t>(LevelFromString(*v));
  // Likewise a missing key keeps the console, while an unknown word turns every output off.
  if (const std::string* v = sec->Value(key::LogTarget.key)) cfg.Target = TargetFromString(*v);
  return cfg;
}

void InitLoggerWith(const LogConfig& cfg, const std::string& logFile) {
  std::unique_ptr<RotatingFileWriter> file;
  if (cfg.Target & kTargetFile) {
    RotatingFileOptions opt;
    opt.path = logFile;
    int64_t mb = cfg.MaxSize > 0 ? cfg.MaxSize : kDefaultMaxMegabytes;
    // Capped so that the product cannot overflow: 100 megabytes give 104857600 bytes, and anything
    // above 8796093022207 megabytes gives INT64_MAX.
    opt.maxBytes = mb > INT64_MAX / kMegabyte ? INT64_MAX : mb * kMegabyte;
    // Zero or less leaves the option at its default. The days are capped at 1048576 before they
    // are multiplied, so 30 gives 2592000 seconds and a huge setting cannot overflow.
    if (cfg.MaxAge > 0)
      opt.maxAge = std::chrono::seconds(std::min<int64_t>(cfg.MaxAge, 1 << 20) * 86400);
    // A negative count becomes 0, and the upper bound keeps the value within int.
    opt.maxBackups = static_cast<int>(std::clamp<int64_t>(cfg.MaxBackups, 0, 1 << 30));
    opt.compress = cfg.Compress;
    file = std::make_unique<RotatingFileWriter>(std::move(opt));
  }
  const bool console = (cfg.Target & kTargetConsole) != 0;
  Logger& lg = TheLogger();
  // Declared outside the locked block, so the replaced file is closed after the lock is released
  // and does not hold up other threads.
  std::unique_ptr<RotatingFileWriter> old;
  {
    rt::MutexLock lk(lg.mu);
    old = std::move(lg.file);
    lg.file = std::move(file);
    lg.console = console;
    // Building the logger again after ExitLogger turns it back on.
    lg.discard = false;
    lg.recordPosition = cfg.Level >= static_cast<uint32_t>(Level::Debug);
    lg.level = cfg.Level;
    g_configuredLevel.store(cfg.Level, std::memory_order_relaxed);
    UpdateThresholdLocked(lg);
  }
}

void SetLogObserver(LogObserver observer) {
  Logger& lg = TheLogger();
  rt::MutexLock lk(lg.mu);
  lg.observer = std::move(observer);
  // An observer alone is enough for entries to pass, so setting or removing one can change the
  // threshold.
  UpdateThresholdLocked(lg);
}

void InitLogger() {
  InitLoggerWith(LoadLogConfig(ConfigDir + "/config.ini"), LogDir + "/" + ExeName + ".log");
}

void ExitLogger() {
  Logger& lg = TheLogger();
  std::unique_ptr<RotatingFileWriter> file;
  {
    rt::MutexLock lk(lg.mu);
    // A thread that passed the threshold earlier may be waiting for the lock; LogWrite checks this
    // flag once it has it and drops the entry.
    lg.discard = true;
    g_threshold.store(-1, std::memory_order_relaxed);
    file = std::move(lg.file);
  }
  // Closes the file and finishes any clean-up of backups.
  file.reset();
}

std::vector<std::string> RecentLogLines(uint64_t after, size_t max, uint64_t& next) {
  Logger& lg = TheLogger();
  rt::MutexLock lk(lg.mu);
  next = lg.recentEnd;
  // With 1500 entries ever kept and 1000 still held, this is 500. A call with after 0 and max 20
  // starts from 500, moves up to 1480 and returns entries 1481 to 1500, with next set to 1500.
  uint64_t first = lg.recentEnd - lg.recent.size();  // number of the oldest kept, less one
  uint64_t from = std::max(after, first);
  // The first test keeps the unsigned subtraction from wrapping when the caller's number is beyond
  // the end; such a call returns nothing.
  if (lg.recentEnd > from && lg.recentEnd - from > max) from = lg.recentEnd - max;
  std::vector<std::string> out;
  for (uint64_t i = from; i < lg.recentEnd; ++i)
    out.push_back(lg.recent[static_cast<size_t>(i - first)]);
  return out;
}

void SetLogLevel(Level level) {
  Logger& lg = TheLogger();
  rt::MutexLock lk(lg.mu);
  lg.level = static_cast<uint32_t>(level);
  lg.recordPosition = level >= Level::Debug;
  g_configuredLevel.store(lg.level, std::memory_order_relaxed);
  UpdateThresholdLocked(lg);
}

Level CurrentLogLevel() {
  // Reads the configured level, not the threshold, so the answer stays the same when nothing is
  // being written.
  return static_cast<Level>(
      std::min<uint32_t>(g_configuredLevel.load(std::memory_order_relaxed), 6));
}

bool LogEnabled(Level level) {
  // Without the lock a change may be seen a little late, which is why LogWrite asks again.
  return static_cast<int>(level) <= g_threshold.load(std::memory_order_relaxed);
}

void LogWrite(Level level, const std::source_location& where, std::string_view message) {
  Logger& lg = TheLogger();
  {
    rt::MutexLock lk(lg.mu);
    // The threshold is changed only under this lock, so this second check is exact.
    if (!lg.discard && LogEnabled(level)) {
      if (lg.observer) lg.observer(level, message);
      time_t now = std::time(nullptr);
      // The date text changes once a second at most, so entries within the same second reuse it.
      if (now != lg.stampSecond) {
        struct tm tmv {};
        localtime_r(&now, &tmv);
        std::strftime(lg.stamp, sizeof lg.stamp, "%Y-%m-%d %H:%M:%S", &tmv);
        lg.stampSecond = now;
      }
      std::string& line = lg.line;
      line.clear();
      // A finished line reads like "[stamp, PID: 42] [warning] (main.cpp:10): text".
      line += '[';
      line += lg.stamp;
      line += ", PID: ";
      AppendInt(line, ::getpid());
      line += "] [";
      line += LevelText(level);
      line += ']';
      if (lg.recordPosition) {
        line += " (";
        line += BaseName(where.file_name());
        line += ':';
        AppendInt(line, where.line());
        line += ')';
      }
      line += ": ";
      line += message;
      line += '\n';
      // Each output in turn; a failing one keeps the entry from the later ones.
      rt::Status s = rt::Ok();
      if (lg.console) s = rt::WriteAll(1, line, "/dev/stdout");
      if (s && lg.file) s = lg.file->Write(line);
      if (!s) ReportWriteFailure(s.error());
      // Kept even when an output failed, without its line end and cut to the limit, which counts
      // the prefix too. Adding one here and one to recentEnd keeps the numbering that
      // RecentLogLines works out.
      lg.recent.emplace_back(line.data(), std::min(line.size() - 1, kRecentLineMax));
      if (lg.recent.size() > kRecentLines) lg.recent.pop_front();
      ++lg.recentEnd;
      // Keeps one huge entry from pinning its memory for the rest of the run.
      if (line.capacity() > 64 * 1024) std::string().swap(line);
    }
    // Outside the check above, so a fatal entry ends the process even when logging is off. The
    // lock is still held, so no other entry can follow it; _Exit runs no destructors or exit
    // handlers.
    if (level == Level::Fatal) {
      RecordFatal(std::string(message));
      std::_Exit(1);
    }
  }
}

}  // namespace baseapp

extern "C" void LogFromApp(const char* level, const char* file, int line, const char* message) {
  using baseapp::Level;
  // A null level becomes an empty word, which matches nothing and is dropped.
  std::string_view word = level ? level : "";
  Level l;
  if (word == "trace") {
    l = Level::Trace;
  } else if (word == "debug") {
    l = Level::Debug;
  } else if (word == "info") {
    l = Level::Info;
  } else if (word == "warn") {
    l = Level::Warning;
  } else if (word == "error") {
    l = Level::Error;
  } else if (word == "fatal") {
    l = Level::Fatal;
  } else {
    return;
  }
  // Fatal goes on even when it would not be written, because LogWrite has to end the process.
  if (l != Level::Fatal && !baseapp::LogEnabled(l)) return;
  std::string msg = message ? message : "";
  if (baseapp::g_configuredLevel.load(std::memory_order_relaxed) >=
          static_cast<uint32_t>(Level::Debug) &&
      line > 0) {
    // Gives texts like "(from modem.c:42): no answer".
    msg = rt::Format("(from %s:%d): %s", baseapp::BaseName(file ? file : ""), line, msg);
  }
  // The position passed is this statement's own, so the driver's file and line appear only in the
  // prefix above.
  baseapp::LogWrite(l, std::source_location::current(), msg);
}
