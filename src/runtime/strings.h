// Small text helpers shared by the packages.
#pragma once

#include <string_view>

namespace rt {

/// ASCII white space: blank, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

/// `s` without leading and trailing white space.
inline std::string_view TrimSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

/// `s` without trailing white space.
inline std::string_view TrimRightSpace(std::string_view s) {
  const size_t e = s.find_last_not_of(kSpace);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

}  // namespace rt
