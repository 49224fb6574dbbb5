#include "reporter/upgrade_pkg.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "baseapp/path.h"
#include "runtime/exec.h"
#include "runtime/format.h"
#include "runtime/sys_error.h"
#include "runtime/task_group.h"
#include "runtime/unique_fd.h"

namespace reporter {

namespace {

constexpr const char* kProgramName = "fieldrtu";
// The program's -v only prints two lines; a program that takes longer does
// not start properly either.
constexpr auto kVersionTimeout = std::chrono::seconds(10);
// Who runs a new program's -v when the station runs as root.
constexpr uid_t kNobody = 65534;
// No real package comes near it; the kernel refuses longer paths anyway.
constexpr size_t kMaxNameLength = 4096;
constexpr int kMaxLinkExpansions = 40;
// Listing a package takes about as long as reading it once.
constexpr auto kListTimeout = std::chrono::minutes(5);
// How often the free room is looked at while tar unpacks.
constexpr auto kStagingWatchPeriod = std::chrono::milliseconds(50);

// The unit and the init script run the guard before every start: a package
// that replaced them could start the station without it, so a new unit comes
// with a new install, never with an upgrade.
constexpr std::array<std::string_view, 8> kProtected = {
    "config",         "var", "log", "status", "cam_img", "fieldrtu-guard", "fieldrtu.service",
    "fieldrtu.init"};

rt::Error Stopped() { return rt::Error("the check was stopped"); }

bool HasControlChar(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return HasBidiControl(s);
}

// The name's elements without empty and "." ones; false for an absolute name
// or one with a ".." element.
bool CleanElements(std::string_view name, std::vector<std::string_view>& out) {
  out.clear();
  if (!name.empty() && name.front() == '/') return false;
  size_t i = 0;
  while (i <= name.size()) {
    size_t slash = name.find('/', i);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view c = name.substr(i, slash - i);
    if (c == "..") return false;
    if (!c.empty() && c != ".") out.push_back(c);
    i = slash + 1;
  }
  return true;
}

// Symbolic links the archive made, looked up by every prefix of a later name
// in one pass over it: each prefix's hash grows by one element at a time.
class LinkNames {
 public:
  void Add(const std::vector<std::string_view>& elems) {
    uint64_t h = kSeed;
    std::string joined;
    for (auto e : elems) {
      h = Step(h, e);
      if (!joined.empty()) joined += '/';
      joined.append(e);
    }
    names_.emplace(h, std::move(joined));
  }
  /// The link that a name with these elements would be written through, if any.
  const std::string* Through(const std::vector<std::string_view>& elems, size_t prefixes) const {
    if (names_.empty()) return nullptr;
    uint64_t h = kSeed;
    for (size_t i = 0; i < prefixes; ++i) {
      h = Step(h, elems[i]);
      auto [lo, hi] = names_.equal_range(h);
      for (auto it = lo; it != hi; ++it) {
        if (Same(it->second, elems, i + 1)) return &it->second;
      }
    }
    return nullptr;
  }

 private:
  static constexpr uint64_t kSeed = 1469598103934665603ull;
  static uint64_t Step(uint64_t h, std::string_view e) {
    for (unsigned char c : e) h = (h ^ c) * 1099511628211ull;
    return (h ^ '/') * 1099511628211ull;
  }
  static bool Same(const std::string& joined, const std::vector<std::string_view>& elems, size_t n) {
    size_t pos = 0;
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) {
        if (pos >= joined.size() || joined[pos] != '/') return false;
        ++pos;
      }
      if (joined.compare(pos, elems[i].size(), elems[i]) != 0) return false;
      pos += elems[i].size();
    }
    return pos == joined.size();
  }
  std::unordered_multimap<uint64_t, std::string> names_;
};

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

const char* KindOf(mode_t type) {
  switch (type & S_IFMT) {
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFIFO:
      return "a fifo";
    case S_IFSOCK:
      return "a socket";
    default:
      return "of an unknown type";
  }
}

rt::Status CheckName(std::string_view name, std::vector<std::string_view>& elems,
                     const char* what) {
  if (name.size() > kMaxNameLength) {
    return rt::Fail(rt::Errorf("%s %q... is longer than %d bytes", what, name.substr(0, 64),
                               kMaxNameLength));
  }
  if (HasControlChar(name)) return rt::Fail(rt::Errorf("%s %q has a control character", what, name));
  if (!name.empty() && name.front() == '/') {
    return rt::Fail(rt::Errorf("%s %q has an absolute name", what, name));
  }
  if (!CleanElements(name, elems)) return rt::Fail(rt::Errorf("%s %q has a \"..\" element", what, name));
  if (!elems.empty() && IsProtectedName(elems.front())) {
    return rt::Fail(rt::Errorf("%s %q lies in %s, which an upgrade never replaces", what, name,
                               std::string(elems.front())));
  }
  return rt::Ok();
}

rt::Status CheckMember(archive_entry* e, LinkNames& links, std::vector<std::string_view>& elems,
                       uint64_t& total) {
  const char* rawName = archive_entry_pathname(e);
  if (rawName == nullptr || *rawName == '\0') return rt::Fail("member without a name");
  std::string name = rawName;
  if (auto st = CheckName(name, elems, "member"); !st) return st;
  const char* hardTarget = archive_entry_hardlink(e);
  mode_t type = archive_entry_filetype(e);
  if (hardTarget == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
    return rt::Fail(rt::Errorf("member %q is %s", name, KindOf(type)));
  }
  // Data behind a link or a directory: GNU tar reads it as further headers,
  // this reader as the member's contents, so the two would see other members.
  const la_int64_t size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
  if ((hardTarget != nullptr || type != AE_IFREG) && size != 0) {
    return rt::Fail(rt::Errorf("member %q is %s but its size field says %d bytes", name,
                               hardTarget != nullptr ? "a hard link"
                               : type == AE_IFDIR    ? "a directory"
                                                     : "a symbolic link",
                               static_cast<int64_t>(size)));
  }
  if (elems.empty() && (hardTarget != nullptr || type != AE_IFDIR)) {
    return rt::Fail(rt::Errorf("member %q would replace the target directory", name));
  }
  // tar follows a link on the way to a later member: a member written through a
  // link the archive made could land anywhere the link points.
  size_t prefixes = elems.empty() ? 0 : elems.size() - 1;
  if (const std::string* via = links.Through(elems, prefixes)) {
    return rt::Fail(rt::Errorf("member %q is written through the symbolic link %q", name, *via));
  }
  if (hardTarget != nullptr) {
    std::string target = hardTarget;
    std::vector<std::string_view> to;
    if (target.empty()) return rt::Fail(rt::Errorf("hard link %q has no target", name));
    if (auto st = CheckName(target, to, "hard link target"); !st) {
      return rt::Fail(rt::Errorf("hard link %q to %q leads outside the target directory", name,
                                 target));
    }
    if (const std::string* via = links.Through(to, to.empty() ? 0 : to.size() - 1)) {
      return rt::Fail(rt::Errorf("hard link %q to %q passes the symbolic link %q", name, target,
                                 *via));
    }
    return rt::Ok();
  }
  if (type == AE_IFLNK) {
    const char* target = archive_entry_symlink(e);
    if (target == nullptr || *target == '\0') {
      return rt::Fail(rt::Errorf("symbolic link %q has no target", name));
    }
    links.Add(elems);
    return rt::Ok();
  }
  if (type == AE_IFREG) total += static_cast<uint64_t>(std::max<la_int64_t>(0, archive_entry_size(e)));
  return rt::Ok();
}

// ---- The staged tree ----

struct StagedEntry {
  std::string rel;  // path below the staging directory
  int parentFd;
};

// Where a symbolic link at `linkDir` (elements below the staging root) with
// `target` ends up once the tree lies at `baseParts`, following the staged
// tree's own links; false when that is outside the tree.
bool ResolvesInside(int rootFd, const std::vector<std::string>& linkDir, std::string_view target,
                    const std::vector<std::string_view>& baseParts) {
  std::vector<std::string> cur;
  std::vector<std::string> pending;  // elements still to walk, in reverse order
  auto queue = [&](std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= path.size()) {
      size_t slash = path.find('/', i);
      if (slash == std::string_view::npos) slash = path.size();
      parts.push_back(path.substr(i, slash - i));
      i = slash + 1;
    }
    if (!path.empty() && path.front() == '/') {
      // Absolute: it must name a path below the station's directory.
      std::vector<std::string_view> clean;
      for (auto c : parts) {
        if (c == "..") return false;
        if (!c.empty() && c != ".") clean.push_back(c);
      }
      if (clean.size() < baseParts.size()) return false;
      for (size_t k = 0; k < baseParts.size(); ++k) {
        if (clean[k] != baseParts[k]) return false;
      }
      cur.clear();
      for (size_t k = clean.size(); k > baseParts.size(); --k) pending.emplace_back(clean[k - 1]);
      return true;
    }
    for (size_t k = parts.size(); k > 0; --k) pending.emplace_back(parts[k - 1]);
    return true;
  };
  cur = linkDir;
  if (!queue(target)) return false;
  int expansions = 0;
  while (!pending.empty()) {
    std::string c = std::move(pending.back());
    pending.pop_back();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (cur.empty()) return false;
      cur.pop_back();
      continue;
    }
    cur.push_back(std::move(c));
    std::string rel;
    for (const auto& e : cur) {
      if (!rel.empty()) rel += '/';
      rel += e;
    }
    struct stat st {};
    if (::fstatat(rootFd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      continue;  // a plain entry, or nothing: the walk goes on by name
    }
    if (++expansions > kMaxLinkExpansions) return false;
    std::string buf(kMaxNameLength + 1, '\0');
    ssize_t n = ::readlinkat(rootFd, rel.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) > kMaxNameLength) return false;
    buf.resize(static_cast<size_t>(n));
    cur.pop_back();
    if (!queue(buf)) return false;
  }
  return true;
}

// The ELF identity that decides whether a program runs on this machine.
struct ElfIdentity {
  unsigned char cls = 0;
  unsigned char data = 0;
  uint16_t machine = 0;
  uint32_t armAbi = 0;  // EABI version and float ABI flags, ARM only
};

rt::Result<ElfIdentity> ReadElfIdentity(const std::string& path) {
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return rt::Fail(rt::SysError("open", path, errno));
  unsigned char h[64] = {};
  ssize_t n = ::pread(fd.Get(), h, sizeof h, 0);
  if (n < 52 || std::memcmp(h, ELFMAG, SELFMAG) != 0) {
    return rt::Fail(rt::Errorf("%s is not an ELF program", path));
  }
  ElfIdentity id;
  id.cls = h[EI_CLASS];
  id.data = h[EI_DATA];
  bool little = id.data == ELFDATA2LSB;
  auto u16 = [&](size_t off) {
    return static_cast<uint16_t>(little ? h[off] | (h[off + 1] << 8) : (h[off] << 8) | h[off + 1]);
  };
  auto u32 = [&](size_t off) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      v |= static_cast<uint32_t>(h[off + static_cast<size_t>(little ? i : 3 - i)]) << (8 * i);
    }
    return v;
  };
  id.machine = u16(18);
  if (id.machine == EM_ARM && id.cls == ELFCLASS32) {
    id.armAbi = u32(36) & (EF_ARM_EABIMASK | EF_ARM_ABI_FLOAT_HARD | EF_ARM_ABI_FLOAT_SOFT);
  }
  return id;
}

// Whether a user without privileges can reach `path`: every directory on the
// way searchable by others, the file itself executable by others.
bool ReachableByOthers(const std::string& path) {
  auto abs = baseapp::AbsPath(path);
  if (!abs) return false;
  std::string p = *abs;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  while (true) {
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return true;
    p = slash == 0 ? "/" : p.substr(0, slash);
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
    if (p == "/") return true;
  }
}

struct VersionRun {
  std::string out;
  std::optional<rt::Error> err;
};

// Runs `program -v` in a process group of its own, as nobody when the station
// runs as root and the program can be reached that way, never gaining
// privileges; whatever it leaves behind in its group is killed at the end.
VersionRun RunVersionCheck(const std::string& program, const rt::Context& ctx) {
  VersionRun r;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.err = rt::SysError("pipe", program, errno);
    return r;
  }
  const bool dropToNobody = ::geteuid() == 0 && ReachableByOthers(program);
  const char* argv[] = {program.c_str(), "-v", nullptr};
  pid_t pid = ::fork();
  if (pid < 0) {
    r.err = rt::SysError("fork", program, errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return r;
  }
  if (pid == 0) {
    // Only calls that are safe after fork in a threaded process.
    ::setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    if (dropToNobody) {
      // Ids that a user namespace does not map (EINVAL) leave it as it is:
      // such a namespace is the confinement already.
      if (::setgroups(0, nullptr) != 0 && errno != EPERM && errno != EINVAL) ::_exit(125);
      if (::setgid(kNobody) != 0 && errno != EINVAL) ::_exit(125);
      if (::setuid(kNobody) != 0 && errno != EINVAL) ::_exit(125);
    }
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // either side may be first
  ::close(fds[1]);
  rt::UniqueFd out(fds[0]);
  const auto deadline = rt::Clock::now() + kVersionTimeout;
  bool exited = false, timedOut = false, stopped = false;
  char buf[4096];
  while (true) {
    if (ctx.Done()) {
      stopped = true;
      break;
    }
    if (rt::Clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    struct pollfd p {out.Get(), POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n > 0) {
      ssize_t got = ::read(out.Get(), buf, sizeof buf);
      if (got > 0) {
        if (r.out.size() < 64 * 1024) r.out.append(buf, static_cast<size_t>(got));
        continue;
      }
      if (got == 0) break;  // every writer is gone
    }
    // The program itself has ended (not reaped yet, so its group id stays its
    // own): a child that holds the pipe open must not hold up the check.
    siginfo_t info {};
    if (!exited &&
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      exited = true;
      continue;  // what is left in the pipe, then the end
    }
    if (exited && n == 0) break;
  }
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (stopped) {
    r.err = Stopped();
  } else if (timedOut) {
    r.err = rt::Errorf("no answer within %d s", static_cast<int>(kVersionTimeout.count()));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.err = rt::Errorf("exit status %d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    std::string what = ::strsignal(WTERMSIG(status));
    if (!what.empty()) {
      what[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(what[0])));
    }
    r.err = rt::Errorf("signal: %s", what);
  }
  return r;
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// Free space and inodes for an unprivileged writer; some file systems count
// no inodes (f_files 0).
struct Room {
  uint64_t bytes = 0;
  uint64_t inodes = 0;
  bool countsInodes = false;
};
std::optional<Room> FreeRoom(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;
  Room r;
  r.bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  r.inodes = static_cast<uint64_t>(vfs.f_favail);
  r.countsInodes = vfs.f_files != 0;
  return r;
}

// The number of members GNU tar lists in the archive.
rt::Result<uint64_t> CountTarMembers(const std::string& archivePath, const rt::Context& ctx) {
  rt::ExecOptions opts;
  opts.timeout = kListTimeout;
  opts.ctx = ctx;
  opts.cancelGrace = std::chrono::seconds(1);
  // Names as stored, one a line: a name with a line break counts twice, and
  // the check refuses such names anyway.
  auto res = rt::Exec({"tar", "--list", "--gzip", "--quoting-style=literal", "--file", archivePath},
                      opts);
  if (res.err) {
    return rt::Fail(rt::Errorf("tar --list: %v: %s", *res.err,
                               std::string_view(res.errOut).substr(0, 200)));
  }
  return static_cast<uint64_t>(std::count(res.out.begin(), res.out.end(), '\n'));
}

// Gives every staged entry the station's owner and takes away setuid, setgid
// and world-write: what the package said about them is not the station's.
rt::Status NormalizeStagedEntries(const std::string& stagingDir, const std::string& baseDir) {
  struct stat base {};
  if (::stat(baseDir.c_str(), &base) != 0) return rt::Fail(rt::SysError("stat", baseDir, errno));
  const bool chown = ::geteuid() == 0;
  std::vector<std::string> dirs{""};
  while (!dirs.empty()) {
    std::string rel = std::move(dirs.back());
    dirs.pop_back();
    std::string path = rel.empty() ? stagingDir : stagingDir + "/" + rel;
    rt::UniqueFd dfd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dfd.Get() < 0) return rt::Fail(rt::SysError("open", path, errno));
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(::dup(dfd.Get())), &::closedir);
    if (!d) return rt::Fail(rt::SysError("opendir", path, errno));
    while (dirent* de = ::readdir(d.get())) {
      std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      std::string sub = rel.empty() ? std::string(n) : rel + "/" + std::string(n);
      struct stat st {};
      if (::fstatat(dfd.Get(), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return rt::Fail(rt::SysError("stat", sub, errno));
      }
      if (chown && (st.st_uid != base.st_uid || st.st_gid != base.st_gid) &&
          ::fchownat(dfd.Get(), de->d_name, base.st_uid, base.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        return rt::Fail(rt::SysError("chown", sub, errno));
      }
      if (S_ISLNK(st.st_mode)) continue;
      // After the chown, which may clear the set-id bits itself.
      mode_t mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID | S_IWOTH);
      if (::fchmodat(dfd.Get(), de->d_name, mode, 0) != 0) {
        return rt::Fail(rt::SysError("chmod", sub, errno));
      }
      if (S_ISDIR(st.st_mode)) dirs.push_back(std::move(sub));
    }
  }
  return rt::Ok();
}

}  // namespace

bool HasBidiControl(std::string_view s) {
  // U+061C, U+200E, U+200F, U+202A..U+202E and U+2066..U+2069 in UTF-8.
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (b(0) == 0xD8 && b(1) == 0x9C) return true;
    if (i + 2 >= s.size() || b(0) != 0xE2) continue;
    if (b(1) == 0x80 && (b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xAA && b(2) <= 0xAE))) {
      return true;
    }
    if (b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9) return true;
  }
  return false;
}

bool IsProtectedName(std::string_view topLevelName) {
  for (auto p : kProtected) {
    if (topLevelName == p) return true;
  }
  return false;
}

rt::Result<PackageTotals> CheckUpgradePackage(const std::string& archivePath,
                                              const rt::Context& ctx) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return rt::Fail("cannot allocate an archive reader");
  // The same formats as tar's --gzip: a gzip stream holding a tar archive.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return rt::Fail(rt::Errorf("not a gzip-compressed tar archive: %s",
                               archive_error_string(a.get())));
  }
  LinkNames links;
  std::vector<std::string_view> elems;
  PackageTotals totals;
  while (true) {
    if (ctx.Done()) return rt::Fail(Stopped());
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // A warning too: the library reads past a header with a bad checksum,
    // which tar does not.
    if (r != ARCHIVE_OK) {
      const char* why = archive_error_string(a.get());
      return rt::Fail(rt::Errorf("damaged archive: %s", why != nullptr ? why : "unreadable header"));
    }
    if (auto st = CheckMember(e, links, elems, totals.bytes); !st) return rt::Fail(st.error());
    ++totals.members;
    // Reading every member's data finds a truncated or corrupt stream now.
    if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) {
      return rt::Fail(rt::Errorf("damaged archive: %s", archive_error_string(a.get())));
    }
  }
  return totals;
}

rt::Status CheckStagedTree(const std::string& stagingDir, const std::string& baseDir,
                           const rt::Context& ctx) {
  auto base = baseapp::AbsPath(baseDir);
  if (!base) return rt::Fail(base.error());
  std::vector<std::string_view> baseParts;
  CleanElements(std::string_view(*base).substr(1), baseParts);

  rt::UniqueFd root(::open(stagingDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.Get() < 0) return rt::Fail(rt::SysError("open", stagingDir, errno));
  // Files with more than one name: every name must be in the tree.
  struct Names {
    nlink_t seen = 0;
    nlink_t all = 0;
    std::string first;
  };
  std::map<std::pair<dev_t, ino_t>, Names> linked;
  std::vector<std::vector<std::string>> dirs{{}};
  while (!dirs.empty()) {
    std::vector<std::string> dir = std::move(dirs.back());
    dirs.pop_back();
    std::string relDir;
    for (const auto& e : dir) relDir += (relDir.empty() ? "" : "/") + e;
    int dfd = relDir.empty() ? ::dup(root.Get())
                             : ::openat(root.Get(), relDir.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return rt::Fail(rt::SysError("open", relDir, errno));
    std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(dfd), &::closedir);
    if (!d) {
      ::close(dfd);
      return rt::Fail(rt::SysError("opendir", relDir, errno));
    }
    while (dirent* de = ::readdir(d.get())) {
      if (ctx.Done()) return rt::Fail(Stopped());
      std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      std::string rel = relDir.empty() ? std::string(n) : relDir + "/" + std::string(n);
      if (HasControlChar(n)) return rt::Fail(rt::Errorf("entry %q has a control character", rel));
      if (dir.empty() && IsProtectedName(n)) {
        return rt::Fail(rt::Errorf("entry %q lies in %s, which an upgrade never replaces", rel,
                                   std::string(n)));
      }
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return rt::Fail(rt::SysError("stat", rel, errno));
      }
      if (S_ISDIR(st.st_mode)) {
        auto sub = dir;
        sub.emplace_back(n);
        dirs.push_back(std::move(sub));
      } else if (S_ISLNK(st.st_mode)) {
        std::string target(kMaxNameLength + 1, '\0');
        ssize_t len = ::readlinkat(::dirfd(d.get()), de->d_name, target.data(), target.size());
        if (len < 0) return rt::Fail(rt::SysError("readlink", rel, errno));
        target.resize(static_cast<size_t>(len));
        if (!ResolvesInside(root.Get(), dir, target, baseParts)) {
          return rt::Fail(rt::Errorf("symbolic link %q to %q leads outside the target directory",
                                     rel, target));
        }
      } else if (S_ISREG(st.st_mode)) {
        if (st.st_nlink > 1) {
          Names& names = linked[{st.st_dev, st.st_ino}];
          if (names.seen++ == 0) names.first = rel;
          names.all = st.st_nlink;
        }
      } else {
        return rt::Fail(rt::Errorf("entry %q is %s", rel, KindOf(st.st_mode)));
      }
    }
  }
  for (const auto& [key, names] : linked) {
    if (names.seen != names.all) {
      return rt::Fail(rt::Errorf("file %q has %d names, only %d of them in the package",
                                 names.first, static_cast<int>(names.all),
                                 static_cast<int>(names.seen)));
    }
  }
  return rt::Ok();
}

rt::Result<std::string> CheckStagedProgram(const std::string& stagingDir,
                                           const std::string& runningProgram,
                                           const rt::Context& ctx) {
  std::string program = stagingDir + "/" + kProgramName;
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return rt::Fail(rt::SysError("stat", program, errno));
  }
  if (!S_ISREG(st.st_mode)) return rt::Fail(rt::Errorf("%s is not a regular file", kProgramName));
  auto mine = ReadElfIdentity(runningProgram);
  if (!mine) return rt::Fail(mine.error());
  auto theirs = ReadElfIdentity(program);
  if (!theirs) return rt::Fail(theirs.error());
  if (theirs->cls != mine->cls || theirs->data != mine->data || theirs->machine != mine->machine ||
      theirs->armAbi != mine->armAbi) {
    return rt::Fail(rt::Errorf(
        "the new program is built for another machine (ELF class %d, data %d, machine %d, "
        "flags %d; this one: %d, %d, %d, %d)",
        theirs->cls, theirs->data, theirs->machine, theirs->armAbi, mine->cls, mine->data,
        mine->machine, mine->armAbi));
  }
  // A program that hangs must not hold up the station's stop either.
  auto res = RunVersionCheck(program, ctx);
  if (res.err) {
    return rt::Fail(rt::Errorf("the new program does not start: %v: %s", *res.err,
                               std::string_view(res.out).substr(0, 200)));
  }
  constexpr std::string_view kVersionPrefix = "程序版本: ";
  auto at = res.out.find(kVersionPrefix);
  if (at == std::string::npos) {
    return rt::Fail(rt::Errorf("the new program prints no version: %s",
                               std::string_view(res.out).substr(0, 200)));
  }
  std::string version;
  for (size_t i = at + kVersionPrefix.size(); i < res.out.size(); ++i) {
    char c = res.out[i];
    if (c == ' ' || c == '\n' || c == '\r') break;
    version += c;
  }
  if (version.empty()) return rt::Fail("the new program prints no version");
  // The version goes into the upgrade record, which the start guard reads.
  if (version.find_first_not_of("0123456789.") != std::string::npos) {
    return rt::Fail(rt::Errorf("the new program prints a version that is not digits and dots: %q",
                               version.substr(0, 64)));
  }
  return version;
}

rt::Result<std::string> StageUpgradePackage(const std::string& archivePath,
                                            const std::string& stagingDir,
                                            const std::string& baseDir,
                                            const std::string& runningProgram,
                                            const CommandRunner& run, const rt::Context& ctx) {
  auto totals = CheckUpgradePackage(archivePath, ctx);
  if (!totals) return rt::Fail(totals.error());
  // The members the unpacking itself will see: any other count means the two
  // readers read different archives, and only one of them was checked.
  if (auto members = CountTarMembers(archivePath, ctx); !members) {
    return rt::Fail(members.error());
  } else if (*members != totals->members) {
    return rt::Fail(rt::Errorf("tar sees %d members where the check saw %d", *members,
                               totals->members));
  }
  // A staging directory left by a power cut belongs to no one.
  RemoveTree(stagingDir);
  std::string parent = std::filesystem::path(stagingDir).parent_path().string();
  if (auto room = FreeRoom(parent)) {
    if (totals->bytes + kUpgradeSpaceReserve > room->bytes) {
      return rt::Fail(rt::Errorf("no space left: the package needs %d bytes and %d more are kept "
                                 "free, %d are available",
                                 totals->bytes, kUpgradeSpaceReserve, room->bytes));
    }
    if (room->countsInodes && totals->members + kUpgradeInodeReserve > room->inodes) {
      return rt::Fail(rt::Errorf("no inodes left: the package has %d members and %d more inodes "
                                 "are kept free, %d are available",
                                 totals->members, kUpgradeInodeReserve, room->inodes));
    }
  }
  if (::mkdir(stagingDir.c_str(), 0755) != 0) return rt::Fail(rt::SysError("mkdir", stagingDir, errno));
  auto fail = [&](rt::Error e) -> rt::Result<std::string> {
    RemoveTree(stagingDir);
    return rt::Fail(std::move(e));
  };
  // Whatever the archive makes tar write, it never eats into the reserves:
  // tar is stopped once they are reached.
  auto tarCtx = rt::Context::WithCancel(ctx);
  auto watchEnd = rt::Context::WithCancel(rt::Context());
  std::atomic<bool> overrun{false};
  rt::TaskGroup watch;
  watch.Go([&] {
    while (watchEnd.SleepFor(kStagingWatchPeriod)) {
      auto room = FreeRoom(parent);
      if (room && (room->bytes < kUpgradeSpaceReserve ||
                   (room->countsInodes && room->inodes < kUpgradeInodeReserve))) {
        overrun = true;
        tarCtx.Cancel();
        return;
      }
    }
  });
  // Files belong to the station, and the staging directory keeps its mode.
  auto res = run({"tar", "--extract", "--gzip", "--no-same-owner", "--no-overwrite-dir", "--file",
                  archivePath, "--directory", stagingDir},
                 tarCtx);
  watchEnd.Cancel();
  watch.Wait();
  if (overrun) {
    return fail(rt::Errorf("tar was stopped: the staging reached the space or inodes kept free "
                           "(the package announced %d bytes in %d members)",
                           totals->bytes, totals->members));
  }
  if (res.err) return fail(rt::Errorf("tar: %v", *res.err));
  if (ctx.Done()) return fail(Stopped());
  if (auto st = CheckStagedTree(stagingDir, baseDir, ctx); !st) return fail(st.error());
  if (auto st = NormalizeStagedEntries(stagingDir, baseDir); !st) return fail(st.error());
  auto version = CheckStagedProgram(stagingDir, runningProgram, ctx);
  if (!version) return fail(version.error());
  return *version;
}

}  // namespace reporter
