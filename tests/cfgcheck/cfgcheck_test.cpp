/*
 * Feeds configuration texts to the checker and compares its findings, in order, with what the
 * station would do with the same file. A finding carries a line, a text and a verdict; WouldStart
 * and WouldWork sum up the verdicts, so a file can start the station and still leave a link
 * refused. The table covers single texts, and later tests cover unreadable and oversized files,
 * the shipped configuration and the list of settings. The expected line numbers depend on how the
 * shared text blocks are put together.
 */
#include "cfgcheck/cfgcheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cfgcheck {
namespace {

const std::string kServers =
    "[MQTTSrv]\nBrokerAddress = tcp://broker:1883\nUsername = station\nPassword = "
    "\"s3cr3t-pw\"\n"
    "[Img2Ftp]\nServerAddress = ftp:21\nUsername = station\nPassword = s3cr3t-pw\n";
// A complete schedule with every value in range, which must give no finding at all.
const std::string kSchedule =
    "[MCUSchedule]\nVersion = 1.0.0.3\nCtrlMode = 1\nLightDuration = 10\nStartHour = 6\n"
    "EndHour = 20\nTakePhotoIntervalMinutes = 60\n";

// One text and all that the checker must say about it. `file` selects the rules, since the two
// configuration files have different sections.
struct Case {
  const char* name;
  const char* file;
  std::string text;
  // Whether the station gets through its start with this text. Many findings, such as an unknown
  // key, do not prevent that.
  bool starts;
  // Every finding, in order, as "line: text fragment" (line 0: none).
  std::vector<std::pair<int, std::string>> want;
  // The station starts but refuses a link (or cannot work with it).
  bool refused = false;
};

// All findings as text, one per line: shown when a check fails, and searched for passwords.
std::string All(const std::vector<Finding>& fs) {
  std::string out;
  for (const auto& f : fs) out += f.String() + "\n";
  return out;
}

// The list of findings must be complete: one too many fails a case just as one too few does.
TEST(CheckConfig, BrokenFiles) {
  const Case cases[] = {
      {"clean files", "config.ini", "[Log]\nLevel = warn\nTarget = FILE\n" + kServers, true, {}},
      {"clean schedule", "mcuparams.ini", kSchedule, true, {}},
      {"typo in a target word",
       "config.ini",
       "[Log]\nTarget = flie\n" + kServers,
       true,
       {{2,
         "\"flie\" is not console, file or all; the station writes no log at all (did you mean "
         "\"file\"?)"}}},
      {"level words",
       "config.ini",
       "[Log]\nLevel = warning\nLevel = 5\n" + kServers,
       true,
       {{2, "uses info (did you mean \"warn\"?)"},
        {3, "[Log] Level again (first at line 2)"},
        {3, "\"5\" is not a level; the station uses info"}}},
      {"line without '='",
       "config.ini",
       "[Log]\n" + kServers + "Password s3cr3t-pw\n",
       false,
       {{10, "cannot read this line (key-value delimiter not found)"}}},
      {"misspelt section: the real one is missing",
       "config.ini",
       "[Log]\n[MQTTSvr]\nBrokerAddress = x\n[Img2Ftp]\nServerAddress = y\n",
       false,
       {{2, "unknown section [MQTTSvr]; the station ignores it (did you mean \"MQTTSrv\"?)"},
        {0, "section [MQTTSrv] is missing; the station will not start"},
        {0, "[Img2Ftp] Username is missing; the station uses none: an anonymous FTP login"},
        {0, "[Img2Ftp] Password is missing"}}},
      {"misspelt key holding a password",
       "config.ini",
       "[Log]\n[MQTTSrv]\nBrokerAddress = x\nPasswrod = s3cr3t-pw\n[Img2Ftp]\nServerAddress = y\n",
       true,
       {{4,
         "unknown key \"Passwrod\" in [MQTTSrv]; the station ignores it (did you mean "
         "\"Password\"?)"},
        {0, "[MQTTSrv] Username is missing; the station uses none: the broker must take anonymous"},
        {0, "[MQTTSrv] Password is missing"},
        {0, "[Img2Ftp] Username is missing"},
        {0, "[Img2Ftp] Password is missing"}}},
      {"letter case counts",
       "config.ini",
       "[log]\nlevel = info\n[Log]\n" + kServers,
       true,
       {{1, "unknown section [log]; the station ignores it (did you mean \"Log\"?)"}}},
      {"numbers and switches that do not parse",
       "config.ini",
       "[Log]\nMaxFileSize = ten\nIsCompress = maybe\n" + kServers + "TLS = ja\n",
       true,
       {{2, "\"ten\" is not a number; the station uses 0 (100 MB)"},
        {3, "\"maybe\" is not true or false; the station uses true"},
        {12, "[Img2Ftp] TLS: \"ja\" is not true or false; the station uses true"}}},
      {"missing addresses",
       "config.ini",
       "[MQTTSrv]\n[Img2Ftp]\n",
       true,
       {{0, "section [Log] is missing; the station logs everything to the console"},
        {0,
         "[MQTTSrv] BrokerAddress is missing; the station uses none: the station cannot connect"},
        {0, "[MQTTSrv] Username is missing"},
        {0, "[MQTTSrv] Password is missing"},
        {0, "[Img2Ftp] ServerAddress is missing"},
        {0, "[Img2Ftp] Username is missing"},
        {0, "[Img2Ftp] Password is missing"}}},
      {"key before any section",
       "config.ini",
       "Level = info\n[Log]\n" + kServers,
       true,
       {{1, "key \"Level\" comes before any section"}}},
      {"unclosed section header",
       "config.ini",
       "[Log\n[Log]\n" + kServers,
       false,
       {{1, "cannot read this line (unclosed section)"}}},
      {"bad schedule version stops the MCU link",
       "mcuparams.ini",
       "[MCUSchedule]\nVersion = 1.0.0.256\nCtrlMode = 1\nLightDuration = 10\nStartHour = 6\n"
       "EndHour = 20\nTakePhotoIntervalMinutes = 60\n",
       false,
       {{2, "\"1.0.0.256\" is not a version a.b.c.d (invalid version part: 256)"}}},
      {"schedule values",
       "mcuparams.ini",
       "[MCUSchedule]\nVersion = 1.0.0.3\nCtrlMode = x\nLightDuration = 300\nStartHour = 25\n"
       "EndHour = 0x10\n",
       true,
       {{3, "CtrlMode: \"x\" is not a number; the station uses 1"},
        {4, "LightDuration: 300 is outside 0..255; the MCU gets 44"},
        {5, "StartHour: 25 is outside 0..23"},
        {0, "TakePhotoIntervalMinutes is missing; the station uses 60"}}},
      {"no schedule section",
       "mcuparams.ini",
       "[Schedule]\nVersion = 1.0.0.3\n",
       false,
       {{1, "unknown section [Schedule]"}, {0, "section [MCUSchedule] is missing"}}},
      // What the station refuses, or cannot work with, though it starts.
      {"TLS files beside a plain broker",
       "config.ini",
       "[Log]\n" + kServers + "[MQTTSrv]\nCAFile = ca.pem\n",
       true,
       {{10, "section [MQTTSrv] again (first at line 2)"},
        {3,
         "[MQTTSrv] CAFile, CertFile and KeyFile need an ssl:// or mqtts:// address, and "
         "\"tcp://broker:1883\" is plain TCP: no connection is made"}},
       true},
      {"FTP CA file without TLS",
       "config.ini",
       "[Log]\n" + kServers + "CAFile = ca.pem\n",
       true,
       {{10, "[Img2Ftp] CAFile is set without \"TLS = true\": no FTP log-in is made"}},
       true},
      {"ports that are none",
       "config.ini",
       "[Log]\n[MQTTSrv]\nBrokerAddress = tcp://broker:18x3\nUsername = u\nPassword = p\n"
       "[Img2Ftp]\nServerAddress = ftp:70000\nUsername = u\nPassword = p\n",
       true,
       {{3,
         "[MQTTSrv] BrokerAddress: the port \"18x3\" is not a number; the station cannot "
         "connect"},
        {7, "[Img2Ftp] ServerAddress: the port 70000 is outside 1..65535"}},
       true},
      {"empty log-in values",
       "config.ini",
       "[Log]\n[MQTTSrv]\nBrokerAddress = [::1]:1883\nUsername =\nPassword = p\n"
       "[Img2Ftp]\nServerAddress = ftp:21\nUsername = u\nPassword = \"\"\n",
       true,
       {{4, "[MQTTSrv] Username is empty; the station uses none"},
        {9, "[Img2Ftp] Password is empty; the station uses none: an anonymous FTP login"}}},
      {"a repeated key",
       "config.ini",
       "[Log]\nLevel = info\nLevel = debug\n" + kServers,
       true,
       {{3, "[Log] Level again (first at line 2); the station uses this one"}}},
      {"values cut by an unquoted comment sign, a secret one unshown",
       "config.ini",
       "[Log]\n" + kServers +
           "[MQTTSrv]\nPassword = s3cr3t#pw\nUsername = st;1\n"
           "[Log]\nLevel = info ; a real comment\n",
       true,
       {{10, "section [MQTTSrv] again"},
        {11, "[MQTTSrv] Password again (first at line 5)"},
        {11,
         "[MQTTSrv] Password: the value ends at its '#' or ';' (a comment begins there): the "
         "station uses only the text before it; put the value in quotes"},
        {12, "[MQTTSrv] Username again (first at line 4)"},
        {12,
         "[MQTTSrv] Username: the value ends at its '#' or ';' (a comment begins there): the "
         "station uses \"st\"; put the value in quotes"},
        {13, "section [Log] again (first at line 1)"}},
       true},
      {"the example's placeholders",
       "config.ini",
       "[Log]\n[MQTTSrv]\nBrokerAddress = tcp://broker.example.net:1883\nUsername = station\n"
       "Password = \"replace-me\"\n[Img2Ftp]\nServerAddress = ftp:21\nUsername = station\n"
       "Password = s3cr3t-pw\n",
       true,
       {{3,
         "[MQTTSrv] BrokerAddress: \"tcp://broker.example.net:1883\" is still the example's "
         "placeholder"},
        {5, "[MQTTSrv] Password is still the example's placeholder: the server will refuse it"}},
       true},
  };
  for (const Case& c : cases) {
    // Names the case in each failure message below, as the loop runs them all in one test.
    SCOPED_TRACE(c.name);
    auto fs = CheckText(c.file, c.text);
    EXPECT_EQ(WouldStart(fs), c.starts) << All(fs);
    // `refused` matters only for a file that starts: one that stops the start cannot work either.
    EXPECT_EQ(WouldWork(fs), c.starts && !c.refused) << All(fs);
    // Must end the test on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(fs.size(), c.want.size()) << All(fs);
    for (size_t i = 0; i < fs.size(); ++i) {
      EXPECT_EQ(fs[i].line, c.want[i].first) << fs[i].String();
      EXPECT_NE(fs[i].text.find(c.want[i].second), std::string::npos) << fs[i].String();
    }
    // Holds for each case, also where a password sits under a misspelt key, on a line that cannot
    // be parsed or in a value cut short: the reports name the key or the problem, never the value.
    EXPECT_EQ(All(fs).find("s3cr3t"), std::string::npos) << All(fs);
  }
}

TEST(CheckConfig, UnreadableFileStopsTheStart) {
  // The third argument is the read error. With it set, the result is that one finding, and the
  // empty text does not add reports of missing sections.
  auto fs = CheckText("config.ini", "", "No such file or directory");
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_FALSE(WouldStart(fs));
  // A finding without a line prints just the file name before its text.
  EXPECT_EQ(fs[0].String(),
            "config.ini: cannot be read (No such file or directory); the station will not start");
  // A missing directory counts like unreadable files: the station would not start.
  EXPECT_FALSE(WouldStart(CheckConfigDir("/nonexistent-config-dir")));

  // A file far larger than any configuration is not read to its end.
  testsupport::TempDir dir("cfgcheck_test");
  const std::string shipped = std::string(FIELDRTU_SOURCE_DIR) + "/config/";
  // Copied unchanged, so that this file adds no finding and the count below concerns config.ini
  // alone.
  testsupport::WriteFile(dir.Path("mcuparams.ini"),
                         testsupport::ReadFile(shipped + "mcuparams.ini"));
  // The extra 2 MiB form a single comment line. The content stays valid, so the size alone, above
  // the limit of 1048576 bytes, can cause the finding.
  testsupport::WriteFile(dir.Path("config.ini"), testsupport::ReadFile(shipped + "config.ini") +
                                                     "\n; " + std::string(2 * 1024 * 1024, 'x') +
                                                     "\n");
  auto big = CheckConfigDir(dir.Path());
  // One finding only: the placeholders in the shipped config.ini would add more if its text were
  // checked after all.
  ASSERT_EQ(big.size(), 1u) << All(big);
  EXPECT_EQ(big[0].String(), "config.ini: cannot be read (read " + dir.Path("config.ini") +
                                 ": larger than 1048576 bytes); the station will not start");
}

// The files shipped with the station start it as they are; what must be
// filled in before it can work is all that is reported.
TEST(CheckConfig, ShippedFilesReportOnlyTheirPlaceholders) {
  auto fs = CheckConfigDir(std::string(FIELDRTU_SOURCE_DIR) + "/config");
  EXPECT_TRUE(WouldStart(fs)) << All(fs);
  // Starting and working differ here: the placeholders are accepted as values, but the links they
  // describe cannot be made. Filling them in is left to whoever installs the station.
  EXPECT_FALSE(WouldWork(fs)) << All(fs);
  // Changes with the shipped files: a placeholder added to or removed from them must be counted
  // here.
  ASSERT_EQ(fs.size(), 4u) << All(fs);
  for (const auto& f : fs) {
    EXPECT_TRUE(f.refused) << f.String();
    EXPECT_NE(f.text.find("is still the example's placeholder"), std::string::npos) << f.String();
  }
}

// Every setting of the list sits in a section the check knows and is checked
// as the loaders read it: set to a value its type refuses, it is reported at
// its own line; unknown to the list, it would be an "unknown key".
TEST(CheckConfig, EverySettingOfTheListIsChecked) {
  for (const settings::Setting* k : settings::All()) {
    SCOPED_TRACE(std::string(k->section) + "." + std::string(k->key));
    // Comparing pointers shows that the lookup returns this very entry; a second entry with the
    // same file, section and key could not pass as well.
    EXPECT_EQ(settings::Find(k->file, k->section, k->key), k);
    bool sectionKnown = false;
    for (const settings::Section& sec : settings::Sections())
      sectionKnown = sectionKnown || (sec.file == k->file && sec.name == k->section);
    EXPECT_TRUE(sectionKnown);
    std::string text = "[" + std::string(k->section) + "]\n" + std::string(k->key) + " = x\n";
    auto fs = CheckText(std::string(k->file), text);
    for (const auto& f : fs) EXPECT_EQ(f.text.find("unknown key"), std::string::npos) << f.String();
    // These types take free text, so "x" may be a proper value for them and no finding is
    // demanded. A new type that accepts any text has to be added here.
    const bool free = k->type == settings::Type::Text || k->type == settings::Type::Secret ||
                      k->type == settings::Type::Broker || k->type == settings::Type::HostPort;
    if (!free) {
      EXPECT_TRUE(std::any_of(fs.begin(), fs.end(), [](const Finding& f) { return f.line == 2; }))
          << All(fs);
    }
  }
}

// The suggestions behind "did you mean". The caller gets the name in its proper spelling, or an
// empty string when there is nothing to suggest.
TEST(CheckConfig, NearestName) {
  const std::vector<std::string> keys = {"Username", "Password", "CAFile"};
  // Two swapped letters are close enough.
  EXPECT_EQ(Nearest("Passwrod", keys), "Password");
  // Letter case alone makes a name differ, yet the nearest one is still found.
  EXPECT_EQ(Nearest("username", keys), "Username");
  // No key resembles this one, and a far-fetched suggestion would mislead more than none.
  EXPECT_EQ(Nearest("Colour", keys), "");
  EXPECT_EQ(Nearest("Password", keys), "");  // an exact name is not a suggestion
}

}  // namespace
}  // namespace cfgcheck
