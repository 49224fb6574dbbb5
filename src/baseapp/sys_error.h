// Errors of system calls in the usual "op path: reason" form.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "runtime/format.h"

namespace baseapp {

/// The reason text of an errno value, starting in lower case ("permission denied").
inline std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

/// "open /x/y.log: permission denied"
inline rt::Error SysError(std::string_view op, std::string_view path, int err) {
  return rt::Error(rt::Format("%s %s: %s", op, path, ErrnoText(err)));
}

}  // namespace baseapp
