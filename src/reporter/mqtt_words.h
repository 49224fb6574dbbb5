// The MQTT library's error codes and the broker's refusal codes in a
// technician's words, beside the code.
#pragma once

#include <string>
#include <string_view>

namespace reporter {

/// `what` (the library's text, "MQTT error [5]: CONNACK return code") with the
/// meaning of `code` after it; `what` unchanged for a code without one.
std::string MqttErrorText(int code, std::string_view what);

/// The reason a connection was lost, never empty and never only "connection lost".
std::string LostReasonText(std::string_view cause);

}  // namespace reporter
