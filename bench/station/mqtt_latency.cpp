// The MQTT ends of the sample-latency benchmark, and its rows.
//
//   mqtt_latency sub URL USER PASS TOPIC IDLE_S
//       prints "<monotonic ns> <sample number>" for every message on TOPIC, until
//       IDLE_S seconds pass without one (after the first) or SIGTERM
//   mqtt_latency pub URL USER PASS TOPIC FIRST COUNT GAP_MS
//       the baseline: bare publishes of the station's single-sample payload for
//       samples FIRST.., QoS 1, each awaited, one every GAP_MS on a fixed schedule;
//       prints "<sample number> <monotonic ns>" at the start of each publish
//   mqtt_latency rows RECEIVED BASELINE_SENT STATION_SENT PER BOTH DROPPED
//       joins the sent and received files by sample number and prints the rows
//       (bench_row.h). With BOTH 1 the station's samples came in chunks of PER,
//       the even ones with the receive threads at round-robin priority (as on
//       the board), the odd ones without (as the world runs them); with BOTH 0
//       all without. DROPPED: the samples the station logged as replaced in its
//       channel.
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

#include "bench_row.h"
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

using Stamps = std::map<long long, int64_t>;

// "<a> <b>" lines; the sample number is the first field or the second.
Stamps ReadStamps(const std::string& file, bool numberFirst) {
  Stamps out;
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
  return out;
}

struct Latency {
  long sent = 0, lost = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Latency Join(const Stamps& sent, const Stamps& received) {
  Latency l;
  std::vector<double> ms;
  for (auto [n, t] : sent) {
    ++l.sent;
    auto it = received.find(n);
    if (it == received.end()) {
      ++l.lost;
      continue;
    }
    ms.push_back(static_cast<double>(it->second - t) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  l.p50 = bench::Round(Quantile(ms, 0.50), 3);
  l.p99 = bench::Round(Quantile(ms, 0.99), 3);
  l.max = bench::Round(ms.empty() ? 0.0 : ms.back(), 3);
  return l;
}

int Rows(const std::string& receivedFile, const std::string& baselineFile,
         const std::string& stationFile, long per, bool both, long dropped) {
  const Stamps received = ReadStamps(receivedFile, false);
  Stamps board, world;
  for (auto [n, t] : ReadStamps(stationFile, true))
    (both && (n / per) % 2 == 0 ? board : world).emplace(n, t);
  const Latency b = Join(ReadStamps(baselineFile, true), received);
  const Latency s = Join(board, received), w = Join(world, received);
  const std::string base =
      "baseline: bare Paho C++ publish of the same payload + the 1 ms poll period";
  const std::pair<const char*, double Latency::*> quantiles[] = {
      {"p50", &Latency::p50}, {"p99", &Latency::p99}, {"max", &Latency::max}};
  for (auto [q, field] : quantiles) {
    bench::Row row{.figure = std::string("Sample latency ") + q + " (MCU frame to subscriber)"};
    if (std::string(q) == "p99") row.goal = "ratio<=1.5";
    if (both) {
      row.unit = "ms";
      row.station = s.*field;
      row.baseline = bench::Round(b.*field + 1, 3);
      row.note = base + "; station: receive threads at round-robin 50, as on the board";
    } else {
      row.note = "did not run: this machine refuses the receive threads round-robin priority";
    }
    bench::Print(row);
  }
  bench::Print({.figure = "Sample latency p99, receive threads at normal priority",
                .unit = "ms",
                .station = w.p99,
                .baseline = bench::Round(b.p99 + 1, 3),
                .note = base + "; station: as the world runs it (its user namespace refuses the "
                               "round-robin priority)"});
  // A sample that finds the previous one still waiting replaces it, with a
  // warning: the channel rule. Only losses beyond those count.
  bench::Print({.figure = "Sample latency: samples lost beyond the channel rule",
                .unit = "samples",
                .station = static_cast<double>(s.lost + w.lost - dropped),
                .baseline = static_cast<double>(b.lost),
                .goal = "value==0",
                .note = "of " + std::to_string(s.sent + w.sent) + " station and " +
                        std::to_string(b.sent) + " baseline samples; " + std::to_string(dropped) +
                        " replaced in the channel (logged)"});
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: mqtt_latency sub URL USER PASS TOPIC IDLE_S\n"
               "       mqtt_latency pub URL USER PASS TOPIC FIRST COUNT GAP_MS\n"
               "       mqtt_latency rows RECEIVED BASELINE_SENT STATION_SENT PER BOTH DROPPED\n");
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
    if (a.size() == 7 && a[0] == "rows")
      return Rows(a[1], a[2], a[3], std::stol(a[4]), a[5] == "1", std::stol(a[6]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mqtt_latency: %s\n", e.what());
    return 1;
  }
  return Usage();
}
