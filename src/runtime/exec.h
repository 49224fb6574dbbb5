// Runs external programs without a shell: argv as a vector, output captured,
// killed after a time-out or on cancellation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/context.h"
#include "runtime/error.h"

namespace rt {

struct ExecOptions {
  /// Standard output and standard error into one capture, in the order written.
  bool mergeOutput = false;
  /// SIGKILL the program once this much time has passed.
  std::optional<Clock::duration> timeout;
  /// Once this context is done: SIGKILL the program, or, with `cancelGrace`,
  /// SIGTERM it and SIGKILL it when it is still running after the grace.
  Context ctx;
  /// Time a cancelled program gets to end on SIGTERM before SIGKILL.
  std::optional<Clock::duration> cancelGrace;
};

struct ExecResult {
  /// None when the program exited with status 0. Otherwise: a start failure
  /// (`exec: "ip": executable file not found in $PATH`), "exit status 1",
  /// "signal: killed", "signal: terminated", or the context's error when it was
  /// already done before the start.
  std::optional<Error> err;
  /// The exit status; -1 when the program did not exit normally or never started.
  int exitCode = -1;
  /// Standard output, or both streams when merged.
  std::string out;
  /// Standard error when not merged.
  std::string errOut;
};

/// Runs argv[0] (searched along PATH when it has no slash) with `argv`, never
/// through a shell. The child gets /dev/null as input, no other inherited
/// descriptors, an empty signal mask and default signal dispositions.
///
/// Blocks until the program has exited. Output still held open by a daemonised
/// grandchild is collected only for a short grace period after that, so Exec
/// never waits for such a descendant. Thread-safe.
ExecResult Exec(const std::vector<std::string>& argv, const ExecOptions& opts = {});

/// The path a shell would run for `name`: `name` itself when it contains a slash,
/// else the first executable regular file along PATH.
Result<std::string> LookPath(std::string_view name);

}  // namespace rt
