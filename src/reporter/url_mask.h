// Hides the passwords of URLs in texts meant for log lines and answers.
#pragma once

#include <string>
#include <string_view>

namespace reporter {

inline constexpr std::string_view kPasswordMask = "xxxxx";

/// `text` with the password of every URL in it replaced by kPasswordMask and
/// everything else left as it was. The password is what libcurl's URL parser
/// takes for one; in a URL the parser refuses, everything between the scheme
/// (and its slashes) and the last '@' is masked, user name included. Inside
/// JSON strings the decoded text is looked at, so escapes cannot hide a
/// password, and the escaped spelling of the password is what gets replaced.
std::string MaskURLPasswords(std::string_view text);

}  // namespace reporter
