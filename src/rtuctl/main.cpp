// rtuctl: the technician's client of a running station (status, log, a test
// photo, a sample, the log level) and the check of a configuration before the
// station uses it.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "baseapp/ver.h"
#include "cfgcheck/cfgcheck.h"
#include "rtuctl/client.h"
#include "rtuctl/logview.h"
#include "runtime/format.h"
#include "runtime/json.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Exit statuses that a script can tell apart: 2 for a wrong command line, 3 when the station
// cannot be reached or gives no usable first answer, 1 for other failures such as a refused
// request.
constexpr int kUsage = 2;
constexpr int kNoStation = 3;
// Holds for the first answer to a request. Slow work is acknowledged within this time and gets a
// longer limit for its result.
constexpr auto kAnswerLimit = 2000ms;

void usage() {
  std::fputs(
      "usage: rtuctl [-s SOCKET] COMMAND\n"
      "  status [--json]       what the station is doing, on one screen\n"
      "  log [-f] [-n N] [-l LEVEL] [-a]\n"
      "                        the station's last N log entries (20), -f: follow them;\n"
      "                        -l: only LEVEL and worse; -a: with the serial lines' frame\n"
      "                        dumps of a debug log; reads log/ itself when the station\n"
      "                        is not running\n"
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
  // readlink writes no ending NUL, so the string is built from the length it returns. The link
  // names the program file itself, whatever the working directory is.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

using rtuctl::Clean;

int Complain(const std::string& what, int status) {
  // The text may come from the station or from the command line, so it is escaped before it
  // reaches the terminal. Handing `status` back lets a caller complain and leave in one statement.
  std::fprintf(stderr, "rtuctl: %s\n", Clean(what).c_str());
  return status;
}

// The connection outlives Ask, so that later answers to the same request (log entries, the result
// of a photo) can be read from it.
struct Call {
  std::string socket;
  rtuctl::Connection conn;
};

// Connects and sends; the first answer (within 2 s) in `first`.
int Ask(Call& call, const json& request, json& first) {
  auto c = rtuctl::Connection::Open(call.socket);
  if (!c) return Complain(c.error().Message(), kNoStation);
  // Kept in the call before anything is sent; a connection from an earlier Ask is closed by this.
  call.conn = std::move(*c);
  if (auto st = call.conn.Send(request); !st) return Complain(st.error().Message(), kNoStation);
  auto a = call.conn.Next(kAnswerLimit);
  if (!a) return Complain(a.error().Message(), kNoStation);
  first = std::move(*a);
  // An answer without "ok" counts as refused. The station was reached, hence status 1 and not
  // kNoStation.
  if (!first.value("ok", false)) return Complain(first.value("error", "the station refused"), 1);
  return 0;
}

// ---- the status screen ----

std::string Text(const json& j, const char* key, const char* none = "-") {
  // Missing, null and empty values all show as `none`, so the screen keeps its shape whatever the
  // station leaves out. Numbers and nested values are shown as their JSON text.
  if (!j.is_object() || !j.contains(key) || j[key].is_null()) return none;
  const json& v = j[key];
  if (v.is_string()) return v.get<std::string>().empty() ? none : Clean(v.get<std::string>());
  if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
  return Clean(v.dump());
}

// True only for a JSON true. A missing or odd value reads as false, so the screen then shows the
// negative wording, such as "NOT logged in".
bool Flag(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_boolean() && j[key].get<bool>();
}

std::string Ago(const json& j, const char* key) {
  // The field holds seconds since 1970; without a whole number there the event counts as not
  // having happened.
  if (!j.is_object() || !j.contains(key) || !j[key].is_number_integer()) return "never";
  auto t = static_cast<time_t>(j[key].get<int64_t>());
  struct tm tmv {};
  localtime_r(&t, &tmv);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
  // Measured against the clock of now: a stamp that lies ahead of it, as after the clock was set
  // back, gives a negative count.
  long long ago = static_cast<long long>(std::time(nullptr) - t);
  return rt::Format("%s (%d s ago)", stamp, ago);
}

std::string Duration(int64_t s) {
  // From a day on the seconds are dropped: 93784 s gives "1d 2h 3m", while 3725 s gives "1h 2m 5s"
  // and 59 s gives "0m 59s".
  if (s >= 86400) return rt::Format("%dd %dh %dm", s / 86400, s % 86400 / 3600, s % 3600 / 60);
  if (s >= 3600) return rt::Format("%dh %dm %ds", s / 3600, s % 3600 / 60, s % 60);
  return rt::Format("%dm %ds", s / 60, s % 60);
}

// "when" for a field that may be missing: " at <time> (N s ago)" or "".
std::string At(const json& j, const char* key) {
  // The space in front belongs to the result, so callers append it directly and a missing time
  // leaves no gap.
  return j.is_object() && j.contains(key) && j[key].is_number_integer() ? " at " + Ago(j, key)
                                                                        : std::string();
}

std::string Bits(const json& mcu) {
  // CmdPhoto searches this text for "uploading" and "taking", so a change to how the names are
  // joined or worded matters there too.
  if (!mcu.contains("stateBits") || !mcu["stateBits"].is_array() || mcu["stateBits"].empty())
    return "idle, not logged in";
  std::string out;
  for (const auto& b : mcu["stateBits"]) {
    if (!b.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += Clean(b.get<std::string>());
  }
  return out;
}

void PrintUpgrade(const json& up) {
  // One line for each member. An object with a "state" is spelled out field by field; anything
  // else is printed as its string or its JSON text.
  for (auto it = up.begin(); it != up.end(); ++it) {
    const json& r = it.value();
    if (r.is_object() && r.contains("state")) {
      std::string line = rt::Format("%s: %s", Clean(it.key()), Text(r, "state"));
      if (r.contains("from") || r.contains("to"))
        line += rt::Format(" from %s to %s", Text(r, "from"), Text(r, "to"));
      if (r.contains("step")) line += ", step " + Text(r, "step");
      if (r.contains("starts")) line += ", starts since the swap " + Text(r, "starts");
      if (r.contains("reason")) line += ", reason: " + Text(r, "reason");
      // The version is added only where no "to" has been printed.
      if (r.contains("version") && !r.contains("to")) line += ", version " + Text(r, "version");
      std::printf("Upgrade  %s\n", line.c_str());
    } else {
      std::printf("Upgrade  %s: %s\n", Clean(it.key()).c_str(),
                  Clean(r.is_string() ? r.get<std::string>() : r.dump()).c_str());
    }
  }
}

void PrintStatus(const json& a) {
  const json& st = a.contains("status") ? a["status"] : json::object();
  // A section the station did not send becomes an empty object, so the lines below need no checks
  // of their own and print their placeholders.
  auto sec = [&](const char* name) { return st.contains(name) ? st[name] : json::object(); };
  json m = sec("modem"), n = sec("network"), s = sec("server"), mcu = sec("mcu"), g = sec("gnss"),
       cam = sec("camera"), ph = sec("photos"), sa = sec("samples"), ftp = sec("ftp"),
       run = sec("station");
  // The strings behind these c_str() pointers are temporaries that live until the end of the
  // printf statement. The same holds for the calls below; a pointer kept longer would dangle.
  std::printf("fieldrtu %s (built %s), up %s, pid %s, start %s\n", Text(a, "version").c_str(),
              Text(a, "buildTime").c_str(), Duration(a.value("uptime", int64_t{0})).c_str(),
              Text(a, "pid").c_str(), Text(run, "starts").c_str());
  if (run.contains("lastExit"))
    std::printf("         last run ended: %s%s\n", Text(run, "lastExit").c_str(),
                At(run, "lastExitAt").c_str());
  // The SIM has three outcomes: a missing field gives "-", so that "not ready" is said only when
  // the station sent something for it.
  std::printf("Modem    (%s) IMEI %s  ICCID %s  RSSI %s  registration %s  SIM %s\n",
              Text(m, "port", "/dev/ttyUSB0").c_str(), Text(m, "imei").c_str(),
              Text(m, "iccid").c_str(), Text(m, "rssi").c_str(), Text(m, "registration").c_str(),
              m.contains("sim") ? (Flag(m, "sim") ? "ready" : "not ready") : "-");
  // The present address if there is one, else the last known one with its time, else only that
  // there is none.
  std::string eth2 = m.contains("eth2") && m["eth2"].is_string() ? Text(m, "eth2")
                     : m.contains("eth2Last") ? rt::Format("NO address (last %s%s)",
                                                           Text(m, "eth2Last"), At(m, "eth2LastAt"))
                                              : std::string("NO address");
  std::printf("         eth2 %s  link %s  DHCP client %s  bring-ups %s  resets %s\n", eth2.c_str(),
              Text(m, "eth2Link").c_str(), Flag(m, "dhcp") ? "running" : "NOT running",
              Text(m, "bringups", "0").c_str(), Text(m, "resets", "0").c_str());
  if (m.contains("lastError"))
    std::printf("         last error: %s%s\n", Text(m, "lastError").c_str(),
                At(m, "lastErrorAt").c_str());
  json probe = n.contains("probe") ? n["probe"] : json::object();
  // "FAIL" needs the key to be there: a check that the probe has no result for shows "-" instead.
  auto ok = [&](const char* k) { return Flag(probe, k) ? "ok" : probe.contains(k) ? "FAIL" : "-"; };
  std::printf("Network  Internet %s  last probe %s: DNS %s, ping %s, TCP %s, HTTP %s\n",
              Flag(n, "internet") ? "available" : "NOT available", Ago(n, "probedAt").c_str(),
              ok("dns"), ok("ping"), ok("tcp"), ok("http"));
  std::string clock = Flag(n, "clockSynced") ? rt::Format("synced (%s)", Text(n, "clockSource"))
                                             : std::string("not synced by NTP");
  // Added to either text above, since NTP and the MCU's clock are reported separately.
  if (n.contains("clockFromMcu"))
    clock += ", set from the MCU's clock at " + Ago(n, "clockFromMcu");
  std::printf("         clock %s\n", clock.c_str());
  // Login details are formatted only when loggedIn is true; the formatted temporary still lives
  // until printf returns.
  std::printf(
      "Server   %s  user %s  TLS %s  %s\n", Text(s, "broker").c_str(), Text(s, "user").c_str(),
      Flag(s, "tls") ? "on" : "off",
      Flag(s, "loggedIn")
          ? rt::Format("logged in, DUI %s, since %s", Text(s, "dui"), Ago(s, "since")).c_str()
          : "NOT logged in");
  std::printf("         lost sessions %s  failed tries since the last login %s  last error: %s%s\n",
              Text(s, "reconnects", "0").c_str(), Text(s, "failedAttempts", "0").c_str(),
              Text(s, "lastError", "none").c_str(), At(s, "lastErrorAt").c_str());
  // A refusal is appended to the line only when the station reports one.
  std::printf("FTP      %s  user %s  TLS %s%s\n", Text(ftp, "address").c_str(),
              Text(ftp, "user").c_str(), Flag(ftp, "tls") ? "on" : "off",
              ftp.contains("refusal") ? ("  REFUSED: " + Text(ftp, "refusal")).c_str() : "");
  // Without a schedule the line below still appears, with "-" for its values.
  json sch = mcu.contains("schedule") ? mcu["schedule"] : json::object();
  std::string period = mcu.contains("pollPeriodMs")
                           ? rt::Format(", polls every %s ms", Text(mcu, "pollPeriodMs"))
                           : std::string();
  std::printf("MCU      (%s) %slast frame %s%s\n", Text(mcu, "port", "/dev/ttymxc2").c_str(),
              Flag(mcu, "silent") ? "SILENT, " : "", Ago(mcu, "lastFrame").c_str(), period.c_str());
  // Shown in hex with at least two digits (5 gives 0x05), followed by the names the station gave
  // for the bits.
  std::printf("         state word %s: %s\n",
              mcu.contains("stateWord") && mcu["stateWord"].is_number_integer()
                  ? rt::Format("0x%02x", mcu["stateWord"].get<int64_t>()).c_str()
                  : "-",
              Bits(mcu).c_str());
  std::printf("         schedule %s: mode %s, light %s, hours %s-%s, photo every %s min\n",
              Text(sch, "Version").c_str(), Text(sch, "CtrlMode").c_str(),
              Text(sch, "LightDuration").c_str(), Text(sch, "StartHour").c_str(),
              Text(sch, "EndHour").c_str(), Text(sch, "TakePhotoInterval").c_str());
  std::printf("GNSS     (%s) %s  position %s, %s  HDOP %s  last sentence %s\n",
              Text(g, "port", "/dev/ttymxc6").c_str(), Flag(g, "fix") ? "fix" : "NO fix",
              Text(g, "lat").c_str(), Text(g, "lon").c_str(), Text(g, "hdop").c_str(),
              Ago(g, "lastSentence").c_str());
  std::printf("Camera   %s found%s  last capture: %s%s\n", Text(cam, "found").c_str(),
              At(cam, "foundAt").c_str(), Text(cam, "lastCapture", "none").c_str(),
              At(cam, "lastCaptureAt").c_str());
  // Counters that are missing show as 0, the oldest photo as "-", and an upload that never
  // happened as "none".
  std::printf("Photos   %s waiting in cam_img (oldest %s)  set aside %s  last upload: %s%s\n",
              Text(ph, "waiting", "0").c_str(), Text(ph, "oldest").c_str(),
              Text(ph, "setAside", "0").c_str(), Text(ph, "lastUpload", "none").c_str(),
              At(ph, "lastUploadAt").c_str());
  std::printf("Samples  received %s  published %s  dropped while logged out %s  pushed out %s\n",
              Text(sa, "received", "0").c_str(), Text(sa, "published", "0").c_str(),
              Text(sa, "droppedLoggedOut", "0").c_str(), Text(sa, "pushedOut", "0").c_str());
  // Both the age and the content of the last sample are left out until there is one.
  if (sa.contains("last"))
    std::printf("         last %s: %s\n", Ago(sa, "lastAt").c_str(), Text(sa, "last").c_str());
  if (st.contains("upgrade") && st["upgrade"].is_object()) PrintUpgrade(st["upgrade"]);
}

// ---- commands ----

int CmdStatus(Call& call, const std::vector<std::string>& args) {
  bool asJson = false;
  // Arguments are checked before connecting, so a wrong option is reported as such even when no
  // station runs.
  for (const auto& a : args) {
    if (a != "--json") return Complain("status takes only --json", kUsage);
    asJson = true;
  }
  json a;
  if (int rc = Ask(call, {{"cmd", "status"}}, a); rc != 0) return rc;
  if (asJson) {
    // The answer as a whole, with fields the screen does not show, such as "ok".
    std::printf("%s\n", rt::json::Encode(a).c_str());
  } else {
    PrintStatus(a);
  }
  return 0;
}

// Prints the last `n` of `entries` that `f` keeps.
void PrintEntries(const std::vector<std::string>& entries, const rtuctl::LogFilter& f, size_t n) {
  // Pointers into `entries`, which stays unchanged here, save copying the texts. Filtering comes
  // before counting, so `n` counts entries shown, not entries looked at.
  std::vector<const std::string*> kept;
  for (const auto& e : entries)
    if (rtuctl::Keep(f, e)) kept.push_back(&e);
  // With 50 entries kept and n = 20 printing starts at index 30. SIZE_MAX prints all that were
  // kept.
  size_t from = kept.size() > n ? kept.size() - n : 0;
  for (size_t i = from; i < kept.size(); ++i) std::printf("%s\n", Clean(*kept[i], true).c_str());
  // Output into a pipe is held in a buffer; without the flush a follower there would see new
  // entries late.
  std::fflush(stdout);
}

std::vector<std::string> Lines(const json& a) {
  std::vector<std::string> out;
  if (!a.contains("lines") || !a["lines"].is_array()) return out;
  // Each string is taken as one whole entry and is not split again, unlike text read from the log
  // file.
  for (const auto& l : a["lines"])
    if (l.is_string()) out.push_back(l.get<std::string>());
  return out;
}

// The log file of the station whose socket is `socket`: <dir>/status/NAME.sock
// has its log at <dir>/log/NAME.log.
std::string LogFileOf(const std::string& socket) {
  // The part before the last '/', or nothing without one: "/srv/rtu/status/fieldrtu.sock" gives
  // "/srv/rtu/status", then the base "/srv/rtu", and in the end "/srv/rtu/log/fieldrtu.log".
  std::string dir =
      socket.substr(0, socket.rfind('/') == std::string::npos ? 0 : socket.rfind('/'));
  std::string base = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole text is the name.
  std::string name = socket.substr(socket.rfind('/') + 1);
  if (name.ends_with(".sock")) name.resize(name.size() - 5);
  return (base.empty() ? std::string(".") : base) + "/log/" + name + ".log";
}

// The station is not running: its log file, read here.
int LogFromFile(const std::string& path, const rtuctl::LogFilter& f, size_t n, bool follow) {
  // Goes to stderr, so that stdout carries log entries only.
  std::fprintf(stderr, "rtuctl: the station is not running; reading %s\n", Clean(path).c_str());
  uint64_t size = 0;
  std::string err;
  // Enough for the last lines also when most of a debug log is left out.
  std::string text = rtuctl::ReadTail(path, 8u << 20, size, err);
  if (!err.empty()) return Complain(err, 1);
  PrintEntries(rtuctl::SplitEntries(text), f, n);
  std::string partial;  // a last line still being written
  while (follow) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    struct stat st {};
    // The file may be gone for a moment while it is being replaced; the next turn tries again.
    if (::stat(path.c_str(), &st) != 0) continue;
    uint64_t now = static_cast<uint64_t>(st.st_size);
    if (now < size) size = 0;  // rotated: the new file from its start
    if (now == size) continue;
    // The start is passed by value and the end by reference, so `size` can serve as both: it is
    // read first and then moved to the end reached, which may already lie beyond `now`.
    partial += rtuctl::ReadFrom(path, size, size, err);
    // Only text up to the last line end is printed. With "abc\nde" the "de" waits in `partial`
    // until its line is complete.
    size_t cut = partial.rfind('\n');
    if (cut == std::string::npos) continue;
    std::string whole = partial.substr(0, cut + 1);
    partial.erase(0, cut + 1);
    // The count from -n applies to the first output only; from here on every kept entry is shown.
    PrintEntries(rtuctl::SplitEntries(whole), f, SIZE_MAX);
  }
  return 0;
}

int CmdLog(Call& call, const std::vector<std::string>& args) {
  bool follow = false;
  int64_t n = 20;
  rtuctl::LogFilter filter;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-f") {
      follow = true;
    } else if (args[i] == "-a") {
      filter.serialTraffic = true;
    } else if (args[i] == "-n" && i + 1 < args.size()) {
      char* end = nullptr;
      // strtoll stops at the first character that is no digit, so "20x" leaves `end` at the 'x'
      // and is refused.
      n = std::strtoll(args[++i].c_str(), &end, 10);
      if (*end != '\0' || n < 0) return Complain("-n takes a count", kUsage);
    } else if (args[i] == "-l" && i + 1 < args.size()) {
      filter.level = rtuctl::LevelNumber(args[++i]);
      // LevelNumber gives -1 for an unknown word, which as a filter level would hide every entry
      // that has a level.
      if (filter.level < 0)
        return Complain("-l takes a level: error, warn, info, debug, trace", kUsage);
    } else {
      return Complain("log takes -f, -n N, -l LEVEL and -a", kUsage);
    }
  }
  // Finds out whether anyone listens at all. Only kNotRunning leads to the file; other failures to
  // connect are left to Ask, which opens a connection of its own and reports them.
  auto c = rtuctl::Connection::Open(call.socket);
  if (!c && c.error().Code() == rtuctl::Connection::kNotRunning)
    return LogFromFile(LogFileOf(call.socket), filter, static_cast<size_t>(n), follow);
  // The station keeps its last 1000 entries: all of them when some are left out.
  const bool filtering = filter.level < 6 || !filter.serialTraffic;
  json a;
  // Entries are filtered here, after they arrive. A plain "log" leaves serial traffic out, so it
  // asks for 1000 and prints the last 20 kept; "log -a -n 50" leaves nothing out and asks for just
  // 50.
  if (int rc =
          Ask(call, {{"cmd", "log"}, {"n", filtering ? int64_t{1000} : n}, {"follow", follow}}, a);
      rc != 0)
    return rc;
  PrintEntries(Lines(a), filter, static_cast<size_t>(n));
  while (follow) {
    auto next = call.conn.Next(std::chrono::hours(24 * 365));
    if (!next) return Complain("the station ended the log (it stopped)", kNoStation);
    // Answers that come while following hold new entries, so all that pass the filter are printed,
    // whatever -n said.
    PrintEntries(Lines(*next), filter, SIZE_MAX);
  }
  return 0;
}

// A slow request: the station says at once that it took it, and answers when done.
int AskSlow(Call& call, const json& request, std::chrono::seconds limit, json& answer) {
  json first;
  if (int rc = Ask(call, request, first); rc != 0) return rc;
  // Without "pending" the first answer is already the final one, and Ask has checked its "ok".
  if (!first.value("pending", false)) {
    answer = first;
    return 0;
  }
  auto a = call.conn.Next(limit);
  // The station had accepted the request, so a missing result counts as a failed request (1), not
  // as an unreachable station (3).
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
  json first;
  // Uses Ask and not AskSlow, because the wait below also reports progress.
  if (int rc = Ask(call, {{"cmd", "photo"}, {"upload", upload}}, first); rc != 0) return rc;
  json a = first;
  if (first.value("pending", false)) {
    std::fprintf(stderr, "rtuctl: the station is taking a photo%s\n",
                 upload ? " and will upload it (the camera has 60 s to give one, the upload 300 s)"
                        : " (the camera has 60 s to give one)");
    // What the station does meanwhile, from its state word, on a second connection.
    std::string phase;
    // Both limits lie above the times announced to the user: 90 s against 60 s for the camera, 660
    // s against 60 s and 300 s together.
    const auto limit = std::chrono::steady_clock::now() + (upload ? 660s : 90s);
    while (true) {
      // The long wait is cut into slices of 2 s, with a look at the station's state after each.
      // Bytes of an unfinished answer stay in the connection's buffer, so a slice that runs out
      // loses nothing.
      auto next = call.conn.Next(2s);
      if (next) {
        a = *next;
        break;
      }
      // A slice that ran out is known only by the words of the error from Connection::Next.
      // Whoever rewords "did not answer" there must change it here too, or the first 2 s without a
      // result would end the command.
      if (next.error().Message().find("did not answer") == std::string::npos)
        return Complain(next.error().Message(), 1);
      if (std::chrono::steady_clock::now() >= limit)
        return Complain(upload ? "no answer within 660 s: see rtuctl status (Camera, Photos)"
                               : "no answer within 90 s: see rtuctl status (Camera)",
                        1);
      // The connection in `call` must stay free for the photo's own answer. This one serves
      // progress messages only, so its failures are passed over and the wait goes on.
      auto c = rtuctl::Connection::Open(call.socket);
      if (!c || !c->Send({{"cmd", "status"}})) continue;
      auto ans = c->Next(kAnswerLimit);
      if (!ans || !ans->contains("status")) continue;
      const json& mcu = (*ans)["status"].value("mcu", json::object());
      std::string now = Bits(mcu);
      // Uploading is looked for first, so it wins when both states are named. With neither of them
      // the last phase stands and nothing is printed.
      if (now.find("uploading") != std::string::npos)
        now = "uploading the photo";
      else if (now.find("taking") != std::string::npos)
        now = "waiting for the camera";
      else
        continue;
      // Said once for each change of phase, not every 2 s.
      if (now != phase) std::fprintf(stderr, "rtuctl: %s\n", now.c_str());
      phase = now;
    }
    // Needed for the second answer only; Ask has already checked the first.
    if (!a.value("ok", false)) return Complain(a.value("error", "failed"), 1);
  }
  // The path is all that goes to stdout, while progress goes to stderr, so a script can take the
  // output as it is.
  std::printf("%s\n", Clean(a.value("path", "")).c_str());
  return 0;
}

int CmdSample(Call& call, const std::vector<std::string>& args) {
  if (!args.empty()) return Complain("sample takes no arguments", kUsage);
  json a;
  // The 30 s start after the station's acknowledgement, which has its own 2 s.
  if (int rc = AskSlow(call, {{"cmd", "sample"}}, 30s, a); rc != 0) return rc;
  std::printf("%s\n", a.value("sample", "").c_str());
  return 0;
}

int CmdLevel(Call& call, const std::vector<std::string>& args) {
  if (args.size() != 1)
    return Complain("level takes one word: error, warn, info, debug, trace", kUsage);
  json a;
  // The word is sent unchecked: which levels are valid is for the station to decide, and its
  // refusal is printed by Ask.
  if (int rc = Ask(call, {{"cmd", "level"}, {"level", args[0]}}, a); rc != 0) return rc;
  // Names the level from the answer, not the argument, so it shows what the station says it has
  // set.
  std::printf("log level %s until the next start\n", a.value("level", "").c_str());
  return 0;
}

int CmdCheckConfig(const std::vector<std::string>& args) {
  if (args.size() > 1) return Complain("check-config takes one directory", kUsage);
  // Without an argument the directory beside the program is meant, not one in the working
  // directory.
  std::string dir = args.empty() ? OwnDir() + "/config" : args[0];
  auto findings = cfgcheck::CheckConfigDir(dir);
  // Fatal and refused findings are both labelled as errors; the rest are warnings.
  for (const auto& f : findings)
    std::printf("%s %s\n",
                f.fatal || f.refused ? "error:  " : "warning:", Clean(f.String()).c_str());
  bool starts = cfgcheck::WouldStart(findings);
  bool works = cfgcheck::WouldWork(findings);
  // The worst verdict is tested first: not starting, then starting without working, then nothing
  // found, and last the findings that still let the station work.
  std::printf("%s: %s\n", dir.c_str(),
              !starts  ? "the station will NOT start with these files"
              : !works ? "the station will start, but will not work as the errors above say"
              : findings.empty() ? "the station will start; nothing to report"
                                 : "the station will start with the values above");
  // Follows `works` alone: files that let the station start but not work give 1, while findings
  // that leave it working give 0.
  return works ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Call call;
  call.socket = OwnDir() + "/status/fieldrtu.sock";
  // Taken only in front of the command and with a value. A lone "-s" is treated as an unknown
  // command and ends in the usage text.
  if (args.size() >= 2 && args[0] == "-s") {
    call.socket = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    usage();
    // Help that was asked for is a success; a missing command is a usage error, though both print
    // the same text.
    return args.empty() ? kUsage : 0;
  }
  std::string cmd = args[0];
  // The command word is removed, so the functions below see only their own arguments.
  args.erase(args.begin());
  if (cmd == "status") return CmdStatus(call, args);
  if (cmd == "log") return CmdLog(call, args);
  if (cmd == "photo") return CmdPhoto(call, args);
  if (cmd == "sample") return CmdSample(call, args);
  if (cmd == "level") return CmdLevel(call, args);
  // Gets no Call, since it works on files alone.
  if (cmd == "check-config") return CmdCheckConfig(args);
  if (cmd == "-v" || cmd == "version") {
    // Answered without a connection, so it works while the station is down.
    std::printf("rtuctl %s\n", std::string(baseapp::Version).c_str());
    return 0;
  }
  usage();
  return kUsage;
}
