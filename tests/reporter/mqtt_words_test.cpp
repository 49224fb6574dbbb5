/*
 * Checks the readable words added to MQTT failures, first as a plain mapping and then end to end.
 * A table feeds codes and library texts to MqttErrorText, and sample reasons go through
 * LostReasonText. The last test lets a real broker refuse a password and looks for the same words
 * in the error that Connect returns.
 */
#include "reporter/mqtt_words.h"

#include <gtest/gtest.h>

#include "reporter/mqtt_client.h"
#include "session_fixture.h"

namespace reporter {
namespace {

using testing::SessionTest;

TEST(MqttWords, CodesGetTheirWords) {
  struct Case {
    const char* name;
    int code;
    const char* what;
    const char* want;
  };
  // Code and text decide together: 5 is explained after "CONNACK return code" but left alone after
  // "something else". An empty text is rebuilt from the code, so -3 yields "MQTT error [-3]" plus
  // its words.
  const Case cases[] = {
      {"bad log-in", 5, "MQTT error [5]: CONNACK return code",
       "MQTT error [5]: CONNACK return code (not authorised: user name or password refused)"},
      {"protocol version", 1, "MQTT error [1]: CONNACK return code",
       "MQTT error [1]: CONNACK return code (the broker does not speak this MQTT version)"},
      {"no broker", -1, "MQTT error [-1]: TCP/TLS connect failure",
       "MQTT error [-1]: TCP/TLS connect failure (the broker cannot be reached (no route, "
       "connection refused, or the TLS handshake failed))"},
      {"no text at all", -1, "MQTT error [-1]: ",
       "MQTT error [-1] (the broker cannot be reached (no route, connection refused, or the TLS "
       "handshake failed))"},
      {"empty", -3, "", "MQTT error [-3] (not connected)"},
      {"a positive code that is no refusal", 5, "something else", "something else"},
      {"unknown code", -99, "MQTT error [-99]: odd", "MQTT error [-99]: odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MqttErrorText(c.code, c.what), c.want);
  }
  EXPECT_EQ(LostReasonText(""), "the broker or the network closed the connection without a reason");
  // A bare "connection lost" must read exactly like an empty reason.
  EXPECT_EQ(LostReasonText("connection lost"), LostReasonText(""));
  EXPECT_EQ(LostReasonText("ping timeout"), "ping timeout");
}

// What a real broker's refusal reads as.
TEST_F(SessionTest, ARefusedLoginSaysSo) {
  MqttSettings settings;
  settings.url = broker_.Url();
  settings.username = testsupport::Mosquitto::kUser;
  // User name and address are right, so only the password can cause the refusal.
  settings.password = "not-the-password";
  settings.willTopic = "/test/will";
  settings.connectTimeout = std::chrono::seconds(5);
  MqttClient client(settings, nullptr, nullptr);
  auto st = client.Connect(rt::Context());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("user name or password refused"), std::string::npos)
      << st.error().Message();
}

}  // namespace
}  // namespace reporter
