#include "runtime/sys_error.h"

#include <system_error>

namespace rt {

std::string ErrnoText(int err) {
  // The category's message is strerror's text without its static buffer.
  std::string text = std::generic_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg.append(path);
  msg += ": ";
  msg += ErrnoText(err);
  return Error(std::move(msg));
}

}  // namespace rt
