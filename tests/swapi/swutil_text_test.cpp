/*
 * Covers the small C string helpers: changing case and characters in place, classifying number
 * text, comparing and searching without regard to case, and taking paths apart. Null arguments are
 * part of the contract, and the answer differs by function: null, 0, -1 or a place in the sort
 * order. The searches return pointers into the text they are given, so the tests compare addresses
 * and not just content.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "swapi/swutil.h"

namespace {

TEST(SwUtilText, CaseConversionInPlace) {
  char text[] = "Abc-XYZ_09\xc3\x84";
  EXPECT_EQ(xstrtolower(text), text);
  EXPECT_STREQ(text, "abc-xyz_09\xc3\x84");  // bytes above ASCII stay as they are
  EXPECT_EQ(xstrtoupper(text), text);
  EXPECT_STREQ(text, "ABC-XYZ_09\xc3\x84");
  EXPECT_EQ(xstrtolower(nullptr), nullptr);
  EXPECT_EQ(xstrtoupper(nullptr), nullptr);
}

TEST(SwUtilText, CountAndReplace) {
  EXPECT_EQ(xstrcharcnt("a,b,,c", ','), 3);
  EXPECT_EQ(xstrcharcnt("", ','), 0);
  EXPECT_EQ(xstrcharcnt(nullptr, ','), -1);
  char text[] = "a\\b\\c";
  EXPECT_EQ(xstrcharreplace(text, '\\', '/'), 2);
  EXPECT_STREQ(text, "a/b/c");
  EXPECT_EQ(xstrcharreplace(text, 'x', 'y'), 0);
  EXPECT_EQ(xstrcharreplace(nullptr, 'x', 'y'), -1);
}

TEST(SwUtilText, Classification) {
  struct Case {
    const char* text;
    int isInt, isHex, isFloat;
  };
  // Signs and blanks are refused throughout. An empty text passes as integer and hex but not as
  // float, which needs exactly one point. "1e5" counts as hex because e is a hex digit, while the
  // x in "0x1f" is not one.
  const Case cases[] = {
      {"", 1, 1, 0},     {"0123", 1, 1, 0}, {"12a", 0, 1, 0}, {"DEADbeef", 0, 1, 0},
      {"1.5", 0, 0, 1},  {".5", 0, 0, 1},   {"1.", 0, 0, 1},  {"1.2.3", 0, 0, 0},
      {"-1", 0, 0, 0},   {"-1.0", 0, 0, 0}, {" 1", 0, 0, 0},  {"1e5", 0, 1, 0},
      {"0x1f", 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xstrisint(c.text), c.isInt) << '"' << c.text << '"';
    EXPECT_EQ(xstrishex(c.text), c.isHex) << '"' << c.text << '"';
    EXPECT_EQ(xstrisfloat(c.text), c.isFloat) << '"' << c.text << '"';
  }
  EXPECT_EQ(xstrisint(nullptr), 0);
  EXPECT_EQ(xstrishex(nullptr), 0);
  EXPECT_EQ(xstrisfloat(nullptr), 0);
}

TEST(SwUtilText, CaseInsensitiveCompare) {
  struct Case {
    const char* a;
    const char* b;
    int n;
    int full, prefix;
  };
  // The results are exactly -1, 0 or 1. Null equals null and sorts before an empty string, and a
  // length of 0 makes two texts equal. The byte 0xe4 is 228 and sorts after 'a' at 97, where a
  // signed char would be negative and sort before it.
  const Case cases[] = {
      {"abc", "ABC", 3, 0, 0},  {"abc", "abd", 2, -1, 0}, {"abd", "ABC", 3, 1, 1},
      {"ab", "abc", 2, -1, 0},  {"abc", "ab", 3, 1, 1},   {nullptr, nullptr, 3, 0, 0},
      {nullptr, "", 3, -1, -1}, {"", nullptr, 3, 1, 1},   {"x", "Y", 0, -1, 0},
      {"\xe4", "a", 1, 1, 1},  // bytes compare unsigned
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)");
    EXPECT_EQ(xstrcasecmp(c.a, c.b), c.full) << what;
    EXPECT_EQ(xstrncasecmp(c.a, c.b, c.n), c.prefix) << what;
  }
}

TEST(SwUtilText, CaseInsensitiveSearch) {
  const char* text = "photo.JPG.bak.jpg";
  // ".JPG" starts at 5 and ".jpg" at 13, so "left" gives the first match and "right" the last.
  EXPECT_EQ(xstrcasestr(text, "left", ".jpg"), text + 5);
  EXPECT_EQ(xstrcasestr(text, "right", ".JPG"), text + 13);
  EXPECT_EQ(xstrcasestr(text, "right", ".bmp"), nullptr);
  // Any word other than the two directions finds nothing.
  EXPECT_EQ(xstrcasestr(text, "middle", ".jpg"), nullptr);
  EXPECT_EQ(xstrcasestr(text, nullptr, ".jpg"), nullptr);
  EXPECT_EQ(xstrcasestr(nullptr, "left", ".jpg"), nullptr);
  EXPECT_EQ(xstrcasestr("ab", "left", "abc"), nullptr);
  EXPECT_EQ(xstrcasechr(text, "left", 'p'), text);
  EXPECT_EQ(xstrcasechr(text, "right", 'P'), text + 15);
  EXPECT_EQ(xstrcasechr(text, "left", 'z'), nullptr);
}

TEST(SwUtilText, PathFileName) {
  struct Case {
    const char* path;
    const char* want;
  };
  // Whichever separator comes last ends the directory part, even when both kinds are mixed.
  const Case cases[] = {{"dir\\sub/file.c", "file.c"},
                        {"dir/sub\\file.c", "file.c"},
                        {"file.c", "file.c"},
                        {"/abs/dir/", ""},
                        {"", ""}};
  for (const auto& c : cases) EXPECT_STREQ(xGetPathFileName(c.path), c.want) << c.path;
  const char* bare = "name";
  // The result points into the argument, so it is valid only as long as the path is.
  EXPECT_EQ(xGetPathFileName(bare), bare);
  EXPECT_EQ(xGetPathFileName(nullptr), nullptr);
}

TEST(SwUtilText, SelfRunningInfo) {
  char self[PATH_MAX] = {};
  // readlink adds no terminator. The zeroed array and the byte held back provide it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  if (std::strlen(self) >= 260) GTEST_SKIP() << "test binary path too long";
  char dir[260] = {};
  char name[260] = {};
  ASSERT_EQ(xGetSelfRunningInfo(dir, name), 0);
  // The directory keeps its trailing slash, so the two parts join without adding one.
  EXPECT_EQ(std::string(dir) + name, self);
  EXPECT_EQ(dir[std::strlen(dir) - 1], '/');
  // This ties the test to the name of its executable, so renaming the build target means changing
  // it here.
  EXPECT_STREQ(name, "swapi_test");
  EXPECT_EQ(xGetSelfRunningInfo(nullptr, name), 0);
  EXPECT_EQ(xGetSelfRunningInfo(dir, nullptr), 0);
}

}  // namespace
