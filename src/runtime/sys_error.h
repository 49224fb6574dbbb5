// Errors of system calls in the usual "op path: reason" form.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"

namespace rt {

/// The reason text of an errno value, starting in lower case ("permission denied").
std::string ErrnoText(int err);

/// "open /x/y.log: permission denied"
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace rt
