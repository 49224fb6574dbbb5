// A light swarm of stations' logins: N Paho clients, each doing what a station
// does to log in, against one broker address, in PROCS processes.
//
//   login_swarm URL USER PASS N [SPREAD_MS] [LIMIT_S] [FIRST] [PROCS]
//
// Each client: connect (clean session, keep-alive 10 s, no client identifier,
// the station's logout will at QoS 1), subscribe to the shared login answer
// topic at QoS 1, publish its login request (IMEI 86671405000000 + FIRST + its
// number) at QoS 1 and send it again every 5 s until an answer with its own
// IMEI arrives; then it unsubscribes, subscribes to the remote-call requests of
// the DUI it was given, and stays connected. A failed connect is tried again
// after 3 s, as the station does. Connects start spread evenly over SPREAD_MS
// (default 3000: the phase spread of stations that retry every 3 s after a
// restart). Paho's asynchronous client serves all clients of a process from
// one thread pair: PROCS processes (default 4) share the clients.
//
// Prints one line at the end:
//   clients N logged_in K all_s T deliveries D requests R connect_failures C rpc_subscribed S rpc_all_s U
// T is the time from the first connect until the last login (or LIMIT_S,
// default 300, when not all made it), U the same until the last remote-call
// subscription; D counts the answers delivered to the swarm (every client gets
// every answer while it waits).
#include <MQTTAsync.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
constexpr const char* kLogout = "/tarq/kiv-lo/notify/logout";

std::string g_user, g_pass;
std::atomic<long> g_deliveries{0}, g_requests{0}, g_connectFailures{0};
std::atomic<int> g_loggedIn{0}, g_rpcSubscribed{0};

struct Client {
  MQTTAsync handle = nullptr;
  std::string imei, request, match;
  std::mutex mu;
  // 0 idle (connect due at `due`), 1 connecting, 2 subscribing, 3 waiting for the
  // answer (resend at `due`), 4 logged in, 5 remote calls subscribed
  int state = 0;
  Clock::time_point due;
  Clock::time_point loggedAt, rpcAt;
  std::string will, rpcTopic;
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
  if (c->state >= 4) g_loggedIn--;
  if (c->state == 5) g_rpcSubscribed--;
  c->state = 0;
  c->due = Clock::now() + std::chrono::seconds(1);
}

void OnRpcSubscribed(void* ctx, MQTTAsync_successData*) {
  auto* c = static_cast<Client*>(ctx);
  std::lock_guard lk(c->mu);
  if (c->state != 4) return;
  c->state = 5;
  c->rpcAt = Clock::now();
  ++g_rpcSubscribed;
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
  // The station's next step: the remote calls to the DUI in the answer.
  auto at = payload.find(R"("DUI":")");
  std::string dui = at == std::string::npos ? "" : payload.substr(at + 7, payload.find('"', at + 7) - at - 7);
  c->rpcTopic = "/tarq/kiv-lo/device/rpc/" + dui + "/request";
  MQTTAsync_responseOptions so = MQTTAsync_responseOptions_initializer;
  so.onSuccess = OnRpcSubscribed;
  so.context = c;
  MQTTAsync_subscribe(c->handle, c->rpcTopic.c_str(), 1, &so);
  return 1;
}

// Prints the result line once and ends the process: that closes every
// connection; a clean disconnect of thousands of clients would only add minutes.
void Report(int n, double allS, double rpcS) {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  std::printf("clients %d logged_in %d all_s %.2f deliveries %ld requests %ld connect_failures %ld "
              "rpc_subscribed %d rpc_all_s %.2f\n",
              n, g_loggedIn.load(), allS, g_deliveries.load(), g_requests.load(), g_connectFailures.load(),
              g_rpcSubscribed.load(), rpcS);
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
  MQTTAsync_willOptions w = MQTTAsync_willOptions_initializer;
  w.topicName = kLogout;
  w.message = c->will.c_str();
  w.qos = 1;
  o.will = &w;
  c->state = 1;
  if (MQTTAsync_connect(c->handle, &o) != MQTTASYNC_SUCCESS) {
    ++g_connectFailures;
    c->state = 0;
    c->due = Clock::now() + std::chrono::seconds(3);
  }
}

// One process's share: clients I with I % procs == part.
int RunPart(const std::string& url, int n, int spreadMs, int limitS, long first, int procs, int part,
            Clock::time_point start) {
  std::vector<int> mine;
  for (int i = part; i < n; i += procs) mine.push_back(i);
  std::vector<Client> clients(mine.size());
  for (size_t k = 0; k < mine.size(); ++k) {
    const int i = mine[k];
    Client& c = clients[k];
    char imei[32];
    std::snprintf(imei, sizeof imei, "8667140%08ld", 50000000L + first + i);
    c.imei = imei;
    c.request = std::string(R"({"jsonrpc":"2.0","method":"login","params":{"deviceType":"33","imei":")") +
                imei + R"(","iccid":"89860321245512345678","rssi":"25,99","appVersion":"1.0.0"},"id":1})";
    c.match = std::string(R"("imei":")") + imei + "\"";
    c.will = std::string(R"({"jsonrpc":"2.0","method":"logout","params":{"imei":")") + imei + R"("},"id":1})";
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
  const int mineN = static_cast<int>(clients.size());

  auto limit = start + std::chrono::seconds(limitS);
  // Under a storm Paho's calls can block the loop below for long; the limit holds
  // all the same.
  std::thread([limitS, mineN] {
    std::this_thread::sleep_for(std::chrono::seconds(limitS + 5));
    Report(mineN, static_cast<double>(limitS), static_cast<double>(limitS));
  }).detach();
  Clock::time_point allAt{}, rpcAt{};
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
    if (allAt == Clock::time_point{} && g_loggedIn.load() == mineN) {
      allAt = start;
      for (auto& c : clients) allAt = std::max(allAt, c.loggedAt);
    }
    if (g_rpcSubscribed.load() == mineN) {
      rpcAt = start;
      for (auto& c : clients) rpcAt = std::max(rpcAt, c.rpcAt);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto secs = [&](Clock::time_point t) {
    return t == Clock::time_point{} ? static_cast<double>(limitS)
                                    : std::chrono::duration<double>(t - start).count();
  };
  Report(mineN, secs(allAt), secs(rpcAt));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: login_swarm URL USER PASS N [SPREAD_MS] [LIMIT_S] [FIRST] [PROCS]\n");
    return 2;
  }
  std::string url = argv[1];
  g_user = argv[2];
  g_pass = argv[3];
  int n = std::atoi(argv[4]);
  int spreadMs = argc > 5 ? std::atoi(argv[5]) : 3000;
  int limitS = argc > 6 ? std::atoi(argv[6]) : 300;
  long first = argc > 7 ? std::atol(argv[7]) : 0;
  int procs = std::clamp(argc > 8 ? std::atoi(argv[8]) : 4, 1, std::max(1, n));

  // The processes share one start (the monotonic clock is the machine's) and
  // report through pipes; the parent adds their lines up.
  auto start = Clock::now() + std::chrono::milliseconds(200);
  std::vector<FILE*> parts;
  std::vector<pid_t> pids;
  for (int p = 0; p < procs; ++p) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      close(fds[0]);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[1]);
      for (FILE* f : parts) fclose(f);
      return RunPart(url, n, spreadMs, limitS, first, procs, p, start);
    }
    close(fds[1]);
    parts.push_back(fdopen(fds[0], "r"));
    pids.push_back(pid);
  }
  long clients = 0, logged = 0, deliveries = 0, requests = 0, failures = 0, rpc = 0;
  double allS = 0, rpcS = 0;
  for (FILE* f : parts) {
    int c = 0, l = 0, r = 0;
    long d = 0, q = 0, x = 0;
    double a = limitS, u = limitS;
    if (std::fscanf(f, "clients %d logged_in %d all_s %lf deliveries %ld requests %ld connect_failures %ld "
                       "rpc_subscribed %d rpc_all_s %lf",
                    &c, &l, &a, &d, &q, &x, &r, &u) != 8) {
      a = u = limitS;
    }
    fclose(f);
    clients += c, logged += l, deliveries += d, requests += q, failures += x, rpc += r;
    allS = std::max(allS, a), rpcS = std::max(rpcS, u);
  }
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  std::printf("clients %ld logged_in %ld all_s %.2f deliveries %ld requests %ld connect_failures %ld "
              "rpc_subscribed %ld rpc_all_s %.2f\n",
              clients, logged, allS, deliveries, requests, failures, rpc, rpcS);
  return 0;
}
