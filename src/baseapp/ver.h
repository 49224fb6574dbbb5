// Build strings and the numeric form of dotted versions.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/error.h"

namespace baseapp {

/// Fixed at build time.
extern const std::string_view Version;
extern const std::string_view BuildTime;

/// a.b.c.d (each 0..255) as a<<24 | b<<16 | c<<8 | d.
class VersionCode {
 public:
  VersionCode() = default;
  explicit VersionCode(uint32_t value) : value_(value) {}

  /// Parses "a.b.c.d"; on failure the value is left unchanged.
  rt::Status FromString(std::string_view text);
  uint32_t Value() const { return value_; }

 private:
  uint32_t value_ = 0;
};

}  // namespace baseapp
