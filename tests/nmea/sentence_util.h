// Builds test sentences with their checksums, independently of the library.
#pragma once

#include <cstdio>
#include <string>

namespace nmeatest {

inline std::string Checksum(const std::string& body) {
  unsigned x = 0;
  for (unsigned char c : body) x ^= c;
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", x);
  return hex;
}

/// "$" + body + "*HH" + ending.
inline std::string Sentence(const std::string& body, const std::string& ending = "\r\n") {
  return "$" + body + "*" + Checksum(body) + ending;
}

}  // namespace nmeatest
