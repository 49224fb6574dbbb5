/*
 * Feeds modem replies as plain strings to the AT reply parsers and checks the number that comes
 * back, with no port or simulator involved. The larger sets are tables run by one loop each, so a
 * new case is usually one more row. In those tables a positive result is the value read or the
 * length of the text written to the caller's buffer. Negative codes belong to the single parser: a
 * reply without OK is -7 for the signal quality but -5 for the IMEI.
 */
#include "air720u/driver/at_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One test runs many rows, so the name is what identifies a failing one.
struct Case {
  const char* name;
  const char* reply;
  int32_t want;
  const char* text = "";  // the value written to the output, when any
};

// The field before the comma must have one or two characters, else -5; then they must be digits,
// else -6. So "100" fails by length and "2a" by its letter. A missing comma, OK or leading line
// break means that no line was found: -7.
const Case kCsq[] = {
    {"usual", "\r\n+CSQ: 24,99\r\n\r\nOK\r\n", 24},
    {"unknown 99,99 is passed on", "\r\n+CSQ: 99,99\r\n\r\nOK\r\n", 99},
    {"one digit, no blank", "\r\n+CSQ:7,0\r\n\r\nOK\r\n", 7},
    {"echo and other lines first", "AT+CSQ\r\r\nfoo\r\n\r\n+CSQ: 5,1\r\n\r\nOK\r\n", 5},
    {"three digits", "\r\n+CSQ: 100,99\r\n\r\nOK\r\n", -5},
    {"empty field", "\r\n+CSQ: ,99\r\n\r\nOK\r\n", -5},
    {"letter", "\r\n+CSQ: 2a,99\r\n\r\nOK\r\n", -6},
    {"no comma: line passed over", "\r\n+CSQ: 24\r\n\r\nOK\r\n", -7},
    {"no OK", "\r\n+CSQ: 24,99\r\n", -7},
    {"ERROR alone", "\r\nERROR\r\n", -7},
    {"OK without the line", "\r\nOK\r\n", -7},
    {"unframed line is not seen", "+CSQ: 24,99\r\n\r\nOK\r\n", -7},
};

// What follows the first comma, blanks skipped, must be a single digit up to the end of the line.
// With n=2 the location fields make it longer, hence -5, while a lone "x" has the right length and
// gives -6.
const Case kCreg[] = {
    {"n=0 home", "\r\n+CREG: 0,1\r\n\r\nOK\r\n", 1},
    {"n=0 roaming", "\r\n+CREG: 0,5\r\n\r\nOK\r\n", 5},
    {"searching, blanks after the comma", "\r\n+CREG: 1,  2\r\n\r\nOK\r\n", 2},
    {"n=2 with location fields", "\r\n+CREG: 2,1,\"1A2B\",\"00C3D4E\",7\r\n\r\nOK\r\n", -5},
    {"letter", "\r\n+CREG: 0,x\r\n\r\nOK\r\n", -6},
    {"nothing behind the comma", "\r\n+CREG: 0,\r\n\r\nOK\r\n", -5},
    {"no comma", "\r\n+CREG: 0\r\n\r\nOK\r\n", -7},
    {"no OK", "\r\n+CREG: 0,1\r\n", -7},
};

// A line counts only with exactly 15 hex digits between its own line breaks. Others are skipped
// and the search goes on, so a 16-digit line does not hide a good one after it.
const Case kImei[] = {
    {"usual", "\r\n866714041234565\r\n\r\nOK\r\n", 15, "866714041234565"},
    {"hex letters", "\r\n86671404123abcF\r\n\r\nOK\r\n", 15, "86671404123abcF"},
    {"16 digits passed over", "\r\n8667140412345650\r\n\r\nOK\r\n", -5},
    {"16 then 15 framed each", "\r\n8667140412345650\r\n\r\n866714041234565\r\n\r\nOK\r\n", 15,
     "866714041234565"},
    {"non-hex in the line", "\r\n86671404123456G\r\n\r\nOK\r\n", -5},
    {"no OK", "\r\n866714041234565\r\n", -5},
};

// Length is judged before content: 19 or 21 characters give -5, while 20 characters ending in G
// give -6.
const Case kIccid[] = {
    {"digits", "\r\n+ICCID: 89860321245512345678\r\n\r\nOK\r\n", 20, "89860321245512345678"},
    {"trailing F", "\r\n+ICCID: 8986032124551234567F\r\n\r\nOK\r\n", 20, "8986032124551234567F"},
    {"no blank", "\r\n+ICCID:89860321245512345678\r\n\r\nOK\r\n", 20, "89860321245512345678"},
    {"19 characters", "\r\n+ICCID: 8986032124551234567\r\n\r\nOK\r\n", -5},
    {"21 characters", "\r\n+ICCID: 898603212455123456789\r\n\r\nOK\r\n", -5},
    {"non-hex", "\r\n+ICCID: 8986032124551234567G\r\n\r\nOK\r\n", -6},
    {"no SIM", "\r\n+CME ERROR: 10\r\n", -7},
    {"no tag", "\r\n89860321245512345678\r\n\r\nOK\r\n", -7},
};

TEST(AtReply, SignalQuality) {
  for (const Case& c : kCsq) EXPECT_EQ(air720u_parseCsq(c.reply), c.want) << c.name;
}

TEST(AtReply, Registration) {
  for (const Case& c : kCreg) EXPECT_EQ(air720u_parseCreg(c.reply), c.want) << c.name;
}

TEST(AtReply, Imei) {
  for (const Case& c : kImei) {
    // Room for 15 characters and the terminating zero. What a failed parse leaves in the buffer is
    // not checked.
    char out[16] = "untouched";
    EXPECT_EQ(air720u_parseImei(c.reply, out), c.want) << c.name;
    if (c.want > 0) {
      EXPECT_STREQ(out, c.text) << c.name;
    }
  }
}

TEST(AtReply, Iccid) {
  for (const Case& c : kIccid) {
    char out[21] = "untouched";
    EXPECT_EQ(air720u_parseIccid(c.reply, out), c.want) << c.name;
    if (c.want > 0) {
      EXPECT_STREQ(out, c.text) << c.name;
    }
  }
}

TEST(AtReply, SimReadiness) {
  // Both READY and the final OK are needed; the other replies here all give -5, whatever the
  // reason.
  EXPECT_EQ(air720u_parseCpin("\r\n+CPIN: READY\r\n\r\nOK\r\n"), 1);
  EXPECT_EQ(air720u_parseCpin("\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"), -5);
  EXPECT_EQ(air720u_parseCpin("\r\n+CPIN: READY\r\n"), -5);
  EXPECT_EQ(air720u_parseCpin("\r\n+CME ERROR: 10\r\n"), -5);
}

TEST(AtReply, CmeErrors) {
  struct Case {
    const char* reply;
    int32_t code;
    const char* words;  // null: none
  };
  const Case cases[] = {
      {"\r\n+CME ERROR: 10\r\n", 10, "no SIM card inserted"},
      {"\r\n+CME ERROR:13\r\n", 13, "SIM card failure"},
      {"\r\n+CME ERROR: 555\r\n", 555, nullptr},
      {"\r\n+CME ERROR: SIM not inserted\r\n", -1, nullptr},  // the text form says it itself
      {"\r\nERROR\r\n", -1, nullptr},
      {"\r\n+CPIN: READY\r\n\r\nOK\r\n", -1, nullptr},
      {"", -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    int32_t code = air720u_parseCmeError(c.reply);
    EXPECT_EQ(code, c.code);
    // The lookup is also called with -1, the code for "no CME number found", and must answer null
    // for it just as for the unknown 555.
    const char* words = air720u_cmeErrorText(code);
    if (c.words == nullptr) {
      EXPECT_EQ(words, nullptr);
    } else {
      EXPECT_STREQ(words, c.words);
    }
  }
  EXPECT_EQ(air720u_parseCmeError(nullptr), -1);
}

TEST(AtReply, EchoOff) {
  // The first argument is the length of the reply, or a negative code when the exchange failed.
  // The negative codes come back lowered by 2: -1 becomes -3 and -4 becomes -6.
  EXPECT_EQ(air720u_echoOffResult(6, "\r\nOK\r\n"), 0);
  EXPECT_EQ(air720u_echoOffResult(11, "ATE0\r\r\nOK\r\n"), 0) << "echo still on";
  EXPECT_EQ(air720u_echoOffResult(9, "\r\nERROR\r\n"), 7);
  EXPECT_EQ(air720u_echoOffResult(-1, ""), -3);
  EXPECT_EQ(air720u_echoOffResult(-4, ""), -6);
}

}  // namespace
