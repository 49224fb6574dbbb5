#include "cfgcheck/cfgcheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace cfgcheck {
namespace {

const std::string kServers =
    "[Log]\n[MQTTSrv]\nBrokerAddress = tcp://broker:1883\nUsername = station\nPassword = "
    "\"s3cr3t-pw\"\n"
    "[Img2Ftp]\nServerAddress = ftp:21\nUsername = station\nPassword = s3cr3t-pw\n";
const std::string kSchedule =
    "[MCUSchedule]\nVersion = 1.0.0.3\nCtrlMode = 1\nLightDuration = 10\nStartHour = 6\n"
    "EndHour = 20\nTakePhotoIntervalMinutes = 60\n";

struct Case {
  const char* name;
  const char* file;
  std::string text;
  bool starts;
  // Every finding, in order, as "line: text fragment" (line 0: none).
  std::vector<std::pair<int, std::string>> want;
};

std::string All(const std::vector<Finding>& fs) {
  std::string out;
  for (const auto& f : fs) out += f.String() + "\n";
  return out;
}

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
        {3, "\"5\" is not a level; the station uses info"}}},
      {"line without '='",
       "config.ini",
       kServers + "Password s3cr3t-pw\n",
       false,
       {{10, "cannot read this line (key-value delimiter not found)"}}},
      {"misspelt section: the real one is missing",
       "config.ini",
       "[Log]\n[MQTTSvr]\nBrokerAddress = x\n[Img2Ftp]\nServerAddress = y\n",
       false,
       {{2, "unknown section [MQTTSvr]; the station ignores it (did you mean \"MQTTSrv\"?)"},
        {0, "section [MQTTSrv] is missing; the station will not start"}}},
      {"misspelt key holding a password",
       "config.ini",
       "[Log]\n[MQTTSrv]\nBrokerAddress = x\nPasswrod = s3cr3t-pw\n[Img2Ftp]\nServerAddress = y\n",
       true,
       {{4,
         "unknown key \"Passwrod\" in [MQTTSrv]; the station ignores it (did you mean "
         "\"Password\"?)"}}},
      {"letter case counts",
       "config.ini",
       "[log]\nlevel = info\n" + kServers,
       true,
       {{1, "unknown section [log]; the station ignores it (did you mean \"Log\"?)"}}},
      {"numbers and switches that do not parse",
       "config.ini",
       "[Log]\nMaxFileSize = ten\nIsCompress = maybe\n" + kServers + "TLS = ja\n",
       true,
       {{2, "\"ten\" is not a number; the station uses 0 (100 MB)"},
        {3, "\"maybe\" is not true or false; the station uses true"},
        {13, "[Img2Ftp] TLS: \"ja\" is not true or false; the station uses true"}}},
      {"missing addresses",
       "config.ini",
       "[MQTTSrv]\n[Img2Ftp]\n",
       true,
       {{0, "section [Log] is missing; the station logs everything to the console"},
        {0,
         "[MQTTSrv] BrokerAddress is missing; the station uses none: the station cannot connect"},
        {0, "[Img2Ftp] ServerAddress is missing"}}},
      {"key before any section",
       "config.ini",
       "Level = info\n" + kServers,
       true,
       {{1, "key \"Level\" comes before any section"}}},
      {"unclosed section header",
       "config.ini",
       "[Log\n" + kServers,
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = CheckText(c.file, c.text);
    EXPECT_EQ(WouldStart(fs), c.starts) << All(fs);
    ASSERT_EQ(fs.size(), c.want.size()) << All(fs);
    for (size_t i = 0; i < fs.size(); ++i) {
      EXPECT_EQ(fs[i].line, c.want[i].first) << fs[i].String();
      EXPECT_NE(fs[i].text.find(c.want[i].second), std::string::npos) << fs[i].String();
    }
    EXPECT_EQ(All(fs).find("s3cr3t"), std::string::npos) << All(fs);
  }
}

TEST(CheckConfig, UnreadableFileStopsTheStart) {
  auto fs = CheckText("config.ini", "", "No such file or directory");
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_FALSE(WouldStart(fs));
  EXPECT_EQ(fs[0].String(),
            "config.ini: cannot be read (No such file or directory); the station will not start");
  EXPECT_FALSE(WouldStart(CheckConfigDir("/nonexistent-config-dir")));

  // A file far larger than any configuration is not read to its end.
  testsupport::TempDir dir("cfgcheck_test");
  const std::string shipped = std::string(FIELDRTU_SOURCE_DIR) + "/config/";
  testsupport::WriteFile(dir.Path("mcuparams.ini"),
                         testsupport::ReadFile(shipped + "mcuparams.ini"));
  testsupport::WriteFile(dir.Path("config.ini"), testsupport::ReadFile(shipped + "config.ini") +
                                                     "\n; " + std::string(2 * 1024 * 1024, 'x') +
                                                     "\n");
  auto big = CheckConfigDir(dir.Path());
  ASSERT_EQ(big.size(), 1u) << All(big);
  EXPECT_EQ(big[0].String(), "config.ini: cannot be read (read " + dir.Path("config.ini") +
                                 ": larger than 1048576 bytes); the station will not start");
}

// The files shipped with the station must pass as they are.
TEST(CheckConfig, ShippedFilesHaveNothingToReport) {
  auto fs = CheckConfigDir(std::string(FIELDRTU_SOURCE_DIR) + "/config");
  EXPECT_TRUE(fs.empty()) << All(fs);
}

TEST(CheckConfig, NearestName) {
  const std::vector<std::string> keys = {"Username", "Password", "CAFile"};
  EXPECT_EQ(Nearest("Passwrod", keys), "Password");
  EXPECT_EQ(Nearest("username", keys), "Username");
  EXPECT_EQ(Nearest("Colour", keys), "");
  EXPECT_EQ(Nearest("Password", keys), "");  // an exact name is not a suggestion
}

}  // namespace
}  // namespace cfgcheck
