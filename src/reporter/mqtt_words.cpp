/*
 * Turns the MQTT library's codes and loss causes into text a technician can act on. MqttErrorText
 * picks one of two tables by the sign of the code: positive codes go to the broker's refusals,
 * negative ones to the library's own failures. Both tables answer null for a code they don't know,
 * and the caller then falls back to the library's text. Nothing here keeps state.
 */
#include "reporter/mqtt_words.h"

#include "runtime/format.h"

namespace reporter {
namespace {

// The broker's CONNACK return codes of MQTT 3.1.1.
const char* connackMeaning(int code) {
  switch (code) {
    case 1:
      return "the broker does not speak this MQTT version";
    case 2:
      return "the broker refused the client identifier";
    case 3:
      return "the broker is unavailable";
    case 4:
      return "user name or password refused";
    case 5:
      return "not authorised: user name or password refused";
    default:
      return nullptr;
  }
}

// The library's own (negative) codes.
const char* libraryMeaning(int code) {
  switch (code) {
    case -1:
      return "the broker cannot be reached (no route, connection refused, or the TLS handshake "
             "failed)";
    case -2:
      return "the library's message store failed";
    case -3:
      return "not connected";
    case -4:
      return "too many messages in flight";
    case -5:
      return "a text is not valid UTF-8";
    case -6:
    case -8:
      return "the library was called wrongly";
    case -7:
      return "a topic name holds a NUL";
    case -9:
      return "a QoS that is not 0, 1 or 2";
    case -10:
      return "out of message identifiers";
    case -11:
      return "an operation is still under way";
    case -12:
      return "too many messages buffered while disconnected";
    case -13:
      return "the library was built without TLS";
    case -14:
      return "the broker address has an unknown scheme";
    case -15:
      return "an option this MQTT version lacks";
    case -16:
      return "an unknown MQTT version";
    case -17:
      return "an empty will topic";
    case -18:
      return "the library ignored the command (it is closing)";
    default:
      return nullptr;
  }
}

}  // namespace

std::string MqttErrorText(int code, std::string_view what) {
  // Trailing blanks and colons go first, so that "MQTT error [-3]: " becomes "MQTT error [-3] (not
  // connected)".
  std::string text(what);
  while (!text.empty() && (text.back() == ' ' || text.back() == ':')) text.pop_back();
  const char* meaning = nullptr;
  // A positive code counts as a refusal only when the text names CONNACK; otherwise 5 keeps the
  // library's text alone. Code 0 matches neither table.
  if (code > 0 && text.find("CONNACK") != std::string::npos) meaning = connackMeaning(code);
  if (code < 0) meaning = libraryMeaning(code);
  if (meaning == nullptr) return text.empty() ? rt::Format("MQTT error [%d]", code) : text;
  if (text.empty()) text = rt::Format("MQTT error [%d]", code);
  return rt::Format("%s (%s)", text, meaning);
}

std::string LostReasonText(std::string_view cause) {
  // The comparison is exact: a longer cause that merely contains these words passes through
  // unchanged.
  if (cause.empty() || cause == "connection lost")
    return "the broker or the network closed the connection without a reason";
  return std::string(cause);
}

}  // namespace reporter
