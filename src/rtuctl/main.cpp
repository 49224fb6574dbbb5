// rtuctl: the technician's client of a running station (status, log, a test
// photo, a sample, the log level) and the check of a configuration before the
// station uses it.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "baseapp/ver.h"
#include "cfgcheck/cfgcheck.h"
#include "rtuctl/client.h"
#include "runtime/format.h"
#include "runtime/json.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kUsage = 2;
constexpr int kNoStation = 3;
constexpr auto kAnswerLimit = 2000ms;

void usage() {
  std::fputs(
      "usage: rtuctl [-s SOCKET] COMMAND\n"
      "  status [--json]       what the station is doing, on one screen\n"
      "  log [-f] [-n N]       the station's last N log lines (20), -f: follow them\n"
      "  photo [--upload]      take a photo now and keep it here (its path), or upload it\n"
      "  sample                ask the MCU for its current sample and print it\n"
      "  level WORD            log level until the next start (error, warn, info, debug, trace)\n"
      "  check-config [DIR]    check config.ini and mcuparams.ini (default: config/ beside\n"
      "                        rtuctl) as the station will read them; no station needed\n",
      stderr);
}

// The directory rtuctl runs from: the station's own directory.
std::string OwnDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

int Complain(const std::string& what, int status) {
  std::fprintf(stderr, "rtuctl: %s\n", what.c_str());
  return status;
}

struct Call {
  std::string socket;
  rtuctl::Connection conn;
};

// Connects and sends; the first answer (within 2 s) in `first`.
int Ask(Call& call, const json& request, json& first) {
  auto c = rtuctl::Connection::Open(call.socket);
  if (!c) return Complain(c.error().Message(), kNoStation);
  call.conn = std::move(*c);
  if (auto st = call.conn.Send(request); !st) return Complain(st.error().Message(), kNoStation);
  auto a = call.conn.Next(kAnswerLimit);
  if (!a) return Complain(a.error().Message(), kNoStation);
  first = std::move(*a);
  if (!first.value("ok", false)) return Complain(first.value("error", "the station refused"), 1);
  return 0;
}

// ---- the status screen ----

std::string Text(const json& j, const char* key, const char* none = "-") {
  if (!j.is_object() || !j.contains(key) || j[key].is_null()) return none;
  const json& v = j[key];
  if (v.is_string()) return v.get<std::string>().empty() ? none : v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
  return v.dump();
}

bool Flag(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

std::string Ago(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number_integer()) return "never";
  auto t = static_cast<time_t>(j[key].get<int64_t>());
  struct tm tmv {};
  localtime_r(&t, &tmv);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
  long long ago = static_cast<long long>(std::time(nullptr) - t);
  return rt::Format("%s (%d s ago)", stamp, ago);
}

std::string Duration(int64_t s) {
  if (s >= 86400) return rt::Format("%dd %dh %dm", s / 86400, s % 86400 / 3600, s % 3600 / 60);
  if (s >= 3600) return rt::Format("%dh %dm %ds", s / 3600, s % 3600 / 60, s % 60);
  return rt::Format("%dm %ds", s / 60, s % 60);
}

void PrintStatus(const json& a) {
  const json& st = a.contains("status") ? a["status"] : json::object();
  auto sec = [&](const char* name) { return st.contains(name) ? st[name] : json::object(); };
  json m = sec("modem"), n = sec("network"), s = sec("server"), mcu = sec("mcu"), g = sec("gnss"),
       cam = sec("camera"), ph = sec("photos"), sa = sec("samples");
  std::printf("fieldrtu %s (built %s), up %s, pid %s\n", Text(a, "version").c_str(),
              Text(a, "buildTime").c_str(), Duration(a.value("uptime", int64_t{0})).c_str(),
              Text(a, "pid").c_str());
  std::printf("Modem    IMEI %s  ICCID %s  RSSI %s  registration %s  SIM %s\n",
              Text(m, "imei").c_str(), Text(m, "iccid").c_str(), Text(m, "rssi").c_str(),
              Text(m, "registration").c_str(),
              m.contains("sim") ? (Flag(m, "sim") ? "ready" : "not ready") : "-");
  std::printf("         eth2 %s  DHCP client %s  bring-ups %s  resets %s\n",
              Text(m, "eth2").c_str(), Flag(m, "dhcp") ? "running" : "not running",
              Text(m, "bringups", "0").c_str(), Text(m, "resets", "0").c_str());
  json probe = n.contains("probe") ? n["probe"] : json::object();
  auto ok = [&](const char* k) { return Flag(probe, k) ? "ok" : probe.contains(k) ? "FAIL" : "-"; };
  std::printf("Network  Internet %s  last probe %s: DNS %s, ping %s, TCP %s, HTTP %s\n",
              Flag(n, "internet") ? "available" : "NOT available", Ago(n, "probedAt").c_str(),
              ok("dns"), ok("ping"), ok("tcp"), ok("http"));
  std::string clock = Flag(n, "clockSynced") ? rt::Format("synced (%s)", Text(n, "clockSource"))
                                             : std::string("not synced by NTP");
  if (n.contains("clockFromMcu"))
    clock += ", set from the MCU's clock at " + Ago(n, "clockFromMcu");
  std::printf("         clock %s\n", clock.c_str());
  std::printf(
      "Server   %s  TLS %s  %s\n", Text(s, "broker").c_str(), Flag(s, "tls") ? "on" : "off",
      Flag(s, "loggedIn")
          ? rt::Format("logged in, DUI %s, since %s", Text(s, "dui"), Ago(s, "since")).c_str()
          : "NOT logged in");
  std::printf("         reconnects %s  last error: %s%s\n", Text(s, "reconnects", "0").c_str(),
              Text(s, "lastError", "none").c_str(),
              s.contains("lastErrorAt") ? (" at " + Ago(s, "lastErrorAt")).c_str() : "");
  json sch = mcu.contains("schedule") ? mcu["schedule"] : json::object();
  std::printf("MCU      last frame %s  state word %s\n", Ago(mcu, "lastFrame").c_str(),
              mcu.contains("stateWord") && mcu["stateWord"].is_number_integer()
                  ? rt::Format("0x%02x", mcu["stateWord"].get<int64_t>()).c_str()
                  : "-");
  std::printf("         schedule %s: mode %s, light %s, hours %s-%s, photo every %s min\n",
              Text(sch, "Version").c_str(), Text(sch, "CtrlMode").c_str(),
              Text(sch, "LightDuration").c_str(), Text(sch, "StartHour").c_str(),
              Text(sch, "EndHour").c_str(), Text(sch, "TakePhotoInterval").c_str());
  std::printf("GNSS     %s  position %s, %s  HDOP %s  last sentence %s\n",
              Flag(g, "fix") ? "fix" : "NO fix", Text(g, "lat").c_str(), Text(g, "lon").c_str(),
              Text(g, "hdop").c_str(), Ago(g, "lastSentence").c_str());
  std::printf("Camera   %s found  last capture: %s%s\n", Text(cam, "found").c_str(),
              Text(cam, "lastCapture", "none").c_str(),
              cam.contains("lastCaptureAt") ? (" at " + Ago(cam, "lastCaptureAt")).c_str() : "");
  std::printf("Photos   %s waiting in cam_img (oldest %s)  set aside %s  last upload: %s%s\n",
              Text(ph, "waiting", "0").c_str(), Text(ph, "oldest").c_str(),
              Text(ph, "setAside", "0").c_str(),
              Text(ph, "lastUpload", "none").c_str(),
              ph.contains("lastUploadAt") ? (" at " + Ago(ph, "lastUploadAt")).c_str() : "");
  std::printf("Samples  received %s  published %s  dropped while logged out %s  pushed out %s\n",
              Text(sa, "received", "0").c_str(), Text(sa, "published", "0").c_str(),
              Text(sa, "droppedLoggedOut", "0").c_str(), Text(sa, "pushedOut", "0").c_str());
  if (sa.contains("last"))
    std::printf("         last %s: %s\n", Ago(sa, "lastAt").c_str(), Text(sa, "last").c_str());
  if (st.contains("upgrade")) std::printf("Upgrade  %s\n", rt::json::Encode(st["upgrade"]).c_str());
}

// ---- commands ----

int CmdStatus(Call& call, const std::vector<std::string>& args) {
  bool asJson = false;
  for (const auto& a : args) {
    if (a != "--json") return Complain("status takes only --json", kUsage);
    asJson = true;
  }
  json a;
  if (int rc = Ask(call, {{"cmd", "status"}}, a); rc != 0) return rc;
  if (asJson) {
    std::printf("%s\n", rt::json::Encode(a).c_str());
  } else {
    PrintStatus(a);
  }
  return 0;
}

void PrintLines(const json& a) {
  if (!a.contains("lines") || !a["lines"].is_array()) return;
  for (const auto& l : a["lines"])
    if (l.is_string()) std::printf("%s\n", l.get<std::string>().c_str());
  std::fflush(stdout);
}

int CmdLog(Call& call, const std::vector<std::string>& args) {
  bool follow = false;
  int64_t n = 20;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-f") {
      follow = true;
    } else if (args[i] == "-n" && i + 1 < args.size()) {
      char* end = nullptr;
      n = std::strtoll(args[++i].c_str(), &end, 10);
      if (*end != '\0' || n < 0) return Complain("-n takes a count", kUsage);
    } else {
      return Complain("log takes -f and -n N", kUsage);
    }
  }
  json a;
  if (int rc = Ask(call, {{"cmd", "log"}, {"n", n}, {"follow", follow}}, a); rc != 0) return rc;
  PrintLines(a);
  while (follow) {
    auto next = call.conn.Next(std::chrono::hours(24 * 365));
    if (!next) return Complain("the station ended the log (it stopped)", kNoStation);
    PrintLines(*next);
  }
  return 0;
}

// A slow request: the station says at once that it took it, and answers when done.
int AskSlow(Call& call, const json& request, std::chrono::seconds limit, json& answer) {
  json first;
  if (int rc = Ask(call, request, first); rc != 0) return rc;
  if (!first.value("pending", false)) {
    answer = first;
    return 0;
  }
  auto a = call.conn.Next(limit);
  if (!a) return Complain(a.error().Message(), 1);
  answer = *a;
  if (!answer.value("ok", false)) return Complain(answer.value("error", "failed"), 1);
  return 0;
}

int CmdPhoto(Call& call, const std::vector<std::string>& args) {
  bool upload = false;
  for (const auto& a : args) {
    if (a != "--upload") return Complain("photo takes only --upload", kUsage);
    upload = true;
  }
  json a;
  if (int rc = AskSlow(call, {{"cmd", "photo"}, {"upload", upload}}, 660s, a); rc != 0) return rc;
  std::printf("%s\n", a.value("path", "").c_str());
  return 0;
}

int CmdSample(Call& call, const std::vector<std::string>& args) {
  if (!args.empty()) return Complain("sample takes no arguments", kUsage);
  json a;
  if (int rc = AskSlow(call, {{"cmd", "sample"}}, 30s, a); rc != 0) return rc;
  std::printf("%s\n", a.value("sample", "").c_str());
  return 0;
}

int CmdLevel(Call& call, const std::vector<std::string>& args) {
  if (args.size() != 1)
    return Complain("level takes one word: error, warn, info, debug, trace", kUsage);
  json a;
  if (int rc = Ask(call, {{"cmd", "level"}, {"level", args[0]}}, a); rc != 0) return rc;
  std::printf("log level %s until the next start\n", a.value("level", "").c_str());
  return 0;
}

int CmdCheckConfig(const std::vector<std::string>& args) {
  if (args.size() > 1) return Complain("check-config takes one directory", kUsage);
  std::string dir = args.empty() ? OwnDir() + "/config" : args[0];
  auto findings = cfgcheck::CheckConfigDir(dir);
  for (const auto& f : findings)
    std::printf("%s %s\n", f.fatal ? "error:  " : "warning:", f.String().c_str());
  bool starts = cfgcheck::WouldStart(findings);
  std::printf("%s: %s\n", dir.c_str(),
              starts ? (findings.empty() ? "the station will start; nothing to report"
                                         : "the station will start with the values above")
                     : "the station will NOT start with these files");
  return starts ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Call call;
  call.socket = OwnDir() + "/status/fieldrtu.sock";
  if (args.size() >= 2 && args[0] == "-s") {
    call.socket = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    usage();
    return args.empty() ? kUsage : 0;
  }
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "status") return CmdStatus(call, args);
  if (cmd == "log") return CmdLog(call, args);
  if (cmd == "photo") return CmdPhoto(call, args);
  if (cmd == "sample") return CmdSample(call, args);
  if (cmd == "level") return CmdLevel(call, args);
  if (cmd == "check-config") return CmdCheckConfig(args);
  if (cmd == "-v" || cmd == "version") {
    std::printf("rtuctl %s\n", std::string(baseapp::Version).c_str());
    return 0;
  }
  usage();
  return kUsage;
}
