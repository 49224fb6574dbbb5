// The whole-station figures: samples the station's process in /proc and turns
// the samples, with what scripts/bench saw in the world's logs, into rows
// (bench_row.h).
//
//   proc_sample snap PID
//       one JSON line: CPU ticks (with reaped children), context switches,
//       per-thread run time and voluntary switches, VmHWM, VmRSS, private
//       memory, threads, open descriptors
//   proc_sample busy PID
//       the threads that wake more than 300 times in one second, one per line:
//       the serial receive threads of an idle station
//   proc_sample priority board|world TID...
//       the receive threads ask for round-robin priority 50: on the board, where
//       the station runs as root, they have it; the world's user namespace
//       refuses it. "board" gives it to them from outside, "world" takes it back
//   proc_sample watch PID LOGDIR WARM_SECONDS
//       samples every half second until SIGTERM, then prints {"rss0_kb": the RSS
//       after WARM_SECONDS, "rss1_kb": the last RSS, "logmax_kb": the largest
//       LOGDIR seen}
//   proc_sample rows idle|groups|debuglog|catchup NAME=VALUE...
//       the rows of one benchmark from its facts; NAME=@FILE reads FILE as JSON
//       (several lines: an array of them)
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_row.h"

namespace {

using bench::Round;
using nlohmann::json;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(d);
  }
  return names;
}

// The number after "KEY:" in a /proc status-like text, or 0.
long long Field(const std::string& text, const std::string& key) {
  auto at = text.find("\n" + key + ":");
  if (at == std::string::npos) at = text.starts_with(key + ":") ? 0 : std::string::npos;
  if (at == std::string::npos) return 0;
  return std::atoll(text.c_str() + text.find(':', at) + 1);
}

json Snap(const std::string& pid) {
  const std::string p = "/proc/" + pid;
  std::string status = Slurp(p + "/status");
  // utime stime cutime cstime are fields 14 to 17, after the command in parentheses.
  std::string stat = Slurp(p + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<long long> f(20);
  std::string state;
  rest >> state;
  for (auto& v : f) rest >> v;
  long long ticks = f[10] + f[11] + f[12] + f[13];
  json threads = json::object();
  long long switches = 0;
  for (const auto& tid : Entries(p + "/task")) {
    std::string ts = Slurp(p + "/task/" + tid + "/status");
    long long voluntary = Field(ts, "voluntary_ctxt_switches");
    switches += voluntary + Field(ts, "nonvoluntary_ctxt_switches");
    long long ns = 0;
    std::istringstream(Slurp(p + "/task/" + tid + "/schedstat")) >> ns;
    threads[tid] = {{"ns", ns}, {"voluntary", voluntary}};
  }
  std::string smaps = Slurp(p + "/smaps_rollup");
  return {
      {"time",
       std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count()},
      {"hz", sysconf(_SC_CLK_TCK)},
      {"ticks", ticks},
      {"switches", switches},
      {"threads", threads},
      {"hwm_kb", Field(status, "VmHWM")},
      {"rss_kb", Field(status, "VmRSS")},
      {"private_kb", Field(smaps, "Private_Clean") + Field(smaps, "Private_Dirty")},
      {"thread_count", threads.size()},
      {"fds", Entries(p + "/fd").size()}};
}

int Busy(const std::string& pid) {
  json a = Snap(pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  json b = Snap(pid);
  for (const auto& [tid, t] : b["threads"].items())
    if (a["threads"].contains(tid) &&
        t["voluntary"].get<long long>() - a["threads"][tid]["voluntary"].get<long long>() > 300)
      std::printf("%s\n", tid.c_str());
  return 0;
}

int Priority(const std::string& mode, const std::vector<std::string>& tids) {
  sched_param p{};
  p.sched_priority = mode == "board" ? 50 : 0;
  for (const auto& tid : tids)
    if (sched_setscheduler(std::atoi(tid.c_str()), mode == "board" ? SCHED_RR : SCHED_OTHER, &p) !=
        0) {
      std::perror(("proc_sample: thread " + tid).c_str());
      return 1;
    }
  return 0;
}

// What du -sk says of a directory tree.
long long DirKb(const std::string& dir) {
  long long kb = 0;
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return 0;
  kb += st.st_blocks / 2;
  if (S_ISDIR(st.st_mode))
    for (const auto& name : Entries(dir)) kb += DirKb(dir + "/" + name);
  return kb;
}

std::atomic<bool> g_stop{false};

int Watch(const std::string& pid, const std::string& logDir, double warmSeconds) {
  std::signal(SIGTERM, [](int) { g_stop = true; });
  auto start = std::chrono::steady_clock::now();
  long long rss0 = -1, rss1 = 0, logMax = 0;
  while (!g_stop) {
    rss1 = Field(Slurp("/proc/" + pid + "/status"), "VmRSS");
    if (rss0 < 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(warmSeconds))
      rss0 = rss1;
    logMax = std::max(logMax, DirKb(logDir));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  rss1 = Field(Slurp("/proc/" + pid + "/status"), "VmRSS");
  if (rss0 < 0) rss0 = rss1;
  std::printf("%s\n",
              json{{"rss0_kb", rss0}, {"rss1_kb", rss1}, {"logmax_kb", logMax}}.dump().c_str());
  return 0;
}

// ------------------------------------------------------------------ rows

using Facts = std::map<std::string, json>;

double Mb(const json& kb, int digits) { return Round(kb.get<double>() / 1024, digits); }

void Idle(Facts& f) {
  const double secs = f["secs"].get<double>();
  const json &s0 = f["s0"], &s1 = f["s1"], &floor = f["floor"], &libs = f["libs"];
  const double ticks = s1["ticks"].get<double>() - s0["ticks"].get<double>();
  bench::Print({.figure = "Idle CPU, logged in, no traffic (" + f["secs"].dump() + " s)",
                .unit = "ms CPU/s",
                .station = Round(1000 * ticks / s0["hz"].get<double>() / secs, 2),
                .baseline = Round(1000 * floor["cpu"].get<double>() / secs, 2),
                .goal = "ratio<=1.1",
                .note = "baseline: only the mandated 1 ms polls of the two open lines; station: "
                        "process and reaped children"});
  // The two busiest threads are the receive threads of the two open lines; the
  // rest is everything else the station does while idle (network checks and
  // their child processes, MQTT keep-alive, link watch).
  std::vector<double> ran;
  for (const auto& [tid, t] : s1["threads"].items())
    if (s0["threads"].contains(tid))
      ran.push_back(t["ns"].get<double>() - s0["threads"][tid]["ns"].get<double>());
  std::sort(ran.rbegin(), ran.rend());
  double serialNs = 0;
  for (size_t i = 0; i < std::min<size_t>(2, ran.size()); ++i) serialNs += ran[i];
  bench::Print({.figure = "Idle CPU: the two serial receive threads",
                .unit = "ms CPU/s",
                .station = Round(serialNs / 1e6 / secs, 2),
                .baseline = Round(floor["sched_ns"].get<double>() / 1e6 / secs, 2),
                .goal = "ratio<=1.1",
                .note = "scheduler run time of each; baseline: the polling floor's two threads"});
  // Wake-ups barely depend on the machine's load, CPU time does.
  const long long s = static_cast<long long>(secs);
  bench::Print({.figure = "Idle wake-ups (context switches)",
                .unit = "per s",
                .station = static_cast<double>(
                    (s1["switches"].get<long long>() - s0["switches"].get<long long>()) / s),
                .baseline = static_cast<double>(floor["switches"].get<long long>() / s),
                .note = "baseline: the polling floor; station: all its threads"});
  bench::Print({.figure = "Idle peak RSS (VmHWM since start)",
                .unit = "MB",
                .station = Mb(s1["hwm_kb"], 1),
                .baseline = Mb(floor["hwm_kb"], 1),
                .goal = "value<=12",
                .note = "baseline: the polling floor's VmHWM"});
  bench::Print({.figure = "Idle peak RSS beside the libraries' floor",
                .unit = "MB",
                .station = Mb(s1["hwm_kb"], 1),
                .baseline = Mb(libs["hwm_kb"], 1),
                .note = "baseline: a program that loads and starts the same libraries (curl, "
                        "Paho, OpenSSL, libarchive, zlib) and idles"});
  bench::Print({.figure = "Idle private memory (anonymous + private pages)",
                .unit = "MB",
                .station = Mb(s1["private_kb"], 1),
                .note = "the rest of the RSS is shared library pages"});
  bench::Print({.figure = "Idle threads",
                .unit = "threads",
                .station = s1["thread_count"].get<double>(),
                .note = "at the end of the idle window"});
  bench::Print({.figure = "Idle open descriptors",
                .unit = "fds",
                .station = s1["fds"].get<double>(),
                .note = "at the end of the idle window"});
}

// The number after WORD in a line of words, or 0.
long long After(const std::string& line, const std::string& word) {
  std::istringstream in(line);
  std::string w;
  while (in >> w)
    if (w == word && in >> w) return std::atoll(w.c_str());
  return 0;
}

void Groups(Facts& f) {
  const json& w = f["watch"];
  bench::Print({.figure = "Group stream: RSS at the end vs after 10 % (" + f["secs"].dump() + " s)",
                .unit = "MB",
                .station = Mb(w["rss1_kb"], 2),
                .baseline = Mb(w["rss0_kb"], 2),
                .goal = "ratio<=1.05",
                .note = "flat: no growth with the traffic"});
  // The simulator's last line: "groups done: N sent, F failed".
  const std::string mcu = f["mcu"].get<std::string>();
  const long long sent = After(mcu, "done:"), failed = After(mcu, "sent,");
  const long long pub = f["pub"].get<long long>(), drop = f["drop"].get<long long>();
  bench::Print({.figure = "Group stream: groups neither published nor dropped by the channel rule",
                .unit = "groups",
                .station = static_cast<double>(sent - pub - drop),
                .goal = "value==0",
                .note = std::to_string(sent) + " sent, " + std::to_string(pub) + " published, " +
                        std::to_string(drop) + " replaced in the channel (logged), " +
                        std::to_string(failed) + " acknowledgements wrong"});
}

void DebugLog(Facts& f) {
  const json& w = f["watch"];
  // Bound: the live file and three backups of at most 1 MB each.
  bench::Print(
      {.figure = "Debug log: largest log directory seen (" + f["secs"].dump() + " s of groups)",
       .unit = "MB",
       .station = Mb(w["logmax_kb"], 2),
       .baseline = 4,
       .goal = "ratio<=1",
       .note = "baseline: the bound, 1 MB file + 3 backups; " + f["backups"].dump() +
               " compressed backups at the end"});
  bench::Print({.figure = "Debug log: RSS at the end vs after 10 %",
                .unit = "MB",
                .station = Mb(w["rss1_kb"], 2),
                .baseline = Mb(w["rss0_kb"], 2),
                .goal = "ratio<=1.05",
                .note = "flat while the log rotates"});
}

// runs: one {"n", "t0", "t1", "left", "proc"} per catch-up, the first the
// baseline of the others; curl: the curl tool's time per photo.
void Catchup(Facts& f) {
  json runs = f["runs"].is_array() ? f["runs"] : json::array({f["runs"]});
  const json& curl = f["curl"];
  double firstMs = 0, firstHwm = 0;
  std::string first;
  for (const auto& r : runs) {
    const double n = r["n"].get<double>();
    const std::string name = "Catch-up of " + r["n"].dump() + " photos";
    const double ms = Round(1000 * (r["t1"].get<double>() - r["t0"].get<double>()) / n, 1);
    const double hwm = Mb(r["proc"]["hwm_kb"], 1);
    const std::string left = r["left"].dump() + " left in cam_img";
    if (first.empty()) {
      first = r["n"].dump();
      firstMs = ms;
      firstHwm = hwm;
      bench::Row row{.figure = name + ": time per photo", .unit = "ms", .station = ms};
      row.note = left;
      if (curl.is_object()) {
        row.baseline = curl["ms_per_photo"].get<double>();
        row.note = "baseline: the curl tool uploading the same 64 KiB file, one session each (" +
                   curl["photos"].dump() + " photos); " + left;
      }
      bench::Print(row);
      bench::Print({.figure = name + ": peak RSS", .unit = "MB", .station = hwm});
      continue;
    }
    bench::Print({.figure = name + ": time per photo",
                  .unit = "ms",
                  .station = ms,
                  .baseline = firstMs,
                  .goal = "ratio<=1.5",
                  .note = "baseline: the " + first + "-photo catch-up; " + left});
    bench::Print({.figure = name + ": peak RSS",
                  .unit = "MB",
                  .station = hwm,
                  .baseline = firstHwm,
                  .goal = "ratio<=1.1",
                  .note = "baseline: the " + first + "-photo catch-up"});
  }
}

json Parse(const std::string& value) {
  if (!value.starts_with("@")) {
    json j = json::parse(value, nullptr, false);
    return j.is_discarded() ? json(value) : j;
  }
  std::ifstream in(value.substr(1));
  json all = json::array();
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) all.push_back(json::parse(line));
  return all.size() == 1 ? all[0] : all;
}

int Rows(const std::string& kind, const std::vector<std::string>& args) {
  Facts f;
  try {
    for (const auto& a : args) {
      auto eq = a.find('=');
      if (eq == std::string::npos) return 2;
      f[a.substr(0, eq)] = Parse(a.substr(eq + 1));
    }
    if (kind == "idle")
      Idle(f);
    else if (kind == "groups")
      Groups(f);
    else if (kind == "debuglog")
      DebugLog(f);
    else if (kind == "catchup")
      Catchup(f);
    else
      return 2;
  } catch (const json::exception& e) {
    // A sample file that is not what it should be, or a fact left out.
    bench::Broken(kind, std::string("facts unreadable: ") + e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "snap") {
    std::printf("%s\n", Snap(a[1]).dump().c_str());
    return 0;
  }
  if (a.size() == 2 && a[0] == "busy") return Busy(a[1]);
  if (a.size() >= 2 && a[0] == "priority" && (a[1] == "board" || a[1] == "world"))
    return Priority(a[1], {a.begin() + 2, a.end()});
  if (a.size() == 4 && a[0] == "watch") return Watch(a[1], a[2], std::atof(a[3].c_str()));
  if (a.size() >= 2 && a[0] == "rows") {
    int rc = Rows(a[1], {a.begin() + 2, a.end()});
    if (rc != 2) return rc;
  }
  std::fprintf(stderr,
               "usage: proc_sample snap PID | busy PID | priority board|world TID...\n"
               "       proc_sample watch PID LOGDIR WARM_SECONDS\n"
               "       proc_sample rows idle|groups|debuglog|catchup NAME=VALUE|NAME=@FILE...\n");
  return 2;
}
