// The swap of a staged upgrade, interrupted at every step as by a power cut,
// then repaired by the real start guard; the guard's start count and rollback;
// the commit and the grace period of the new version.
#include "reporter/upgrade_state.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "archive_fixture.h"
#include "reporter/upgrade_pkg.h"
#include "runtime/exec.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace reporter::testing {
namespace {

namespace fs = std::filesystem;

struct PowerCut {};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class UpgradeStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fieldrtu-upgrade-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    paths_ = {root_ + "/station", root_ + "/station/var"};
    fs::create_directories(paths_.varDir);
    fs::create_directories(paths_.baseDir + "/lib");
    Write("fieldrtu", "old program");
    Write("lib/liba.so.1", "old a");
    fs::create_symlink("liba.so.1", paths_.baseDir + "/lib/liba.so");
    fs::create_directories(paths_.baseDir + "/config");
    Write("config/config.ini", "settings");
    Write("var/inheritDUI.txt", "12345678901234");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(paths_.baseDir + "/" + rel) << text;
  }
  // The next version's files, as the staging step leaves them.
  void Stage() {
    std::string s = paths_.Staging();
    fs::remove_all(s);
    fs::create_directories(s + "/lib");
    fs::create_directories(s + "/share/doc");
    std::ofstream(s + "/fieldrtu") << "new program";
    std::ofstream(s + "/lib/liba.so.2") << "new a";
    fs::create_symlink("liba.so.2", s + "/lib/liba.so");
    std::ofstream(s + "/share/doc/README") << "doc";
  }
  // What the station's directory holds, its own state files left out.
  std::map<std::string, std::string> Station() {
    auto all = Snapshot(paths_.baseDir);
    std::erase_if(all, [](const auto& kv) {
      return kv.first.starts_with("var/upgrade-") && kv.first != "var/upgrade-state";
    });
    all.erase("var/upgrade-state");
    return all;
  }
  std::string Guard() {
    rt::ExecOptions opts;
    opts.mergeOutput = true;
    auto res = rt::Exec({"sh", FIELDRTU_GUARD, paths_.baseDir}, opts);
    EXPECT_FALSE(res.err) << res.out;
    return res.out;
  }
  UpgradeRecord Record() {
    auto r = ReadUpgradeRecord(paths_.Record());
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : UpgradeRecord{};
  }

  std::string root_;
  UpgradePaths paths_;
};

TEST_F(UpgradeStateTest, APowerCutAtAnyStepOfTheSwapLeavesTheOldFilesAfterTheGuard) {
  auto old = Station();
  Stage();
  ASSERT_TRUE(InstallStaged(paths_, "1.0.0.1", "1.0.0.2"));
  auto next = Station();
  ASSERT_NE(old, next);
  // Every step the swap announces, one power cut each.
  std::vector<std::string> steps;
  fs::remove_all(paths_.baseDir);
  SetUp();
  Stage();
  ASSERT_TRUE(InstallStaged(paths_, "1.0.0.1", "1.0.0.2",
                            [&](std::string_view s) { steps.emplace_back(s); }));
  ASSERT_GE(steps.size(), 6u);
  EXPECT_EQ(steps.front(), "keep");
  EXPECT_EQ(steps.back(), "done");
  for (size_t cut = 0; cut + 1 < steps.size(); ++cut) {
    SCOPED_TRACE("power cut after " + steps[cut]);
    fs::remove_all(paths_.baseDir);
    SetUp();
    Stage();
    size_t n = 0;
    EXPECT_THROW((void)InstallStaged(paths_, "1.0.0.1", "1.0.0.2",
                                     [&](std::string_view) {
                                       if (n++ == cut) throw PowerCut{};
                                     }),
                 PowerCut);
    std::string out = Guard();
    EXPECT_EQ(Station(), old) << out;
    EXPECT_EQ(Record().state, "rolledback");
    EXPECT_NE(Record().reason.find("interrupted"), std::string::npos);
    EXPECT_FALSE(fs::exists(paths_.Kept()));
  }
}

TEST_F(UpgradeStateTest, ThreeStartsWithoutACommitRollBackAndTheOldVersionSaysSo) {
  auto old = Station();
  Stage();
  ASSERT_TRUE(InstallStaged(paths_, "1.0.0.1", "1.0.0.2"));
  auto next = Station();
  for (int start = 1; start <= 3; ++start) {
    Guard();
    EXPECT_EQ(Station(), next) << "start " << start << " runs the new version";
    EXPECT_EQ(Record().starts, start);
  }
  std::string out = Guard();
  EXPECT_EQ(Station(), old);
  EXPECT_EQ(out, "fieldrtu-guard: upgrade from 1.0.0.1 to 1.0.0.2 rolled back: 3 starts of "
                 "version 1.0.0.2 without a commit\n");
  auto start = TakeUpgradeStartState(paths_);
  ASSERT_TRUE(start.rolledBack);
  EXPECT_EQ(start.rolledBack->reason, "3 starts of version 1.0.0.2 without a commit");
  EXPECT_FALSE(start.pending);
  EXPECT_FALSE(TakeUpgradeStartState(paths_).rolledBack) << "told once";
  Guard();
  EXPECT_EQ(Station(), old) << "a rolled back record is left alone";

  // Two upgrades in a row: the second rolls back to the first, not further.
  Stage();
  ASSERT_TRUE(InstallStaged(paths_, "1.0.0.1", "1.0.0.2"));
  ASSERT_TRUE(CommitUpgrade(paths_, Record()));
  EXPECT_FALSE(fs::exists(paths_.Kept()));
  auto first = Station();
  fs::create_directories(paths_.Staging());
  std::ofstream(paths_.Staging() + "/fieldrtu") << "third program";
  ASSERT_TRUE(InstallStaged(paths_, "1.0.0.2", "1.0.0.3"));
  for (int i = 0; i < 4; ++i) Guard();
  EXPECT_EQ(Station(), first);
}

TEST_F(UpgradeStateTest, AnUpgradeOverAnUncommittedOneRollsBackToTheLastProvenVersion) {
  auto proven = Station();
  Stage();
  ASSERT_TRUE(InstallStaged(paths_, "1.0.0.1", "1.0.0.2"));
  // Before the restart, the server sends another package.
  fs::create_directories(paths_.Staging() + "/lib");
  std::ofstream(paths_.Staging() + "/fieldrtu") << "third program";
  std::ofstream(paths_.Staging() + "/lib/liba.so.2") << "third a";
  std::ofstream(paths_.Staging() + "/extra") << "extra";
  ASSERT_TRUE(InstallStaged(paths_, "1.0.0.2", "1.0.0.3"));
  EXPECT_EQ(ReadFile(paths_.baseDir + "/fieldrtu"), "third program");
  EXPECT_EQ(Record().from, "1.0.0.1");
  EXPECT_EQ(Record().to, "1.0.0.3");
  for (int i = 0; i < 4; ++i) Guard();
  EXPECT_EQ(Station(), proven);
}

TEST_F(UpgradeStateTest, ThePackageMayNotTurnAFileIntoADirectoryOrWriteThroughALink) {
  fs::create_directories(root_ + "/outside");
  fs::create_symlink("../outside", paths_.baseDir + "/share");
  Stage();
  auto old = Station();
  auto st = InstallStaged(paths_, "1", "2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the package would replace \"share\" by a directory");
  EXPECT_EQ(Station(), old);
  EXPECT_TRUE(fs::is_empty(root_ + "/outside"));
  EXPECT_FALSE(fs::exists(paths_.Staging()));
  EXPECT_FALSE(fs::exists(paths_.Record()));
}

TEST_F(UpgradeStateTest, TheNewVersionCommitsAfterStayingLoggedInOrGivesUp) {
  UpgradeWatchTimings t{std::chrono::milliseconds(5), std::chrono::milliseconds(50),
                        std::chrono::milliseconds(100)};
  {
    Stage();
    ASSERT_TRUE(InstallStaged(paths_, "1", "2"));
    std::atomic<bool> in{false}, gaveUp{false};
    UpgradeWatch w(paths_, t, {[&] { return in.load(); }, [] { return false; },
                               [&] { gaveUp = true; }, "2"});
    in = true;
    EXPECT_TRUE(::testsupport::Eventually([&] { return Record().state == "committed"; }));
    // The record says committed first, then the kept copy goes (a cut between
    // the two leaves a committed station with a stale copy, never the reverse).
    EXPECT_TRUE(::testsupport::Eventually([&] { return !fs::exists(paths_.Kept()); }));
    EXPECT_FALSE(gaveUp);
  }
  {
    Stage();
    ASSERT_TRUE(InstallStaged(paths_, "2", "3"));
    std::atomic<bool> net{false}, gaveUp{false};
    std::atomic<int> ticks{0};
    UpgradeWatch w(paths_, t, {[&] { return ++ticks, false; }, [&] { return net.load(); },
                               [&] { gaveUp = true; }, "3"});
    // Without the network the grace period does not run out: twice its ticks.
    EXPECT_TRUE(::testsupport::Eventually([&] { return ticks.load() >= 40; }));
    EXPECT_FALSE(gaveUp);
    net = true;
    EXPECT_TRUE(::testsupport::Eventually([&] { return gaveUp.load(); }));
    EXPECT_EQ(Record().state, "pending");
  }
}

// A second upgrade while the first waits for its commit: the running version
// never commits the newer record, so the way back to the last proven version
// stays, and the newer version is counted at its own starts.
TEST_F(UpgradeStateTest, AVersionCommitsOnlyTheRecordItStartedWith) {
  UpgradeWatchTimings t{std::chrono::milliseconds(5), std::chrono::milliseconds(50),
                        std::chrono::milliseconds(100)};
  struct Case {
    const char* name;
    std::string running;                // the watching version
    std::optional<std::string> second;  // a second install's version, while it watches
  };
  const std::vector<Case> cases = {
      {"another version installed over it", "2", "3"},
      {"the same version installed again", "2", "2"},
      {"a record for another version than the running one", "5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    SetUp();
    auto proven = Station();
    Stage();
    ASSERT_TRUE(InstallStaged(paths_, "1", "2"));
    std::atomic<bool> in{false}, gaveUp{false};
    std::atomic<int> ticks{0};
    UpgradeRecord installed;
    {
      UpgradeWatch w(paths_, t, {[&] { return ++ticks, in.load(); }, [] { return true; },
                                 [&] { gaveUp = true; }, c.running});
      if (c.second) {
        fs::create_directories(paths_.Staging());
        std::ofstream(paths_.Staging() + "/fieldrtu") << "third program";
        ASSERT_TRUE(InstallStaged(paths_, "2", *c.second));
      }
      installed = Record();
      in = true;
      // A watch of its own version tries the commit after ten ticks logged in;
      // the end of the scope waits for it.
      if (c.running == "2") {
        EXPECT_TRUE(::testsupport::Eventually([&] { return ticks.load() >= 10; }));
      }
    }
    EXPECT_FALSE(gaveUp);
    EXPECT_EQ(Record().state, "pending");
    EXPECT_EQ(Record().id, installed.id);
    EXPECT_EQ(Record().from, "1");
    EXPECT_TRUE(fs::exists(paths_.Kept() + "/fieldrtu"));
    EXPECT_FALSE(
        CommitUpgrade(paths_, UpgradeRecord{"pending", "done", "1", "2", 0, "", false, "x"}))
        << "a record of another install";
    for (int i = 0; i < 4; ++i) Guard();
    EXPECT_EQ(Station(), proven);
  }
}

// A commit that comes while a second install swaps its files waits for the
// install, and then finds the record is no longer the one it may commit.
TEST_F(UpgradeStateTest, ACommitNeverRunsInTheMiddleOfAnInstall) {
  Stage();
  ASSERT_TRUE(InstallStaged(paths_, "1", "2"));
  const UpgradeRecord first = Record();
  fs::create_directories(paths_.Staging());
  std::ofstream(paths_.Staging() + "/fieldrtu") << "third program";
  std::atomic<bool> returned{false};
  std::optional<rt::Status> commit;
  std::thread committer;
  ASSERT_TRUE(InstallStaged(paths_, "2", "3", [&](std::string_view step) {
    if (step != "swap") return;
    committer = std::thread([&] {
      commit = CommitUpgrade(paths_, first);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned) << "the commit ran during the swap";
  }));
  committer.join();
  ASSERT_TRUE(commit);
  ASSERT_FALSE(*commit);
  EXPECT_EQ(commit->error().Message(), "a newer upgrade to version 3 waits for its own commit");
  EXPECT_EQ(Record().state, "pending");
  EXPECT_EQ(Record().to, "3");
  EXPECT_TRUE(fs::exists(paths_.Kept() + "/fieldrtu"));
}

// Records the program never writes (damaged, or made to delay the rollback or
// break the start): the guard ends with status 0, rolls back at once and
// leaves a record it can read again.
TEST_F(UpgradeStateTest, TheGuardRollsBackARecordItCannotRead) {
  struct Case {
    const char* name;
    std::string record;  // {id}: the install's id
    bool rolledBack;
  };
  const std::string ok = "state=pending\nstep=done\nfrom=1.0.0.1\nto=1.0.0.2\n";
  const std::vector<Case> cases = {
      {"a start count too large for the shell", ok + "starts=99999999999999999999\nid={id}\n",
       true},
      {"a start count that is no number", ok + "starts=-1\nid={id}\n", true},
      {"a version with a backslash",
       "state=pending\nstep=done\nfrom=1.0.0.1\nto=9.9.9.5\\c\nstarts=0\n", true},
      {"a key twice", ok + "starts=0\nstate=committed\n", true},
      {"an unknown key", ok + "starts=0\nevil=1\n", true},
      {"a NUL byte", ok + "starts=0\nreason=a" + std::string(1, '\0') + "b\n", true},
      {"a carriage return", "state=pending\nstep=done\r\nfrom=1.0.0.1\nto=1.0.0.2\nstarts=0\n",
       true},
      {"an unknown state", "state=proven\nfrom=1.0.0.1\nto=1.0.0.2\nstarts=0\n", true},
      {"an unknown step", "state=pending\nstep=later\nfrom=1.0.0.1\nto=1.0.0.2\nstarts=0\n", true},
      {"an empty record", "", true},
      {"a line without a key", ok + "starts=0\ngarbage\n", true},
      {"as the program writes it", ok + "starts=1\nid={id}\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    SetUp();
    auto proven = Station();
    Stage();
    ASSERT_TRUE(InstallStaged(paths_, "1.0.0.1", "1.0.0.2"));
    auto next = Station();
    std::string text = c.record;
    if (auto at = text.find("{id}"); at != std::string::npos) text.replace(at, 4, Record().id);
    std::string id = Record().id;
    std::ofstream(paths_.Record(), std::ios::binary | std::ios::trunc) << text;
    std::string out = Guard();  // fails the test on any status but 0
    if (c.rolledBack) {
      EXPECT_EQ(Station(), proven);
      EXPECT_EQ(Record().state, "rolledback");
      EXPECT_EQ(Record().reason, "the upgrade record cannot be read");
      EXPECT_NE(out.find("rolled back: the upgrade record cannot be read"), std::string::npos)
          << out;
      std::string written = ReadFile(paths_.Record());
      EXPECT_EQ(Guard(), "") << "the written record reads again: " << written;
      EXPECT_EQ(ReadFile(paths_.Record()), written);
    } else {
      EXPECT_EQ(out, "");
      EXPECT_EQ(Station(), next);
      EXPECT_EQ(Record().starts, 2);
      EXPECT_EQ(Record().id, id) << "the guard keeps the install's id";
    }
  }
}

}  // namespace
}  // namespace reporter::testing

namespace reporter::testing {
namespace {

// What tar left in the staging directory, checked as it lies there, whatever
// the archive claimed.
TEST(StagedTree, OnlyWhatStaysInsideIsAccepted) {
  char tmpl[] = "/tmp/fieldrtu-staged-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl, base = root + "/station", s = root + "/station/var/upgrade-staging";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"files, a directory, links inside",
       [&] {
         fs::create_directories(s + "/lib");
         std::ofstream(s + "/lib/a.so.1") << "a";
         fs::create_symlink("a.so.1", s + "/lib/a.so");
         fs::create_symlink(base + "/lib/a.so.1", s + "/abs");
         fs::create_hard_link(s + "/lib/a.so.1", s + "/a.hard");
       },
       ""},
      {"a link out", [&] { fs::create_symlink("../../../outside", s + "/out"); },
       "symbolic link \"out\" to \"../../../outside\" leads outside"},
      {"a link out through another",
       [&] {
         // "up" is the tree's top: inside. Read by name "out" stays inside too,
         // but through "up" its ".." goes above the top.
         fs::create_directories(s + "/d");
         fs::create_symlink("d/..", s + "/up");
         fs::create_symlink("up/../x", s + "/out");
       },
       "symbolic link \"out\" to \"up/../x\" leads outside"},
      {"an absolute link elsewhere", [&] { fs::create_symlink("/etc/passwd", s + "/pw"); },
       "symbolic link \"pw\" to \"/etc/passwd\" leads outside"},
      {"a file with a name outside",
       [&] {
         std::ofstream(root + "/outside") << "x";
         fs::create_hard_link(root + "/outside", s + "/h");
       },
       "file \"h\" has 2 names, only 1 of them in the package"},
      {"a fifo", [&] { ASSERT_EQ(::mkfifo((s + "/p").c_str(), 0644), 0); }, "entry \"p\" is a fifo"},
      {"settings", [&] { fs::create_directories(s + "/config"); }, "entry \"config\" lies in config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root + "/outside");
    fs::remove_all(s);
    fs::create_directories(s);
    c.make();
    auto st = CheckStagedTree(s, base, rt::Context());
    if (c.reason.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.reason), std::string::npos) << st.error().Message();
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace reporter::testing

namespace reporter::testing {
namespace {

// What staging may take of a small file system: the inodes a package needs
// are counted before tar runs, and a tar that writes more than the package
// announced is stopped before the reserves are gone. A tmpfs of 8 MiB with
// 3,000 inodes stands for var/, mounted in a private user and mount namespace
// of a child, so that the machine's mount table never sees it.
TEST(StagingRoom, InodesAreCountedAndAnOverrunningTarIsStopped) {
  testsupport::TempDir tmp("fieldrtu-staging-room");
  const std::string var = tmp.Path() + "/var", many = tmp.Path() + "/many.tar.gz",
                    small = tmp.Path() + "/small.tar.gz";
  fs::create_directories(var);
  std::vector<Member> files;
  for (int i = 0; i < 4000; ++i) files.push_back(FileMember("share/f" + std::to_string(i), ""));
  WriteTarGz(many, files);
  WriteTarGz(small, {FileMember("a", "a")});
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  static const char* const kFaults[] = {
      "",
      "the package of 4,000 empty files was not refused for its inodes",
      "tar ran for the package of 4,000 empty files",
      "a tar writing past the announced size was not stopped",
      "the overrunning tar filled the file system",
      "the staging directory was left behind",
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto put = [](const char* file, const std::string& text) {
      std::ofstream out(file);
      out << text;
      out.close();
      return static_cast<bool>(out);
    };
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("stagingtest", var.c_str(), "tmpfs", 0, "size=8m,nr_inodes=3000") != 0)
      _exit(77);
    const std::string staging = var + "/upgrade-staging";
    bool ran = false;
    auto tar = [&](const std::vector<std::string>& argv, const rt::Context& ctx) {
      ran = true;
      rt::ExecOptions opts;
      opts.ctx = ctx;
      return rt::Exec(argv, opts);
    };
    auto st = StageUpgradePackage(many, staging, tmp.Path(), "/proc/self/exe", tar, rt::Context());
    if (st || st.error().Message().find("no inodes left: the package has 4000 members") ==
                  std::string::npos)
      _exit(1);
    if (ran) _exit(2);
    // A "tar" that writes on and on, slowly, whatever the package announced.
    auto endless = [&](const std::vector<std::string>&, const rt::Context& ctx) {
      rt::ExecResult res;
      std::ofstream out(staging + "/a", std::ios::binary);
      const std::string chunk(64 * 1024, 'z');
      while (!ctx.Done() && out.write(chunk.data(), chunk.size()) && out.flush()) {
        ctx.SleepFor(std::chrono::milliseconds(10));
      }
      res.err = rt::Error(ctx.Done() ? "signal: terminated" : "write failed");
      return res;
    };
    st = StageUpgradePackage(small, staging, tmp.Path(), "/proc/self/exe", endless, rt::Context());
    if (st || !st.error().Message().starts_with("tar was stopped")) _exit(3);
    struct statvfs vfs {};
    if (::statvfs(var.c_str(), &vfs) != 0 || vfs.f_bavail == 0) _exit(4);
    if (fs::exists(staging)) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  if (code == 77) GTEST_SKIP() << "no private user and mount namespace here";
  ASSERT_LT(code, static_cast<int>(std::size(kFaults))) << code;
  EXPECT_EQ(code, 0) << kFaults[code];
}

}  // namespace
}  // namespace reporter::testing

namespace reporter::testing {
namespace {

// The new program's -v runs in a process group of its own, as nobody when the
// station runs as root and others can reach the program; a child that it
// leaves behind is killed when the check ends.
TEST(StagedProgram, TheVersionCheckRunsUnprivilegedAndLeavesNothingBehind) {
  testsupport::TempDir tmp("fieldrtu-version-check");
  const std::string staging = tmp.Path() + "/staging", pids = tmp.Path() + "/pids";
  fs::create_directories(staging);
  fs::create_directories(pids);
  fs::permissions(tmp.Path(), fs::perms(0755));
  fs::permissions(pids, fs::perms(0777));
  fs::copy_file(FAKE_FIELDRTU_spawn, staging + "/fieldrtu");
  fs::permissions(staging + "/fieldrtu", fs::perms(0755));
  ::setenv("FAKE_CHILD_PID_FILE", (pids + "/child").c_str(), 1);
  auto version = CheckStagedProgram(staging, "/proc/self/exe", rt::Context());
  ::unsetenv("FAKE_CHILD_PID_FILE");
  ASSERT_TRUE(version) << version.error().Message();
  // In a user namespace that does not map nobody, the namespace is the confinement.
  auto mapped = [](unsigned id) {
    std::ifstream map("/proc/self/uid_map");
    unsigned inside = 0, outside = 0, count = 0;
    while (map >> inside >> outside >> count) {
      if (id >= inside && id - inside < count) return true;
    }
    return false;
  };
  const unsigned runAs = ::geteuid() == 0 && mapped(65534) ? 65534u : ::geteuid();
  EXPECT_EQ(*version, std::to_string(runAs) + ".9.9.3");
  std::ifstream in(pids + "/child");
  int child = 0;
  ASSERT_TRUE(in >> child) << "the program named no child";
  auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, comm, state;
    return !(stat >> pid >> comm >> state) || state == "Z";
  };
  EXPECT_TRUE(::testsupport::Eventually(gone)) << "the child " << child << " survived the check";
}

}  // namespace
}  // namespace reporter::testing
