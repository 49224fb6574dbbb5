/*
 * Pins down the text that Format, FormatForLog and Errorf produce. Most tests build a table whose
 * entries already hold the formatted result, then compare it with the wanted text in one loop, so
 * a failure names its case. The conversions look like printf but follow the argument's real type,
 * with added verbs for default forms, quoting and error wrapping. The last tests follow the cause
 * and the numeric code of an error through its wrappers.
 */
#include "runtime/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdint>

namespace rt {
namespace {

struct Case {
  const char* name;
  std::string got;
  const char* want;
};

TEST(Format, PrintfConversions) {
  int x = 0;
  // Some results differ from C. A short of -1 prints as ffff, keeping its own 16 bits, where C
  // would promote it to int. A lacking argument leaves a marker in the text. Width counts
  // characters, not bytes: the two-character, six-byte text gets two spaces to reach 4. 2.25 lies
  // exactly between two results and rounds to the even 2.2. Only the pointer's prefix is compared,
  // as the address varies.
  const Case cases[] = {
      {"int", Format("%d|%5d|%-5d|%05d", 42, 42, 42, -42), "42|   42|42   |-0042"},
      {"unsigned", Format("%u %u", 7u, -1), "7 4294967295"},
      {"hex", Format("%x %X %02x %#x", 255, 255, 7, 16), "ff FF 07 0x10"},
      {"byte hex", Format("%02x", static_cast<unsigned char>(0x7d)), "7d"},
      {"negative short hex", Format("%x", static_cast<short>(-1)), "ffff"},
      {"long", Format("%ld %lu", 123456789012L, 5UL), "123456789012 5"},
      {"float", Format("%f %.1f %.2f %8.3f", 1.5, 2.25, -5.5 / 10, 3.14159), "1.500000 2.2 -0.55    3.142"},
      {"string", Format("[%s] [%5s] [%-5s] [%.2s]", "ab", "ab", "ab", "abc"), "[ab] [   ab] [ab   ] [ab]"},
      {"percent", Format("100%%"), "100%"},
      {"char", Format("%c%c", 'o', 'k'), "ok"},
      {"null text", Format("%s", static_cast<const char*>(nullptr)), "(null)"},
      {"missing", Format("%d %d", 1), "1 %!d(MISSING)"},
      {"star width", Format("%*d", 4, 7), "   7"},
      {"utf8 width", Format("%-4s|", "温度"), "温度  |"},
      {"pointer", Format("%p", static_cast<const void*>(&x)).substr(0, 2), "0x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Format, StarWidthAndPrecisionAreBounded) {
  // The most negative width must not overflow when turned into left alignment.
  std::string left = Format("%*d|", INT_MIN, 5);
  // The width is capped at 100000, and the bar adds one. The digit in front shows that a negative
  // width still means left alignment.
  ASSERT_EQ(left.size(), 100001u);
  EXPECT_EQ(left.front(), '5');
  EXPECT_EQ(left.back(), '|');
  // 2^40 has all its low 32 bits clear, so cutting it to an int would give width 0 and one
  // character instead of the cap.
  EXPECT_EQ(Format("%*d", int64_t{1} << 40, 7).size(), 100000u);
  // The precision has the same cap: "1." plus 100000 digits makes 100002.
  EXPECT_EQ(Format("%.*f", INT_MAX, 1.0).size(), 100002u);
  EXPECT_EQ(Format("%.*f", "x", 1.5), "1.500000") << "a text is no precision";
}

TEST(Format, LengthModifiersAndOddVerbs) {
  // The verb q ends the conversion, so the d after it is plain text. An l before q is skipped like
  // any other length modifier.
  const Case cases[] = {
      {"modifiers skipped", Format("%hhd %lld %zu %Lf", 1, 2, 3u, 1.5), "1 2 3 1.500000"},
      {"q is the verb", Format("%qd", "x"), "\"x\"d"},
      {"q after modifier", Format("%lq", "x"), "\"x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // A zero byte in the format is neither a flag nor a length modifier.
  EXPECT_EQ(Format(std::string_view("%\0d", 3), 5), std::string("%!\0(5)d", 7));
  // The flag is consumed and the zero byte is then taken as an unknown verb, reported with its
  // argument as in the line above. The explicit lengths are needed because a plain literal would
  // end at the zero byte.
  EXPECT_EQ(Format(std::string_view("%-\0d", 4), 5), std::string("%!\0(5)d", 7));
}

TEST(Format, DefaultForms) {
  Error e("boom");
  // Floats take the shortest text that reads back to the same value in their own type; 0.1f
  // widened to double first would show 0.10000000149011612. Here 1234567 switches to an exponent
  // while 100000 does not.
  const Case cases[] = {
      {"bool", Format("%v %v", true, false), "true false"},
      {"error", Format("%v", e), "boom"},
      {"signal term", Format("%v", Signal{SIGTERM}), "terminated"},
      {"signal int", Format("%v", Signal{SIGINT}), "interrupt"},
      {"signal usr1", Format("%v", Signal{SIGUSR1}), "user defined signal 1"},
      {"numbers", Format("%v %v %v", -3, 4u, 2.5), "-3 4 2.5"},
      {"big float", Format("%v %v", 1234567.0, 100000.0), "1.234567e+06 100000"},
      {"single float", Format("%v %v %v", 0.1f, 23.4f, 1e7f), "0.1 23.4 1e+07"},
      {"text", Format("%v", std::string("x y")), "x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Format, QuotesLikeGo) {
  // Valid UTF-8 stays readable while a stray byte becomes a hex escape. That input is split into
  // two literals because the compiler would otherwise read the a as a further hex digit.
  const Case cases[] = {
      {"plain", Format("%q", "abc"), "\"abc\""},
      {"escapes", Format("%q", "a\"b\\c\n\t\r"), "\"a\\\"b\\\\c\\n\\t\\r\""},
      {"control", Format("%q", std::string("\x01\x7f", 2)), "\"\\x01\\x7f\""},
      {"utf8 kept", Format("%q", "温度°C"), "\"温度°C\""},
      {"invalid utf8", Format("%q", "\xff" "a"), "\"\\xffa\""},
      {"empty", Format("%q", ""), "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Outside text in a log line: it cannot end the line, forge another, or send a
// terminal sequence; the format's own text and other arguments are untouched.
TEST(Format, ForLogEscapesTheControlsOfTextArguments) {
  // U+009B arrives as the two bytes C2 9B, so controls must be found by character and not only by
  // ASCII byte. Backslashes and quotes in a text pass unchanged, and %q output is not escaped a
  // second time.
  const Case cases[] = {
      {"forged line", FormatForLog("got: %s", "x\n[2027-01-01 00:00:00, PID: 1] [info]: ok"),
       "got: x\\n[2027-01-01 00:00:00, PID: 1] [info]: ok"},
      {"terminal title and clear", FormatForLog("%s", "\x1b]0;OWNED\x07\x1b[2J"),
       "\\x1b]0;OWNED\\x07\\x1b[2J"},
      {"cr tab del nul", FormatForLog("%v", std::string("a\rb\tc\x7f\0d", 8)),
       "a\\rb\\tc\\x7f\\x00d"},
      {"8-bit CSI", FormatForLog("%s", "\xc2\x9b" "2J"), "\\u009b2J"},
      {"error message", FormatForLog("failed: %v!!", Error("550 no\r\n226 yes")),
       "failed: 550 no\\r\\n226 yes!!"},
      {"the format's own line end", FormatForLog("a\n%s", "b"), "a\nb"},
      {"quoted once", FormatForLog("%q", "a\nb"), "\"a\\nb\""},
      {"text kept", FormatForLog("%s %d", "温度°C \\n \"x\"", 7), "温度°C \\n \"x\" 7"},
      {"plain Format unchanged", Format("%s", "a\nb"), "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Errorf, WrapsTheCauseOfW) {
  Error root("no such file");
  Error wrapped = Errorf("write temp ini failed: %w", root);
  EXPECT_EQ(wrapped.Message(), "write temp ini failed: no such file");
  ASSERT_NE(wrapped.Unwrap(), nullptr);
  EXPECT_TRUE(wrapped.Is(root));
  Error outer = Errorf("outer: %w", wrapped);
  // The search follows the chain from outer through wrapped to root, and only in that direction,
  // so root does not match outer.
  EXPECT_TRUE(outer.Is(root));
  EXPECT_FALSE(root.Is(outer));
  // With %v only the message text is taken over; no link to the cause is kept.
  Error plain = Errorf("not wrapped: %v", root);
  EXPECT_EQ(plain.Unwrap(), nullptr);
  EXPECT_FALSE(plain.Is(root));
  EXPECT_FALSE(Error("no such file").Is(root)) << "identity, not text, decides";
}

TEST(Errorf, DriverCodeTravelsWithTheWrappedError) {
  Error driver = DriverCallError("MCBComInit", -2);
  EXPECT_EQ(driver.Message(), "an error occurred while calling the C.MCBComInit function(-2)");
  EXPECT_EQ(driver.Code(), -2);
  Error outer = Errorf("初始化失败: %w", driver);
  EXPECT_EQ(outer.Code(), -2) << "a wrapper keeps the code it wraps";
  EXPECT_EQ(Errorf("no wrap: %v", driver).Code(), std::nullopt);
  EXPECT_EQ(Error("plain").Code(), std::nullopt);
  EXPECT_EQ(CodeOf(Fail(outer)), -2);
  // CodeOf gives 0 for a failure without a code as well as for success, so 0 alone does not prove
  // success. Code() tells them apart with nullopt.
  EXPECT_EQ(CodeOf(Fail("plain")), 0);
  EXPECT_EQ(CodeOf(Ok()), 0);
}

}  // namespace
}  // namespace rt
