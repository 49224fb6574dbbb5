#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "runtime/file.h"
#include "swapi/swutil.h"
#include "swapi/swutil_internal.h"

extern "C" int sw_file_update(const char* path, const char* mode, const void* data, int length) {
  if (path == nullptr || mode == nullptr || data == nullptr || length < 0) return -1;
  FILE* f = std::fopen(path, mode);
  if (f == nullptr) return -1;
  const size_t written = length > 0 ? std::fwrite(data, 1, static_cast<size_t>(length), f) : 0;
  // Buffered bytes reach the file only at close (a sysfs file refuses a value
  // there), so a failed close means they were not written.
  if (std::fclose(f) != 0) return -1;
  return static_cast<int>(written);
}

extern "C" int sw_file_updateDurably(const char* path, const void* data, int length) {
  if (path == nullptr || data == nullptr || length < 0) return -1;
  const std::string_view bytes(static_cast<const char*>(data), static_cast<size_t>(length));
  return rt::WriteFileDurably(path, bytes) ? length : -1;
}

extern "C" long sw_file_getSize(const char* path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return -1;
  // A long has 32 bits on the board, file offsets 64: a size it cannot hold is
  // a failure, not a wrapped number.
  if (st.st_size > std::numeric_limits<long>::max()) return -1;
  return static_cast<long>(st.st_size);
}

// Reads at most `size` bytes of an open file; false when more is left.
static bool ReadAll(FILE* f, void* buffer, size_t size, size_t& got) {
  got = size > 0 ? std::fread(buffer, 1, size, f) : 0;
  if (std::ferror(f)) return false;
  if (got < size) return true;
  return std::fgetc(f) == EOF && !std::ferror(f);
}

extern "C" int sw_file_load(const char* path, const char* mode, void* buffer, int bufferSize) {
  if (path == nullptr || mode == nullptr || buffer == nullptr || bufferSize < 0) return -1;
  FILE* f = std::fopen(path, mode);
  if (f == nullptr) return -1;
  size_t got = 0;
  const bool whole = ReadAll(f, buffer, static_cast<size_t>(bufferSize), got);
  std::fclose(f);
  return whole ? static_cast<int>(got) : -1;
}

extern "C" int sw_file_rename(const char* from, const char* to) {
  if (from == nullptr || to == nullptr) return -1;
  return rename(from, to);
}

extern "C" int sw_file_delete(const char* path) {
  if (path == nullptr) return -1;
  return unlink(path);
}

extern "C" int sw_file_exists(const char* path) {
  struct stat st;
  return (path != nullptr && stat(path, &st) == 0) ? 1 : 0;
}

extern "C" int sw_dir_exists(const char* path) { return sw_file_exists(path); }

extern "C" long sw_file_copy(const char* from, const char* to, int noOverwrite) {
  if (from == nullptr || to == nullptr) return -1;
  if (noOverwrite != 0 && sw_file_exists(to)) return -1;
  FILE* in = std::fopen(from, "rb");
  if (in == nullptr) return -1;
  struct stat st;
  if (fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > std::numeric_limits<long>::max()) {
    std::fclose(in);
    return -1;
  }
  // The source is read whole before the target is opened, so copying a file
  // onto itself keeps its content.
  const size_t size = static_cast<size_t>(st.st_size);
  void* data = swutil::Alloc(size > 0 ? size : 1);
  if (data == nullptr) {
    std::fclose(in);
    return -1;
  }
  size_t got = 0;
  const bool whole = ReadAll(in, data, size, got);
  std::fclose(in);
  long result = -1;
  if (whole) {
    // "x" makes the no-overwrite check and the creation one step.
    FILE* out = std::fopen(to, noOverwrite != 0 ? "wbx" : "wb");
    if (out != nullptr) {
      const size_t put = got > 0 ? std::fwrite(data, 1, got, out) : 0;
      if (std::fclose(out) == 0 && put == got) result = static_cast<long>(got);
    }
  }
  swutil::Free(data);
  return result;
}

extern "C" int sw_dir_create(const char* path) {
  if (path == nullptr) return 0;
  char work[260];
  std::strncpy(work, path, sizeof work - 1);
  work[sizeof work - 1] = '\0';
  for (char* p = work; *p != '\0'; ++p) {
    if (*p == '\\') *p = '/';
  }
  int created = 0;
  const size_t len = std::strlen(work);
  for (size_t i = 1; i <= len; ++i) {
    if (work[i] != '/' && work[i] != '\0') continue;
    if (work[i - 1] == '/') continue;  // empty component ("//" or a trailing "/")
    const char saved = work[i];
    work[i] = '\0';
    struct stat st;
    if (stat(work, &st) != 0) {
      if (mkdir(work, 0755) == 0) {
        ++created;
      } else if (errno != EEXIST) {
        return created;
      }
    }
    work[i] = saved;
  }
  return created;
}

// The handle is the system's own directory stream.
extern "C" sw_dir_t* sw_dir_open(const char* path) {
  if (path == nullptr) return nullptr;
  return reinterpret_cast<sw_dir_t*>(opendir(path));
}

extern "C" const char* sw_dir_read(sw_dir_t* dir) {
  if (dir == nullptr) return nullptr;
  struct dirent* entry = readdir(reinterpret_cast<DIR*>(dir));
  return entry != nullptr ? entry->d_name : nullptr;
}

extern "C" void sw_dir_close(sw_dir_t* dir) {
  if (dir != nullptr) closedir(reinterpret_cast<DIR*>(dir));
}

// Empties the directory open as `fd` (which this call owns), depth first.
// Entries are examined without following links, so a link to a directory is
// removed as a link and its target stays untouched.
static bool EmptyDir(int fd) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (ok) {
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st;
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = false;
    } else if (S_ISDIR(st.st_mode)) {
      const int child = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ok = child >= 0 && EmptyDir(child) && unlinkat(fd, name, AT_REMOVEDIR) == 0;
    } else {
      ok = unlinkat(fd, name, 0) == 0;
    }
  }
  closedir(dir);
  return ok;
}

extern "C" int sw_dir_delete(const char* path) {
  if (path == nullptr) return 0;
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  if (!EmptyDir(fd)) return 0;
  return rmdir(path) == 0 ? 1 : 0;
}
