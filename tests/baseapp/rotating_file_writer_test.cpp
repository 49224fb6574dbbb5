/*
 * Checks the log file writer against real files in scratch directories: names of backups, the
 * moment of rotation, reopening, the mark left after a cut-off log, and the removal of old
 * backups. Most tests follow the same path: prepare a directory, write entries that just fit or
 * just overflow a small limit, let the writer go out of scope or close it, then compare directory
 * listing and contents. The order matters, because clean-up runs on a background thread and the
 * listing is settled only after the writer has ended. Where names or ages count, the clock is
 * injected; the last test goes through the logger in a child process.
 */
#include "baseapp/rotating_file_writer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "baseapp/log.h"
#include "test_util.h"

namespace baseapp {
namespace {

using testing::ReadFile;
using testing::RunInChild;
using testing::TempDir;
using testing::WriteFile;
using namespace std::chrono;

// Sorted, because readdir promises no order and the tests compare with literal lists. A directory
// that cannot be opened gives an empty list, so a missing one shows up as a failed comparison.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file type and keeps the permission bits. If stat fails, the zeroed struct
// yields mode 0, which matches none of the expected modes.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// timegm reads the fields as UTC, so the result does not depend on the time zone of the machine.
// struct tm counts years from 1900 and months from 0: 2026, 1 becomes 126, 0.
system_clock::time_point At(int y, int mo, int d, int h, int mi, int s, int ms) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return system_clock::from_time_t(timegm(&t)) + milliseconds(ms);
}

TEST(RotatingFileWriter, BackupNamesAreUtcWithMilliseconds) {
  // The stamp goes between stem and extension, and milliseconds are padded to three digits: 7
  // becomes 007.
  EXPECT_EQ(RotatingFileWriter::BackupName("/x/log/fieldrtu.log", At(2026, 1, 16, 6, 59, 31, 7)),
            "/x/log/fieldrtu-2026-01-16T06-59-31.007.log");
  // Without a directory the name gets "./", and without an extension nothing follows the stamp.
  EXPECT_EQ(RotatingFileWriter::BackupName("app", At(2025, 12, 31, 23, 0, 0, 999)),
            "./app-2025-12-31T23-00-00.999");
}

TEST(RotatingFileWriter, RotatesBeforeTheLimitAndKeepsTheMode) {
  TempDir dir;
  const std::string path = dir.path + "/logs/app.log";
  auto clock = At(2026, 1, 16, 6, 59, 31, 0);
  RotatingFileOptions opt;
  opt.path = path;
  opt.maxBytes = 10;
  opt.compress = false;
  // Captured by reference: moving `clock` below changes what the writer sees at its next rotation.
  opt.now = [&] { return clock; };
  RotatingFileWriter w(opt);

  ASSERT_TRUE(w.Write("12345"));
  EXPECT_EQ(ModeOf(path), 0600u) << "the very first file";
  // 5 + 5 = 10 bytes, exactly the limit, which still fits.
  ASSERT_TRUE(w.Write("67890"));
  // A mode other than the 0600 of a fresh file, so that the check below can tell a copied mode
  // from the default.
  chmod(path.c_str(), 0640);
  // 11 bytes would not fit even into an empty file, so the entry is refused without a rotation;
  // the first backup below still holds just the ten bytes written before.
  auto tooBig = w.Write("12345678901");
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Message(), "write length 11 exceeds maximum file size 10");
  ASSERT_TRUE(w.Write("abc"));  // would make 13: rotates first
  w.WaitIdle();  // the clean-up thread reads the clock too
  // A new millisecond gives the second backup a stamp of its own, .005 after .000.
  clock += milliseconds(5);
  // 3 + 7 = 10 fills the file to the limit, so the single byte after it forces the second
  // rotation.
  ASSERT_TRUE(w.Write("defghij"));
  ASSERT_TRUE(w.Write("k"));  // 11: rotates
  w.Close();
  EXPECT_EQ(ReadFile(path), "k");
  EXPECT_EQ(ModeOf(path), 0640u) << "a new file takes the old file's mode";
  EXPECT_EQ(ListDir(dir.path + "/logs"),
            (std::vector<std::string>{"app-2026-01-16T06-59-31.000.log",
                                      "app-2026-01-16T06-59-31.005.log", "app.log"}));
  EXPECT_EQ(ReadFile(dir.path + "/logs/app-2026-01-16T06-59-31.000.log"), "1234567890");
  EXPECT_EQ(ReadFile(dir.path + "/logs/app-2026-01-16T06-59-31.005.log"), "abcdefghij");
}

TEST(RotatingFileWriter, ReopensAnExistingFileWhenTheEntryFits) {
  TempDir dir;
  const std::string path = dir.path + "/app.log";
  WriteFile(path, "old\n");
  {
    RotatingFileWriter w({.path = path, .maxBytes = 8, .compress = false});
    // 4 bytes in the file plus 4 new ones make 8, so the entry is appended: the size found at
    // opening counts towards the limit.
    ASSERT_TRUE(w.Write("new\n"));
  }
  EXPECT_EQ(ReadFile(path), "old\nnew\n");
  {
    RotatingFileWriter w({.path = path, .maxBytes = 8, .compress = false});
    // 8 + 5 = 13 is over the limit, so the file left by the earlier writer becomes a backup and
    // the entry starts a new one.
    ASSERT_TRUE(w.Write("more\n"));
  }
  EXPECT_EQ(ReadFile(path), "more\n");
  EXPECT_EQ(ListDir(dir.path).size(), 2u);
}

// A power cut leaves the log ending in a NUL run or a cut-off line; the next
// start marks the spot on a line of its own before its first entry.
TEST(RotatingFileWriter, MarksWhereAPowerCutCutTheLogOff) {
  const std::string big(10000, '\0');
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"whole lines", "old\n", "old\nnew\n"},
      {"empty", "", "new\n"},
      {"cut line", "old\nhal",
       "old\nhal\n----- log cut off here (power cut?): its last line is cut off -----\nnew\n"},
      {"NUL run", "old\n" + std::string(300, '\0'),
       "old\n" + std::string(300, '\0') +
           "\n----- log cut off here (power cut?): it ended in 300 NUL bytes -----\nnew\n"},
      {"only NULs, more than a block", big,
       big + "\n----- log cut off here (power cut?): it ended in 10000 NUL bytes -----\nnew\n"},
      {"NULs inside, whole end", "a\n" + std::string(5, '\0') + "b\n",
       "a\n" + std::string(5, '\0') + "b\nnew\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.path + "/app.log";
    // Comparing with a std::string compares the text, not the pointers. In the "empty" case no
    // file is written at all, so the writer has to create it.
    if (c.name != std::string("empty")) WriteFile(path, c.before);
    {
      RotatingFileWriter w({.path = path, .maxBytes = 1 << 20, .compress = false});
      ASSERT_TRUE(w.Write("new\n")) << c.name;
      // Only the first write after the open looks.
      ASSERT_TRUE(w.Write("x")) << c.name;
      // "x" leaves the line open on purpose. If a later write looked at the end again, a mark
      // would split "xy".
      ASSERT_TRUE(w.Write("y\n")) << c.name;
    }
    EXPECT_EQ(ReadFile(path), c.after + "xy\n") << c.name;
  }
}

TEST(RotatingFileWriter, RemovesBackupsByCountAndAge) {
  TempDir dir;
  const std::string path = dir.path + "/app.log";
  // With a maxAge of 72 hours the border is February 26, 12:00: the backups of the 27th and 28th
  // stay, those of the 20th and the 1st go, compressed or not. The age comes from the name, since
  // all these files have just been created.
  const auto now = At(2026, 3, 1, 12, 0, 0, 0);
  // Left from earlier runs: two recent, two older than three days, and strangers.
  for (const char* n : {"app-2026-02-28T10-00-00.000.log", "app-2026-02-27T10-00-00.000.log.gz",
                        "app-2026-02-20T10-00-00.000.log", "app-2026-02-01T10-00-00.000.log.gz",
                        "app-notatime.log", "other-2026-02-01T10-00-00.000.log"})
    WriteFile(dir.path + "/" + n, "x");
  WriteFile(path, "current");
  {
    RotatingFileWriter w({.path = path,
                          .maxBytes = 10,
                          .maxAge = hours(72),
                          .maxBackups = 0,
                          .compress = false,
                          .now = [&] { return now; }});
    // 7 + 10 = 17 bytes exceed 10. A maxBackups of 0 sets no limit by count: three backups remain
    // afterwards.
    ASSERT_TRUE(w.Write("next entry"));  // does not fit: rotates
  }
  EXPECT_EQ(ListDir(dir.path),
            (std::vector<std::string>{"app-2026-02-27T10-00-00.000.log.gz",
                                      "app-2026-02-28T10-00-00.000.log",
                                      "app-2026-03-01T12-00-00.000.log", "app-notatime.log",
                                      "app.log", "other-2026-02-01T10-00-00.000.log"}));
  {
    // Two rotations make five backups, of which the two newest stay. The files whose names do not
    // match the pattern are neither counted nor removed.
    RotatingFileWriter w(
        {.path = path, .maxBytes = 10, .maxBackups = 2, .compress = false, .now = [&] {
           return now + seconds(1);
         }});
    ASSERT_TRUE(w.Write("x"));           // rotates "next entry" away
    ASSERT_TRUE(w.Write("0123456789"));  // rotates "x" away in the same millisecond
  }
  // The second backup of that millisecond got the next free name; the oldest went.
  EXPECT_EQ(ListDir(dir.path),
            (std::vector<std::string>{"app-2026-03-01T12-00-01.000.log",
                                      "app-2026-03-01T12-00-01.001.log", "app-notatime.log",
                                      "app.log", "other-2026-02-01T10-00-00.000.log"}));
}

TEST(RotatingFileWriter, BusyLogKeepsAtMostTwoCompressedBackups) {
  // Through the logger, as the station runs it: MaxFileSize 1 (MB), two backups.
  TempDir dir;
  auto r = RunInChild([&] {
    WriteFile(dir.path + "/config.ini",
              "[Log]\nLevel = info\nTarget = file\nMaxFileSize = 1\n"
              "MaxBackupFileCnts = 2\n");
    InitLoggerWith(LoadLogConfig(dir.path + "/config.ini"), dir.path + "/log/fieldrtu.log");
    std::string filler(200, '.');
    // Each entry is longer than 200 bytes, so 30000 of them make over 6 MB: at least five
    // rotations at 1 MB, more than the two backups that may stay.
    for (int i = 0; i < 30000; ++i) log::Info("[%s] entry %d %s", "Reporter", i, filler);
    ExitLogger();  // waits for the background clean-up
  });
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto names = ListDir(dir.path + "/log");
  const std::regex backup(R"(fieldrtu-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)");
  int backups = 0;
  for (const auto& n : names) {
    if (n == "fieldrtu.log") continue;
    // The pattern demands .gz, so a backup left uncompressed or a temporary file fails here.
    EXPECT_TRUE(std::regex_match(n, backup)) << n;
    ++backups;
    // gzip -t unpacks without writing and exits non-zero for a truncated or damaged file.
    EXPECT_EQ(std::system(("gzip -t '" + dir.path + "/log/" + n + "'").c_str()), 0) << n;
  }
  EXPECT_EQ(backups, 2);
  ASSERT_NE(std::find(names.begin(), names.end(), "fieldrtu.log"), names.end());
  struct stat st {};
  stat((dir.path + "/log/fieldrtu.log").c_str(), &st);
  EXPECT_LE(st.st_size, 1024 * 1024);
  // The newest entry is the last line of the current file.
  EXPECT_TRUE(ReadFile(dir.path + "/log/fieldrtu.log")
                  .ends_with("entry 29999 " + std::string(200, '.') + "\n"));
}

}  // namespace
}  // namespace baseapp
