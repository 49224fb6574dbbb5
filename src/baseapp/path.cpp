/*
 * Works out where the executable lives and derives the program's directories from that. InitPath
 * takes the program name through LookPath and AbsPath, hands the result to SetPaths, and then has
 * ExistsDir create what is missing; the first failure ends the process. The paths are plain
 * globals without a lock, so they must be set before other code reads them.
 */
#include "baseapp/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "baseapp/args.h"
#include "runtime/format.h"
#include "runtime/sys_error.h"

namespace baseapp {

std::string BaseDir;
std::string ExeName;
std::string ConfigDir;
std::string LogDir;
std::string StatusDir;
std::string VarDir;
std::string CamImgDir;

namespace {

// Writes to standard output directly because the logger takes its configuration and file paths
// from the directories being set up here.
[[noreturn]] void FailStart(const std::string& msg) {
  std::fputs(msg.c_str(), stdout);
  std::fflush(stdout);
  std::exit(1);
}

// The clean-up matters when the base is the root: "/" and "config" join to "//config", which
// becomes "/config".
std::string Join(const std::string& dir, std::string_view name) {
  return CleanPath(dir + "/" + std::string(name));
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // Directories usually carry execute bits too, hence the regular file test. An execute bit for
  // owner, group or others is enough; whether this user may run the file is not checked.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

// Works on the text alone and keeps a stack of elements. "/a/./b/../c//" becomes "/a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." removes the element before it. With nothing to remove it is dropped in a rooted path,
      // so "/../a" gives "/a", but kept in a relative one, so "../../a" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // A relative path that cancels itself out, such as "a/..", leaves no elements and means the
  // current directory.
  return out.empty() ? "." : out;
}

rt::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  std::string cwd(4096, '\0');
  // ERANGE means the buffer is too small. It doubles from 4096 bytes up to 2 MiB; if that fails
  // too, or on any other error, the call gives up.
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > (1u << 20))
      return rt::Fail(rt::SysError("getwd", "", errno));
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the buffer at the terminating zero; the unused zero bytes would otherwise end up inside
  // the path.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return CleanPath(cwd + "/" + std::string(path));
}

rt::Result<std::string> LookPath(std::string_view name) {
  if (name.empty()) return rt::Fail(rt::Error("exec: empty program name"));
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  // No PATH, or an empty one, names no directory at all (not the current one).
  size_t i = dirs.empty() ? 1 : 0;
  // The comparison includes the end so that a trailing colon yields one last empty element:
  // "/bin:" searches "/bin" and then the current directory.
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string_view::npos) j = dirs.size();
    std::string dir(dirs.substr(i, j - i));
    i = j + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return rt::Fail(rt::Errorf("exec: %q: executable file not found in $PATH", name));
}

rt::Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return rt::Ok();
    return rt::Fail(rt::SysError("mkdir", path, ENOTDIR));
  }
  std::string clean = CleanPath(path);
  size_t slash = clean.rfind('/');
  // Parents are made first: "/a/b/c" recurses to "/a/b" and then "/a", where the slash at position
  // 0 ends the recursion. A parent that already exists ends it sooner.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAll(clean.substr(0, slash), mode); !s) return s;
  }
  if (::mkdir(clean.c_str(), mode) != 0) {
    // Saved at once because the stat below may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return rt::Ok();
    return rt::Fail(rt::SysError("mkdir", path, err));
  }
  return rt::Ok();
}

rt::Status ExistsDir(const std::string& path, bool create) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return rt::Ok();
  int err = errno;
  // Only a missing path is created; other errors, such as denied access, are reported.
  if (err == ENOENT && create) return MkdirAll(path, 0777);
  return rt::Fail(rt::SysError("stat", path, err));
}

// Needs a path that contains a slash, which AbsPath's results do. "/opt/app/cam" gives BaseDir
// "/opt/app", ExeName "cam" and LogDir "/opt/app/log"; "/cam" gives BaseDir "/".
void SetPaths(const std::string& exePath) {
  size_t slash = exePath.rfind('/');
  BaseDir = slash == 0 ? "/" : exePath.substr(0, slash);
  ExeName = exePath.substr(slash + 1);
  ConfigDir = Join(BaseDir, "config");
  LogDir = Join(BaseDir, "log");
  StatusDir = Join(BaseDir, "status");
  VarDir = Join(BaseDir, "var");
  CamImgDir = Join(BaseDir, "cam_img");
}

void InitPath() {
  auto found = LookPath(ProgramName());
  if (!found)
    FailStart(rt::Format("Failed to look up the program %q: %v\n", ProgramName(), found.error()));
  auto abs = AbsPath(*found);
  if (!abs)
    FailStart(rt::Format("Failed to get the absolute path of %q: %v\n", *found, abs.error()));
  SetPaths(*abs);
  // BaseDir is not in the list because it already holds the executable.
  for (const std::string* dir : {&ConfigDir, &LogDir, &StatusDir, &VarDir, &CamImgDir}) {
    if (auto s = ExistsDir(*dir, true); !s) {
      FailStart(rt::Format("Failed to create the %s directory: %v\n", *dir, s.error()));
    }
  }
}

}  // namespace baseapp
