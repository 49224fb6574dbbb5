// The management-server stand-in itself: whatever arrives on the login request
// topic, it keeps running and answers the next good request.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <chrono>
#include <string>

#include "standin.h"
#include "support/mosquitto.h"

namespace {

using namespace std::chrono_literals;

TEST(StandIn, SurvivesMalformedLoginRequests) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Running());
  standin::ServerStandIn server(broker.Url(), testsupport::Mosquitto::kUser,
                                testsupport::Mosquitto::kPassword);
  std::string err;
  ASSERT_TRUE(server.Start(&err)) << err;

  mqtt::async_client listener(broker.Url(), "listener");
  mqtt::connect_options opts;
  opts.set_user_name(testsupport::Mosquitto::kUser);
  opts.set_password(testsupport::Mosquitto::kPassword);
  ASSERT_TRUE(listener.connect(opts)->wait_for(10s));
  listener.start_consuming();
  ASSERT_TRUE(listener.subscribe("/tarq/kiv-lo/server/rpc/response", 1)->wait_for(10s));

  const char* const bad[] = {
      "not json",
      "[1,2]",
      R"({"method":5})",
      R"({"method":"login"})",
      R"({"method":"login","params":"x"})",
      R"({"method":"login","params":[1]})",
      R"({"method":"login","params":{"imei":5},"id":"seven"})",
      R"({"method":"login","params":{"imei":null},"id":1.5})",
  };
  for (const char* payload : bad) {
    ASSERT_TRUE(server.Publish("/tarq/kiv-lo/server/rpc/request", payload)) << payload;
  }
  ASSERT_TRUE(server.Publish("/tarq/kiv-lo/server/rpc/request",
                             R"({"jsonrpc":"2.0","method":"login","params":{"imei":"864312345678901"},"id":9})"));

  // Requests with a login method but odd members still get an answer (id 0,
  // empty IMEI); the good one is answered in full.
  bool good = false;
  for (int i = 0; i < 20 && !good; ++i) {
    mqtt::const_message_ptr msg;
    if (!listener.try_consume_message_for(&msg, 10s)) break;
    good = msg->get_payload_str() ==
           R"({"jsonrpc":"2.0","result":{"imei":"864312345678901","DUI":"64312345678901"},"id":9})";
  }
  EXPECT_TRUE(good) << "no answer to the good request";
  listener.disconnect()->wait_for(5s);
}

}  // namespace
