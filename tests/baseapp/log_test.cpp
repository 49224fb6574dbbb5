/*
 * Runs the logger end to end: an ini text becomes a LogConfig, the logger is started from it,
 * entries go in through the log calls or the driver bridge, and the text that comes out is
 * compared with what is expected. The logging is done in child processes, so that logger state and
 * fatal exits stay out of the test runner. The parent then checks the captured streams, the exit
 * status and the log file. The configured level decides between two line shapes, with or without a
 * source position, and a regular expression describes each.
 */
#include "baseapp/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "swapi/swlog.h"
#include "test_util.h"

namespace baseapp {
namespace {

using testing::Lines;
using testing::ReadFile;
using testing::RunInChild;
using testing::TempDir;
using testing::WriteFile;

// Group 1 is the level word and group 2 the message. The file name is fixed to this test's own, so
// a match also proves that the position recorded is the caller's and not one inside the logger.
const std::regex kPositioned(
    R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d, PID: \d+\] \[(\w+)\] \(log_test\.cpp:\d+\): (.*))");
// The colon must follow the level's bracket directly, so a line that carries a position does not
// match this shape.
const std::regex kPlain(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d, PID: \d+\] \[(\w+)\]: (.*))");

// Builds the logger from `ini` (none when empty) with its file in `dir`.
void InitFrom(const TempDir& dir, const std::string& ini) {
  // An empty `ini` leaves the file unwritten, which sends LoadLogConfig down its missing-file
  // path. The "log" subdirectory is not made here either: tests with a file target rely on the
  // logger creating it.
  const std::string cfg = dir.path + "/config.ini";
  if (!ini.empty()) WriteFile(cfg, ini);
  InitLoggerWith(LoadLogConfig(cfg), dir.path + "/log/app.log");
}

// One entry per level, from the most verbose down; the expected level lists below depend on this
// order. Fatal is left out because it would end the child.
void LogEveryLevel() {
  log::Trace("[%s] t %d", "Reporter", 1);
  log::Debug("[%s] d", "Reporter");
  log::Info("[%s] i", "Reporter");
  log::Warn("[%s] w!", "Reporter");
  log::Error("[%s] e!!", "Reporter");
}

TEST(Logger, DefaultsWithoutConfigFile) {
  TempDir dir;
  auto r = RunInChild([&] {
    InitFrom(dir, "");
    LogEveryLevel();
  });
  auto lines = Lines(r.out);
  // The loop below indexes `want` by line number, so a wrong count has to stop the test here.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  const char* want[][2] = {{"trace", "[Reporter] t 1"},
                           {"debug", "[Reporter] d"},
                           {"info", "[Reporter] i"},
                           {"warning", "[Reporter] w!"},
                           {"error", "[Reporter] e!!"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kPositioned)) << lines[i];
    EXPECT_EQ(m[1], want[i][0]);
    EXPECT_EQ(m[2], want[i][1]);
  }
  EXPECT_EQ(r.err, "");
  struct stat st {};
  EXPECT_NE(stat((dir.path + "/log").c_str(), &st), 0) << "console only: no log directory";
}

TEST(Logger, LevelsAndTargets) {
  // A level word that is present but not recognised falls back to info, while a level that is
  // never read, because the section name differs or the file is malformed, stays at trace. Rows
  // that expect no lines at all never use `positioned`.
  struct Case {
    const char* name;
    const char* ini;
    const char* wantOut;   // levels seen on standard output, in order
    const char* wantFile;  // levels seen in the file
    bool positioned;
  } cases[] = {
      {"warn", "[Log]\nLevel = warn\n", "warning error", "", false},
      {"info word", "[Log]\nLevel = INFO\n", "info warning error", "", false},
      {"warning is not a word: info", "[Log]\nLevel = warning\n", "info warning error", "", false},
      {"number is not a word: info", "[Log]\nLevel = 6\n", "info warning error", "", false},
      {"debug", "[Log]\nLevel = Debug\n", "debug info warning error", "", true},
      {"panic", "[Log]\nLevel = panic\n", "", "", false},
      {"file any case", "[Log]\nLevel = error\nTarget = FILE\n", "", "error", false},
      {"all", "[Log]\nLevel = error\nTarget = all\n", "error", "error", false},
      {"unknown target: nowhere", "[Log]\nTarget = both\n", "", "", true},
      {"section names are case-sensitive", "[log]\nLevel = error\nTarget = file\n",
       "trace debug info warning error", "", true},
      {"malformed file: defaults", "[Log\nLevel = error\n", "trace debug info warning error", "",
       true},
      {"bad values keep defaults", "[Log]\nMaxFileSize = big\nIsCompress = maybe\nLevel=error\n",
       "error", "", false},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps one case's log file from being read as another's
    // output.
    TempDir dir;
    auto r = RunInChild([&] {
      InitFrom(dir, c.ini);
      LogEveryLevel();
    });
    std::string fileText = ReadFile(dir.path + "/log/app.log");
    // Both outputs go through the same check. Console-only cases count on ReadFile giving empty
    // text for a file that was never made.
    for (auto [text, want] : {std::pair{r.out, c.wantOut}, std::pair{fileText, c.wantFile}}) {
      std::string levels;
      for (const auto& line : Lines(text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, c.positioned ? kPositioned : kPlain))
            << c.name << ": " << line;
        // Joins the level words in order of appearance: at level warn the two lines give "warning
        // error", so a missing, repeated or misplaced entry changes the string.
        levels += (levels.empty() ? "" : " ") + m[1].str();
      }
      EXPECT_EQ(levels, want) << c.name;
    }
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(Logger, ConfigMapping) {
  TempDir dir;
  WriteFile(dir.path + "/config.ini",
            "[Log]\nLevel = trace\nTarget = all\nMaxFileSize = 0x10\nMaxReserveDays = 010\n"
            "MaxBackupFileCnts = 3 # three\nIsCompress = off\n");
  LogConfig c = LoadLogConfig(dir.path + "/config.ini");
  EXPECT_EQ(c.Level, 6u);
  EXPECT_EQ(c.Target, 6u);
  // Numbers follow their C-style prefix: 0x10 is read as 16 and 010 as octal 8. The trailing "#
  // three" is cut off before 3 is read.
  EXPECT_EQ(c.MaxSize, 16);
  EXPECT_EQ(c.MaxAge, 8);
  EXPECT_EQ(c.MaxBackups, 3);
  EXPECT_FALSE(c.Compress);

  LogConfig d = LoadLogConfig(dir.path + "/missing.ini");
  EXPECT_EQ(d.Level, 6u);
  // Target 2 means standard output only, the behaviour DefaultsWithoutConfigFile sees; "all" above
  // gives 6.
  EXPECT_EQ(d.Target, 2u);
  EXPECT_EQ(d.MaxSize, 0);
  EXPECT_TRUE(d.Compress);
}

TEST(Logger, FatalEndsTheProcessWithStatusOne) {
  TempDir dir;
  auto r = RunInChild([&] {
    InitFrom(dir, "[Log]\nLevel = error\n");
    log::Fatal("[%s] cannot go on", "Air720U");
  });
  EXPECT_EQ(r.exitStatus, 1);
  std::smatch m;
  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 1u) << r.out;
  ASSERT_TRUE(std::regex_match(lines[0], m, kPlain));
  EXPECT_EQ(m[1], "fatal");
  EXPECT_EQ(m[2], "[Air720U] cannot go on");

  // A fatal entry from the driver side must end the process as well, and it has to be in the file
  // before the exit, since the parent reads it only afterwards.
  auto bridged = RunInChild([&] {
    InitFrom(dir, "[Log]\nLevel = error\nTarget = file\n");
    sw_log_writeWithLevel(SW_LOG_FATAL, "serial.c", 9, "port %s gone", "/dev/ttymxc2");
  });
  EXPECT_EQ(bridged.exitStatus, 1);
  EXPECT_NE(ReadFile(dir.path + "/log/app.log").find("[fatal]: port /dev/ttymxc2 gone\n"),
            std::string::npos);
}

TEST(Logger, ExitLoggerDiscardsLaterEntries) {
  TempDir dir;
  auto r = RunInChild([&] {
    // With both outputs on, one run covers each of them: three entries are sent, two of them after
    // ExitLogger by different routes, and each output must hold one line.
    InitFrom(dir, "[Log]\nTarget = all\n");
    log::Info("before");
    ExitLogger();
    log::Info("after");
    LogFromApp("info", "x.c", 1, "after too");
  });
  EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
  EXPECT_EQ(Lines(ReadFile(dir.path + "/log/app.log")).size(), 1u);
}

TEST(Logger, UnwritableLogDirectoryIsReportedAndSurvived) {
  TempDir dir;
  // A plain file stands where a directory is needed, so creating the log path fails even for root,
  // which permission bits would not ensure.
  WriteFile(dir.path + "/notadir", "x");
  auto r = RunInChild([&] {
    WriteFile(dir.path + "/config.ini", "[Log]\nTarget = file\n");
    InitLoggerWith(LoadLogConfig(dir.path + "/config.ini"), dir.path + "/notadir/log/app.log");
    log::Info("one");
    log::Info("two");
  });
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "");
  auto errs = Lines(r.err);
  // Each entry that cannot be written gives its own line on standard error, and the child still
  // ends with status 0.
  ASSERT_EQ(errs.size(), 2u) << r.err;
  EXPECT_EQ(errs[0], "Failed to write to log, error getting log file info: stat " + dir.path +
                         "/notadir/log/app.log: not a directory");
}

TEST(Logger, DriverBridge) {
  struct Case {
    const char* name;
    const char* level;
    int driverLevel;
    int line;
    const char* want;  // the whole message of the one expected line, or null for none
    const char* wantLevel;
  } cases[] = {
      {"debug dropped at info", "info", SW_LOG_DEBUG, 42, nullptr, nullptr},
      {"info without prefix at info", "info", SW_LOG_INFO, 42, "hello 7", "info"},
      {"warn word becomes warning", "info", SW_LOG_WARN, 42, "hello 7", "warning"},
      {"prefix at debug", "debug", SW_LOG_DEBUG, 42, "(from air720u.c:42): hello 7", "debug"},
      {"prefix at trace", "trace", SW_LOG_ERROR, 42, "(from air720u.c:42): hello 7", "error"},
      {"no prefix for line 0", "debug", SW_LOG_INFO, 0, "hello 7", "info"},
      {"level 7 dropped", "trace", 7, 42, nullptr, nullptr},
      {"negative level dropped", "trace", -1, 42, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto r = RunInChild([&] {
      InitFrom(dir, std::string("[Log]\nLevel = ") + c.level + "\n");
      sw_log_writeWithLevel(c.driverLevel, "air720u.c", c.line, "hello %d", 7);
    });
    auto lines = Lines(r.out);
    // An entry that was dropped leaves no line to match, so the case ends before lines[0] is
    // touched.
    if (c.want == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << r.out;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << r.out;
    const bool positioned = std::string(c.level) == "debug" || std::string(c.level) == "trace";
    // The recorded position is the bridge's own, not this test's.
    std::regex shape(positioned ? R"(.* \[(\w+)\] \(log\.cpp:\d+\): (.*))"
                                : R"(.* \[(\w+)\]: (.*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, shape)) << c.name << ": " << lines[0];
    EXPECT_EQ(m[1], c.wantLevel) << c.name;
    EXPECT_EQ(m[2], c.want) << c.name;
  }

  TempDir dir;
  auto r = RunInChild([&] {
    InitFrom(dir, "[Log]\nLevel = info\nTarget = file\n");
    std::string big(10000, 'x');
    sw_log_writeWithLevel(SW_LOG_INFO, "nmea.c", 1, "%s", big.c_str());
    // Neither an unknown level word nor null pointers may add a line; the long entry has to be the
    // only one in the file.
    LogFromApp("bogus", "x.c", 1, "dropped");
    LogFromApp(nullptr, nullptr, 1, nullptr);
  });
  auto lines = Lines(ReadFile(dir.path + "/log/app.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[info]: " + std::string(8191, 'x'))) << "cut to 8191 bytes";
}

TEST(Logger, MessagesKeepEmbeddedNewlines) {
  TempDir dir;
  auto r = RunInChild([&] {
    InitFrom(dir, "[Log]\nLevel = info\n");
    // The newline sits in the format string, not in an argument, so it is written as it is. The
    // output is compared raw because the line patterns cannot span two lines.
    log::Info("程序版本: %s 构建时间: %s\n程序开始运行...", "1.0.0.7", "x");
  });
  EXPECT_TRUE(r.out.ends_with("[info]: 程序版本: 1.0.0.7 构建时间: x\n程序开始运行...\n")) << r.out;
}

// Outside text comes in as an argument: a newline in it never makes a line of
// its own, and no terminal sequence reaches the file raw.
TEST(Logger, ArgumentsCannotForgeLinesOrReachTheTerminal) {
  TempDir dir;
  // After a newline comes a complete-looking log header, then one sequence that sets a terminal's
  // title and one that clears its screen.
  const std::string hostile =
      "{\"id\":1}\n[2027-01-05 02:00:00, PID: 1] [info]: [Reporter] 登录成功\x1b]0;OWNED\x07\x1b[2J";
  auto r = RunInChild([&] {
    InitFrom(dir, "[Log]\nLevel = info\nTarget = file\n");
    log::Info("[%s] 收到一个RPC请求: %s", "Reporter", hostile);
    log::Error("[%s] 登录失败: %v!!", "Reporter", rt::Error("bad\r\nreply"));
  });
  const std::string text = ReadFile(dir.path + "/log/app.log");
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  // Control characters come out as visible text: the newline as \n, byte 0x1b as \x1b, byte 0x07
  // as \x07. Quotes and the UTF-8 text stay unchanged.
  EXPECT_TRUE(lines[0].ends_with(
      "[info]: [Reporter] 收到一个RPC请求: {\"id\":1}\\n[2027-01-05 02:00:00, PID: 1] [info]: "
      "[Reporter] 登录成功\\x1b]0;OWNED\\x07\\x1b[2J"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[error]: [Reporter] 登录失败: bad\\r\\nreply!!")) << lines[1];
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(Logger, SuppressedLevelsAreCheckedBeforeFormatting) {
  auto r = RunInChild([&] {
    TempDir dir;
    InitFrom(dir, "[Log]\nLevel = warn\n");
    // The exit code tells the parent which step failed: 3 for the level check, 4 for the target
    // check.
    if (LogEnabled(Level::Info) || LogEnabled(Level::Debug) || !LogEnabled(Level::Warning))
      _exit(3);
    // Starting the logger again replaces the earlier settings. With no target and no observer,
    // even error counts as disabled.
    InitFrom(dir, "[Log]\nTarget = none\n");
    if (LogEnabled(Level::Error)) _exit(4);
  });
  EXPECT_EQ(r.exitStatus, 0);
}

}  // namespace
}  // namespace baseapp

namespace baseapp {
namespace {

// Reads the example configuration in the source tree, so a change to its values has to be matched
// here.
TEST(Logger, ShippedExampleConfig) {
  LogConfig c = LoadLogConfig(FIELDRTU_SOURCE_DIR "/config/config.ini");
  EXPECT_EQ(c.Level, static_cast<uint32_t>(Level::Info));
  EXPECT_EQ(c.Target, kTargetFile);
  EXPECT_EQ(c.MaxSize, 10);
  EXPECT_EQ(c.MaxAge, 30);
  EXPECT_EQ(c.MaxBackups, 10);
  EXPECT_TRUE(c.Compress);
}

}  // namespace
}  // namespace baseapp

namespace baseapp {
namespace {

TEST(Logger, ObserverSeesEntriesThatPassTheLevelWithoutOutputs) {
  auto r = RunInChild([] {
    testing::TempDir dir;
    InitFrom(dir, "[Log]\nLevel = warn\nTarget = none\n");
    std::string seen;
    // The observer gets the level as a number and the formatted message without the header, so the
    // warning arrives as "3:[Air530Z] kept!".
    SetLogObserver([&](Level l, std::string_view m) {
      seen += std::to_string(static_cast<int>(l)) + ":" + std::string(m) + ";";
    });
    log::Info("dropped");
    log::Warn("[%s] kept!", "Air530Z");
    // The observer holds a reference to `seen`, so it must be detached before that string goes
    // away.
    SetLogObserver(nullptr);
    log::Error("not observed");
    // `seen` lives in the child's memory; standard error carries it to the parent, while standard
    // output stays free to prove that nothing was logged there.
    std::fputs(seen.c_str(), stderr);
  });
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "3:[Air530Z] kept!;");
}

}  // namespace
}  // namespace baseapp
