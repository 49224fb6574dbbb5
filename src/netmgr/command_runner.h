// How this package runs system commands (ping, date). A seam for tests: they pass a
// runner that starts a fake command instead of the real one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "runtime/exec.h"

namespace netmgr {

using CommandRunner = std::function<rt::ExecResult(const std::vector<std::string>& argv,
                                                   const rt::ExecOptions& opts)>;

/// Runs the real command.
inline rt::ExecResult RunCommand(const std::vector<std::string>& argv,
                                 const rt::ExecOptions& opts) {
  return rt::Exec(argv, opts);
}

}  // namespace netmgr
