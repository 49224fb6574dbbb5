/*
 * Exercises whole-file reads and writes, counted writes and durable replacement against real
 * files, a pipe and a device. Error texts are mostly compared in full, because they carry the
 * failed step, the path and the system's reason. The fixture gives each test its own scratch
 * directory. The full-disk case needs a file system it can fill, so it works in a forked child
 * that reports by exit status; the parent turns that number into a skip, a set-up failure or a
 * named fault.
 */
#include "runtime/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace rt {
namespace {

class FileLayer : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return tmp_.Path(name); }

  // Must stay declared before dir_, which is initialised from it: members are built in declaration
  // order.
  testsupport::TempDir tmp_{"file_test"};
  const std::string dir_ = tmp_.Path();
};

TEST_F(FileLayer, WholeFilesGoInAndComeBackOut) {
  // Larger than one read, and empty.
  for (const std::string& text : {std::string(10000, 'x') + "end", std::string()}) {
    // The 10003-byte text goes first and the empty one lands on the same file, so the second pass
    // would read back old bytes if they were not cut off.
    ASSERT_TRUE(WriteFile(Path("f"), text));
    auto back = ReadFile(Path("f"));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, text);
  }
  ASSERT_TRUE(WriteFile(Path("short"), "new"));
  auto shorter = ReadFile(Path("short"));
  ASSERT_TRUE(shorter);
  EXPECT_EQ(*shorter, "new") << "an existing file is truncated";

  auto missing = ReadFile(Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + Path("none") + ": no such file or directory");
  // Opening a directory for reading succeeds on Linux and only the read fails, hence "read" and
  // not "open" in the message.
  auto dir = ReadFile(dir_);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read " + dir_ + ": is a directory");
  EXPECT_EQ(WriteFile(Path("no/such/dir"), "x").error().Message(),
            "open " + Path("no/such/dir") + ": no such file or directory");
}

TEST_F(FileLayer, ReadStopsAtItsLimit) {
  // The limit falls inside one read as well as on a read's edge.
  for (size_t limit : {size_t{5000}, size_t{4096}}) {
    ASSERT_TRUE(WriteFile(Path("f"), std::string(limit, 'x')));
    auto exact = ReadFile(Path("f"), limit);
    ASSERT_TRUE(exact) << exact.error().Message();
    EXPECT_EQ(exact->size(), limit);
    ASSERT_TRUE(WriteFile(Path("f"), std::string(limit + 1, 'x')));
    auto over = ReadFile(Path("f"), limit);
    ASSERT_FALSE(over) << limit;
    EXPECT_EQ(over.error().Message(),
              "read " + Path("f") + ": larger than " + std::to_string(limit) + " bytes");
  }
}

TEST_F(FileLayer, WriteAllCountsWhatWentOut) {
  // This device opens normally but refuses each write for lack of space, so the error path is
  // reached without filling a disk.
  auto fd = OpenFile("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_TRUE(fd);
  // Starts at a value that a three-byte write cannot yield, so the 0 expected below must have been
  // stored by the failing call.
  size_t written = 99;
  auto st = WriteAll(fd->Get(), "abc", "/dev/full", &written);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "write /dev/full: no space left on device");
  EXPECT_EQ(written, 0u);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  UniqueFd rd(p[0]), wr(p[1]);
  ASSERT_TRUE(WriteAll(wr.Get(), "through a pipe", "pipe", &written));
  EXPECT_EQ(written, 14u);
  // ReadAll runs until end of file, which a pipe reports only once its last write end is closed;
  // with wr still open the read would block.
  wr.Reset();
  auto back = ReadAll(rd.Get(), "pipe");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "through a pipe");
}

TEST_F(FileLayer, DurableWriteReplacesWholeOrLeavesTheOldFile) {
  const std::string f = Path("state.ini");
  ASSERT_TRUE(WriteFileDurably(f, "old", 0600));
  ASSERT_TRUE(WriteFileDurably(f, "new"));
  EXPECT_EQ(ReadFile(f).value_or(""), "new");
  EXPECT_FALSE(std::filesystem::exists(f + ".tmp"));

  // A rename that cannot happen (a directory where the file would go) keeps
  // the directory and removes the temporary file.
  const std::string d = Path("taken");
  std::filesystem::create_directories(d + "/inside");
  auto st = WriteFileDurably(d, "x");
  ASSERT_FALSE(st);
  // rfind at position 0 is a starts-with test, so the system's reason after the prefix may vary.
  EXPECT_EQ(st.error().Message().rfind("rename " + d + ".tmp: ", 0), 0u) << st.error().Message();
  EXPECT_TRUE(std::filesystem::is_directory(d + "/inside"));
  EXPECT_FALSE(std::filesystem::exists(d + ".tmp"));
  EXPECT_TRUE(SyncDir(dir_));
  EXPECT_FALSE(SyncDir(Path("none")));
}

// What the child of the full-disk case found wrong, by exit status.
const char* const kFullDiskFaults[] = {
    "ok",
    "the filler did not fail with no space left",
    "the filler's failure did not count what went out",
    "the durable write did not fail with no space left",
    "the old file changed",
    "the temporary file was left behind",
    "the synced write left its file behind",
    "the durable write failed once there was room",
};

// A full file system in the middle of a write: the error names the cause, the
// file being replaced keeps its old content and no partial file stays behind.
// A tmpfs of 64 KiB stands for the full disk, mounted in a private user and
// mount namespace of a child, so that the machine's mount table never sees it.
TEST_F(FileLayer, FullFileSystemKeepsTheOldFile) {
  const std::string small = Path("small");
  std::filesystem::create_directory(small);
  // Both ids are taken before the namespace changes: in a new user namespace getuid returns the
  // overflow id until a map is written.
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto put = [](const char* file, const std::string& text) {
      return WriteFile(file, text).has_value();
    };
    // The order matters. The maps can be written only after unshare, and an unprivileged process
    // must deny setgroups before it may write gid_map. For uid 1000 the map reads "0 1000 1",
    // making that user root inside. The mount tree is made private before the tmpfs goes on. A
    // refusal at any step ends in 77, which the parent treats as a skip.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("filetest", small.c_str(), "tmpfs", 0, "size=64k") != 0)
      _exit(77);
    const std::string state = small + "/state.ini";
    // Statuses 10 and 11 lie past the end of kFullDiskFaults, so the parent reports them as set-up
    // failures.
    if (!WriteFileDurably(state, "old")) _exit(10);

    auto filler = OpenFile(small + "/filler", O_WRONLY | O_CREAT | O_CLOEXEC);
    if (!filler) _exit(11);
    const std::string block(256 * 1024, 'x');
    size_t written = 0;
    // 256 KiB cannot fit into 64 KiB, so the write must fail part-way, with a count above 0 and
    // below 262144. The filler then stays in place to keep the disk full for the next steps.
    auto full = WriteAll(filler->Get(), block, "filler", &written);
    if (full || full.error().Message() != "write filler: no space left on device") _exit(1);
    if (written == 0 || written >= block.size()) _exit(2);

    auto st = WriteFileDurably(state, std::string(8192, 'n'));
    if (st || st.error().Message() != "write " + state + ".tmp: no space left on device") _exit(3);
    if (ReadFile(state).value_or("") != "old") _exit(4);
    if (access((state + ".tmp").c_str(), F_OK) == 0) _exit(5);
    if (WriteFileSynced(small + "/other", block) || access((small + "/other").c_str(), F_OK) == 0)
      _exit(6);

    // An unlinked file keeps its blocks while a descriptor is open, so both the close and the
    // unlink are needed to make room.
    filler->Reset();
    unlink((small + "/filler").c_str());
    if (!WriteFileDurably(state, std::string(8192, 'n')) ||
        ReadFile(state).value_or("") != std::string(8192, 'n'))
      _exit(7);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  if (code == 77) GTEST_SKIP() << "no private user and mount namespace here";
  // Guards the array lookup in the next check as well as catching the set-up statuses.
  ASSERT_LT(code, static_cast<int>(std::size(kFullDiskFaults))) << "set-up step failed: " << code;
  EXPECT_EQ(code, 0) << kFullDiskFaults[code];
}

}  // namespace
}  // namespace rt
