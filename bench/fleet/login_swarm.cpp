// A light swarm of stations' logins in one process: N Paho clients, each doing
// exactly what a station does to log in, against one broker address.
//
//   login_swarm URL USER PASS N [SPREAD_MS] [LIMIT_S] [FIRST]
//
// Each client: connect (clean session, keep-alive 10 s, no client identifier),
// subscribe to the shared login answer topic at QoS 1, publish its login
// request (IMEI 86671405000000 + FIRST + its number) at QoS 1 and send it again
// every 5 s until an answer with its own IMEI arrives; then it unsubscribes and
// stays connected. A failed connect is tried again after 3 s, as the station
// does. Connects start spread evenly over SPREAD_MS (default 3000: the phase
// spread of stations that retry every 3 s after a restart).
//
// Prints one line at the end:
//   clients N logged_in K all_s T deliveries D requests R connect_failures C
// T is the time from the first connect until the last login (or LIMIT_S,
// default 300, when not all made it); D counts the answers delivered to the
// swarm (every client gets every answer while it waits).
#include <MQTTAsync.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kRequest = "/tarq/kiv-lo/server/rpc/request";
constexpr const char* kAnswer = "/tarq/kiv-lo/server/rpc/response";

std::string g_user, g_pass;
std::atomic<long> g_deliveries{0}, g_requests{0}, g_connectFailures{0};
std::atomic<int> g_loggedIn{0};

struct Client {
  MQTTAsync handle = nullptr;
  std::string imei, request, match;
  std::mutex mu;
  // 0 idle (connect due at `due`), 1 connecting, 2 subscribing, 3 waiting for the
  // answer (resend at `due`), 4 logged in
  int state = 0;
  Clock::time_point due;
  Clock::time_point loggedAt;
};

void Connect(Client* c);

void Publish(Client* c) {
  MQTTAsync_message m = MQTTAsync_message_initializer;
  m.payload = c->request.data();
  m.payloadlen = static_cast<int>(c->request.size());
  m.qos = 1;
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ++g_requests;
  MQTTAsync_sendMessage(c->handle, kRequest, &m, &ro);
}

void OnSubscribed(void* ctx, MQTTAsync_successData*) {
  auto* c = static_cast<Client*>(ctx);
  std::lock_guard lk(c->mu);
  if (c->state != 2) return;
  c->state = 3;
  c->due = Clock::now() + std::chrono::seconds(5);
  Publish(c);
}

void OnConnected(void* ctx, MQTTAsync_successData*) {
  auto* c = static_cast<Client*>(ctx);
  std::lock_guard lk(c->mu);
  c->state = 2;
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  ro.onSuccess = OnSubscribed;
  ro.context = c;
  MQTTAsync_subscribe(c->handle, kAnswer, 1, &ro);
}

void OnConnectFailed(void* ctx, MQTTAsync_failureData*) {
  auto* c = static_cast<Client*>(ctx);
  ++g_connectFailures;
  std::lock_guard lk(c->mu);
  c->state = 0;
  c->due = Clock::now() + std::chrono::seconds(3);
}

void OnLost(void* ctx, char*) {
  auto* c = static_cast<Client*>(ctx);
  std::lock_guard lk(c->mu);
  if (c->state == 4) g_loggedIn--;
  c->state = 0;
  c->due = Clock::now() + std::chrono::seconds(1);
}

int OnMessage(void* ctx, char* topic, int, MQTTAsync_message* m) {
  auto* c = static_cast<Client*>(ctx);
  ++g_deliveries;
  std::string payload(static_cast<const char*>(m->payload), m->payloadlen);
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  if (payload.find(c->match) == std::string::npos) return 1;
  std::lock_guard lk(c->mu);
  if (c->state != 3) return 1;
  c->state = 4;
  c->loggedAt = Clock::now();
  ++g_loggedIn;
  MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
  MQTTAsync_unsubscribe(c->handle, kAnswer, &ro);
  return 1;
}

// Prints the result line once and ends the process: that closes every
// connection; a clean disconnect of thousands of clients would only add minutes.
void Report(int n, double allS) {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  std::printf("clients %d logged_in %d all_s %.2f deliveries %ld requests %ld connect_failures %ld\n", n,
              g_loggedIn.load(), allS, g_deliveries.load(), g_requests.load(), g_connectFailures.load());
  std::fflush(stdout);
  std::_Exit(0);
}

void Connect(Client* c) {
  MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
  o.keepAliveInterval = 10;
  o.cleansession = 1;
  o.connectTimeout = 30;
  o.username = g_user.c_str();
  o.password = g_pass.c_str();
  o.onSuccess = OnConnected;
  o.onFailure = OnConnectFailed;
  o.context = c;
  c->state = 1;
  if (MQTTAsync_connect(c->handle, &o) != MQTTASYNC_SUCCESS) {
    ++g_connectFailures;
    c->state = 0;
    c->due = Clock::now() + std::chrono::seconds(3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: login_swarm URL USER PASS N [SPREAD_MS] [LIMIT_S] [FIRST]\n");
    return 2;
  }
  std::string url = argv[1];
  g_user = argv[2];
  g_pass = argv[3];
  int n = std::atoi(argv[4]);
  int spreadMs = argc > 5 ? std::atoi(argv[5]) : 3000;
  int limitS = argc > 6 ? std::atoi(argv[6]) : 300;
  long first = argc > 7 ? std::atol(argv[7]) : 0;

  std::vector<Client> clients(n);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    Client& c = clients[i];
    char imei[32];
    std::snprintf(imei, sizeof imei, "8667140%08ld", 50000000L + first + i);
    c.imei = imei;
    c.request = std::string(R"({"jsonrpc":"2.0","method":"login","params":{"deviceType":"33","imei":")") +
                imei + R"(","iccid":"89860321245512345678","rssi":"25,99","appVersion":"1.0.0"},"id":1})";
    c.match = std::string(R"("imei":")") + imei + "\"";
    MQTTAsync_createOptions co = MQTTAsync_createOptions_initializer;
    co.sendWhileDisconnected = 0;
    if (MQTTAsync_createWithOptions(&c.handle, url.c_str(), "", MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                    &co) != MQTTASYNC_SUCCESS) {
      std::fprintf(stderr, "login_swarm: cannot create client %d\n", i);
      return 1;
    }
    MQTTAsync_setCallbacks(c.handle, &c, OnLost, OnMessage, nullptr);
    c.due = start + std::chrono::milliseconds(n > 1 ? static_cast<long>(spreadMs) * i / (n - 1) : 0);
  }

  auto limit = start + std::chrono::seconds(limitS);
  // Under a storm Paho's calls can block the loop below for long; the limit holds
  // all the same.
  std::thread([limitS, n] {
    std::this_thread::sleep_for(std::chrono::seconds(limitS + 5));
    Report(n, static_cast<double>(limitS));
  }).detach();
  Clock::time_point allAt{};
  while (Clock::now() < limit) {
    auto now = Clock::now();
    for (auto& c : clients) {
      std::lock_guard lk(c.mu);
      if (now < c.due) continue;
      if (c.state == 0) {
        Connect(&c);
      } else if (c.state == 3) {
        // The station's resend: 5 s without its answer.
        c.due = now + std::chrono::seconds(5);
        Publish(&c);
      }
    }
    if (g_loggedIn.load() == n) {
      allAt = start;
      for (auto& c : clients) allAt = std::max(allAt, c.loggedAt);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Report(n, allAt == Clock::time_point{} ? static_cast<double>(limitS)
                                          : std::chrono::duration<double>(allAt - start).count());
}
