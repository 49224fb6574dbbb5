#include "standin.h"

#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <random>
#include <thread>

namespace standin {

using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kTopics = {"/tarq/kiv-lo/server/rpc/request", "/tarq/kiv-lo/notify/#",
                                          "/tarq/kiv-lo/device/rpc/+/response"};

// Two stand-ins (or one restarted while its old session lingers at the broker)
// must not take each other's session away.
std::string UniqueClientId() {
  std::random_device rd;
  char buf[64];
  std::snprintf(buf, sizeof buf, "mgmt-standin-%d-%08x", static_cast<int>(getpid()), rd());
  return buf;
}

}  // namespace

// Paho calls connected() after the first connect and after every automatic
// reconnect; the session is clean, so each time the subscriptions are made
// again. Paho's callbacks share one thread: the subscription is confirmed by
// the listener, never waited for here.
struct ServerStandIn::Callback : public virtual mqtt::callback, public virtual mqtt::iaction_listener {
  explicit Callback(ServerStandIn& o) : owner(o) {}
  void message_arrived(mqtt::const_message_ptr msg) override {
    owner.Handle(msg->get_topic(), msg->get_payload_str());
  }
  void connected(const std::string&) override { owner.Subscribe(); }
  void connection_lost(const std::string& cause) override {
    owner.Subscribed(false, "connection to the broker lost" + (cause.empty() ? "" : ": " + cause));
  }
  // One topic per request: Paho C reports a refused topic (SUBACK 0x80) as a
  // failure only when the request had one.
  void on_success(const mqtt::token&) override { owner.OneSubscribed(); }
  void on_failure(const mqtt::token& tok) override {
    owner.Subscribed(false, "could not subscribe (code " + std::to_string(tok.get_return_code()) + ")");
    owner.RetrySubscribe();
  }
  ServerStandIn& owner;
};

ServerStandIn::ServerStandIn(std::string url, std::string username, std::string password)
    : url_(std::move(url)), username_(std::move(username)), password_(std::move(password)) {}

ServerStandIn::~ServerStandIn() {
  if (client_) {
    try {
      if (client_->is_connected()) client_->disconnect()->wait_for(2s);
    } catch (const std::exception&) {
    }
    // A client still reconnecting would call the callback object: no calls
    // from here on (Paho refuses while a connection is up), and the client
    // goes before the callback object does.
    try {
      client_->disable_callbacks();
    } catch (const std::exception&) {
    }
  }
  answers_.Wait();
  client_.reset();
}

bool ServerStandIn::Start(std::string* error) {
  try {
    if (client_) {
      // An earlier attempt that did not get its subscriptions: start afresh.
      try {
        client_->disconnect()->wait_for(2s);
      } catch (const std::exception&) {
      }
      client_.reset();
    }
    {
      std::lock_guard lk(mu_);
      subscribed_ = false;
      lastEvent_.clear();
    }
    client_ = std::make_unique<mqtt::async_client>(url_, UniqueClientId(), nullptr);
    cb_ = std::make_unique<Callback>(*this);
    client_->set_callback(*cb_);
    mqtt::connect_options opts;
    opts.set_clean_session(true);
    opts.set_keep_alive_interval(10s);
    opts.set_automatic_reconnect(1s, 5s);
    if (!username_.empty()) opts.set_user_name(username_);
    if (!password_.empty()) opts.set_password(password_);
    client_->connect(opts)->wait_for(10s);
    if (!client_->is_connected()) throw std::runtime_error("not connected");
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return subscribed_; }))
      throw std::runtime_error(lastEvent_.empty() ? "no answer to the subscription" : lastEvent_);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

void ServerStandIn::Subscribe() {
  try {
    {
      std::lock_guard lk(mu_);
      pendingTopics_ = static_cast<int>(kTopics.size());
    }
    for (const auto& t : kTopics) client_->subscribe(t, 1, nullptr, *cb_);
  } catch (const std::exception& e) {
    Subscribed(false, std::string("could not subscribe: ") + e.what());
  }
}

void ServerStandIn::OneSubscribed() {
  bool all;
  {
    std::lock_guard lk(mu_);
    all = --pendingTopics_ == 0;
  }
  if (all) Subscribed(true, "subscribed");
}

void ServerStandIn::RetrySubscribe() {
  answers_.Go([this] {
    std::this_thread::sleep_for(2s);
    if (client_ && client_->is_connected() && !Subscribed()) Subscribe();
  });
}

void ServerStandIn::Subscribed(bool ok, const std::string& what) {
  bool report;
  {
    std::lock_guard lk(mu_);
    // The first subscription is Start's to report; after it every change is news.
    report = everSubscribed_;
    subscribed_ = ok;
    everSubscribed_ = everSubscribed_ || ok;
    lastEvent_ = what;
  }
  cv_.notify_all();
  if (report && onEvent) onEvent(what);
}

bool ServerStandIn::Subscribed() const {
  std::lock_guard lk(mu_);
  return subscribed_;
}

void ServerStandIn::SetLoginScript(const LoginScript& s) {
  std::lock_guard lk(mu_);
  script_ = s;
}

std::string ServerStandIn::DefaultDUI(const std::string& imei) {
  std::string digits;
  // Keeps the last 14 digits and pads short input with zeros on the left: 866714041234565 gives
  // 66714041234565, and 86-75 gives 00000000008675.
  for (char c : imei)
    if (c >= '0' && c <= '9') digits += c;
  while (digits.size() < 14) digits = "0" + digits;
  return digits.substr(digits.size() - 14);
}

bool ServerStandIn::Matches(const std::string& pattern, const std::string& topic) {
  // After a leading '*' the rest must end the topic: *response matches /a/b/response, and '*'
  // alone matches every topic.
  if (!pattern.empty() && pattern[0] == '*') {
    std::string suffix = pattern.substr(1);
    return topic.size() >= suffix.size() &&
           topic.compare(topic.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  return pattern == topic;
}

void ServerStandIn::Handle(const std::string& topic, const std::string& payload) {
  {
    std::lock_guard lk(mu_);
    received_.push_back({topic, payload});
  }
  cv_.notify_all();
  if (onMessage) onMessage(Message{topic, payload});
  if (topic == "/tarq/kiv-lo/server/rpc/request") {
    // Answer off Paho's thread, so a scripted delay does not hold up delivery.
    answers_.Go([this, payload] { AnswerLogin(payload); });
  }
}

namespace {

// Members of a request as their JSON types allow; anything else counts as absent.
std::string TextMember(const nlohmann::json& obj, const char* name) {
  if (!obj.is_object()) return "";
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t IdMember(const nlohmann::json& obj) {
  if (!obj.is_object()) return 0;
  auto it = obj.find("id");
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

void ServerStandIn::AnswerLogin(const std::string& payload) {
  LoginScript s;
  {
    std::lock_guard lk(mu_);
    s = script_;
  }
  // Any payload may arrive here; what is not a login request is ignored.
  nlohmann::json req = nlohmann::json::parse(payload, nullptr, false);
  if (req.is_discarded() || TextMember(req, "method") != "login") return;
  auto params = req.find("params");
  if (params == req.end() || !params->is_object()) return;
  std::string imei = TextMember(*params, "imei");
  if (s.delay.count() > 0) std::this_thread::sleep_for(s.delay);
  nlohmann::ordered_json resp;
  resp["jsonrpc"] = "2.0";
  switch (s.mode) {
    case LoginScript::Mode::Silent:
      return;
    case LoginScript::Mode::Error:
      resp["error"] = {{"code", s.errorCode}, {"message", s.errorMessage}};
      break;
    case LoginScript::Mode::WrongImei:
      resp["result"] = {{"imei", imei + "0"}, {s.duiMember, DefaultDUI(imei)}};
      break;
    case LoginScript::Mode::Normal: {
      auto it = s.duis.find(imei);
      std::string dui = it != s.duis.end() ? it->second : DefaultDUI(imei);
      resp["result"] = {{"imei", imei}, {s.duiMember, dui}};
      break;
    }
  }
  resp["id"] = IdMember(req);
  if (s.answers <= 1) {
    Publish("/tarq/kiv-lo/server/rpc/response", resp.dump());
    return;
  }
  // All handed to the client before the first is acknowledged.
  std::string text = resp.dump();
  std::vector<mqtt::delivery_token_ptr> sent;
  try {
    for (int i = 0; i < s.answers && client_; ++i)
      sent.push_back(
          client_->publish("/tarq/kiv-lo/server/rpc/response", text.data(), text.size(), 1, false));
    for (auto& t : sent) t->wait_for(5s);
  } catch (const std::exception&) {
  }
}

bool ServerStandIn::Publish(const std::string& topic, const std::string& payload) {
  try {
    // With QoS 1 the wait ends when the broker acknowledges; no client, a timeout or an exception
    // all come out as false.
    return client_ && client_->publish(topic, payload.data(), payload.size(), 1, false)->wait_for(5s);
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<Message> ServerStandIn::Received() const {
  std::lock_guard lk(mu_);
  return received_;
}

int ServerStandIn::Count(const std::string& topic) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& m : received_) n += Matches(topic, m.topic);
  return n;
}

std::optional<Message> ServerStandIn::WaitFor(const std::string& topic,
                                              std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  std::optional<Message> found;
  cv_.wait_for(lk, limit, [&] {
    // Skips the matches already handed out for this pattern: after two successful calls the third
    // match is returned. The count is read again on each wake-up because the scan restarts at the
    // oldest message. Patterns count separately, so one message can be returned for two of them.
    size_t skip = taken_[topic];
    for (const auto& m : received_) {
      if (!Matches(topic, m.topic)) continue;
      if (skip > 0) {
        --skip;
        continue;
      }
      found = m;
      return true;
    }
    return false;
  });
  if (found) ++taken_[topic];
  return found;
}

std::optional<std::string> ServerStandIn::Call(const std::string& dui, const std::string& method,
                                               const std::string& paramsJson,
                                               std::chrono::milliseconds limit) {
  int id;
  {
    std::lock_guard lk(mu_);
    id = nextId_++;
  }
  nlohmann::ordered_json req;
  req["jsonrpc"] = "2.0";
  req["method"] = method;
  if (!paramsJson.empty()) req["params"] = nlohmann::json::parse(paramsJson, nullptr, false);
  req["id"] = id;
  std::string respTopic = "/tarq/kiv-lo/device/rpc/" + dui + "/response";
  // Only what arrives after the request can answer it: a long run records a
  // lot, and every message wakes this wait.
  size_t from;
  {
    std::lock_guard lk(mu_);
    from = received_.size();
  }
  if (!Publish("/tarq/kiv-lo/device/rpc/" + dui + "/request", req.dump())) return std::nullopt;
  std::unique_lock lk(mu_);
  std::optional<std::string> answer;
  cv_.wait_for(lk, limit, [&] {
    for (; from < received_.size(); ++from) {
      const auto& m = received_[from];
      if (m.topic != respTopic) continue;
      auto j = nlohmann::json::parse(m.payload, nullptr, false);
      if (!j.is_discarded() && IdMember(j) == id) {
        answer = m.payload;
        return true;
      }
    }
    return false;
  });
  return answer;
}

}  // namespace standin
