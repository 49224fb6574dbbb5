/*
 * Runs the C file and directory functions on real files below dir_ and inspects the outcome by
 * other means, so that a wrong result code and a wrong effect both show. The functions do not
 * report alike: update, load and copy return a byte count or -1, rename and delete return 0 or -1,
 * sw_dir_create returns how many levels it made, and sw_dir_delete returns 1 for success and 0 for
 * failure. A caller must therefore know which function a 0 came from.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "swapi/swutil.h"
#include "swutil_tempdir.h"

namespace fs = std::filesystem;

namespace {

using FileUtil = swutil_test::TempDirTest;

TEST_F(FileUtil, UpdateWritesAndTruncates) {
  const std::string p = Path("f.bin");
  EXPECT_EQ(sw_file_update(p.c_str(), "wb", "hello", 5), 5);
  EXPECT_EQ(Read(p), "hello");
  EXPECT_EQ(sw_file_update(p.c_str(), "ab", "!", 1), 1);
  EXPECT_EQ(Read(p), "hello!");
  // Writing 0 bytes still opens the file with the given mode, so "wb" empties it.
  EXPECT_EQ(sw_file_update(p.c_str(), "wb", "x", 0), 0);
  EXPECT_EQ(Read(p), "");
  EXPECT_EQ(sw_file_getSize(p.c_str()), 0);
}

TEST_F(FileUtil, UpdateRefusesBadArguments) {
  const std::string p = Path("f.bin");
  EXPECT_EQ(sw_file_update(p.c_str(), "wb", "x", -1), -1);
  EXPECT_EQ(sw_file_update(nullptr, "wb", "x", 1), -1);
  EXPECT_EQ(sw_file_update(p.c_str(), nullptr, "x", 1), -1);
  EXPECT_EQ(sw_file_update(p.c_str(), "wb", nullptr, 1), -1);
  // None of the refused calls may have opened the file, since "wb" alone would create it.
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(sw_file_update(Path("missing/f.bin").c_str(), "wb", "x", 1), -1);
}

// The durable write replaces the file whole or leaves it as it was; no
// temporary file stays behind either way.
TEST_F(FileUtil, UpdateDurablyReplacesWholeOrNotAtAll) {
  const std::string p = Path("photo.jpg");
  Write(p, "old");
  EXPECT_EQ(sw_file_updateDurably(p.c_str(), "newer", 5), 5);
  EXPECT_EQ(Read(p), "newer");
  EXPECT_FALSE(fs::exists(p + ".tmp"));

  // The temporary file's write fails for want of space.
  fs::create_symlink("/dev/full", p + ".tmp");
  // On Linux every write to /dev/full fails with ENOSPC, so the link acts as a full disk for the
  // temporary file alone.
  EXPECT_EQ(sw_file_updateDurably(p.c_str(), "lost", 4), -1);
  EXPECT_EQ(Read(p), "newer");
  // symlink_status looks at the link itself, not at what it points to.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p + ".tmp")));

  EXPECT_EQ(sw_file_updateDurably(Path("missing/f.jpg").c_str(), "x", 1), -1);
  EXPECT_EQ(sw_file_updateDurably(p.c_str(), "x", -1), -1);
  EXPECT_EQ(sw_file_updateDurably(nullptr, "x", 1), -1);
  EXPECT_EQ(sw_file_updateDurably(p.c_str(), nullptr, 1), -1);
  EXPECT_EQ(sw_file_updateDurably(p.c_str(), "", 0), 0);
  EXPECT_EQ(Read(p), "");
}

TEST_F(FileUtil, LoadNeedsRoomForTheWholeFile) {
  const std::string p = Path("f.txt");
  Write(p, "0123456789");
  char buf[16] = {};
  // A buffer of exactly the file's size is enough. No room for a terminator is asked for, so the
  // text is built from pointer and length.
  EXPECT_EQ(sw_file_load(p.c_str(), "rb", buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_EQ(sw_file_load(p.c_str(), "rb", buf, 16), 10);
  // One byte too little is a failure, not a short read.
  EXPECT_EQ(sw_file_load(p.c_str(), "rb", buf, 9), -1);
  EXPECT_EQ(sw_file_load(p.c_str(), "rb", buf, -1), -1);
  EXPECT_EQ(sw_file_load(p.c_str(), "rb", nullptr, 16), -1);
  EXPECT_EQ(sw_file_load(Path("none").c_str(), "rb", buf, 16), -1);
  EXPECT_EQ(sw_file_load(dir_.c_str(), "rb", buf, 16), -1);
  Write(p, "");
  EXPECT_EQ(sw_file_load(p.c_str(), "rb", buf, 16), 0);
  EXPECT_EQ(sw_file_load(p.c_str(), "rb", buf, 0), 0);
}

TEST_F(FileUtil, SizeExistsRenameDelete) {
  const std::string a = Path("a"), b = Path("b");
  Write(a, "12345");
  EXPECT_EQ(sw_file_getSize(a.c_str()), 5);
  EXPECT_EQ(sw_file_getSize(b.c_str()), -1);
  EXPECT_EQ(sw_file_getSize(nullptr), -1);
  EXPECT_EQ(sw_file_exists(a.c_str()), 1);
  EXPECT_EQ(sw_dir_exists(dir_.c_str()), 1);
  EXPECT_EQ(sw_file_exists(dir_.c_str()), 1);  // any kind of entry counts
  EXPECT_EQ(sw_file_exists(b.c_str()), 0);
  EXPECT_EQ(sw_dir_exists(nullptr), 0);
  EXPECT_EQ(sw_file_rename(a.c_str(), b.c_str()), 0);
  EXPECT_EQ(sw_file_exists(a.c_str()), 0);
  EXPECT_EQ(Read(b), "12345");
  EXPECT_EQ(sw_file_rename(a.c_str(), b.c_str()), -1);
  EXPECT_EQ(sw_file_delete(b.c_str()), 0);
  EXPECT_EQ(sw_file_exists(b.c_str()), 0);
  EXPECT_EQ(sw_file_delete(b.c_str()), -1);
  EXPECT_EQ(sw_file_delete(nullptr), -1);
}

TEST_F(FileUtil, SizeBeyondWhatALongHolds) {
  // 3 GiB, sparse: more than a 32-bit long holds, which the board's is.
  const std::string p = Path("big");
  // This is 3221225472, above the 2147483647 a 32-bit long can hold. ftruncate sets the length
  // without writing the data.
  constexpr long long kSize = 3LL << 30;
  int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kSize)), 0);
  close(fd);
  // Where long is too narrow the size must be reported as a failure and not as a wrapped number.
  const long want = sizeof(long) >= 8 ? static_cast<long>(kSize) : -1;
  EXPECT_EQ(sw_file_getSize(p.c_str()), want);
  // Nor may a copy report such a size (not tried where it would copy 3 GiB).
  if (want == -1) {
    EXPECT_EQ(sw_file_copy(p.c_str(), Path("copy").c_str(), 0), -1);
  }
}

TEST_F(FileUtil, Copy) {
  const std::string from = Path("from"), to = Path("to");
  // Multiplying by 7 runs through all 256 byte values, zero and newline among them, so a copy that
  // treated the data as text would differ.
  std::string content(100000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  Write(from, content);
  EXPECT_EQ(sw_file_copy(from.c_str(), to.c_str(), 1), 100000);
  EXPECT_EQ(Read(to), content);

  Write(to, "old");
  // A last argument of 1 refuses an existing target and leaves it untouched; 0 overwrites it.
  EXPECT_EQ(sw_file_copy(from.c_str(), to.c_str(), 1), -1);
  EXPECT_EQ(Read(to), "old");
  EXPECT_EQ(sw_file_copy(from.c_str(), to.c_str(), 0), 100000);
  EXPECT_EQ(Read(to), content);

  // Onto itself: the content survives.
  EXPECT_EQ(sw_file_copy(from.c_str(), from.c_str(), 0), 100000);
  // Emptying the target before reading the source would lose everything here, since both are one
  // file.
  EXPECT_EQ(Read(from), content);

  Write(from, "");
  EXPECT_EQ(sw_file_copy(from.c_str(), to.c_str(), 0), 0);
  EXPECT_EQ(Read(to), "");
  EXPECT_EQ(sw_file_copy(Path("none").c_str(), to.c_str(), 0), -1);
  EXPECT_EQ(sw_file_copy(from.c_str(), Path("no/dir").c_str(), 0), -1);
  EXPECT_EQ(sw_file_copy(nullptr, to.c_str(), 0), -1);
}

TEST_F(FileUtil, DirCreateMakesMissingLevels) {
  const std::string old = fs::current_path();
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  ASSERT_EQ(mkdir("a", 0700), 0);
  // Level a exists already, so only b and c count as made; the second call finds all three and
  // returns 0. The working directory belongs to the whole process and is set back before the
  // results are checked.
  const int made = sw_dir_create("a/b/c");
  const int again = sw_dir_create("a/b/c");
  ASSERT_EQ(chdir(old.c_str()), 0);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(again, 0);
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  struct stat st;
  ASSERT_EQ(stat(Path("a/b").c_str(), &st), 0);
  // Group and other write bits are masked out on both sides, so a umask of 0002, which leaves
  // 0775, passes like 0022.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);  // as far as the umask allows
}

TEST_F(FileUtil, DirCreateVariants) {
  struct Case {
    const char* name;
    std::string path;
    // The number of levels the call has to create; separators that repeat or end the path add
    // nothing to it.
    int want;
    const char* check;
  };
  const Case cases[] = {
      {"backslashes", dir_ + "\\x\\y", 2, "x/y"},
      {"trailing slash", dir_ + "/t/", 1, "t"},
      {"double slash", dir_ + "//d1//d2", 2, "d1/d2"},
      {"existing", dir_, 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sw_dir_create(c.path.c_str()), c.want) << c.name;
    EXPECT_TRUE(fs::is_directory(Path(c.check))) << c.name;
  }
  // 0 also stands for null, an empty path and a failure at the first missing level, so it does not
  // prove that the directory exists.
  EXPECT_EQ(sw_dir_create(nullptr), 0);
  EXPECT_EQ(sw_dir_create(""), 0);

  // A file in the way stops the walk at the first failure.
  Write(Path("file"), "x");
  EXPECT_EQ(sw_dir_create((dir_ + "/file/sub").c_str()), 0);
}

TEST_F(FileUtil, DirCreateCutsThePathAt259Characters) {
  std::string path = dir_;
  while (path.size() < 300) path += "/abcdefghi";
  // Each added level is 10 characters long, so the cut can fall inside a name: with dir_ at 20
  // characters, a level ends at 250 and the last one is cut to "abcdefgh".
  const std::string kept = path.substr(0, 259);
  const int made = sw_dir_create(path.c_str());
  EXPECT_GT(made, 0);
  EXPECT_TRUE(fs::is_directory(kept));
  EXPECT_FALSE(fs::exists(path.substr(0, 270)));
}

TEST_F(FileUtil, DirListing) {
  Write(Path("one"), "1");
  ASSERT_EQ(mkdir(Path("two").c_str(), 0700), 0);
  sw_dir_t* d = sw_dir_open(dir_.c_str());
  ASSERT_NE(d, nullptr);
  // A set, because directories list their entries in no fixed order. Each name is copied before
  // the next read.
  std::set<std::string> names;
  while (const char* name = sw_dir_read(d)) names.insert(name);
  sw_dir_close(d);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "one", "two"}));
  EXPECT_EQ(sw_dir_open(Path("none").c_str()), nullptr);
  EXPECT_EQ(sw_dir_open(nullptr), nullptr);
  EXPECT_EQ(sw_dir_read(nullptr), nullptr);
  sw_dir_close(nullptr);
}

TEST_F(FileUtil, DirDeleteRemovesTreeButNotLinkTargets) {
  // Outside the tree: a directory and a file that links inside point to.
  ASSERT_EQ(mkdir(Path("outside").c_str(), 0700), 0);
  Write(Path("outside/keep.txt"), "keep");
  const std::string tree = Path("tree");
  // The top level is missing too, so four levels are made.
  ASSERT_EQ(sw_dir_create((tree + "/a/b/c").c_str()), 4);
  Write(tree + "/top.txt", "x");
  Write(tree + "/a/b/c/deep.txt", "x");
  Write(tree + "/.hidden", "x");
  ASSERT_EQ(mkdir((tree + "/a/empty").c_str(), 0700), 0);
  ASSERT_EQ(symlink(Path("outside").c_str(), (tree + "/a/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(Path("outside/keep.txt").c_str(), (tree + "/filelink").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (tree + "/dangling").c_str()), 0);

  // Links inside the tree have to go as entries of their own; following dirlink would delete
  // keep.txt outside.
  EXPECT_EQ(sw_dir_delete(tree.c_str()), 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(Read(Path("outside/keep.txt")), "keep");
}

TEST_F(FileUtil, DirDeleteFailures) {
  EXPECT_EQ(sw_dir_delete(nullptr), 0);
  EXPECT_EQ(sw_dir_delete(Path("none").c_str()), 0);
  Write(Path("file"), "x");
  EXPECT_EQ(sw_dir_delete(Path("file").c_str()), 0);
  EXPECT_TRUE(fs::exists(Path("file")));
  // A link to a directory given as the path is not followed.
  ASSERT_EQ(mkdir(Path("target").c_str(), 0700), 0);
  Write(Path("target/keep"), "k");
  ASSERT_EQ(symlink(Path("target").c_str(), Path("link").c_str()), 0);
  EXPECT_EQ(sw_dir_delete(Path("link").c_str()), 0);
  EXPECT_EQ(Read(Path("target/keep")), "k");
}

}  // namespace
