/*
 * Exercises the functions that read, set and delete name=value records in an INI-style file on
 * disk. A test writes kIni or starts with no file, makes its calls, then compares the whole file
 * byte for byte or looks a record up again through GetValue. The operation is picked by a string
 * such as "GetFieldValue" or "SetFieldName", and an unknown string fails. The fixture gives each
 * test its own directory, so one test's file is not seen by another, while steps inside a test
 * build on each other.
 */
#include <gtest/gtest.h>

#include <string>

#include "swapi/swutil.h"
#include "swutil_tempdir.h"

namespace {

class CfgFile : public swutil_test::TempDirTest {
 protected:
  // The base SetUp has to run first, because Path() builds on the dir_ it sets. The file itself is
  // not created here, so a test without a Write starts with a missing file.
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = Path("test.ini");
  }
  // Turns a null result into "<null>", which keeps a missing record apart from an empty value.
  // With 64 bytes for the result, a value may have at most 63 characters.
  std::string GetValue(const char* section, const char* name) {
    char out[64] = {};
    const char* r = sw_file_getCfgString(path_.c_str(), section, "GetFieldValue",
                                         const_cast<char*>(name), out, sizeof out);
    return r == nullptr ? "<null>" : r;
  }
  std::string path_;
};

// Both sections hold a host record, so a search that ignored the section would return the wrong
// address.
const char kIni[] =
    "[MQTTSrv]\r\n"
    "host=10.0.0.1\r\n"
    "port=1883\r\n"
    "\r\n"
    "[Img2Ftp]\r\n"
    "host=10.0.0.2\r\n"
    "user=ftp\r\n";

TEST_F(CfgFile, GetSearchesFromTheSection) {
  Write(path_, kIni);
  // Without a section the search starts at the top of the file, so the first host wins.
  EXPECT_EQ(GetValue(nullptr, "host"), "10.0.0.1");
  EXPECT_EQ(GetValue("[MQTTSrv]", "host"), "10.0.0.1");
  EXPECT_EQ(GetValue("[img2ftp]", "HOST"), "10.0.0.2");
  // The only port record stands before [Img2Ftp], and the search does not look back.
  EXPECT_EQ(GetValue("[Img2Ftp]", "port"), "<null>");
  EXPECT_EQ(GetValue("[None]", "host"), "<null>");

  char name[32] = {};
  // For "GetFieldName" the roles swap: the value is the input, the name buffer receives the
  // result, and the size describes that buffer.
  EXPECT_STREQ(sw_file_getCfgString(path_.c_str(), "[MQTTSrv]", "GetFieldName", name,
                                    const_cast<char*>("1883"), sizeof name),
               "port");
  char out[32];
  EXPECT_EQ(sw_file_getCfgString(path_.c_str(), nullptr, "Fetch", const_cast<char*>("host"), out,
                                 sizeof out),
            nullptr);
  EXPECT_EQ(sw_file_getCfgString(Path("none").c_str(), nullptr, "GetFieldValue",
                                 const_cast<char*>("host"), out, sizeof out),
            nullptr);
  EXPECT_EQ(sw_file_getCfgString(path_.c_str(), nullptr, "GetFieldValue", const_cast<char*>("host"),
                                 out, 4),
            nullptr);  // too small
}

TEST_F(CfgFile, SetRewritesOrAppends) {
  Write(path_, kIni);
  // The last argument is the create flag. It can be 0 here because the record exists.
  EXPECT_EQ(
      sw_file_setCfgString(path_.c_str(), "[Img2Ftp]", "SetFieldValue", "host", "ftp.example", 0),
      1);
  EXPECT_EQ(GetValue("[MQTTSrv]", "host"), "10.0.0.1");
  EXPECT_EQ(GetValue("[Img2Ftp]", "host"), "ftp.example");

  EXPECT_EQ(sw_file_setCfgString(path_.c_str(), "[Img2Ftp]", "SetFieldValue", "pass", "x", 1), 1);
  EXPECT_EQ(GetValue("[Img2Ftp]", "pass"), "x");
  // "SetFieldName" finds the record by its value and renames it, so user=ftp becomes login=ftp.
  // The value ftp.example is no match for "ftp".
  EXPECT_EQ(sw_file_setCfgString(path_.c_str(), "[Img2Ftp]", "SetFieldName", "login", "ftp", 0), 1);
  EXPECT_EQ(Read(path_),
            "[MQTTSrv]\r\nhost=10.0.0.1\r\nport=1883\r\n\r\n"
            "[Img2Ftp]\r\nhost=ftp.example\r\nlogin=ftp\r\npass=x");

  // A missing record or section without create changes nothing.
  const std::string before = Read(path_);
  EXPECT_EQ(sw_file_setCfgString(path_.c_str(), "[Img2Ftp]", "SetFieldValue", "new", "1", 0), 0);
  EXPECT_EQ(sw_file_setCfgString(path_.c_str(), "[Log]", "SetFieldValue", "level", "1", 0), 0);
  EXPECT_EQ(Read(path_), before);

  EXPECT_EQ(sw_file_setCfgString(path_.c_str(), "[Log]", "SetFieldValue", "level", "debug", 1), 1);
  // A new section starts with its own line break, and the record after it gets none at its end.
  EXPECT_EQ(Read(path_), before + "\r\n[Log]\r\nlevel=debug");
  EXPECT_EQ(GetValue("[Log]", "level"), "debug");
}

TEST_F(CfgFile, SetCreatesAMissingFileOnlyWhenAsked) {
  EXPECT_EQ(sw_file_setCfgString(path_.c_str(), "[S]", "SetFieldValue", "k", "v", 0), 0);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(sw_file_setCfgString(path_.c_str(), "[S]", "SetFieldValue", "k", "v", 1), 1);
  // The leading line break is written even when the file is new.
  EXPECT_EQ(Read(path_), "\r\n[S]\r\nk=v");
}

TEST_F(CfgFile, SetLimits) {
  Write(path_, kIni);
  const std::string before = Read(path_);
  const std::string name(100, 'n');
  // Name and value together stay below 193 characters.
  EXPECT_EQ(sw_file_setCfgString(path_.c_str(), nullptr, "SetFieldValue", name.c_str(),
                                 std::string(93, 'v').c_str(), 1),
            0);
  EXPECT_EQ(sw_file_setCfgString(path_.c_str(), std::string(189, 's').c_str(), "SetFieldValue", "k",
                                 "v", 1),
            0);
  EXPECT_EQ(sw_file_setCfgString(path_.c_str(), nullptr, "Replace", "host", "v", 1), 0);
  EXPECT_EQ(sw_file_setCfgString(path_.c_str(), nullptr, "SetFieldValue", "host", "a=b", 1), 0);
  // The refusals above leave the file untouched although the create flag was 1.
  EXPECT_EQ(Read(path_), before);

  // The largest section and record allowed fit together.
  const std::string section(188, 's');
  EXPECT_EQ(sw_file_setCfgString(path_.c_str(), section.c_str(), "SetFieldValue", name.c_str(),
                                 std::string(92, 'v').c_str(), 1),
            1);
  EXPECT_EQ(GetValue(section.c_str(), name.c_str()), "<null>");  // 92 chars exceed out[64]
  EXPECT_EQ(Read(path_), before + "\r\n" + section + "\r\n" + name + "=" + std::string(92, 'v'));
}

TEST_F(CfgFile, Delete) {
  Write(path_, kIni);
  EXPECT_EQ(sw_file_delCfgString(path_.c_str(), "[Img2Ftp]", "DelFieldByName", "host", nullptr), 1);
  EXPECT_EQ(GetValue("[Img2Ftp]", "host"), "<null>");
  EXPECT_EQ(GetValue("[MQTTSrv]", "host"), "10.0.0.1");
  // The record goes together with its line end, and the blank line between the sections stays.
  EXPECT_EQ(sw_file_delCfgString(path_.c_str(), nullptr, "DelFieldByValue", nullptr, "1883"), 1);
  EXPECT_EQ(Read(path_), "[MQTTSrv]\r\nhost=10.0.0.1\r\n\r\n[Img2Ftp]\r\nuser=ftp\r\n");

  // Absent record, section or file, and an empty file, all count as done.
  EXPECT_EQ(sw_file_delCfgString(path_.c_str(), nullptr, "DelFieldByName", "none", nullptr), 1);
  EXPECT_EQ(sw_file_delCfgString(path_.c_str(), "[None]", "DelFieldByName", "host", nullptr), 1);
  EXPECT_EQ(sw_file_delCfgString(Path("none").c_str(), nullptr, "DelFieldByName", "a", nullptr), 1);
  EXPECT_FALSE(std::filesystem::exists(Path("none")));
  Write(path_, "");
  EXPECT_EQ(sw_file_delCfgString(path_.c_str(), "[S]", "DelFieldByName", "a", nullptr), 1);

  EXPECT_EQ(sw_file_delCfgString(path_.c_str(), nullptr, "Remove", "a", nullptr), 0);
  EXPECT_EQ(sw_file_delCfgString(path_.c_str(), nullptr, "DelFieldByName", nullptr, "x"), 0);
  // A missing file counts as done, but a path that cannot be handled as a file, here a directory,
  // is a failure.
  EXPECT_EQ(sw_file_delCfgString(dir_.c_str(), nullptr, "DelFieldByName", "a", nullptr), 0);
}

}  // namespace
