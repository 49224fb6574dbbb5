#include "reporter/upgrade_pkg.h"

#include <archive.h>
#include <archive_entry.h>

#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "baseapp/path.h"
#include "runtime/format.h"

namespace reporter {

namespace {

using Path = std::vector<std::string>;

Path Split(std::string_view path) {
  Path out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

std::string Join(const Path& p) {
  std::string out;
  for (const auto& c : p) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

bool HasDotDot(std::string_view path) {
  for (const auto& c : Split(path)) {
    if (c == "..") return true;
  }
  return false;
}

// A bound on link expansions per lookup, as the kernel has one: a loop of
// links is refused instead of followed forever.
constexpr int kMaxLinkExpansions = 40;

// The symbolic links an archive has made so far, keyed by where they physically
// end up below the target directory, so that later members are resolved the
// way the kernel will resolve them while tar writes.
class ArchiveTree {
 public:
  explicit ArchiveTree(Path root) : root_(std::move(root)) {}

  /// Where `path` (relative to `dir`, or absolute) lands below the target
  /// directory, following the archive's links on the way (and at the end when
  /// `followLast`); otherwise why it does not.
  std::expected<Path, const char*> Resolve(const Path& dir, std::string_view path,
                                           bool followLast) const {
    constexpr const char* kOutside = "leads outside the target directory";
    Path cur = dir;
    std::deque<std::string> pending;
    if (!queue(path, cur, pending)) return std::unexpected(kOutside);
    int expansions = 0;
    while (!pending.empty()) {
      std::string c = std::move(pending.front());
      pending.pop_front();
      if (c.empty() || c == ".") continue;
      if (c == "..") {
        if (cur.empty()) return std::unexpected(kOutside);
        cur.pop_back();
        continue;
      }
      cur.push_back(std::move(c));
      if (pending.empty() && !followLast) break;
      auto it = links_.find(Join(cur));
      if (it == links_.end()) continue;
      if (++expansions > kMaxLinkExpansions) {
        return std::unexpected("passes too many levels of symbolic links");
      }
      cur.pop_back();
      if (!queue(it->second, cur, pending)) return std::unexpected(kOutside);
    }
    return cur;
  }

  void SetLink(const Path& at, std::string target) { links_[Join(at)] = std::move(target); }
  void Replace(const Path& at) { links_.erase(Join(at)); }

 private:
  // Puts the elements of `path` in front of `pending`; an absolute path must
  // name something below the root and restarts `cur` there.
  bool queue(std::string_view path, Path& cur, std::deque<std::string>& pending) const {
    Path parts = Split(path);
    if (!path.empty() && path.front() == '/') {
      // Absolute: only a plain path below the target directory is accepted.
      Path clean;
      for (auto& c : parts) {
        if (c == "..") return false;
        if (!c.empty() && c != ".") clean.push_back(std::move(c));
      }
      if (clean.size() < root_.size() || !std::equal(root_.begin(), root_.end(), clean.begin())) {
        return false;
      }
      cur.clear();
      parts.assign(clean.begin() + static_cast<std::ptrdiff_t>(root_.size()), clean.end());
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
    return true;
  }

  Path root_;
  std::map<std::string, std::string> links_;
};

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

const char* KindOf(mode_t type) {
  switch (type) {
    case AE_IFCHR:
      return "a character device";
    case AE_IFBLK:
      return "a block device";
    case AE_IFIFO:
      return "a fifo";
    case AE_IFSOCK:
      return "a socket";
    default:
      return "of an unknown type";
  }
}

// One member against the tree of what the archive has made so far.
rt::Status CheckMember(archive_entry* e, ArchiveTree& tree) {
  const char* rawName = archive_entry_pathname(e);
  if (rawName == nullptr || *rawName == '\0') return rt::Fail("member without a name");
  std::string name = rawName;
  if (name.front() == '/') return rt::Fail(rt::Errorf("member %q has an absolute name", name));
  if (HasDotDot(name)) return rt::Fail(rt::Errorf("member %q has a \"..\" element", name));

  const char* hardTarget = archive_entry_hardlink(e);
  mode_t type = archive_entry_filetype(e);
  if (hardTarget == nullptr && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
    return rt::Fail(rt::Errorf("member %q is %s", name, KindOf(type)));
  }
  auto at = tree.Resolve({}, name, false);
  if (!at) return rt::Fail(rt::Errorf("member %q %s", name, at.error()));
  if (at->empty() && type != AE_IFDIR) {
    return rt::Fail(rt::Errorf("member %q would replace the target directory", name));
  }

  if (hardTarget != nullptr) {
    std::string target = hardTarget;
    if (target.empty() || target.front() == '/' || HasDotDot(target)) {
      return rt::Fail(rt::Errorf("hard link %q to %q leads outside the target directory", name,
                                 target));
    }
    if (auto to = tree.Resolve({}, target, false); !to) {
      return rt::Fail(rt::Errorf("hard link %q to %q %s", name, target, to.error()));
    }
    tree.Replace(*at);
    return rt::Ok();
  }
  if (type == AE_IFLNK) {
    const char* rawTarget = archive_entry_symlink(e);
    std::string target = rawTarget != nullptr ? rawTarget : "";
    Path dir(at->begin(), at->end() - 1);
    if (target.empty()) return rt::Fail(rt::Errorf("symbolic link %q has no target", name));
    if (auto to = tree.Resolve(dir, target, true); !to) {
      return rt::Fail(rt::Errorf("symbolic link %q to %q %s", name, target, to.error()));
    }
    tree.SetLink(*at, target);
    return rt::Ok();
  }
  // tar replaces a link by a file of the same name; a directory member keeps
  // an existing link, so its entry stays.
  if (type == AE_IFREG) tree.Replace(*at);
  return rt::Ok();
}

}  // namespace

rt::Status CheckUpgradePackage(const std::string& archivePath, const std::string& baseDir) {
  auto root = baseapp::AbsPath(baseDir);
  if (!root) return rt::Fail(root.error());
  Path rootParts;
  for (auto& c : Split(*root)) {
    if (!c.empty()) rootParts.push_back(std::move(c));
  }

  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return rt::Fail("cannot allocate an archive reader");
  // The same formats as tar's --gzip: a gzip stream holding a tar archive.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return rt::Fail(rt::Errorf("open %s: %s", archivePath, archive_error_string(a.get())));
  }
  ArchiveTree tree(rootParts);
  while (true) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      return rt::Fail(rt::Errorf("damaged archive: %s", archive_error_string(a.get())));
    }
    if (auto st = CheckMember(e, tree); !st) return st;
    // Reading every member's data finds a truncated or corrupt stream now,
    // before tar has written half of it.
    if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) {
      return rt::Fail(rt::Errorf("damaged archive: %s", archive_error_string(a.get())));
    }
  }
  return rt::Ok();
}

rt::Status UnpackUpgradePackage(const std::string& archivePath, const std::string& baseDir,
                                const CommandRunner& run) {
  if (auto st = CheckUpgradePackage(archivePath, baseDir); !st) return st;
  // tar never follows a link at a member's own name (it replaces it), keeps
  // links that point upwards as placeholders until the end, and, without
  // --absolute-names, refuses absolute and ".." names by itself. Files belong
  // to the station, and existing directories keep their permissions.
  auto res = run({"tar", "--extract", "--gzip", "--no-same-owner", "--no-overwrite-dir", "--file",
                  archivePath, "--directory", baseDir});
  if (res.err) return rt::Fail(rt::Errorf("tar: %v", *res.err));
  return rt::Ok();
}

}  // namespace reporter
