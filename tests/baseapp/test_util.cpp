/*
 * Splits text into lines and runs code in a forked child whose output goes through scratch files,
 * read back once it has ended.
 */
#include "test_util.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace baseapp::testing {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) lines.push_back(line);
  return lines;
}

ChildResult RunInChild(const std::function<void()>& fn) {
  TempDir dir;
  const std::string outPath = dir.path + "/out", errPath = dir.path + "/err";
  // Unflushed output would be copied by fork and could appear twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    fn();
    std::fflush(stdout);
    // Skips the exit handlers and static destructors inherited from the test process.
    _exit(0);
  }
  ChildResult r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

}  // namespace baseapp::testing
