// Management-server stand-in: answers login requests with a DUI per IMEI (or as
// scripted), records every notification and the will, and sends remote calls.
// Used by the server-link tests, the station-in-a-box and the demo.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task_group.h"

namespace mqtt {
class async_client;
}

namespace standin {

struct Message {
  std::string topic;
  std::string payload;
};

/// How the stand-in answers a login request.
struct LoginScript {
  enum class Mode { Normal, Error, WrongImei, Silent };
  Mode mode = Mode::Normal;
  int errorCode = 1001;
  std::string errorMessage = "device not registered";
  std::chrono::milliseconds delay{0};
  /// DUI per IMEI; IMEIs not listed get a DUI made from their digits.
  std::map<std::string, std::string> duis;
  /// Member name used for the DUI in answers ("DUI", or "dui" to test case folding).
  std::string duiMember = "DUI";
  /// Answers sent per login request, back to back (2: as a resent login's
  /// answers arrive over a slow link, both before the station unsubscribes).
  int answers = 1;
};

class ServerStandIn {
 public:
  ServerStandIn(std::string url, std::string username, std::string password);
  ~ServerStandIn();

  /// Connects and subscribes to the login request topic and every notification;
  /// true once the broker has confirmed every subscription. It then reconnects
  /// by itself and subscribes again after every reconnect.
  bool Start(std::string* error = nullptr);
  void SetLoginScript(const LoginScript& s);

  /// Everything received so far (login requests, notifications, will, RPC answers).
  std::vector<Message> Received() const;
  /// Waits until a message on `topic` (exact, or a suffix when it starts with '*')
  /// has arrived; returns the first one not yet taken with TakeNext.
  std::optional<Message> WaitFor(const std::string& topic, std::chrono::milliseconds limit);
  /// Number of messages seen on a topic pattern (as in WaitFor).
  int Count(const std::string& topic) const;

  /// Sends a JSON-RPC request to a station and waits for its answer.
  std::optional<std::string> Call(const std::string& dui, const std::string& method,
                                  const std::string& paramsJson, std::chrono::milliseconds limit);
  /// Publishes any payload on any topic (QoS 1).
  bool Publish(const std::string& topic, const std::string& payload);

  /// DUI given for an IMEI by the default rule.
  static std::string DefaultDUI(const std::string& imei);

  /// Called for every message received (after it is recorded); optional.
  std::function<void(const Message&)> onMessage;
  /// Called after Start when the link to the broker changes: lost, subscribed
  /// again after a reconnect, or a subscription the broker refused; optional.
  std::function<void(const std::string&)> onEvent;
  /// Whether the subscriptions stand (false while the broker is away).
  bool Subscribed() const;

 private:
  void Handle(const std::string& topic, const std::string& payload);
  void Subscribe();
  void RetrySubscribe();
  void OneSubscribed();
  void Subscribed(bool ok, const std::string& what);
  void AnswerLogin(const std::string& payload);
  static bool Matches(const std::string& pattern, const std::string& topic);

  std::string url_, username_, password_;
  // Login answers, each on a thread of its own; outlives the client, whose
  // callbacks start them.
  rt::TaskGroup answers_;
  std::unique_ptr<mqtt::async_client> client_;
  struct Callback;
  std::unique_ptr<Callback> cb_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<Message> received_;
  std::map<std::string, size_t> taken_;  // per pattern: messages already handed out
  LoginScript script_;
  int nextId_ = 100;
  bool subscribed_ = false;
  bool everSubscribed_ = false;
  int pendingTopics_ = 0;
  std::string lastEvent_;
};

}  // namespace standin
