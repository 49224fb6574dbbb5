// Upgrade packages (gzip-compressed tar archives from the network): checked,
// unpacked into an empty staging directory and checked again there, before
// anything in the station's directory is touched.
#pragma once

#include <cstdint>
#include <string>

#include "reporter/rpc.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace reporter {

/// Top-level names of the station's directory that no package may carry: the
/// station's own settings, state, log, photos, the start guard and what runs
/// it (the unit and the init script).
bool IsProtectedName(std::string_view topLevelName);

/// True for a text with a bidirectional formatting character (U+202E and its
/// kin), which makes a name show as another one.
bool HasBidiControl(std::string_view s);

/// Space kept free for photos and the log when a package is downloaded or
/// unpacked.
inline constexpr uint64_t kUpgradeSpaceReserve = 4u << 20;
/// Inodes kept free likewise (a photo or a log backup takes one each).
inline constexpr uint64_t kUpgradeInodeReserve = 1024;

/// What unpacking a package writes.
struct PackageTotals {
  uint64_t bytes = 0;    // the sum of the file sizes
  uint64_t members = 0;  // entries of every kind
};

/// Reads the member list of `archivePath` once (time linear in its size; ends
/// early when `ctx` is done) and fails, naming the member, for a member that is
/// absolute, has a ".." element, is neither a file, a directory nor a link, is
/// written through a symbolic link the archive made, lies in a protected
/// directory or has a size field that its type does not have (a link or a
/// directory with data: readers disagree on what follows it); a damaged archive
/// fails too.
rt::Result<PackageTotals> CheckUpgradePackage(const std::string& archivePath,
                                              const rt::Context& ctx);

/// Checks what lies in `stagingDir` (lstat of every entry): only regular files,
/// directories and symbolic links whose target stays inside the staged tree
/// once it lies at `baseDir`; no file with another name outside the tree.
rt::Status CheckStagedTree(const std::string& stagingDir, const std::string& baseDir,
                           const rt::Context& ctx);

/// When `stagingDir` holds the station's program: it must be built for the
/// machine `runningProgram` was built for and print a version line for `-v`
/// within a few seconds (and before `ctx` is done). The staged program's
/// version (empty when the package holds no program).
rt::Result<std::string> CheckStagedProgram(const std::string& stagingDir,
                                           const std::string& runningProgram,
                                           const rt::Context& ctx);

/// The whole staging step: `stagingDir` (which must not exist, and whose parent
/// must hold the space and the inodes, with the reserves) receives the package,
/// unpacked by the system's tar, and every check above. The system's tar must
/// count as many members as the check; it is stopped when the free space or
/// inodes fall below the reserves while it runs. Staged entries get the owner
/// of `baseDir` (when running as root) and lose setuid, setgid and
/// world-write. On failure nothing of
/// `stagingDir` is left. The staged program's version, empty without a program.
rt::Result<std::string> StageUpgradePackage(const std::string& archivePath,
                                            const std::string& stagingDir,
                                            const std::string& baseDir,
                                            const std::string& runningProgram,
                                            const CommandRunner& run, const rt::Context& ctx);

}  // namespace reporter
