/*
 * Checks how the program finds its own location and derives its working directories from it. A
 * name is looked up with LookPath, made absolute with AbsPath, and handed to SetPaths, which fills
 * the global directory names. The tests use real files, and the lookup test also changes the
 * process-wide current directory and PATH.
 */
#include "baseapp/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "test_util.h"

namespace baseapp {
namespace {

using testing::TempDir;
using testing::WriteFile;

// A parent step cancels the name before it, so a/../.. leaves "..". At the root there is nothing
// left to climb, so /../.. stays "/".
TEST(Path, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/a/b/../c/./d//", "/a/c/d"},
      {"/../..", "/"},
      {"a/../..", ".."},
      {"./prog", "prog"},
      {"", "."},
      {"//x", "/x"},
      {"/opt/rtu/./fieldrtu", "/opt/rtu/fieldrtu"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(Path, SameBaseDirForDotSlashAndSearchPath) {
  TempDir dir;
  const std::string prog = dir.path + "/bin/fieldrtu";
  ASSERT_TRUE(MkdirAll(dir.path + "/bin", 0755));
  WriteFile(prog, "#!/bin/sh\n");
  // Without the execute bit the search would pass over the file.
  ASSERT_EQ(chmod(prog.c_str(), 0755), 0);
  char oldCwd[4096];
  ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
  const char* oldPath = std::getenv("PATH");
  std::string savedPath = oldPath ? oldPath : "";
  ASSERT_EQ(chdir((dir.path + "/bin").c_str()), 0);
  // The empty entry between the two colons conventionally means the current directory. That is
  // also the last entry's directory, so either one leads to the same program.
  setenv("PATH", ("/nonexistent::" + dir.path + "/bin").c_str(), 1);

  auto viaDot = LookPath("./fieldrtu");
  auto viaPath = LookPath("fieldrtu");
  auto missing = LookPath("no-such-program");
  // An empty search path names no directory, not the current one.
  setenv("PATH", "", 1);
  auto emptyPath = LookPath("fieldrtu");
  ASSERT_TRUE(viaDot && viaPath);
  EXPECT_FALSE(emptyPath) << *emptyPath;
  EXPECT_EQ(*viaDot, "./fieldrtu") << "a name with a slash is used unchanged";
  // A relative result is resolved against the current directory, so this has to happen before the
  // old directory is restored.
  auto a = AbsPath(*viaDot), b = AbsPath(*viaPath);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, prog);
  EXPECT_EQ(*b, prog);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "exec: \"no-such-program\": executable file not found in $PATH");

  setenv("PATH", savedPath.c_str(), 1);
  ASSERT_EQ(chdir(oldCwd), 0);

  // These globals keep their new values after the test, so later code in the same process must set
  // its own paths.
  SetPaths(*a);
  EXPECT_EQ(BaseDir, dir.path + "/bin");
  EXPECT_EQ(ExeName, "fieldrtu");
  EXPECT_EQ(ConfigDir, dir.path + "/bin/config");
  EXPECT_EQ(LogDir, dir.path + "/bin/log");
  EXPECT_EQ(StatusDir, dir.path + "/bin/status");
  EXPECT_EQ(VarDir, dir.path + "/bin/var");
  EXPECT_EQ(CamImgDir, dir.path + "/bin/cam_img");
}

TEST(Path, ExistsDir) {
  TempDir dir;
  const std::string nested = dir.path + "/a/b/c";
  EXPECT_FALSE(ExistsDir(nested, false)) << "missing and not created";
  EXPECT_TRUE(ExistsDir(nested, true));
  struct stat st {};
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(ExistsDir(nested, false));

  // Only presence is tested, not kind: a plain file at the path passes, but a path below that file
  // fails with the system's reason.
  WriteFile(dir.path + "/file", "x");
  EXPECT_TRUE(ExistsDir(dir.path + "/file", true)) << "any existing kind counts as present";
  auto under = ExistsDir(dir.path + "/file/sub", true);
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().Message(), "stat " + dir.path + "/file/sub: not a directory");
  auto deeper = MkdirAll(dir.path + "/file/sub/x", 0777);
  ASSERT_FALSE(deeper);
  EXPECT_NE(deeper.error().Message().find("not a directory"), std::string::npos);
}

}  // namespace
}  // namespace baseapp
