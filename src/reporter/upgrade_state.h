// An installed upgrade is kept until it proves itself: the files it replaced are
// kept in VarDir, a small record says how far the swap got, and the start guard
// (packaging/fieldrtu-guard) puts the old files back when the new version never
// commits. The record is a text file of key=value lines, read by the guard too.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace reporter {

/// Where an upgrade's files live.
struct UpgradePaths {
  std::string baseDir;
  std::string varDir;
  std::string Record() const { return varDir + "/upgrade-state"; }
  std::string List() const { return varDir + "/upgrade-list"; }
  std::string Kept() const { return varDir + "/upgrade-kept"; }
  std::string Staging() const { return varDir + "/upgrade-staging"; }
};

/// True for a name in VarDir that the upgrade itself keeps there (a download
/// must never take such a name).
bool IsUpgradeFileName(std::string_view name);

/// Where the download of `name` notes which request it belongs to.
inline std::string DownloadNotePath(const std::string& varDir, const std::string& name) {
  return varDir + "/upgrade-download." + name;
}

/// The record. state: "pending", "committed" or "rolledback". step (pending
/// only): "keep" (old files being kept, none replaced yet), "swap" (files being
/// moved into place), "done" (every file in place, waiting for the commit).
struct UpgradeRecord {
  std::string state;
  std::string step;
  std::string from;
  std::string to;
  int starts = 0;  // starts counted by the guard since the swap
  std::string reason;
  bool logged = false;  // the rollback has been logged by the version it restored
  // Names one install: a version commits only the record it started with, not
  // one that a later upgrade wrote over it while it ran.
  std::string id;
};

/// The record, or none when there is no record file.
rt::Result<std::optional<UpgradeRecord>> ReadUpgradeRecord(const std::string& path);
/// Replaces the record as a whole (a power cut leaves the old or the new one).
rt::Status WriteUpgradeRecord(const std::string& path, const UpgradeRecord& rec);

/// Called after each step of the swap is on disk; exists for tests, which
/// interrupt the swap there.
using SwapHook = std::function<void(std::string_view step)>;

/// Moves the checked tree in paths.Staging() into paths.baseDir: first every
/// file it replaces is kept (as a second name in paths.Kept()) and every name
/// it adds is listed, then the entries are renamed into place one by one,
/// never following a link that exists in baseDir. The record says "pending"
/// from `from` to `to`, with a new id. Over an upgrade still waiting for its
/// commit, the files kept stay those of the version before it (the record
/// keeps its `from`), so a rollback never lands on an unproven version. A
/// failure before the swap leaves baseDir as it was; a failure during it puts
/// the kept files back. Never runs at the same time as a commit.
rt::Status InstallStaged(const UpgradePaths& paths, const std::string& from, const std::string& to,
                         const SwapHook& hook = {});

/// Removes the kept files and marks the record committed, when the record is
/// still `mine` (the pending record a version started with: same id, same
/// `to`); an error naming what changed otherwise. Never runs at the same time
/// as an install.
rt::Status CommitUpgrade(const UpgradePaths& paths, const UpgradeRecord& mine);

/// What a start should do about the record: the rollback to log (once), and
/// whether an upgrade waits for this version's commit.
struct UpgradeStartState {
  std::optional<UpgradeRecord> rolledBack;  // not yet logged
  bool pending = false;
  std::string to;
};
UpgradeStartState TakeUpgradeStartState(const UpgradePaths& paths);

/// Watches a pending upgrade while the new version runs: commits it once the
/// station has been logged in for `commitAfter` without a break, and calls
/// `giveUp` when the network has been available for `grace` in all without a
/// login. Checks every `tick`. The record it watches is the one pending when
/// it is made; once another upgrade has written over it, the watch neither
/// commits nor gives up (the newer version is counted at its own starts).
struct UpgradeWatchTimings {
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds commitAfter{60000};
  std::chrono::milliseconds grace{10 * 60000};
};
struct UpgradeWatchDeps {
  std::function<bool()> loggedIn;
  std::function<bool()> networkAvailable;
  std::function<void()> giveUp;
  /// The running program's version; when set, a record for another version
  /// is never committed.
  std::string version;
};
class UpgradeWatch {
 public:
  UpgradeWatch(UpgradePaths paths, UpgradeWatchTimings t, UpgradeWatchDeps deps);
  ~UpgradeWatch();  // stops and joins
  UpgradeWatch(const UpgradeWatch&) = delete;
  UpgradeWatch& operator=(const UpgradeWatch&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// At the station's start: logs a rollback that the guard made (warning), and
/// while an upgrade waits for this version's commit, watches it with the
/// grace period of config.ini's [Upgrade] GraceSeconds (600 when missing); a
/// version that gives up stops the station in order. Null when nothing waits.
std::unique_ptr<UpgradeWatch> StartUpgradeWatch(const std::function<bool()>& networkAvailable);

}  // namespace reporter
