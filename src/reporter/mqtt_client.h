// The one MQTT client of the station, on Paho's asynchronous client. Every wait
// ends early, with the context's error, when the context is done.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/context.h"
#include "runtime/error.h"

namespace mqtt {
class async_client;
}

namespace reporter {

struct MqttSettings {
  std::string url;  // scheme://host:port
  std::string username;
  std::string password;
  std::string willTopic;
  std::string willPayload;
  int qos = 1;
};

class MqttClient {
 public:
  using Handler = std::function<void(const std::string& topic, const std::string& payload)>;

  MqttClient(const MqttSettings& settings, std::function<void()> onConnected,
             std::function<void(const std::string&)> onConnectionLost);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  /// Creation errors (a malformed URL) surface here instead of in the constructor.
  rt::Status Valid() const;
  bool IsConnected() const;
  rt::Status Connect(const rt::Context& ctx);
  /// Each message on `topic` runs `handler` on a thread of its own.
  rt::Status Subscribe(const std::string& topic, Handler handler, const rt::Context& ctx);
  /// Starts the unsubscription without waiting for it.
  void Unsubscribe(const std::string& topic);
  rt::Status Publish(const std::string& topic, const std::string& payload, const rt::Context& ctx);

 private:
  class Callback;
  void Dispatch(const std::string& topic, const std::string& payload);

  MqttSettings settings_;
  std::unique_ptr<mqtt::async_client> client_;
  std::unique_ptr<Callback> callback_;
  std::optional<rt::Error> createError_;
  std::mutex handlersMu_;  // guards handlers_ and inFlight_
  std::condition_variable handlersIdle_;
  std::map<std::string, Handler> handlers_;
  int inFlight_ = 0;  // handler threads still running
};

}  // namespace reporter
