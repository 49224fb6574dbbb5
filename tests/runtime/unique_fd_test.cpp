/*
 * Takes descriptors of /dev/null through moves, release and reset, asking the kernel whether the
 * number is still open, and checks the text built from errno values.
 */
#include "runtime/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "runtime/sys_error.h"

namespace rt {
namespace {

// F_GETFD changes nothing and fails with EBADF for a number that is not open; other errors still
// count as open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFd, ClosesExactlyOnceWhateverPathItTakes) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.Get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(IsOpen(raw)) << "a move hands the descriptor on without closing it";
  }
  EXPECT_FALSE(IsOpen(raw)) << "the last owner closes it";

  int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  {
    UniqueFd d(kept);
    // Release gives up ownership, so d's destructor leaves the descriptor alone.
    EXPECT_EQ(d.Release(), kept);
  }
  EXPECT_TRUE(IsOpen(kept)) << "a released descriptor stays open";
  UniqueFd e(kept);
  e.Reset();
  EXPECT_FALSE(IsOpen(kept));
  EXPECT_FALSE(e);
}

TEST(SysError, OperationPathAndLowerCaseReason) {
  EXPECT_EQ(SysError("open", "/x/y.log", ENOENT).Message(),
            "open /x/y.log: no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

}  // namespace
}  // namespace rt
