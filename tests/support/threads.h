// The test process's own threads, as the kernel lists them.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

/// How many threads the process has now.
inline int ThreadCount() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    (void)e;
    ++n;
  }
  return n;
}

/// The calling thread's kernel id, for ThreadAsleep in another thread.
inline pid_t ThisThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

/// Whether thread `tid` of this process is asleep in the kernel (state S), as a
/// thread blocked on a condition, a lock, a pipe or a child is. Lets a test
/// act once another thread waits, instead of guessing how long it takes.
inline bool ThreadAsleep(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state follows the command name, which is in parentheses and may hold any character.
  const size_t paren = stat.rfind(") ");
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
}

}  // namespace testsupport
