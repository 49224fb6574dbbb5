/*
 * Turns a dotted version into one 32-bit number and stores it only after all four parts have
 * passed, next to two build strings taken from macros.
 */
#include "baseapp/ver.h"

#include <charconv>
#include <vector>

#include "runtime/format.h"

namespace baseapp {

const std::string_view Version = FIELDRTU_VERSION;
const std::string_view BuildTime = FIELDRTU_BUILD_TIME;

rt::Status VersionCode::FromString(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (true) {
    size_t dot = text.find('.', i);
    parts.push_back(
        text.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i));
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  // "1.2.3." passes this count, since its last part is empty, and fails in the loop.
  if (parts.size() != 4) return rt::Fail(rt::Errorf("invalid version string: %s", text));
  uint32_t value = 0;
  for (std::string_view part : parts) {
    // A signed decimal: an optional sign, then digits only.
    std::string_view digits = part;
    // std::from_chars accepts a minus but no plus, so one plus is removed by hand.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    long long n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || digits[0] == '+' || ec != std::errc() ||
        end != digits.data() + digits.size() || n < 0 || n > 255) {
      return rt::Fail(rt::Errorf("invalid version part: %s", part));
    }
    value = value << 8 | static_cast<uint32_t>(n);
  }
  value_ = value;
  return rt::Ok();
}

}  // namespace baseapp
