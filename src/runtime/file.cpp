#include "runtime/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "runtime/sys_error.h"

namespace rt {

Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  while (true) {
    int fd = ::open(path.c_str(), flags, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return Fail(SysError("open", path, errno));
  }
}

Result<size_t> ReadSome(int fd, char* buf, size_t len, std::string_view name) {
  while (true) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(SysError("read", name, errno));
  }
}

Result<std::string> ReadAll(int fd, std::string_view name, size_t limit) {
  std::string text;
  char buf[4096];
  while (true) {
    auto n = ReadSome(fd, buf, sizeof buf, name);
    if (!n) return Fail(n.error());
    if (*n == 0) return text;
    if (*n > limit - text.size()) {
      std::string msg = "read ";
      msg.append(name);
      msg += ": larger than " + std::to_string(limit) + " bytes";
      return Fail(std::move(msg));
    }
    text.append(buf, *n);
  }
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  auto fd = OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return Fail(fd.error());
  return ReadAll(fd->Get(), path, limit);
}

Status WriteAll(int fd, std::string_view data, std::string_view name, size_t* written) {
  size_t done = 0;
  Status result = Ok();
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      result = Fail(SysError("write", name, err));
      errno = err;  // callers tell a full disk from other failures by it
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return result;
}

namespace {

// Writes `data` into a new or truncated `path`; with `sync`, flushed before the
// close. A failure removes the file when `removeOnFailure`.
Status WriteNew(const std::string& path, std::string_view data, mode_t mode, bool sync,
                bool removeOnFailure) {
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (!fd) return Fail(fd.error());
  auto failed = [&](Error e) {
    fd->Reset();
    if (removeOnFailure) ::unlink(path.c_str());
    return Fail(std::move(e));
  };
  if (auto s = WriteAll(fd->Get(), data, path); !s) return failed(s.error());
  if (sync && ::fsync(fd->Get()) != 0) return failed(SysError("sync", path, errno));
  // close(2) is where some file systems report a failed write-back.
  if (::close(fd->Release()) != 0) return failed(SysError("close", path, errno));
  return Ok();
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  return WriteNew(path, data, mode, false, false);
}

Status WriteFileSynced(const std::string& path, std::string_view data, mode_t mode) {
  return WriteNew(path, data, mode, true, true);
}

Status SyncDir(const std::string& dir) {
  const std::string name = dir.empty() ? "." : dir;
  auto fd = OpenFile(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return Fail(fd.error());
  if (::fsync(fd->Get()) != 0) return Fail(SysError("sync", name, errno));
  return Ok();
}

Status WriteFileDurably(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  if (auto s = WriteFileSynced(tmp, data, mode); !s) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = SysError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  }
  const size_t slash = path.rfind('/');
  return SyncDir(slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace rt
