/*
 * Checks that TrimSpace strips white space, line ends and vertical tabs included, from both ends
 * of a text and TrimRightSpace from the right end only.
 */
#include "runtime/strings.h"

#include <gtest/gtest.h>

namespace rt {
namespace {

TEST(TrimSpace, BothEndsAndTheRightEnd) {
  // One input serves both functions; right keeps the leading white space that both loses.
  struct Case {
    const char* name;
    std::string_view in, both, right;
  };
  const Case cases[] = {
      {"empty", "", "", ""},
      {"only white space", " \t\r\n\v\f", "", ""},
      {"nothing to trim", "a b", "a b", "a b"},
      {"line ends", "\r\n12345678901234\r\n", "12345678901234", "\r\n12345678901234"},
      {"tabs and blanks", "\t x = 1 \t", "x = 1", "\t x = 1"},
      {"inner white space kept", " a\n b ", "a\n b", " a\n b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.both) << c.name;
    EXPECT_EQ(TrimRightSpace(c.in), c.right) << c.name;
  }
}

}  // namespace
}  // namespace rt
