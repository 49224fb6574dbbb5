/*
 * Covers an INI reader and writer from text to typed fields and back to a file. Parsing yields
 * named sections whose values are looked up as text or mapped onto existing variables, which keep
 * their value when a key is absent or unusable. The writing tests change a parsed document,
 * compare the printed text and parse it again, so reader and writer must agree on quoting and
 * comments. Malformed input is checked for its line number and for not leaking the line's content.
 */
#include "runtime/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace rt {
namespace {

// Records a failure and returns an empty Ini when the text does not parse. It uses EXPECT because
// the ASSERT macros work only in functions that return void.
Ini MustParse(std::string_view text) {
  auto ini = Ini::Parse(text);
  EXPECT_TRUE(ini.has_value()) << (ini ? "" : ini.error().Message());
  return ini ? std::move(*ini) : Ini();
}

TEST(Ini, ValuesAndComments) {
  Ini ini = MustParse(
      "; leading comment\n"
      "top = 1\n"
      "[Log]\r\n"
      "  Level = debug   # trailing comment\n"
      "Target=file;also a comment\n"
      "Quoted = \"a#b;c\"  ; comment after quotes\n"
      "Single = ' x '\n"
      "Escaped = \"say \\\"hi\\\" C:\\dir\\\\\"\n"
      "Empty =\n"
      "Eq = a=b\n"
      "Unclosed = \"abc#def\n"
      "[log]\n"
      "Level = trace\n");
  ASSERT_TRUE(ini.HasSection("Log"));
  ASSERT_TRUE(ini.HasSection("log")) << "section names are case-sensitive";
  EXPECT_FALSE(ini.HasSection("LOG"));
  const IniSection& log = *ini.Find("Log");
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {
      {"Level", "debug"},
      {"Target", "file"},
      {"Quoted", "a#b;c"},
      {"Single", " x "},
      {"Escaped", "say \"hi\" C:\\dir\\"},
      {"Empty", ""},
      {"Eq", "a=b"},
      {"Unclosed", "\"abc"},
  };
  for (const auto& c : cases) {
    // A missing key gives a null pointer and an empty value a pointer to an empty string, so this
    // check keeps the two apart and protects the dereference below.
    ASSERT_NE(log.Value(c.key), nullptr) << c.key;
    EXPECT_EQ(*log.Value(c.key), c.want) << c.key;
  }
  EXPECT_EQ(log.Value("level"), nullptr) << "key names are case-sensitive";
  EXPECT_EQ(*ini.Find("log")->Value("Level"), "trace");
  // Keys ahead of the first header belong to the section with the empty name.
  EXPECT_EQ(*ini.Find("")->Value("top"), "1");
}

TEST(Ini, MalformedTextFailsWithLineNumber) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"unclosed section", "[Log\nLevel = info\n", "line 1: unclosed section"},
      {"no delimiter", "[Log]\nLevel info\n", "line 2: key-value delimiter not found"},
      {"empty key", "[Log]\n = info\n", "line 2: empty key name"},
      {"empty section", "[ ]\n", "line 1: empty section name"},
      {"text after section", "[Log] x\n", "line 1: unexpected text after section"},
  };
  for (const auto& c : cases) {
    auto ini = Ini::Parse(c.text);
    ASSERT_FALSE(ini.has_value()) << c.name;
    // A substring search, so the message may have other text around the line number and reason.
    EXPECT_NE(ini.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << ini.error().Message();
  }
  // A malformed line may hold a password: the error names the line only.
  for (const char* text : {"[MQTTSrv]\nPassword s3cret\n", "[MQTTSrv s3cret\n", "[A] s3cret\n"}) {
    auto ini = Ini::Parse(text);
    ASSERT_FALSE(ini.has_value()) << text;
    EXPECT_EQ(ini.error().Message().find("s3cret"), std::string::npos) << ini.error().Message();
  }
  EXPECT_TRUE(Ini::Parse("").has_value());
  EXPECT_TRUE(Ini::Parse("\xEF\xBB\xBF[A]\nk=v").has_value()) << "BOM, no final newline";
}

TEST(Ini, IntegersWithAutomaticBase) {
  // The prefix picks the base: 0x hex, 0b binary, 0o or a bare leading 0 octal. So 010 is 8, and
  // 08 fails because 8 is no octal digit. The smallest int64 must pass although its magnitude is
  // one above the largest, so the sign has to count in the range check.
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"42", true, 42},
      {"-42", true, -42},
      {"+7", true, 7},
      {"0x1F", true, 31},
      {"0X1f", true, 31},
      {"010", true, 8},
      {"0", true, 0},
      {"0b101", true, 5},
      {"0o17", true, 15},
      {"-0x10", true, -16},
      {"08", false, 0},
      {"0x", false, 0},
      {"", false, 0},
      {"12a", false, 0},
      {"1.5", false, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    auto v = ParseIntAuto(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (v && c.ok) {
      EXPECT_EQ(*v, c.want) << c.text;
    }
  }
  // A minus sign is refused, not wrapped to a huge value. The next value needs all 64 bits and
  // would not fit the signed parser.
  EXPECT_FALSE(ParseUintAuto("-1").has_value());
  EXPECT_EQ(ParseUintAuto("0xffffffffffffffff").value(), UINT64_MAX);
}

TEST(Ini, MappingKeepsFieldOnMissingOrBadValue) {
  Ini ini = MustParse(
      "[S]\nNum = 0x10\nBad = ten\nBig = 300\nNeg = -1\nOn = on\nOff = OFF\nMaybe = maybe\n"
      "Text = hello\n");
  const IniSection& s = *ini.Find("S");
  // The starting values differ from those in the text, so a field that was wrongly written shows
  // up.
  int num = 5, bad = 5, missing = 5;
  uint8_t big = 7;
  uint32_t neg = 9;
  EXPECT_TRUE(s.GetInt("Num", num));
  // A missing key counts as success and leaves the field alone; false is kept for a value that is
  // present but unusable.
  EXPECT_TRUE(s.GetInt("Missing", missing));
  EXPECT_FALSE(s.GetInt("Bad", bad));
  // 300 is above the 255 a uint8_t holds; a silent cast would store 44. Likewise -1 would become
  // 4294967295 in the unsigned field below.
  EXPECT_FALSE(s.GetInt("Big", big));
  EXPECT_FALSE(s.GetInt("Neg", neg));
  EXPECT_EQ(num, 16);
  EXPECT_EQ(bad, 5);
  EXPECT_EQ(missing, 5);
  EXPECT_EQ(big, 7);
  EXPECT_EQ(neg, 9u);

  // on and off start opposite to what the text says, so both must really be assigned; the other
  // two must keep true.
  bool on = false, off = true, maybe = true, absent = true;
  EXPECT_TRUE(s.GetBool("On", on));
  EXPECT_TRUE(s.GetBool("Off", off));
  EXPECT_FALSE(s.GetBool("Maybe", maybe));
  EXPECT_TRUE(s.GetBool("Absent", absent));
  EXPECT_TRUE(on);
  EXPECT_FALSE(off);
  EXPECT_TRUE(maybe);
  EXPECT_TRUE(absent);

  std::string text = "keep", none = "keep";
  EXPECT_TRUE(s.GetString("Text", text));
  EXPECT_TRUE(s.GetString("None", none));
  EXPECT_EQ(text, "hello");
  EXPECT_EQ(none, "keep");
}

TEST(Ini, BooleanWords) {
  for (const char* w :
       {"1", "t", "T", "y", "true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})
    EXPECT_EQ(ParseBoolWord(w).value_or(false), true) << w;
  for (const char* w :
       {"0", "f", "F", "n", "false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"})
    EXPECT_EQ(ParseBoolWord(w).value_or(true), false) << w;
  // Matching is by listed spelling, not by ignoring case: y and n are accepted but Y and N are
  // not, and blanks are not trimmed.
  for (const char* w : {"", "tRUE", "Y", "N", "2", "enable", " true"})
    EXPECT_FALSE(ParseBoolWord(w).has_value()) << w;
}

TEST(Ini, WriteKeepsOtherSectionsKeysAndComments) {
  Ini ini = MustParse(
      "# station schedule\n"
      "[Other]\n"
      "b = 2\n"
      "a = 1 ; note\n"
      "\n"
      "[MCUSchedule]\n"
      "Version=0.0.0.1\n"
      "StartHour = 0\n");
  IniSection& s = ini.GetOrAdd("MCUSchedule");
  // Setting a known key replaces its value in place, while a new key goes after the last one of
  // its section, ahead of the blank line.
  ASSERT_TRUE(s.Set("StartHour", "6"));
  ASSERT_TRUE(s.Set("EndHour", "23"));
  ASSERT_TRUE(ini.GetOrAdd("Other").Set("c", "x#y"));
  ASSERT_TRUE(ini.GetOrAdd("New").Set("Pad", " spaced "));
  // Printing normalises the layout to one leading space and " = ". Quotes appear only where the
  // reader would lose something: x#y would be cut at the #, and the outer blanks of " spaced "
  // would be trimmed.
  EXPECT_EQ(ini.ToString(),
            "# station schedule\n"
            "[Other]\n"
            " b = 2\n"
            " a = 1 ; note\n"
            " c = \"x#y\"\n"
            "\n"
            "[MCUSchedule]\n"
            " Version = 0.0.0.1\n"
            " StartHour = 6\n"
            " EndHour = 23\n"
            "\n"
            "[New]\n"
            " Pad = \" spaced \"\n");
  // What is written reads back to the same values.
  Ini again = MustParse(ini.ToString());
  EXPECT_EQ(*again.Find("Other")->Value("c"), "x#y");
  EXPECT_EQ(*again.Find("New")->Value("Pad"), " spaced ");
  // Printing what was read back changes nothing more, so repeated load and save cycles do not
  // drift.
  EXPECT_EQ(again.ToString(), ini.ToString());
}

TEST(Ini, SetRefusesTextThatWouldChangeTheFile) {
  Ini ini;
  IniSection& s = ini.GetOrAdd("S");
  // Written as is, the line break would end the value and let the rest be read as a new section.
  EXPECT_FALSE(s.Set("k", "v\n[Evil]\nx = 1"));
  // The reader splits at the first =, so this key would come back as a with the value b = v. The
  // keys below would likewise be read as a header, a comment or a trimmed name.
  EXPECT_FALSE(s.Set("a=b", "v"));
  EXPECT_FALSE(s.Set("", "v"));
  EXPECT_FALSE(s.Set("[x]", "v"));
  EXPECT_FALSE(s.Set("#k", "v"));
  EXPECT_FALSE(s.Set(" k", "v"));
  // Quotes, backslashes and semicolons are allowed in a value because the writer can quote them so
  // that they read back unchanged.
  EXPECT_TRUE(s.Set("k", "\"quoted\" \\ back;slash"));
  Ini back = MustParse(ini.ToString());
  EXPECT_EQ(back.SectionNames(), std::vector<std::string>{"S"});
  EXPECT_EQ(*back.Find("S")->Value("k"), "\"quoted\" \\ back;slash");
}

TEST(Ini, LoadAndSaveFiles) {
  testsupport::TempDir dir("ini_test");
  std::string path = dir.Path("mcuparams.ini");
  auto missing = Ini::Load(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "open " + path + ": no such file or directory");

  Ini ini;
  ASSERT_TRUE(ini.GetOrAdd("MCUSchedule").Set("CtrlMode", "1"));
  ASSERT_TRUE(ini.Save(path));
  auto loaded = Ini::Load(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded->Find("MCUSchedule")->Value("CtrlMode"), "1");

  // Save does not create missing parent directories.
  EXPECT_FALSE(ini.Save(dir.Path("no/such/dir/x.ini")));
  std::ofstream(path) << "[Broken\n";
  auto broken = Ini::Load(path);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().Message().find(path + ": line 1"), std::string::npos);
}

}  // namespace
}  // namespace rt
