#include <cstdint>

#include "swapi/swutil.h"

extern "C" unsigned char sw_char_getBit(unsigned char byte, int bit) {
  if (bit < 0 || bit > 7) return 255;
  return static_cast<unsigned char>((byte >> bit) & 1);
}

extern "C" int sw_char_setBit(unsigned char* bytePtr, int bit, int value) {
  if (bytePtr == nullptr || bit < 0 || bit > 7 || (value != 0 && value != 1)) return 0;
  const unsigned char mask = static_cast<unsigned char>(1u << bit);
  if (value == 1) {
    *bytePtr = static_cast<unsigned char>(*bytePtr | mask);
  } else {
    *bytePtr = static_cast<unsigned char>(*bytePtr & ~mask);
  }
  return 1;
}

// True when bit k addresses a bit inside an array of nbytes bytes; 64-bit
// arithmetic so that a huge nbytes cannot overflow the bound.
static bool InArray(const unsigned char* array, int nbytes, int bit) {
  return array != nullptr && nbytes >= 1 && bit >= 0 &&
         static_cast<int64_t>(bit) < static_cast<int64_t>(nbytes) * 8;
}

extern "C" unsigned char sw_chararry_getBit(const unsigned char* array, int nbytes, int bit) {
  if (!InArray(array, nbytes, bit)) return 255;
  return sw_char_getBit(array[bit / 8], bit % 8);
}

extern "C" int sw_chararry_setBit(unsigned char* array, int nbytes, int bit, int value) {
  if (!InArray(array, nbytes, bit)) return 0;
  return sw_char_setBit(&array[bit / 8], bit % 8, value);
}
