// Upgrade packages (gzip-compressed tar archives from the network) unpacked into
// the station's directory without letting them write anywhere else.
#pragma once

#include <string>

#include "reporter/rpc.h"
#include "runtime/error.h"

namespace reporter {

/// Reads the whole member list of `archivePath` and fails, naming the member,
/// when any member is absolute, has a ".." element, is a device, fifo or socket,
/// or is a link (symbolic or hard) that leads outside `baseDir`, also through
/// symbolic links the archive made before it. A damaged archive fails too.
rt::Status CheckUpgradePackage(const std::string& archivePath, const std::string& baseDir);

/// Checks the package, then unpacks it into `baseDir` with the system's tar,
/// replacing files of the same names. A refused package leaves `baseDir` untouched.
rt::Status UnpackUpgradePackage(const std::string& archivePath, const std::string& baseDir,
                                const CommandRunner& run);

}  // namespace reporter
