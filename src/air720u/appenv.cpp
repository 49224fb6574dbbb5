/*
 * Places the status directory beside the running executable: /opt/app/main gives /opt/app/status,
 * and a failed readlink gives /status.
 */
#include "air720u/appenv.h"

#include <unistd.h>

#include <climits>

namespace air720u::appenv {

std::string StatusDir() {
  char exe[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string path(exe, n > 0 ? static_cast<size_t>(n) : 0);
  return path.substr(0, path.rfind('/')) + "/status";
}

bool IsExit() { return false; }

}  // namespace air720u::appenv
