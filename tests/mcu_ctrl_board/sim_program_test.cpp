// The mcu-sim program, as the station-in-a-box runs it, against the link.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mcu_ctrl_board/board.h"
#include "support/eventually.h"
#include "test_env.h"

extern char** environ;

namespace mcu_ctrl_board {
namespace {

TEST(McuSimProgram, ScriptRunsCleanAgainstTheStation) {
  boardtest::ScratchConfigDir dir;
  dir.Write("[MCUSchedule]\nVersion=1.0.0.7\n");
  std::string pathFile = dir.Path() + "/slave", logFile = dir.Path() + "/sim.log";
  std::string stampFile = dir.Path() + "/stamps";
  // The benchmarks' streams run between the other commands: their frames must
  // leave the line clean for the answers that follow.
  std::vector<std::string> args = {
      MCU_SIM_PATH, "--path-file", pathFile,    "--log",      logFile,  "--stamps",
      stampFile,    "--hold",      "wait:10000", "poll:0",     "nows:3,5", "group:24",
      "group:25",   "groups:2,5",  "now",        "time:100",   "params",   "garbage:100",
      "split",      "damaged",     "poweroff"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

  std::string slave;
  testsupport::Eventually(
      [&] {
        std::ifstream(pathFile) >> slave;
        return !slave.empty();
      },
      std::chrono::seconds(10), std::chrono::milliseconds(10));
  ASSERT_FALSE(slave.empty());
  ASSERT_TRUE(ModuleInitWith(boardtest::DepsOn(slave)));

  // The station stays until the script is done: a hung-up line is fatal to it.
  auto readLog = [&] {
    std::ifstream in(logFile);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::string text;
  testsupport::Eventually(
      [&] {
        text = readLog();
        return text.find("answers correct") != std::string::npos ||
               text.find("answers were wrong") != std::string::npos;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(10));
  ModuleExit();
  kill(pid, SIGTERM);
  int status = -1;
  testsupport::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                          std::chrono::seconds(10), std::chrono::milliseconds(10));
  if (!WIFEXITED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  text = readLog();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("all answers correct"), std::string::npos) << text;
  EXPECT_NE(text.find("nows done: 3 sent, 0 failed"), std::string::npos) << text;
  EXPECT_NE(text.find("groups done: 2 sent, 0 failed"), std::string::npos) << text;

  // One stamp per streamed sample, in order, on a clock that never goes back.
  std::ifstream stamps(stampFile);
  std::vector<std::pair<long long, long long>> lines;
  long long number, nanos;
  while (stamps >> number >> nanos) lines.emplace_back(number, nanos);
  ASSERT_EQ(lines.size(), 3u);
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].first, lines[i - 1].first + 1);
    EXPECT_GE(lines[i].second, lines[i - 1].second);
  }
}

}  // namespace
}  // namespace mcu_ctrl_board
