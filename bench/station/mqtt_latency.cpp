// The MQTT ends of the sample-latency benchmark, and its arithmetic.
//
//   mqtt_latency sub URL USER PASS TOPIC IDLE_S
//       prints "<monotonic ns> <sample number>" for every message on TOPIC, until
//       IDLE_S seconds pass without one (after the first) or SIGTERM
//   mqtt_latency pub URL USER PASS TOPIC FIRST COUNT GAP_MS
//       the baseline: bare publishes of the station's single-sample payload for
//       samples FIRST.., QoS 1, each awaited, one every GAP_MS on a fixed schedule;
//       prints "<sample number> <monotonic ns>" at the start of each publish
//   mqtt_latency stats SENT RECEIVED
//       joins both files by sample number: "count N lost L p50 X p99 Y max Z" (ms)
//
// Sample numbers travel in the payload's timestamp as the MCU simulator writes it
// (1700000000 + 3600 n), so the subscriber tells samples apart the same way for
// the station and for the baseline. Monotonic clocks are the same in every namespace.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/async_client.h"

namespace {

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

int64_t MonoNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr long long kBaseTime = 1700000000;
constexpr long long kStep = 3600;

// The sample number in a payload's "timestamp":"<seconds>", or -1.
long long SampleNumber(const std::string& payload) {
  static const std::string kKey = "\"timestamp\":\"";
  auto at = payload.find(kKey);
  if (at == std::string::npos) return -1;
  long long ts = std::atoll(payload.c_str() + at + kKey.size());
  if (ts < kBaseTime || (ts - kBaseTime) % kStep != 0) return -1;
  return (ts - kBaseTime) / kStep;
}

mqtt::connect_options Options(const std::string& user, const std::string& pass) {
  return mqtt::connect_options_builder()
      .user_name(user)
      .password(pass)
      .clean_session(true)
      .keep_alive_interval(std::chrono::seconds(30))
      .finalize();
}

std::string ClientId(const char* role) {
  return std::string("bench-") + role + "-" + std::to_string(getpid());
}

int Subscribe(const std::string& url, const std::string& user, const std::string& pass,
              const std::string& topic, int idleSeconds) {
  mqtt::async_client client(url, ClientId("sub"), mqtt::create_options(MQTTVERSION_3_1_1));
  std::mutex mu;
  std::vector<std::pair<int64_t, long long>> got;
  std::atomic<int64_t> last{0};
  client.set_message_callback([&](mqtt::const_message_ptr m) {
    int64_t now = MonoNanos();
    long long n = SampleNumber(m->get_payload_str());
    if (n < 0) return;
    std::lock_guard lk(mu);
    got.emplace_back(now, n);
    last = now;
  });
  client.connect(Options(user, pass))->wait();
  client.subscribe(topic, 1)->wait();
  std::printf("ready\n");
  std::fflush(stdout);
  const int64_t idle = static_cast<int64_t>(idleSeconds) * 1000000000;
  size_t printed = 0;
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lk(mu);
    for (; printed < got.size(); ++printed)
      std::printf("%lld %lld\n", static_cast<long long>(got[printed].first), got[printed].second);
    std::fflush(stdout);
    if (last != 0 && MonoNanos() - last > idle) break;
  }
  client.disconnect()->wait();
  return 0;
}

std::string Payload(long long n) {
  // The station's single-sample notification, with the MCU simulator's fields.
  char b[256];
  std::snprintf(b, sizeof b,
                "{\"imei\":\"866714041234565\",\"envData\":{\"timestamp\":\"%lld\",\"temperature\":"
                "\"-30.0\",\"humidity\":\"0.0\",\"illuminance\":\"32127\",\"voltage\":\"11.1\"}}",
                kBaseTime + kStep * n);
  return b;
}

int Publish(const std::string& url, const std::string& user, const std::string& pass,
            const std::string& topic, long long first, long count, int gapMs) {
  mqtt::async_client client(url, ClientId("pub"), mqtt::create_options(MQTTVERSION_3_1_1));
  client.connect(Options(user, pass))->wait();
  std::vector<std::pair<long long, int64_t>> stamps;
  stamps.reserve(static_cast<size_t>(count));
  timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  for (long i = 0; i < count && !g_stop; ++i) {
    long long n = first + i;
    std::string payload = Payload(n);
    int64_t t0 = MonoNanos();
    client.publish(topic, payload.data(), payload.size(), 1, false)->wait();
    stamps.emplace_back(n, t0);
    at.tv_nsec += static_cast<long>(gapMs % 1000) * 1000000L;
    at.tv_sec += gapMs / 1000 + at.tv_nsec / 1000000000L;
    at.tv_nsec %= 1000000000L;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR && !g_stop) {
    }
  }
  client.disconnect()->wait();
  for (auto [n, t] : stamps) std::printf("%lld %lld\n", n, static_cast<long long>(t));
  return 0;
}

double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

int Stats(const std::string& sentFile, const std::string& receivedFile) {
  std::map<long long, int64_t> sent, received;
  auto read = [](const std::string& file, bool numberFirst, std::map<long long, int64_t>& out) {
    std::ifstream in(file);
    std::string line;
    long long a, b;
    while (std::getline(in, line)) {
      if (std::sscanf(line.c_str(), "%lld %lld", &a, &b) != 2) continue;  // "ready"
      if (numberFirst)
        out.emplace(a, b);
      else
        out.emplace(b, a);
    }
  };
  read(sentFile, true, sent);
  read(receivedFile, false, received);
  std::vector<double> ms;
  long lost = 0;
  for (auto [n, t] : sent) {
    auto it = received.find(n);
    if (it == received.end()) {
      ++lost;
      continue;
    }
    ms.push_back(static_cast<double>(it->second - t) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("count %zu lost %ld p50 %.3f p99 %.3f max %.3f\n", ms.size(), lost,
              Quantile(ms, 0.50), Quantile(ms, 0.99), ms.empty() ? 0.0 : ms.back());
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: mqtt_latency sub URL USER PASS TOPIC IDLE_S\n"
               "       mqtt_latency pub URL USER PASS TOPIC FIRST COUNT GAP_MS\n"
               "       mqtt_latency stats SENT RECEIVED\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 6 && a[0] == "sub") return Subscribe(a[1], a[2], a[3], a[4], std::stoi(a[5]));
    if (a.size() == 8 && a[0] == "pub")
      return Publish(a[1], a[2], a[3], a[4], std::stoll(a[5]), std::stol(a[6]), std::stoi(a[7]));
    if (a.size() == 3 && a[0] == "stats") return Stats(a[1], a[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mqtt_latency: %s\n", e.what());
    return 1;
  }
  return Usage();
}
