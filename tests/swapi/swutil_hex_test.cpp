/*
 * Covers the two conversions between bytes and hex text. xstrfromhex appends digits to a string,
 * with an optional prefix before each byte and a separator between bytes, and xstrtohex reads
 * bytes back from loosely formatted text. The last test sends all 256 byte values through both, so
 * a change to the written form must stay readable for the parser.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "swapi/swutil.h"

namespace {

TEST(SwUtilHex, FromHexForms) {
  const unsigned char bytes[] = {0x7d, 0x01};
  struct Case {
    const char* name;
    const char* start;
    const char* prefix;
    const char* separator;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "", nullptr, nullptr, "7d01"},
      {"prefix and blank", "", "0x", " ", "0x7d 0x01"},
      {"appends to a header", "rx:", nullptr, nullptr, "rx:7d01"},
      {"separator only", "", nullptr, ", ", "7d, 01"},
      {"empty prefix", "", "", "", "7d01"},
  };
  for (const auto& c : cases) {
    char text[64];
    // The output is appended, so the buffer must hold a terminated string before the call.
    std::snprintf(text, sizeof text, "%s", c.start);
    EXPECT_EQ(xstrfromhex(bytes, 2, text, c.prefix, c.separator), 2) << c.name;
    EXPECT_STREQ(text, c.want) << c.name;
  }
  char text[64] = "";
  const unsigned char all[] = {0x00, 0xff, 0xa5};
  EXPECT_EQ(xstrfromhex(all, 3, text, nullptr, nullptr), 3);
  EXPECT_STREQ(text, "00ffa5");
}

TEST(SwUtilHex, FromHexRefusesBadArguments) {
  const unsigned char bytes[] = {1};
  char text[32] = "keep";
  EXPECT_EQ(xstrfromhex(nullptr, 1, text, nullptr, nullptr), -1);
  EXPECT_EQ(xstrfromhex(bytes, 1, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(xstrfromhex(bytes, 0, text, nullptr, nullptr), -1);
  EXPECT_EQ(xstrfromhex(bytes, -3, text, nullptr, nullptr), -1);
  // Three prefix characters and two digits make only 5 per byte, so it is the limit on the prefix
  // itself that refuses this.
  EXPECT_EQ(xstrfromhex(bytes, 1, text, "0x0", nullptr), -1);  // prefix over 2
  EXPECT_EQ(xstrfromhex(bytes, 1, text, "0x", "::"), -1);      // 6 per byte
  EXPECT_STREQ(text, "keep");
  EXPECT_EQ(xstrfromhex(bytes, 1, text, "0x", " "), 1);  // exactly 5 is fine
}

TEST(SwUtilHex, ToHex) {
  struct Case {
    const char* text;
    std::vector<unsigned char> want;
  };
  // Digits are taken in pairs, and a digit left alone becomes its own byte, so "abc" gives ab and
  // 0c. In "10x5" the pair 10 is taken first, and the x then merely separates.
  const Case cases[] = {
      {"0x7D,01 5", {0x7d, 0x01, 0x05}},
      {"7d01", {0x7d, 0x01}},
      {"0X7d 0xA", {0x7d, 0x0a}},
      {"abc", {0xab, 0x0c}},
      {"zz--", {}},
      {"", {}},
      {"f", {0x0f}},
      {"10x5", {0x10, 0x05}},
  };
  for (const auto& c : cases) {
    unsigned char out[16] = {};
    const int n = xstrtohex(c.text, out);
    // This must stop the test on a mismatch, because n sets the range read from out below.
    ASSERT_EQ(n, static_cast<int>(c.want.size())) << c.text;
    EXPECT_EQ(std::vector<unsigned char>(out, out + n), c.want) << c.text;
  }
  unsigned char out[4];
  EXPECT_EQ(xstrtohex(nullptr, out), -1);
  EXPECT_EQ(xstrtohex("01", nullptr), -1);
}

TEST(SwUtilHex, RoundTrip) {
  unsigned char bytes[256];
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<unsigned char>(i);
  // The text needs 256 * 4 + 255 = 1279 characters and a terminator. The zero fill also makes it
  // an empty string to append to.
  std::string text(3 * 256 * 5, '\0');
  ASSERT_EQ(xstrfromhex(bytes, 256, text.data(), "0x", ","), 256);
  unsigned char back[256] = {};
  ASSERT_EQ(xstrtohex(text.c_str(), back), 256);
  EXPECT_EQ(0, std::memcmp(bytes, back, 256));
}

}  // namespace
