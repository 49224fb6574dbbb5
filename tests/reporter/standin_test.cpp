// The management-server stand-in itself: whatever arrives on the login request
// topic, it keeps running and answers the next good request.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "standin.h"
#include "support/eventually.h"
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

// A broker restart: the stand-in says it lost the broker, connects again,
// subscribes again and answers logins as before; two stand-ins on one broker
// do not take each other's session.
TEST(StandIn, ReconnectsAndSubscribesAgainAfterABrokerRestart) {
  testsupport::Mosquitto broker;
  ASSERT_TRUE(broker.Running());
  std::mutex mu;
  std::vector<std::string> events;
  standin::ServerStandIn server(broker.Url(), testsupport::Mosquitto::kUser,
                                testsupport::Mosquitto::kPassword);
  server.onEvent = [&](const std::string& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  };
  standin::ServerStandIn second(broker.Url(), testsupport::Mosquitto::kUser,
                                testsupport::Mosquitto::kPassword);
  std::string err;
  ASSERT_TRUE(server.Start(&err)) << err;
  ASSERT_TRUE(second.Start(&err)) << err;

  broker.Stop();
  ASSERT_TRUE(broker.Restart());
  auto subscribedAgain = [&] { return events.size() >= 2 && events.back() == "subscribed"; };
  for (int i = 0; i < 150; ++i) {
    {
      std::lock_guard lk(mu);
      if (subscribedAgain()) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  {
    std::lock_guard lk(mu);
    ASSERT_TRUE(subscribedAgain()) << (events.empty() ? "no event" : events.back());
    EXPECT_EQ(events.front().rfind("connection to the broker lost", 0), 0u) << events.front();
  }
  EXPECT_TRUE(server.Subscribed());

  mqtt::async_client station(broker.Url(), "station");
  mqtt::connect_options opts;
  opts.set_user_name(testsupport::Mosquitto::kUser);
  opts.set_password(testsupport::Mosquitto::kPassword);
  ASSERT_TRUE(station.connect(opts)->wait_for(10s));
  station.start_consuming();
  ASSERT_TRUE(station.subscribe("/tarq/kiv-lo/server/rpc/response", 1)->wait_for(10s));
  ASSERT_TRUE(station.publish("/tarq/kiv-lo/server/rpc/request",
                              R"({"jsonrpc":"2.0","method":"login","params":{"imei":"864312345678901"},"id":3})")
                  ->wait_for(10s));
  EXPECT_TRUE(server.WaitFor("/tarq/kiv-lo/server/rpc/request", 10s));
  mqtt::const_message_ptr msg;
  ASSERT_TRUE(station.try_consume_message_for(&msg, 10s)) << "no login answer after the restart";
  EXPECT_NE(msg->get_payload_str().find(R"("id":3)"), std::string::npos) << msg->get_payload_str();
  station.disconnect()->wait_for(5s);
  // Both stand-ins stayed connected: each has its own client id. The second
  // one reconnects on its own back-off, which may take a few seconds more.
  EXPECT_TRUE(testsupport::Eventually([&] { return second.Subscribed(); }, 20s));
  EXPECT_TRUE(server.Subscribed());
}

}  // namespace
