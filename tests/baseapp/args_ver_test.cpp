/*
 * Checks two pure text conversions, command words into an option map and dotted version text into
 * a 32-bit code, by running tables of cases through them. It also checks that the process-wide
 * argument data and the build constants are in place by the time a test runs.
 */
#include <gtest/gtest.h>

#include <regex>

#include "baseapp/args.h"
#include "baseapp/ver.h"

namespace baseapp {
namespace {

// A word starting with a dash opens a key and the words after it are joined with one blank until
// the next key. So -a 1 2 -b gives -a the value "1 2" and -b an empty one.
TEST(Args, ParsesOptionsIntoTheMap) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    ArgsMap want;
  } cases[] = {
      {"values join with one blank", {"x", "-a", "1", "2", "-b"}, {{"-a", "1 2"}, {"-b", ""}}},
      {"nothing", {}, {}},
      {"words before a key are ignored", {"a", "b"}, {}},
      {"empty words skipped", {"-a", "", "1", "", "2"}, {{"-a", "1 2"}}},
      {"later value wins", {"-a", "1", "-a", "2"}, {{"-a", "2"}}},
      {"repeated key without value", {"-a", "1", "-a"}, {{"-a", ""}}},
      {"dash alone is a key", {"-", "x"}, {{"-", "x"}}},
      {"help and version", {"-h", "-v"}, {{"-h", ""}, {"-v", ""}}},
      {"value with blanks kept", {"-p", "a b", "c"}, {{"-p", "a b c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseArgs(c.args), c.want) << c.name;
}

TEST(Args, ProcessMapIsFilledBeforeMain) {
  // The test binary itself was started with a program name.
  EXPECT_FALSE(ProgramName().empty());
}

TEST(VersionCode, FromString) {
  struct Case {
    const char* text;
    const char* error;  // null: accepted
    uint32_t want;
  } cases[] = {
      {"1.0.0.7", nullptr, 16777223},
      {"0.0.0.1", nullptr, 1},
      {"255.255.255.255", nullptr, 0xFFFFFFFF},
      {"1.2.3.4", nullptr, 0x01020304},
      {"+1.0.0.0", nullptr, 0x01000000},
      {"1.0.7", "invalid version string: 1.0.7", 0},
      {"1.0.0.0.1", "invalid version string: 1.0.0.0.1", 0},
      {"", "invalid version string: ", 0},
      {"1.0.0.256", "invalid version part: 256", 0},
      {"1.0.0.-1", "invalid version part: -1", 0},
      {"1..0.0", "invalid version part: ", 0},
      {"1.a.0.0", "invalid version part: a", 0},
      {"1.0.0. 1", "invalid version part:  1", 0},
      {"1.0.0.99999999999999999999", "invalid version part: 99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    // Starting from 42 instead of 0 makes a partial write by a failed parse visible.
    VersionCode v(42);
    auto s = v.FromString(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.has_value()) << c.text;
      EXPECT_EQ(v.Value(), c.want) << c.text;
    } else {
      ASSERT_FALSE(s.has_value()) << c.text;
      EXPECT_EQ(s.error().Message(), c.error);
      EXPECT_EQ(v.Value(), 42u) << "unchanged on failure: " << c.text;
    }
  }
}

TEST(VersionCode, BuildStrings) {
  EXPECT_EQ(Version, "1.0.0.7");
  // The expected text is supplied by the build as a macro, so both sides must come from the same
  // build.
  EXPECT_EQ(BuildTime, FIELDRTU_EXPECTED_BUILD_TIME);
  EXPECT_TRUE(std::regex_match(std::string(BuildTime),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}")))
      << BuildTime;
}

}  // namespace
}  // namespace baseapp
