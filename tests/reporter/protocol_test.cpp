/*
 * Pins down the station's side of the server protocol and the reading of config.ini. The protocol
 * tests compare built JSON messages byte for byte and run login answers, good and bad, through
 * parseLoginResp. The configuration tests write a file, call loadCfgServers and then read the
 * globals MQTTBroker and Img2FtpSvr, so each check depends on the load just before it.
 */
#include "reporter/protocol.h"

#include <gtest/gtest.h>

#include <fstream>

#include "reporter/servers_cfg.h"
#include "support/temp_dir.h"

namespace reporter {
namespace {

// Compares whole strings, so member order and spacing count too. An empty last argument leaves
// inheritDUI out altogether instead of sending it empty.
TEST(Protocol, LoginRequestIsByteExact) {
  EXPECT_EQ(BuildLoginRequest("864312345678901", "89860012345678901234", "23", "1.0.0.7", ""),
            R"({"jsonrpc":"2.0","method":"login","params":{"deviceType":"33","imei":"864312345678901",)"
            R"("iccid":"89860012345678901234","rssi":"23","appVersion":"1.0.0.7"},"id":1})");
  EXPECT_EQ(BuildLoginRequest("1", "2", "3", "4", "12345678901234"),
            R"({"jsonrpc":"2.0","method":"login","params":{"deviceType":"33","imei":"1","iccid":"2",)"
            R"("rssi":"3","appVersion":"4","inheritDUI":"12345678901234"},"id":1})");
  EXPECT_EQ(BuildLogoutMessage("86<4>&"),
            R"({"jsonrpc":"2.0","method":"logout","params":{"imei":"86\u003c4\u003e\u0026"},"id":1})");
}

TEST(Protocol, ParseLoginResponse) {
  struct Case {
    const char* name;
    std::string payload;
    const char* imei;  // expected on success
    const char* dui;
    const char* error;  // expected error text on failure (substring)
  };
  // A DUI is exactly 14 ASCII digits: 13 digits fail on length, 13 digits plus "a" have the right
  // length but fail on the letter. The "huge" row carries an IMEI of 1,048,576 digits and must
  // still get as far as the check of its one-digit DUI.
  const Case cases[] = {
      {"normal", R"({"jsonrpc":"2.0","result":{"imei":"86","DUI":"12345678901234"},"id":1})", "86",
       "12345678901234", nullptr},
      {"member names in any case", R"({"RESULT":{"Imei":"86","dui":"12345678901234"}})", "86",
       "12345678901234", nullptr},
      {"unknown members ignored", R"({"result":{"imei":"86","DUI":"12345678901234","x":[1]},"y":2})",
       "86", "12345678901234", nullptr},
      {"server error", R"({"jsonrpc":"2.0","error":{"code":1001,"message":"no such device"},"id":1})",
       nullptr, nullptr, "服务器返回错误: 1001, no such device"},
      {"null error is no error", R"({"error":null,"result":{"imei":"86","DUI":"12345678901234"}})", "86",
       "12345678901234", nullptr},
      {"short DUI", R"({"result":{"imei":"86","DUI":"1234567890123"}})", nullptr, nullptr,
       "无效DUI: \"1234567890123\""},
      {"letter in DUI", R"({"result":{"imei":"86","DUI":"1234567890123a"}})", nullptr, nullptr,
       "无效DUI"},
      {"non-ASCII digits", R"({"result":{"imei":"86","DUI":"１２３４５６７８９０１２３４"}})", nullptr,
       nullptr, "无效DUI"},
      {"DUI of the wrong type", R"({"result":{"imei":"86","DUI":12345678901234}})", nullptr, nullptr,
       "DUI"},
      {"id of the wrong type", R"({"id":"1","result":{"imei":"86","DUI":"12345678901234"}})", nullptr,
       nullptr, "id"},
      {"missing result", R"({"jsonrpc":"2.0","id":1})", nullptr, nullptr, "unexpected end"},
      {"not JSON", "login ok", nullptr, nullptr, ""},
      {"not an object", "[1,2]", nullptr, nullptr, ""},
      {"huge", "{\"result\":{\"imei\":\"" + std::string(1 << 20, '8') + "\",\"DUI\":\"1\"}}",
       nullptr, nullptr, "无效DUI"},
  };
  for (const auto& c : cases) {
    auto r = parseLoginResp(c.payload);
    // A null error marks a row that must parse. An empty one, as for "not JSON", is found in any
    // message, so such a row only demands a failure.
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->imei, c.imei) << c.name;
      EXPECT_EQ(r->dui, c.dui) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos)
          << c.name << ": " << r.error().Message();
    }
  }
}

TEST(ServersCfg, SectionsAndBrokerAddress) {
  testsupport::TempDir dir("fieldrtu-cfg");
  std::string path = dir.Path("config.ini");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // load. The quotes keep # and ; in the password from being read as a comment.
  std::ofstream(path) << "[MQTTSrv]\nBrokerAddress = :1883\nUsername = u\nPassword = \"p#;\"\n";
  auto st = loadCfgServers(path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "配置文件\"" + path + "\"缺少\"[Img2Ftp]\"节");
  // Appending keeps the [MQTTSrv] section, so the missing section is the only thing that changes
  // between the two loads.
  std::ofstream(path, std::ios::app) << "[Img2Ftp]\nServerAddress = 10.0.0.1:21\n";
  ASSERT_TRUE(loadCfgServers(path));
  EXPECT_EQ(MQTTBroker.Password, "p#;");
  EXPECT_EQ(Img2FtpSvr.Address, "10.0.0.1:21");
  // Opening without app truncates the file: both earlier sections are gone, and [MQTTSrv] is the
  // one reported.
  std::ofstream(path) << "[Log]\n";
  EXPECT_EQ(loadCfgServers(path).error().Message(),
            "配置文件\"" + path + "\"缺少\"[MQTTSrv]\"节");
  std::remove(path.c_str());
  EXPECT_FALSE(loadCfgServers(path)) << "a missing file is an error";

  EXPECT_EQ(BrokerURL(":1883"), "tcp://127.0.0.1:1883");
  EXPECT_EQ(BrokerURL("broker:1883"), "tcp://broker:1883");
  EXPECT_EQ(BrokerURL("tcp://10.1.1.1:1883"), "tcp://10.1.1.1:1883");
  EXPECT_EQ(BrokerURL("ssl://:8883"), "ssl://127.0.0.1:8883");

  // What the control socket shows: never the user information.
  EXPECT_EQ(AddressWithoutUserInfo("tcp://u:p@w@broker:1883"), "tcp://broker:1883");
  EXPECT_EQ(AddressWithoutUserInfo("u:pw@broker:1883"), "broker:1883");
  // An @ after the first slash of the path is no user information and stays. Before the path the
  // last @ counts, since a password may contain one itself.
  EXPECT_EQ(AddressWithoutUserInfo("ssl://broker:8883/a@b"), "ssl://broker:8883/a@b");
  EXPECT_EQ(AddressWithoutUserInfo("tcp://broker:1883"), "tcp://broker:1883");
}

// TLS keys: off without them; files relative to the configuration's directory;
// a mistyped FTP switch errs on the side of TLS.
TEST(ServersCfg, TlsKeys) {
  testsupport::TempDir dir("fieldrtu-cfg");
  const std::string d = dir.Path();
  const std::string path = d + "/config.ini";
  // Ends inside [Img2Ftp], so the TLS and CAFile lines a row appends after it belong to the FTP
  // server, not to the broker.
  const std::string ftp = "[Img2Ftp]\nServerAddress = 10.0.0.1:21\n";
  struct Case {
    const char* name;
    std::string text;
    bool brokerTls, ftpTls;
    std::string brokerCA, cert, key, ftpCA;
  } cases[] = {
      {"plain, no keys", "[MQTTSrv]\nBrokerAddress = tcp://b:1883\n" + ftp, false, false, "", "",
       "", ""},
      {"ssl with relative and absolute files",
       "[MQTTSrv]\nBrokerAddress = ssl://b:8883\nCAFile = ca.pem\nCertFile = /etc/st.pem\n"
       "KeyFile = keys/st.key\n" + ftp + "TLS = yes\nCAFile = ftp-ca.pem\n",
       true, true, d + "/ca.pem", "/etc/st.pem", d + "/keys/st.key", d + "/ftp-ca.pem"},
      {"mqtts, FTP switched off", "[MQTTSrv]\nBrokerAddress = mqtts://b\n" + ftp + "TLS = false\n",
       true, false, "", "", "", ""},
      {"mistyped FTP switch", "[MQTTSrv]\nBrokerAddress = b:1883\n" + ftp + "TLS = ture\n", false,
       true, "", "", "", ""},
  };
  // The globals outlive each row: the third row expects empty file names right after the second
  // has set them, so a load must also clear what the new file leaves out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path) << c.text;
    ASSERT_TRUE(loadCfgServers(path));
    EXPECT_EQ(MQTTBroker.Tls.Enabled, c.brokerTls);
    // The flag and the URL test must agree, or the client and the settings would differ on whether
    // the link is TLS.
    EXPECT_EQ(IsTlsBrokerURL(BrokerURL(MQTTBroker.Address)), c.brokerTls);
    EXPECT_EQ(Img2FtpSvr.Tls.Enabled, c.ftpTls);
    EXPECT_EQ(MQTTBroker.Tls.CAFile, c.brokerCA);
    EXPECT_EQ(MQTTBroker.Tls.CertFile, c.cert);
    EXPECT_EQ(MQTTBroker.Tls.KeyFile, c.key);
    EXPECT_EQ(Img2FtpSvr.Tls.CAFile, c.ftpCA);
  }
}

}  // namespace
}  // namespace reporter
