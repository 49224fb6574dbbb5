#include "reporter/mqtt_client.h"

#include <mqtt/async_client.h>

#include <chrono>
#include <thread>

#include "runtime/format.h"

namespace reporter {

using namespace std::chrono_literals;

class MqttClient::Callback : public virtual mqtt::callback {
 public:
  explicit Callback(MqttClient& owner, std::function<void()> onConnected,
                    std::function<void(const std::string&)> onLost)
      : owner_(owner), onConnected_(std::move(onConnected)), onLost_(std::move(onLost)) {}
  void connected(const std::string&) override {
    if (onConnected_) onConnected_();
  }
  void connection_lost(const std::string& cause) override {
    if (onLost_) onLost_(cause.empty() ? "connection lost" : cause);
  }
  void message_arrived(mqtt::const_message_ptr msg) override {
    owner_.Dispatch(msg->get_topic(), msg->get_payload_str());
  }

 private:
  MqttClient& owner_;
  std::function<void()> onConnected_;
  std::function<void(const std::string&)> onLost_;
};

namespace {

// Waits for a Paho token, or for the context.
rt::Status Await(const mqtt::token_ptr& tok, const rt::Context& ctx) {
  try {
    while (!tok->wait_for(50ms)) {
      if (auto err = ctx.Err()) return rt::Fail(*err);
    }
    return rt::Ok();
  } catch (const mqtt::exception& e) {
    return rt::Fail(e.what());
  }
}

}  // namespace

MqttClient::MqttClient(const MqttSettings& settings, std::function<void()> onConnected,
                       std::function<void(const std::string&)> onConnectionLost)
    : settings_(settings) {
  try {
    client_ = std::make_unique<mqtt::async_client>(settings_.url, "", nullptr);
    callback_ = std::make_unique<Callback>(*this, std::move(onConnected), std::move(onConnectionLost));
    client_->set_callback(*callback_);
  } catch (const std::exception& e) {
    createError_ = rt::Error(e.what());
  }
}

MqttClient::~MqttClient() {
  // Paho's threads end with the client; handler threads must end before the
  // objects they call into.
  client_.reset();
  std::unique_lock lk(handlersMu_);
  handlersIdle_.wait(lk, [&] { return inFlight_ == 0; });
}

rt::Status MqttClient::Valid() const {
  if (createError_) return rt::Fail(*createError_);
  return rt::Ok();
}

bool MqttClient::IsConnected() const { return client_ && client_->is_connected(); }

rt::Status MqttClient::Connect(const rt::Context& ctx) {
  if (!client_) return rt::Fail(createError_.value_or(rt::Error("no MQTT client")));
  mqtt::connect_options opts;
  opts.set_clean_session(true);
  opts.set_keep_alive_interval(10s);
  opts.set_connect_timeout(30s);
  opts.set_automatic_reconnect(false);
  opts.set_mqtt_version(MQTTVERSION_DEFAULT);  // 3.1.1, then once more with 3.1
  if (!settings_.username.empty()) opts.set_user_name(settings_.username);
  if (!settings_.password.empty()) opts.set_password(settings_.password);
  opts.set_will(mqtt::will_options(settings_.willTopic, settings_.willPayload, settings_.qos, false));
  try {
    return Await(client_->connect(opts), ctx);
  } catch (const mqtt::exception& e) {
    return rt::Fail(e.what());
  }
}

rt::Status MqttClient::Subscribe(const std::string& topic, Handler handler, const rt::Context& ctx) {
  if (!client_) return rt::Fail("no MQTT client");
  {
    std::lock_guard lk(handlersMu_);
    handlers_[topic] = std::move(handler);
  }
  try {
    return Await(client_->subscribe(topic, settings_.qos), ctx);
  } catch (const mqtt::exception& e) {
    return rt::Fail(e.what());
  }
}

void MqttClient::Unsubscribe(const std::string& topic) {
  if (!client_) return;
  {
    std::lock_guard lk(handlersMu_);
    handlers_.erase(topic);
  }
  try {
    client_->unsubscribe(topic);
  } catch (const mqtt::exception&) {
    // Not awaited, so its outcome does not matter either.
  }
}

rt::Status MqttClient::Publish(const std::string& topic, const std::string& payload,
                               const rt::Context& ctx) {
  if (!client_) return rt::Fail("no MQTT client");
  try {
    return Await(client_->publish(topic, payload.data(), payload.size(), settings_.qos, false), ctx);
  } catch (const mqtt::exception& e) {
    return rt::Fail(e.what());
  }
}

void MqttClient::Dispatch(const std::string& topic, const std::string& payload) {
  Handler h;
  {
    std::lock_guard lk(handlersMu_);
    auto it = handlers_.find(topic);
    if (it == handlers_.end()) return;
    h = it->second;
    ++inFlight_;
  }
  // Handlers may block (a login check, a remote call), so none runs on Paho's thread.
  std::thread([this, h = std::move(h), topic, payload] {
    h(topic, payload);
    std::lock_guard lk(handlersMu_);
    if (--inFlight_ == 0) handlersIdle_.notify_all();
  }).detach();
}

}  // namespace reporter
