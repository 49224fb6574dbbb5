#include "reporter/upgrade_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "baseapp/log.h"
#include "baseapp/path.h"
#include "baseapp/ver.h"
#include "reporter/reporter.h"
#include "runtime/ini.h"
#include "runtime/context.h"
#include "runtime/file.h"
#include "runtime/format.h"
#include "runtime/strings.h"
#include "runtime/sys_error.h"
#include "runtime/task_group.h"
#include "runtime/unique_fd.h"

namespace reporter {

namespace log = baseapp::log;

namespace {

constexpr const char* kTag = "Upgrade";

// An install and a commit read and write the same record and kept files: one
// at a time in this process.
std::mutex& RecordMutex() {
  static std::mutex mu;
  return mu;
}

// A fresh name for one install (16 hexadecimal digits).
std::string NewInstallId() {
  std::random_device rd;
  uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return rt::Format("%016x", v);
}

// Why `now` is no longer the record `mine` that a version waits to commit;
// empty when it still is.
std::string WhyNotMine(const std::optional<UpgradeRecord>& now, const UpgradeRecord& mine) {
  if (!now) return "the upgrade record is gone";
  if (now->state != "pending" || now->step != "done") {
    return rt::Format("the upgrade record says %s now", now->state);
  }
  if (now->id != mine.id || now->to != mine.to) {
    return rt::Format("a newer upgrade to version %s waits for its own commit", now->to);
  }
  return "";
}

rt::Status SysFail(const char* op, const std::string& path) {
  return rt::Fail(rt::SysError(op, path, errno));
}

// Syncs the file system holding `dir`: what the steps before wrote is on disk
// before the record names the next step.
void SyncFs(const std::string& dir) {
  rt::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.Get() >= 0) (void)::syncfs(d.Get());
}

// The directory `rel` below `root`, opened without following any link on the
// way: -1 with errno ELOOP or ENOTDIR when an element is a link or no directory.
int OpenDirNoFollow(int root, const std::string& rel) {
  int fd = ::dup(root);
  if (fd < 0) return -1;
  size_t i = 0;
  while (i < rel.size()) {
    size_t slash = rel.find('/', i);
    if (slash == std::string::npos) slash = rel.size();
    std::string elem = rel.substr(i, slash - i);
    i = slash + 1;
    if (elem.empty()) continue;
    int next = ::openat(fd, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    ::close(fd);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    fd = next;
  }
  return fd;
}

std::string DirOf(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}
std::string NameOf(const std::string& rel) {
  auto slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// One line of the list: 'R' replaces a file (kept), 'A' adds a file, 'D' adds a
// directory. Parents come before what they hold.
struct PlanEntry {
  char kind;
  std::string rel;
};

rt::Result<std::vector<PlanEntry>> Plan(const std::string& stagingDir, int baseFd) {
  std::vector<PlanEntry> plan;
  struct Pending {
    std::string rel;
    bool added;  // the directory is new: everything below is new too
  };
  std::vector<Pending> dirs{{"", false}};
  while (!dirs.empty()) {
    Pending dir = std::move(dirs.back());
    dirs.pop_back();
    std::string path = dir.rel.empty() ? stagingDir : stagingDir + "/" + dir.rel;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(path.c_str()), &::closedir);
    if (!d) return rt::Fail(rt::SysError("opendir", path, errno));
    rt::UniqueFd baseDirFd(dir.added ? -1 : OpenDirNoFollow(baseFd, dir.rel));
    if (!dir.added && baseDirFd.Get() < 0) return rt::Fail(rt::SysError("open", dir.rel, errno));
    std::vector<std::string> names;
    while (dirent* de = ::readdir(d.get())) {
      std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string rel = dir.rel.empty() ? n : dir.rel + "/" + n;
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return rt::Fail(rt::SysError("stat", rel, errno));
      }
      bool isDir = S_ISDIR(st.st_mode);
      struct stat old {};
      bool exists = !dir.added &&
                    ::fstatat(baseDirFd.Get(), n.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
      if (!exists) {
        plan.push_back({isDir ? 'D' : 'A', rel});
        if (isDir) dirs.push_back({rel, true});
        continue;
      }
      if (isDir != S_ISDIR(old.st_mode)) {
        return rt::Fail(rt::Errorf(isDir ? "the package would replace %q by a directory"
                                         : "the package would replace the directory %q",
                                   rel));
      }
      if (isDir) {
        dirs.push_back({rel, false});
      } else {
        plan.push_back({'R', rel});
      }
    }
  }
  return plan;
}

std::string ListText(const std::vector<PlanEntry>& plan) {
  std::string text;
  for (const auto& e : plan) {
    text += e.kind;
    text += ' ';
    text += e.rel;
    text += '\n';
  }
  return text;
}

rt::Status KeepOne(int baseFd, const std::string& kept, const std::string& rel) {
  std::error_code ec;
  std::filesystem::create_directories(kept + "/" + DirOf(rel), ec);
  if (ec) return rt::Fail(rt::Errorf("mkdir %s: %s", kept + "/" + DirOf(rel), ec.message()));
  rt::UniqueFd from(OpenDirNoFollow(baseFd, DirOf(rel)));
  if (from.Get() < 0) return SysFail("open", DirOf(rel));
  std::string to = kept + "/" + rel;
  (void)::unlink(to.c_str());
  // A second name for the old file (a link is linked as itself): no copy, and
  // the name in the station's directory never goes missing.
  if (::linkat(from.Get(), NameOf(rel).c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    return SysFail("link", rel);
  }
  return rt::Ok();
}

rt::Status MoveOne(int baseFd, const std::string& stagingDir, const PlanEntry& e) {
  rt::UniqueFd to(OpenDirNoFollow(baseFd, DirOf(e.rel)));
  if (to.Get() < 0) return SysFail("open", DirOf(e.rel));
  std::string name = NameOf(e.rel);
  if (e.kind == 'D') {
    struct stat st {};
    std::string src = stagingDir + "/" + e.rel;
    mode_t mode = ::lstat(src.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    if (::mkdirat(to.Get(), name.c_str(), mode) != 0 && errno != EEXIST) return SysFail("mkdir", e.rel);
    return rt::Ok();
  }
  std::string src = stagingDir + "/" + e.rel;
  if (::renameat(AT_FDCWD, src.c_str(), to.Get(), name.c_str()) != 0) return SysFail("rename", e.rel);
  return rt::Ok();
}

// Puts the kept files back and removes the added ones; safe to repeat.
void Restore(int baseFd, const std::string& kept, const std::vector<PlanEntry>& plan) {
  for (const auto& e : plan) {
    if (e.kind != 'R') continue;
    std::string from = kept + "/" + e.rel;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) continue;
    rt::UniqueFd to(OpenDirNoFollow(baseFd, DirOf(e.rel)));
    if (to.Get() >= 0) (void)::renameat(AT_FDCWD, from.c_str(), to.Get(), NameOf(e.rel).c_str());
  }
  for (auto it = plan.rbegin(); it != plan.rend(); ++it) {
    if (it->kind == 'R') continue;
    rt::UniqueFd at(OpenDirNoFollow(baseFd, DirOf(it->rel)));
    if (at.Get() >= 0) {
      (void)::unlinkat(at.Get(), NameOf(it->rel).c_str(), it->kind == 'D' ? AT_REMOVEDIR : 0);
    }
  }
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

bool IsUpgradeFileName(std::string_view name) {
  for (std::string_view own :
       {"upgrade-state", "upgrade-list", "upgrade-kept", "upgrade-staging", "upgrade-download"}) {
    if (name.starts_with(own)) return true;
  }
  return false;
}

rt::Result<std::optional<UpgradeRecord>> ReadUpgradeRecord(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    if (errno == ENOENT) return std::optional<UpgradeRecord>();
    return rt::Fail(rt::SysError("open", path, errno));
  }
  UpgradeRecord r;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "state") r.state = value;
    else if (key == "step") r.step = value;
    else if (key == "from") r.from = value;
    else if (key == "to") r.to = value;
    else if (key == "starts") r.starts = std::atoi(value.c_str());
    else if (key == "reason") r.reason = value;
    else if (key == "logged") r.logged = value == "1";
    else if (key == "id") r.id = value;
  }
  return std::optional<UpgradeRecord>(std::move(r));
}

rt::Status WriteUpgradeRecord(const std::string& path, const UpgradeRecord& r) {
  std::string text = "state=" + r.state + "\n";
  if (!r.step.empty()) text += "step=" + r.step + "\n";
  text += "from=" + r.from + "\nto=" + r.to + "\nstarts=" + std::to_string(r.starts) + "\n";
  if (!r.reason.empty()) {
    // One line of text: the guard refuses a record with control characters.
    std::string reason = r.reason;
    for (char& c : reason) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    text += "reason=" + reason + "\n";
  }
  if (r.logged) text += "logged=1\n";
  if (!r.id.empty()) text += "id=" + r.id + "\n";
  return rt::WriteFileDurably(path, text);
}

rt::Status InstallStaged(const UpgradePaths& paths, const std::string& from, const std::string& to,
                         const SwapHook& hook) {
  auto step = [&](std::string_view s) {
    if (hook) hook(s);
  };
  std::lock_guard lk(RecordMutex());
  rt::UniqueFd baseFd(::open(paths.baseDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (baseFd.Get() < 0) return SysFail("open", paths.baseDir);
  struct stat b {}, s {};
  if (::fstat(baseFd.Get(), &b) != 0 || ::stat(paths.Staging().c_str(), &s) != 0) {
    return SysFail("stat", paths.Staging());
  }
  // Renames and second names need one file system.
  if (b.st_dev != s.st_dev) {
    return rt::Fail(rt::Errorf("%s is on another file system than %s", paths.Staging(),
                               paths.baseDir));
  }
  // An upgrade still waiting for its commit is not proven: the files kept are
  // those of the version before it and stay so, what it added counts as
  // added, and a rollback goes back to that version.
  std::vector<PlanEntry> earlier;
  std::string earlierText;
  std::string origin = from;
  if (auto old = ReadUpgradeRecord(paths.Record());
      old && *old && (*old)->state == "pending" && (*old)->step == "done") {
    std::ifstream in(paths.List());
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() > 2 && line[1] == ' ') earlier.push_back({line[0], line.substr(2)});
      earlierText += line + "\n";
    }
    if (!earlier.empty()) origin = (*old)->from;
  }
  const bool stacked = !earlier.empty();
  // Until the record changes nothing has: a failure only drops what was staged.
  auto before = [&](rt::Error e) -> rt::Status {
    RemoveTree(paths.Staging());
    if (stacked) {
      (void)rt::WriteFileDurably(paths.List(), earlierText);
    } else {
      RemoveTree(paths.Kept());
      (void)std::remove(paths.List().c_str());
    }
    return rt::Fail(std::move(e));
  };
  auto plan = Plan(paths.Staging(), baseFd.Get());
  if (!plan) return before(plan.error());
  // What a rollback undoes: the earlier upgrade's names first, then the new ones.
  std::vector<PlanEntry> list = earlier;
  std::vector<std::string> toKeep;
  {
    std::set<std::string> known;
    for (const auto& e : earlier) known.insert(e.rel);
    for (const auto& e : *plan) {
      if (!known.insert(e.rel).second) continue;
      list.push_back(e);
      if (e.kind == 'R') toKeep.push_back(e.rel);
    }
  }

  if (!stacked) RemoveTree(paths.Kept());
  if (::mkdir(paths.Kept().c_str(), 0700) != 0 && !(stacked && errno == EEXIST)) {
    return before(rt::SysError("mkdir", paths.Kept(), errno));
  }
  if (auto st = rt::WriteFileDurably(paths.List(), ListText(list)); !st) return before(st.error());
  UpgradeRecord rec{"pending", "keep", origin, to, 0, "", false, NewInstallId()};
  if (auto st = WriteUpgradeRecord(paths.Record(), rec); !st) return before(st.error());
  step("keep");
  auto undo = [&](const rt::Error& why) -> rt::Status {
    Restore(baseFd.Get(), paths.Kept(), list);
    SyncFs(paths.baseDir);
    RemoveTree(paths.Kept());
    RemoveTree(paths.Staging());
    (void)std::remove(paths.List().c_str());
    rec.state = "rolledback";
    rec.step.clear();
    rec.reason = rt::Format("the swap failed: %v", why);
    rec.logged = true;  // this version says so itself, now
    (void)WriteUpgradeRecord(paths.Record(), rec);
    return rt::Fail(why);
  };
  for (const auto& rel : toKeep) {
    if (auto st = KeepOne(baseFd.Get(), paths.Kept(), rel); !st) return undo(st.error());
  }
  SyncFs(paths.varDir);
  rec.step = "swap";
  if (auto st = WriteUpgradeRecord(paths.Record(), rec); !st) return undo(st.error());
  step("swap");
  for (const auto& e : *plan) {
    if (auto st = MoveOne(baseFd.Get(), paths.Staging(), e); !st) return undo(st.error());
    step(e.rel);
  }
  SyncFs(paths.baseDir);
  rec.step = "done";
  if (auto st = WriteUpgradeRecord(paths.Record(), rec); !st) return undo(st.error());
  step("done");
  RemoveTree(paths.Staging());
  return rt::Ok();
}

rt::Status CommitUpgrade(const UpgradePaths& paths, const UpgradeRecord& mine) {
  std::lock_guard lk(RecordMutex());
  auto rec = ReadUpgradeRecord(paths.Record());
  if (!rec) return rt::Fail(rec.error());
  if (std::string why = WhyNotMine(*rec, mine); !why.empty()) return rt::Fail(why);
  UpgradeRecord r = **rec;
  r.state = "committed";
  r.step.clear();
  if (auto st = WriteUpgradeRecord(paths.Record(), r); !st) return st;
  RemoveTree(paths.Kept());
  (void)std::remove(paths.List().c_str());
  return rt::Ok();
}

UpgradeStartState TakeUpgradeStartState(const UpgradePaths& paths) {
  UpgradeStartState out;
  auto rec = ReadUpgradeRecord(paths.Record());
  if (!rec || !*rec) return out;
  UpgradeRecord r = **rec;
  if (r.state == "rolledback" && !r.logged) {
    out.rolledBack = r;
    r.logged = true;
    (void)WriteUpgradeRecord(paths.Record(), r);
  }
  if (r.state == "pending" && r.step == "done") {
    out.pending = true;
    out.to = r.to;
  }
  return out;
}

struct UpgradeWatch::Impl {
  UpgradePaths paths;
  UpgradeWatchTimings t;
  UpgradeWatchDeps deps;
  UpgradeRecord mine;  // the pending record this version started with
  rt::Context stop = rt::Context::WithCancel(rt::Context());
  rt::TaskGroup thread;

  // False, with the reason logged, once the record is not this version's any more.
  bool StillMine() {
    auto now = ReadUpgradeRecord(paths.Record());
    std::string why = !now ? rt::Format("%v", now.error()) : WhyNotMine(*now, mine);
    if (why.empty()) return true;
    log::Warn("[%s] version %s leaves the upgrade uncommitted: %s", kTag, mine.to, why);
    return false;
  }

  void Run() {
    if (mine.state != "pending" || mine.step != "done") return;
    if (!deps.version.empty() && deps.version != mine.to) {
      log::Error("[%s] the upgrade record waits for version %s, but version %s runs: not "
                 "committed here", kTag, mine.to, deps.version);
      return;
    }
    std::chrono::milliseconds loggedFor{0}, offlineNet{0};
    bool everLoggedIn = false;
    while (stop.SleepFor(t.tick)) {
      bool in = deps.loggedIn && deps.loggedIn();
      if (in) {
        everLoggedIn = true;
        loggedFor += t.tick;
        if (loggedFor >= t.commitAfter) {
          if (auto st = CommitUpgrade(paths, mine); st) {
            log::Info("[%s] upgrade to version %s committed: logged in for %d s", kTag, mine.to,
                      static_cast<int>(t.commitAfter.count() / 1000));
          } else {
            log::Warn("[%s] version %s leaves the upgrade uncommitted: %v", kTag, mine.to,
                      st.error());
          }
          return;
        }
      } else {
        loggedFor = std::chrono::milliseconds{0};
        if (!everLoggedIn && deps.networkAvailable && deps.networkAvailable()) {
          offlineNet += t.tick;
          if (offlineNet >= t.grace) {
            if (!StillMine()) return;
            log::Warn("[%s] the new version has not logged in with the network available for %d "
                      "min: stopping so that the old version comes back",
                      kTag, static_cast<int>(t.grace.count() / 60000));
            if (deps.giveUp) deps.giveUp();
            return;
          }
        }
      }
    }
  }
};

UpgradeWatch::UpgradeWatch(UpgradePaths paths, UpgradeWatchTimings t, UpgradeWatchDeps deps)
    : impl_(std::make_unique<Impl>()) {
  impl_->paths = std::move(paths);
  impl_->t = t;
  impl_->deps = std::move(deps);
  if (auto rec = ReadUpgradeRecord(impl_->paths.Record()); rec && *rec) impl_->mine = **rec;
  // Without its thread the upgrade is neither committed nor given up here.
  if (!impl_->thread.Go([this] { impl_->Run(); }))
    log::Error("[%s] cannot start the upgrade watch", kTag);
}

UpgradeWatch::~UpgradeWatch() {
  impl_->stop.Cancel();
  impl_->thread.Wait();
}

}  // namespace reporter

namespace reporter {

std::unique_ptr<UpgradeWatch> StartUpgradeWatch(const std::function<bool()>& networkAvailable) {
  UpgradePaths paths{baseapp::BaseDir, baseapp::VarDir};
  auto start = TakeUpgradeStartState(paths);
  if (start.rolledBack) {
    log::Warn("[%s] the upgrade from version %s to %s was rolled back: %s", kTag,
              start.rolledBack->from, start.rolledBack->to, start.rolledBack->reason);
  }
  if (!start.pending) return nullptr;
  UpgradeWatchTimings t;
  int64_t graceSeconds = 600;
  if (auto ini = rt::Ini::Load(baseapp::ConfigDir + "/config.ini")) {
    if (const rt::IniSection* sec = ini->Find("Upgrade")) {
      if (auto st = sec->GetInt("GraceSeconds", graceSeconds); !st || graceSeconds <= 0) {
        log::Error("[%s] [Upgrade] GraceSeconds: %s; 600 s are used",
                   kTag, st ? std::string("not above 0") : rt::Format("%v", st.error()));
        graceSeconds = 600;
      }
    }
  }
  t.grace = std::chrono::seconds(graceSeconds);
  log::Info("[%s] version %s waits for its commit (a minute logged in; grace period %d s)", kTag,
            start.to, static_cast<int>(graceSeconds));
  UpgradeWatchDeps deps;
  deps.loggedIn = [] { return IsLogin(); };
  deps.networkAvailable = networkAvailable;
  // The ordered stop, as for a stop signal: the guard counts the next start.
  deps.giveUp = [] { ::kill(::getpid(), SIGTERM); };
  deps.version = std::string(baseapp::Version);
  return std::make_unique<UpgradeWatch>(paths, t, std::move(deps));
}

}  // namespace reporter
