/*
 * Checks reading and writing single bits, first in one byte and then in a byte array addressed by
 * a running bit number. Reads give 0 or 1, with 255 for a bad argument; writes return 1 when done
 * and 0 when refused, and a refused write must leave the data as it was.
 */
#include <gtest/gtest.h>

#include "swapi/swutil.h"

namespace {

TEST(SwUtilBits, CharGetAndSet) {
  // Bit 0 is the lowest, so 0x80 has only bit 7 set.
  EXPECT_EQ(sw_char_getBit(0x80, 7), 1);
  EXPECT_EQ(sw_char_getBit(0x80, 6), 0);
  EXPECT_EQ(sw_char_getBit(0x01, 0), 1);
  EXPECT_EQ(sw_char_getBit(0xff, 8), 255);
  EXPECT_EQ(sw_char_getBit(0xff, -1), 255);

  unsigned char b = 0;
  EXPECT_EQ(sw_char_setBit(&b, 0, 1), 1);
  EXPECT_EQ(sw_char_setBit(&b, 7, 1), 1);
  EXPECT_EQ(b, 0x81);
  EXPECT_EQ(sw_char_setBit(&b, 0, 0), 1);
  EXPECT_EQ(b, 0x80);
}

TEST(SwUtilBits, CharSetRefusesBadArgumentsWithoutChange) {
  struct Case {
    const char* name;
    int bit;
    int value;
  };
  const Case cases[] = {
      {"bit above 7", 8, 1}, {"negative bit", -1, 1}, {"value 2", 3, 2}, {"value -1", 3, -1}};
  for (const auto& c : cases) {
    // A mix of set and clear bits, with bit 3 set, so a stray write of 0 or a flipped bit would
    // show.
    unsigned char b = 0x5a;
    EXPECT_EQ(sw_char_setBit(&b, c.bit, c.value), 0) << c.name;
    EXPECT_EQ(b, 0x5a) << c.name;
  }
  EXPECT_EQ(sw_char_setBit(nullptr, 0, 1), 0);
}

TEST(SwUtilBits, ArrayAddressing) {
  unsigned char a[4] = {};
  EXPECT_EQ(sw_chararry_setBit(a, 4, 5, 1), 1);
  EXPECT_EQ(a[0], 0x20);
  // Bit 31 falls into byte 31 / 8 = 3 at position 31 % 8 = 7, which is 0x80. In the same way bit 5
  // gives 0x20 in byte 0, and bit 8 opens byte 1.
  EXPECT_EQ(sw_chararry_setBit(a, 4, 31, 1), 1);
  EXPECT_EQ(a[3], 0x80);
  EXPECT_EQ(sw_chararry_getBit(a, 4, 5), 1);
  EXPECT_EQ(sw_chararry_getBit(a, 4, 31), 1);
  EXPECT_EQ(sw_chararry_getBit(a, 4, 30), 0);
  EXPECT_EQ(sw_chararry_setBit(a, 4, 8, 1), 1);
  EXPECT_EQ(a[1], 0x01);
  EXPECT_EQ(sw_chararry_setBit(a, 4, 5, 0), 1);
  EXPECT_EQ(a[0], 0x00);
}

TEST(SwUtilBits, ArrayOutOfRange) {
  struct Case {
    const char* name;
    bool null;
    int nbytes;
    int bit;
  };
  const Case cases[] = {{"bit past end", false, 4, 32}, {"negative bit", false, 4, -1},
                        {"no bytes", false, 0, 0},      {"negative size", false, -1, 0},
                        {"null array", true, 4, 0},     {"huge bit", false, 4, 0x7fffffff}};
  for (const auto& c : cases) {
    unsigned char a[4] = {1, 2, 3, 4};
    // The null case still checks the array, which must stay unchanged in every case.
    unsigned char* p = c.null ? nullptr : a;
    EXPECT_EQ(sw_chararry_getBit(p, c.nbytes, c.bit), 255) << c.name;
    EXPECT_EQ(sw_chararry_setBit(p, c.nbytes, c.bit, 1), 0) << c.name;
    EXPECT_EQ(a[0], 1) << c.name;
    EXPECT_EQ(a[3], 4) << c.name;
  }
  // A size whose bit count does not fit in an int still addresses correctly.
  unsigned char big[1] = {0x02};
  // Eight times this size overflows an int, so a range check done that way could refuse bit 1.
  // Only the first byte is needed, which is all the array has.
  EXPECT_EQ(sw_chararry_getBit(big, 0x7fffffff, 1), 1);
}

}  // namespace
