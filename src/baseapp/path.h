// The directory set next to the executable. Filled once by InitPath before any
// other thread starts; read-only afterwards.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace baseapp {

extern std::string BaseDir;    // directory of the executable
extern std::string ExeName;    // file name of the executable
extern std::string ConfigDir;  // BaseDir/config
extern std::string LogDir;     // BaseDir/log
extern std::string StatusDir;  // BaseDir/status
extern std::string VarDir;     // BaseDir/var
extern std::string CamImgDir;  // BaseDir/cam_img

/// Resolves the program name, fills the directory set and creates the five
/// directories. On failure prints a message to standard output and exits with 1.
void InitPath();

/// Fills the directory set from the absolute path of the executable (no I/O).
void SetPaths(const std::string& exePath);

/// Looks `path` up; when it is missing and `create` is set, creates it with all
/// missing parents (mode 0777 less umask). An existing path of any kind counts.
rt::Status ExistsDir(const std::string& path, bool create);

/// Creates `path` and its missing parents with `mode`; an existing directory is fine.
rt::Status MkdirAll(const std::string& path, mode_t mode);

/// Finds a program the way a shell does: a name with a slash is used unchanged,
/// any other is searched for as an executable file along PATH.
rt::Result<std::string> LookPath(std::string_view name);

/// Lexical clean-up: no "." or ".." elements, no doubled or trailing slashes.
std::string CleanPath(std::string_view path);

/// `path` made absolute against the working directory and cleaned.
rt::Result<std::string> AbsPath(std::string_view path);

}  // namespace baseapp
