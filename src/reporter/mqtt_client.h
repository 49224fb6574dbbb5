// The one MQTT client of the station, on Paho's asynchronous client. Every wait
// ends early, with the context's error, when the context is done, and with an
// error when the connection it was made on is lost.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <optional>
#include <string>

#include "reporter/link_socket.h"
#include "reporter/servers_cfg.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/task_group.h"
#include "runtime/thread_annotations.h"

namespace mqtt {
class async_client;
class token;
}

namespace reporter {

struct MqttSettings {
  std::string url;  // scheme://host:port; ssl://, mqtts:// and wss:// mean TLS
  std::string username;
  std::string password;
  /// Files of a TLS connection (Enabled is not looked at: the scheme decides).
  TlsSettings tls;
  std::string willTopic;
  std::string willPayload;
  int qos = 1;
  std::chrono::seconds keepAlive{10};
  /// A broker silent for keep-alive plus this long counts as gone, unless the
  /// client sent it something (its ping) less than this long ago: an answer
  /// gets this long from the ping, however late into the quiet it went out.
  std::chrono::milliseconds pingTimeout{5000};
  std::chrono::seconds connectTimeout{30};
  /// Longest wait for a publish or a subscription to be acknowledged.
  std::chrono::milliseconds ackTimeout{20000};
};

/// One incoming message, with the connection it came on.
struct MqttMessage {
  std::string topic;
  std::string payload;
  uint64_t connection = 0;
};

class MqttClient {
 public:
  using Handler = std::function<void(const MqttMessage&)>;

  MqttClient(const MqttSettings& settings, std::function<void()> onConnected,
             std::function<void(const std::string&)> onConnectionLost);
  /// Close(), then the client's own threads end.
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  /// Creation errors (a malformed URL) surface here instead of in the constructor.
  rt::Status Valid() const;
  bool IsConnected() const;
  /// Names the current connection: it changes whenever one is made or lost, so
  /// a message can be told apart from those of a later connection.
  uint64_t Connection() const { return connection_.load(std::memory_order_acquire); }
  /// Over TLS the broker's certificate and host name are verified; a failed
  /// handshake fails the connect with the reason. There is no plain fallback.
  rt::Status Connect(const rt::Context& ctx);
  /// How a topic's handler runs: on a thread of its own per message, owned by
  /// the client (a message that finds no thread is dropped), or on the
  /// library's receiving thread, for a handler that never blocks.
  enum class Dispatch { OwnThread, ReceivingThread };
  rt::Status Subscribe(const std::string& topic, Handler handler, const rt::Context& ctx,
                       Dispatch how = Dispatch::OwnThread);
  /// Starts the unsubscription without waiting for it.
  void Unsubscribe(const std::string& topic);
  /// Waits at most ackTimeout for the broker's acknowledgement. A publish the
  /// library's queue has no room for yet is tried again within that time.
  rt::Status Publish(const std::string& topic, const std::string& payload, const rt::Context& ctx);

  /// No handler starts from now on; waits for those running.
  void StopHandlers();
  /// Drops the connection without an MQTT DISCONNECT, so the broker publishes
  /// the will, and reports no loss for it; waits for nothing. For the owner's
  /// stop, before it waits for its tasks; Close() follows. Any thread.
  void Drop();
  /// StopHandlers, then drops the connection without an MQTT DISCONNECT, so the
  /// broker publishes the will, and releases the library (its threads end with
  /// the last client). Idempotent. When the connection cannot be dropped that
  /// way the library is kept, and the connection ends with the process.
  void Close();

 private:
  class Callback;
  void Deliver(const std::string& topic, const std::string& payload);
  void OnLost(const std::string& cause);
  rt::Status Await(const std::shared_ptr<mqtt::token>& tok, const rt::Context& ctx,
                   std::optional<uint64_t> connection,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) const;
  void Watch(const rt::Context& stop);

  MqttSettings settings_;
  std::unique_ptr<mqtt::async_client> client_;
  std::unique_ptr<Callback> callback_;
  std::optional<rt::Error> createError_;
  std::function<void(const std::string&)> onLost_;
  std::atomic<uint64_t> connection_{0};

  struct Subscription {
    Handler handler;
    Dispatch how = Dispatch::OwnThread;
  };
  rt::Mutex handlersMu_;
  std::map<std::string, Subscription> handlers_ GUARDED_BY(handlersMu_);
  rt::TaskGroup handlerTasks_;
  std::atomic<bool> handlersStopped_{false};
  // Held shared while a handler runs on the receiving thread; StopHandlers
  // takes it exclusively, so none runs once it returns.
  std::shared_mutex inlineMu_;

  rt::Mutex linkMu_;
  LinkSocket link_ GUARDED_BY(linkMu_);
  bool lostByWatch_ GUARDED_BY(linkMu_) = false;
  rt::Chan<rt::Unit> linkWake_{1};  // a new connection: the watcher looks again
  // The watcher ends the connection of a silent broker; Close cancels it.
  rt::Context watchStop_ = rt::Context::WithCancel(rt::Context());
  rt::TaskGroup watcher_;
  std::atomic<bool> closing_{false};  // the owner drops the connection: no loss to report
  bool closed_ = false;               // Close() ran (owner thread only)
};

}  // namespace reporter
