#include "reporter/mqtt_client.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "baseapp/log.h"
#include "reporter/mqtt_words.h"
#include "reporter/tls_files.h"
#include "reporter/tls_probe.h"
#include "runtime/format.h"
#include "runtime/timer.h"

namespace reporter {

using namespace std::chrono_literals;

namespace {
constexpr const char* kLogTag = "Reporter";
// CONNACK return code 1: the broker does not speak the protocol version asked for.
constexpr int kRefusedProtocolVersion = 1;
}  // namespace

class MqttClient::Callback : public virtual mqtt::callback {
 public:
  explicit Callback(MqttClient& owner, std::function<void()> onConnected)
      : owner_(owner), onConnected_(std::move(onConnected)) {}
  void connected(const std::string&) override {
    if (onConnected_) onConnected_();
  }
  void connection_lost(const std::string& cause) override { owner_.OnLost(cause); }
  void message_arrived(mqtt::const_message_ptr msg) override {
    owner_.Deliver(msg->get_topic(), msg->get_payload_str());
  }

 private:
  MqttClient& owner_;
  std::function<void()> onConnected_;
};

MqttClient::MqttClient(const MqttSettings& settings, std::function<void()> onConnected,
                       std::function<void(const std::string&)> onConnectionLost)
    : settings_(settings), onLost_(std::move(onConnectionLost)) {
  try {
    client_ = std::make_unique<mqtt::async_client>(settings_.url, "", nullptr);
    callback_ = std::make_unique<Callback>(*this, std::move(onConnected));
    client_->set_callback(*callback_);
  } catch (const std::exception& e) {
    createError_ = rt::Error(e.what());
    client_.reset();
    return;
  }
  if (!watcher_.Go([this] { Watch(watchStop_); })) {
    createError_ = rt::Error("cannot start the link watcher");
    client_.reset();
  }
}

MqttClient::~MqttClient() {
  Close();
  // Only when the connection could not be dropped quietly; this says goodbye.
  client_.reset();
}

rt::Status MqttClient::Valid() const {
  if (createError_) return rt::Fail(*createError_);
  return rt::Ok();
}

bool MqttClient::IsConnected() const { return client_ && client_->is_connected(); }

rt::Status MqttClient::Await(const mqtt::token_ptr& tok, const rt::Context& ctx,
                             std::optional<uint64_t> connection,
                             std::optional<std::chrono::steady_clock::time_point> deadline) const {
  try {
    while (!tok->wait_for(50ms)) {
      if (auto err = ctx.Err()) return rt::Fail(*err);
      if (deadline && std::chrono::steady_clock::now() >= *deadline) {
        return rt::Fail(rt::Errorf("no acknowledgement from the broker within %d ms",
                                   settings_.ackTimeout.count()));
      }
      // Paho keeps the token of a lost connection pending.
      if (connection && Connection() != *connection) return rt::Fail("connection lost");
    }
    return rt::Ok();
  } catch (const mqtt::exception& e) {
    return rt::Fail(MqttErrorText(e.get_return_code(), e.what()));
  }
}

rt::Status MqttClient::Connect(const rt::Context& ctx) {
  if (!client_) return rt::Fail(createError_.value_or(rt::Error("no MQTT client")));
  mqtt::connect_options opts;
  opts.set_clean_session(true);
  opts.set_keep_alive_interval(settings_.keepAlive);
  opts.set_connect_timeout(settings_.connectTimeout);
  opts.set_automatic_reconnect(false);
  if (!settings_.username.empty()) opts.set_user_name(settings_.username);
  if (!settings_.password.empty()) opts.set_password(settings_.password);
  opts.set_will(mqtt::will_options(settings_.willTopic, settings_.willPayload, settings_.qos, false));
  const bool tls = IsTlsBrokerURL(settings_.url);
  if (!tls && !settings_.tls.Refusal.empty()) return rt::Fail(settings_.tls.Refusal);
  if (tls) {
    if (auto st = CheckTlsFiles(settings_.tls); !st) return rt::Fail(rt::Errorf("TLS: %w", st.error()));
    mqtt::ssl_options ssl;
    if (!settings_.tls.CAFile.empty()) ssl.set_trust_store(settings_.tls.CAFile);
    if (!settings_.tls.CertFile.empty()) ssl.set_key_store(settings_.tls.CertFile);
    if (!settings_.tls.KeyFile.empty()) ssl.set_private_key(settings_.tls.KeyFile);
    // Both always: the certificate chain, then the host name in it.
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);
    // No error handler: the library calls it from its own thread with a pointer
    // to the options of a connect that may be over, and the options object is
    // gone by then. The reason of a refusal comes from a handshake of our own.
    opts.set_ssl(std::move(ssl));
  }
  const std::set<ino_t> before = SocketInodes();
  {
    rt::MutexLock lk(linkMu_);
    link_.Forget();
    lostByWatch_ = false;
  }
  // The broker's refusal code travels in the token.
  auto attempt = [&](int version) -> std::pair<rt::Status, int> {
    opts.set_mqtt_version(version);
    try {
      mqtt::token_ptr tok = client_->connect(opts);
      rt::Status st = Await(tok, ctx, std::nullopt);
      return {st, st ? 0 : tok->get_return_code()};
    } catch (const mqtt::exception& e) {
      return {rt::Fail(MqttErrorText(e.get_return_code(), e.what())), e.get_return_code()};
    }
  };
  // 3.1 only for a broker that refuses the protocol version; the library's own
  // fall-back would also retry a refused login, and then report 3.1's refusal
  // of the empty client identifier instead of the login's.
  auto [st, refusal] = attempt(MQTTVERSION_3_1_1);
  if (!st && refusal == kRefusedProtocolVersion && !ctx.Err()) st = attempt(MQTTVERSION_3_1).first;
  if (!st) {
    if (!tls || ctx.Done()) return st;
    auto [host, port] = BrokerHostPort(settings_.url);
    std::string reason = DiagnoseTls(host, port, settings_.tls, ctx, 8s);
    if (reason.empty()) return st;
    return rt::Fail(rt::Errorf("%v (TLS: %s)", st.error(), reason));
  }
  {
    // Without the socket only the library's own, slower keep-alive check is left.
    rt::MutexLock lk(linkMu_);
    if (link_.Find(before, BrokerPort(settings_.url)) && !client_->is_connected()) link_.Forget();
  }
  connection_.fetch_add(1, std::memory_order_acq_rel);
  (void)linkWake_.TrySend(rt::Unit{});
  return rt::Ok();
}

rt::Status MqttClient::Subscribe(const std::string& topic, Handler handler, const rt::Context& ctx,
                                 Dispatch how) {
  if (!client_) return rt::Fail("no MQTT client");
  {
    rt::MutexLock lk(handlersMu_);
    handlers_[topic] = Subscription{std::move(handler), how};
  }
  const uint64_t connection = Connection();
  try {
    return Await(client_->subscribe(topic, settings_.qos), ctx, connection,
                 std::chrono::steady_clock::now() + settings_.ackTimeout);
  } catch (const mqtt::exception& e) {
    return rt::Fail(MqttErrorText(e.get_return_code(), e.what()));
  }
}

void MqttClient::Unsubscribe(const std::string& topic) {
  if (!client_) return;
  {
    rt::MutexLock lk(handlersMu_);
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
  const uint64_t connection = Connection();
  const auto deadline = std::chrono::steady_clock::now() + settings_.ackTimeout;
  while (true) {
    try {
      auto tok = client_->publish(topic, payload.data(), payload.size(), settings_.qos, false);
      return Await(tok, ctx, connection, deadline);
    } catch (const mqtt::exception& e) {
      // The library's queue of messages not yet sent is full: it empties as
      // the broker takes them, so the message waits for room instead of being lost.
      if (e.get_return_code() != MQTTASYNC_MAX_BUFFERED_MESSAGES ||
          std::chrono::steady_clock::now() >= deadline || Connection() != connection) {
        return rt::Fail(MqttErrorText(e.get_return_code(), e.what()));
      }
    }
    if (!ctx.SleepFor(10ms)) return rt::Fail(*ctx.Err());
  }
}

void MqttClient::Deliver(const std::string& topic, const std::string& payload) {
  Subscription sub;
  {
    rt::MutexLock lk(handlersMu_);
    auto it = handlers_.find(topic);
    if (it == handlers_.end()) return;
    sub = it->second;
  }
  MqttMessage msg{topic, payload, Connection()};
  if (sub.how == Dispatch::ReceivingThread) {
    std::shared_lock lk(inlineMu_);
    if (!handlersStopped_.load()) sub.handler(msg);
    return;
  }
  Handler h = std::move(sub.handler);
  // Handlers may block (a login check, a remote call), so none runs on Paho's
  // thread. Without a thread (stopping, or none to be had) the message is lost
  // like one the broker never sent; the process goes on.
  if (!handlerTasks_.Go([h = std::move(h), msg = std::move(msg)] { h(msg); }) &&
      !handlersStopped_.load()) {
    baseapp::log::Error("[%s] no thread for a message on %q: dropped!!", kLogTag, topic);
  }
}

void MqttClient::OnLost(const std::string& cause) {
  bool byWatch;
  {
    rt::MutexLock lk(linkMu_);
    link_.Forget();
    byWatch = lostByWatch_;
    lostByWatch_ = false;
  }
  connection_.fetch_add(1, std::memory_order_acq_rel);
  if (closing_.load() || !onLost_) return;
  if (byWatch) {
    onLost_("ping timeout: no answer from the broker");
  } else {
    onLost_(LostReasonText(cause));
  }
}

void MqttClient::Watch(const rt::Context& stop) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(settings_.keepAlive) +
                     settings_.pingTimeout;
  rt::MutexLock lk(linkMu_);
  while (!stop.Done()) {
    std::chrono::milliseconds next = 1s;
    if (auto silence = link_.Silence(); silence && !lostByWatch_) {
      // Something sent after the broker's last byte (the library's ping, about
      // keep-alive into the quiet, or a publish) gets the ping time-out for
      // its answer, even when that runs past keep-alive plus the time-out.
      auto sent = link_.SinceSent();
      bool awaited = sent && *sent < *silence && *sent < settings_.pingTimeout;
      if (*silence >= limit && !awaited) {
        lostByWatch_ = true;
        link_.Drop();
      } else if (*silence < limit) {
        next = std::min(next, limit - *silence);
      } else {
        next = std::min(next, settings_.pingTimeout - *sent);
      }
    }
    lk.unlock();
    rt::Timer timer(next);
    if (rt::WaitAny(stop, linkWake_, timer) == 1) (void)linkWake_.TryRecv();
    lk.lock();
  }
}

void MqttClient::StopHandlers() {
  {
    std::unique_lock lk(inlineMu_);
    handlersStopped_.store(true);
  }
  handlerTasks_.Wait();
}

void MqttClient::Drop() {
  if (!client_) return;
  closing_.store(true);
  rt::MutexLock lk(linkMu_);
  // A connect that was cancelled while it ran left its socket unheld.
  if (!link_.Held()) link_.Find({}, BrokerPort(settings_.url));
  link_.Drop();
}

void MqttClient::Close() {
  if (closed_) return;
  closed_ = true;
  StopHandlers();
  watchStop_.Cancel();
  watcher_.Wait();
  if (!client_) return;
  closing_.store(true);
  if (client_->is_connected()) {
    {
      rt::MutexLock lk(linkMu_);
      // A connect that was cancelled while it ran left its socket unheld.
      if (!link_.Held()) link_.Find({}, BrokerPort(settings_.url));
      link_.Drop();
    }
    for (int i = 0; i < 300 && client_->is_connected(); ++i) std::this_thread::sleep_for(10ms);
  }
  {
    rt::MutexLock lk(linkMu_);
    link_.Forget();
  }
  if (!client_->is_connected()) client_.reset();
}

}  // namespace reporter
