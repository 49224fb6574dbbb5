/*
 * Reads the zero-terminated text of a modem reply down to one integer, the value or a negative
 * error code; longer results are copied into the caller's buffer. The parsers for IMEI, CREG, CSQ
 * and ICCID first look for the closing OK, then give scanLines a test for a single line. The test
 * answers kNoMatch to let the scan go on; any other result, an error included, ends it. The views
 * point into the reply itself, and no state is kept between calls.
 */
#include "air720u/driver/at_reply.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kOk = "\r\nOK\r\n";
constexpr std::string_view kCrLf = "\r\n";
// A line test that does not apply to the line lets the scan go on.
constexpr int32_t kNoMatch = INT32_MIN;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allHex(std::string_view s) {
  for (char c : s)
    if (!isHex(c)) return false;
  return true;
}

std::string_view skipSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// A one- or two-digit decimal field.
int32_t smallNumber(std::string_view field) {
  // The length is tested before the characters: "123" gives AIR720U_ERR_REPLY, "1x" gives
  // AIR720U_ERR_FIELD and "07" gives 7. Two digits keep the value within 0 to 99.
  if (field.empty() || field.size() > 2) return AIR720U_ERR_REPLY;
  int32_t value = 0;
  for (char c : field) {
    if (!isDigit(c)) return AIR720U_ERR_FIELD;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Information lines are framed by "\r\n" on both sides. After a line that does
// not match, the scan goes on behind its closing pair; an empty line's closing
// pair opens the next one.
template <class Test>
int32_t scanLines(std::string_view text, Test test) {
  // For "\r\n+CSQ: 20,99\r\n\r\nOK\r\n" the first round has open 0, begin 2 and close 13, so the
  // test sees "+CSQ: 20,99". Without a match pos becomes 15, where the pair that opens "OK"
  // starts.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find(kCrLf, pos);
    if (open == std::string_view::npos) break;
    size_t begin = open + kCrLf.size();
    size_t close = text.find(kCrLf, begin);
    // A line whose closing pair has not arrived is never tested, so a reply cut short cannot yield
    // half a value.
    if (close == std::string_view::npos) break;
    if (close == begin) {
      pos = close;
      continue;
    }
    int32_t r = test(text.substr(begin, close - begin));
    if (r != kNoMatch) return r;
    pos = close + kCrLf.size();
  }
  return kNoMatch;
}

// Null needs its own branch, because the string_view constructor would read through the pointer to
// find the length.
std::string_view view(const char* reply) { return reply ? std::string_view(reply) : ""; }

// The line ends on both sides belong to the search, so the letters OK inside a longer line do not
// count.
bool hasOk(std::string_view text) { return text.find(kOk) != std::string_view::npos; }

}  // namespace

extern "C" int32_t air720u_parseImei(const char* reply, char* out) {
  std::string_view text = view(reply);
  if (!hasOk(text)) return AIR720U_ERR_REPLY;
  int32_t r = scanLines(text, [&](std::string_view line) -> int32_t {
    if (line.size() != 15 || !allHex(line)) return kNoMatch;
    // A view carries no closing zero byte, so it is added by hand. The buffer needs 16 bytes and
    // stays untouched unless a line matches.
    std::memcpy(out, line.data(), 15);
    out[15] = '\0';
    return 15;
  });
  return r == kNoMatch ? AIR720U_ERR_REPLY : r;
}

extern "C" int32_t air720u_parseCreg(const char* reply) {
  constexpr std::string_view kTag = "+CREG:";
  std::string_view text = view(reply);
  if (!hasOk(text)) return AIR720U_ERR_NO_LINE;
  int32_t r = scanLines(text, [&](std::string_view line) -> int32_t {
    size_t tag = line.find(kTag);
    if (tag == std::string_view::npos) return kNoMatch;
    // In "+CREG: 0,1" the text behind the comma is "1", which gives 1. A further field would stay
    // in that text and make it too long for smallNumber.
    size_t comma = line.find(',', tag + kTag.size());
    if (comma == std::string_view::npos) return kNoMatch;
    return smallNumber(skipSpaces(line.substr(comma + 1)));
  });
  return r == kNoMatch ? AIR720U_ERR_NO_LINE : r;
}

extern "C" int32_t air720u_parseCsq(const char* reply) {
  constexpr std::string_view kTag = "+CSQ:";
  std::string_view text = view(reply);
  if (!hasOk(text)) return AIR720U_ERR_NO_LINE;
  int32_t r = scanLines(text, [&](std::string_view line) -> int32_t {
    size_t tag = line.find(kTag);
    if (tag == std::string_view::npos) return kNoMatch;
    size_t start = tag + kTag.size();
    size_t comma = line.find(',', start);
    if (comma == std::string_view::npos) return kNoMatch;
    // In "+CSQ: 20,99" start is 5 and comma is 8; the piece " 20" loses its blank and gives 20.
    return smallNumber(skipSpaces(line.substr(start, comma - start)));
  });
  return r == kNoMatch ? AIR720U_ERR_NO_LINE : r;
}

extern "C" int32_t air720u_parseCpin(const char* reply) {
  std::string_view text = view(reply);
  return hasOk(text) && text.find("+CPIN: READY") != std::string_view::npos ? 1 : AIR720U_ERR_REPLY;
}

extern "C" int32_t air720u_parseIccid(const char* reply, char* out) {
  constexpr std::string_view kTag = "+ICCID:";
  std::string_view text = view(reply);
  if (!hasOk(text)) return AIR720U_ERR_NO_LINE;
  int32_t r = scanLines(text, [&](std::string_view line) -> int32_t {
    size_t tag = line.find(kTag);
    if (tag == std::string_view::npos) return kNoMatch;
    std::string_view rest = skipSpaces(line.substr(tag + kTag.size()));
    // From here on the tag has matched, so a bad field ends the scan with an error instead of
    // kNoMatch. Only leading blanks were dropped; a trailing one counts towards the 20 characters.
    if (rest.size() != 20) return AIR720U_ERR_REPLY;
    if (!allHex(rest)) return AIR720U_ERR_FIELD;
    std::memcpy(out, rest.data(), 20);
    out[20] = '\0';
    return 20;
  });
  return r == kNoMatch ? AIR720U_ERR_NO_LINE : r;
}

extern "C" int32_t air720u_echoOffResult(int32_t exchangeResult, const char* reply) {
  if (exchangeResult > 0 && hasOk(view(reply))) return 0;
  return exchangeResult - 2;
}

extern "C" int32_t air720u_parseCmeError(const char* reply) {
  constexpr std::string_view kTag = "+CME ERROR:";
  std::string_view text = view(reply);
  // The closing OK is not required here, since an error line takes its place as the end of a
  // reply.
  size_t at = text.find(kTag);
  if (at == std::string_view::npos) return -1;
  std::string_view rest = skipSpaces(text.substr(at + kTag.size()));
  int32_t code = 0;
  size_t digits = 0;
  // At most five digits are read, so the code stays below 100000 and cannot overflow; a sixth
  // digit is ignored.
  while (digits < rest.size() && digits < 5 && rest[digits] >= '0' && rest[digits] <= '9')
    code = code * 10 + (rest[digits++] - '0');
  return digits == 0 ? -1 : code;
}

extern "C" const char* air720u_cmeErrorText(int32_t code) {
  switch (code) {
    case 3:
      return "operation not allowed";
    case 4:
      return "operation not supported";
    case 10:
      return "no SIM card inserted";
    case 11:
      return "the SIM card asks for its PIN";
    case 12:
      return "the SIM card asks for its PUK";
    case 13:
      return "SIM card failure";
    case 14:
      return "SIM card busy";
    case 15:
      return "wrong SIM card";
    case 16:
      return "incorrect password";
    case 30:
      return "no network service";
    case 100:
      return "unknown error";
    default:
      return nullptr;
  }
}
