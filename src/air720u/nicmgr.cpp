/*
 * Brings up the eth2 interface with the ip and udhcpc commands, keeps its DHCP client running, and
 * clears other processes off a serial device. The pid file links the DHCP functions: dialupEth2
 * has udhcpc write it, while udhcpcEth2Exists and killEth2Udhcpc read it back. On each tick
 * monitorEth2Udhcpc checks that process and, when it is not found alive, goes through kill,
 * interfaces down, dial and address lookup in that order. The port functions work through /proc:
 * the pids that freeTTYUSB0 signalled are what waitPortReleased expects.
 */
#include "air720u/nicmgr.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "baseapp/log.h"
#include "baseapp/path.h"
#include "baseapp/status.h"
#include "runtime/exec.h"
#include "runtime/format.h"
#include "runtime/strings.h"
#include "runtime/sys_error.h"
#include "runtime/timer.h"

namespace air720u {
namespace {

constexpr const char* kTag = "Air720U";

// Each line becomes its own log record without its line end. A newline at the very end adds no
// empty record, but an empty line in the middle does: "a\r\n\nb" logs "a", "" and "b".
void logLines(std::string_view text, bool isError) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isError) {
      baseapp::log::Error("[%s] %s", kTag, line);
    } else {
      baseapp::log::Debug("[%s] %s", kTag, line);
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// A command cut short by the stop gets this long to end on SIGTERM.
constexpr auto kCommandStopGrace = std::chrono::seconds(1);

// Runs a command to its end, or until `stop` is done, and logs what it printed.
rt::Status run(const std::vector<std::string>& argv, const rt::Context& stop) {
  rt::ExecOptions opts;
  opts.ctx = stop;
  opts.cancelGrace = kCommandStopGrace;
  rt::ExecResult r = rt::Exec(argv, opts);
  // Logged before the error is looked at, so that the output of a failed command is kept too.
  logLines(r.out, false);
  logLines(r.errOut, true);
  if (r.err) return rt::Fail(*r.err);
  return rt::Ok();
}

// A whole decimal integer with an optional sign, like the usual integer parse.
// Counted in 64 bits whatever the width of long, so a long digit string cannot
// overflow on the 32-bit board.
std::optional<int64_t> parseDecimal(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // Turns away an empty text as well as a lone sign.
  if (i == s.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Checked before the multiplication: value is at most 2^40 here, so the next step reaches
    // about 1.1e13 at most, far inside 64 bits.
    if (value > (int64_t{1} << 40)) return std::nullopt;  // far beyond any process id
    value = value * 10 + (s[i] - '0');
  }
  return negative ? -value : value;
}

// A process id that kill() can name: positive and within pid_t.
std::optional<long> processId(std::string_view s) {
  std::optional<int64_t> v = parseDecimal(s);
  if (!v || *v < 1 || *v > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<long>(*v);
}

rt::Result<long> readPidFile() {
  std::string path = eth2PidFile();
  std::ifstream in(path, std::ios::binary);
  if (!in) return rt::Fail(rt::Errorf("open %s: %s", path, rt::ErrnoText(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  // The trimmed view below points into this string, so it needs a name that lives until the
  // function returns.
  const std::string content = text.str();
  std::string_view trimmed = rt::TrimSpace(content);
  std::optional<int64_t> pid = parseDecimal(trimmed);
  if (!pid) return rt::Fail(rt::Errorf("strconv.Atoi: parsing %q: invalid syntax", trimmed));
  // Kept apart from the syntax error above. To kill(), 0 means the caller's own process group and
  // negative numbers mean other groups or every process, so such a number must not get out of
  // here.
  if (*pid < 1 || *pid > std::numeric_limits<pid_t>::max()) {
    return rt::Fail(rt::Errorf("invalid process id %d in %s", *pid, path));
  }
  return static_cast<long>(*pid);
}

std::string dotted(const uint8_t* b) { return rt::Format("%d.%d.%d.%d", b[0], b[1], b[2], b[3]); }

// The three private IPv4 ranges, with the bytes in network order. The mask 0xf0 covers second
// bytes 16 to 31 behind 172: 20 and 31 both give 16, while 32 gives 32 and fails.
bool isPrivate(const uint8_t* b) {
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

// The 4-byte form of an IPv4 address, also from its IPv4-mapped IPv6 form.
bool toIPv4(const sockaddr* sa, std::array<uint8_t, 4>& out) {
  if (sa->sa_family == AF_INET) {
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) != 0) return false;
    std::memcpy(out.data(), b + 12, 4);
    return true;
  }
  return false;
}

// Mask bytes that belong to the IPv4 part of the address.
std::array<uint8_t, 4> maskBytes(const sockaddr* sa) {
  // Starts as all zeros, which is also the result for an address family other than the two below.
  std::array<uint8_t, 4> m{};
  if (sa->sa_family == AF_INET) {
    std::memcpy(m.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  } else if (sa->sa_family == AF_INET6) {
    std::memcpy(m.data(), reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr + 12, 4);
  }
  return m;
}

// Walks depth first and calls visit with the directory and the full path of each entry that is not
// a directory. Symbolic links are handed to visit, never followed, so links in /proc that point to
// directories cannot lead the walk out of the tree or round in circles. One directory stream stays
// open per level.
template <class Visit>
void walkTree(const std::string& dir, Visit& visit) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;  // unreadable entries are passed over
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + std::string(name);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      // Some file systems leave d_type unset. lstat is needed here because stat would report a
      // link to a directory as a directory. An entry that vanished in the meantime is skipped.
      if (lstat(path.c_str(), &st) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      walkTree(path, visit);
    } else {
      visit(dir, path);
    }
  }
  closedir(d);
}

}  // namespace

std::string eth2PidFile() { return baseapp::StatusDir + "/udhcpc.eth2.pid"; }

// Does not wait for the process or check that it reacts: SIGKILL follows only when SIGTERM could
// not be sent. A caller that needs the process gone has to wait itself, as killEth2Udhcpc does.
void signalProcess(long pid) {
  if (pid < 1 || pid > INT32_MAX) return;
  if (kill(static_cast<pid_t>(pid), SIGTERM) != 0 && errno != ESRCH) {
    kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

void killAllUdhcpc() {
  // The brackets keep the search from finding itself: the pattern matches "udhcpc", but the
  // command lines of grep and sh contain "[u]dhcpc", which it does not match. The pipeline ends
  // with the status of awk, so finding no client is not an error.
  rt::ExecResult r = rt::Exec({"sh", "-c", "ps | grep '[u]dhcpc' | awk '{print $1}'"});
  if (r.err) return;
  std::istringstream pieces(r.out);
  std::string piece;
  while (pieces >> piece) {
    if (std::optional<long> pid = processId(piece)) signalProcess(*pid);
  }
}

rt::Status disableEthBut2(const rt::Context& stop) {
  struct if_nameindex* list = if_nameindex();
  if (list == nullptr) {
    return rt::Fail(rt::Errorf("获取网络接口列表失败: %w", rt::Error(rt::ErrnoText(errno))));
  }
  // The names are copied so that the system's list can be freed before any command runs; the loop
  // below may return early.
  std::vector<std::string> names;
  for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i) {
    names.emplace_back(i->if_name);
  }
  if_freenameindex(list);
  for (const std::string& name : names) {
    // Matches the prefix at position 0 only: "eth0" and "eth20" are set down, "veth0" and "eth2"
    // are left alone.
    if (name.rfind("eth", 0) != 0 || name == "eth2") continue;
    // The first failure ends the loop; interfaces already down stay down and later ones are not
    // touched.
    if (auto st = run({"ip", "link", "set", "dev", name, "down"}, stop); !st) {
      return rt::Fail(rt::Errorf("关闭网口\"%s\"失败: %w", name, st.error()));
    }
  }
  return rt::Ok();
}

rt::Status dialupEth2(const rt::Context& stop) {
  if (auto st = run({"ip", "link", "set", "dev", "eth2", "up"}, stop); !st) {
    return rt::Fail(rt::Errorf("启动网口\"eth2\"失败: %w", st.error()));
  }
  // The interface must be up before the client can send on it. With -b udhcpc goes to the
  // background when it gets no lease at once, so success here does not prove that eth2 has an
  // address; getEth2Addr tells that.
  if (auto st = run({"udhcpc", "-b", "-i", "eth2", "-p", eth2PidFile()}, stop); !st) {
    return rt::Fail(rt::Errorf("\"eth2\"请求地址失败: %w", st.error()));
  }
  return rt::Ok();
}

rt::Result<bool> udhcpcEth2Exists() {
  rt::Result<long> pid = readPidFile();
  if (!pid) return rt::Fail(pid.error());
  // Signal 0 delivers nothing and only checks whether the process could be signalled.
  if (kill(static_cast<pid_t>(*pid), 0) == 0) return true;
  if (errno == ESRCH) return false;
  return rt::Fail(rt::Error(rt::ErrnoText(errno)));
}

namespace {

// Gone or a zombie waiting for its reaper: either way it no longer runs.
bool processEnded(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The command name stands in parentheses and may itself hold blanks or parentheses, so the last
  // ')' is the one that counts. In "812 (udhcpc) S 1" it is at 11 and the state letter at 13. A
  // line too short for a state counts as ended.
  auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// Polls until the process ended, for at most `limit`.
bool awaitEnd(long pid, std::chrono::milliseconds limit) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit;
       waited += std::chrono::milliseconds(10)) {
    if (processEnded(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep, so an end during that sleep still counts; a limit of zero
  // comes straight here.
  return processEnded(pid);
}

}  // namespace

// The pid file is read once, and the same number serves for both signals and both waits, whatever
// happens to the file meanwhile. The error result covers only a pid file that cannot be read or
// used.
rt::Status killEth2Udhcpc() {
  rt::Result<long> pid = readPidFile();
  if (!pid) return rt::Fail(pid.error());
  signalProcess(*pid);
  // The client is no child of ours (it went to the background), so nothing
  // waits for it: a stop that returned before it ended would leave it running
  // beside the next start. One second for SIGTERM, then SIGKILL.
  if (!awaitEnd(*pid, std::chrono::seconds(1))) {
    kill(static_cast<pid_t>(*pid), SIGKILL);
    (void)awaitEnd(*pid, std::chrono::milliseconds(500));
  }
  return rt::Ok();
}

rt::Result<Eth2Addr> getEth2Addr() {
  // Asked first so that a missing interface gets its own message, apart from one that exists
  // without an address.
  if (if_nametoindex("eth2") == 0) {
    return rt::Fail(
        rt::Errorf("找不到网络接口\"eth2\": %w", rt::Error("no such network interface")));
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return rt::Fail(rt::Errorf("获取\"eth2\"的地址失败: %w", rt::Error(rt::ErrnoText(errno))));
  }
  // Empty while no IPv4 address has been met. The first one decides, for good or bad: an address
  // outside the private ranges stores a failure and ends the loop, even if a private one would
  // follow. Storing it instead of returning lets freeifaddrs run on every path.
  std::optional<rt::Result<Eth2Addr>> found;
  for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, so both pointers are tested before use.
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    if (std::strcmp(a->ifa_name, "eth2") != 0) continue;
    std::array<uint8_t, 4> ip{};
    if (!toIPv4(a->ifa_addr, ip)) continue;
    if (!isPrivate(ip.data())) {
      found = rt::Fail(rt::Errorf("分配给\"eth2\"的地址\"%s\"无效", dotted(ip.data())));
    } else {
      found = Eth2Addr{dotted(ip.data()), dotted(maskBytes(a->ifa_netmask).data())};
    }
  }
  freeifaddrs(list);
  if (!found) return rt::Fail(rt::Error("在\"eth2\"上未找到有效的IPv4 地址"));
  return *found;
}

// The process running this is not exempt, so it must have closed the device itself before the
// call. The returned pids are those that were signalled, which says nothing yet about whether they
// ended.
FreedPort freeTTYUSB0(const std::string& device) {
  FreedPort freed;
  std::set<long> seen;
  auto visit = [&](const std::string& dir, const std::string& path) {
    // Only entries directly inside a directory named fd are descriptor links; everything else in
    // /proc is dropped before the costlier readlink.
    if (dir.size() < 3 || dir.compare(dir.size() - 3, 3, "/fd") != 0) return;
    std::array<char, 4096> target{};
    // readlink writes no closing zero byte, so the comparison takes its length from n.
    ssize_t n = readlink(path.c_str(), target.data(), target.size() - 1);
    if (n <= 0 || device != std::string_view(target.data(), static_cast<size_t>(n))) return;
    // "/proc/<pid>/fd/<n>" and "/proc/<pid>/task/<tid>/fd/<n>" both name the
    // process in their third piece.
    size_t first = path.find('/', 1);
    if (first == std::string::npos) return;
    size_t second = path.find('/', first + 1);
    if (second == std::string::npos) return;
    // For "/proc/812/task/815/fd/4" first is 5 and second is 9, which cuts out "812".
    std::optional<long> pid = processId(path.substr(first + 1, second - first - 1));
    // A process shows up once per matching descriptor and again under each of its threads; the set
    // lets only the first hit through.
    if (!pid || !seen.insert(*pid).second) return;
    signalProcess(*pid);
    freed.pids.push_back(*pid);
  };
  // A trial opening: walkTree passes silently over what it cannot read, so without this an
  // unreadable /proc would look like a free port.
  DIR* root = opendir("/proc");
  if (root == nullptr) {
    freed.err = rt::Errorf("open /proc: %s", rt::ErrnoText(errno));
    return freed;
  }
  closedir(root);
  walkTree(std::string("/proc"), visit);
  return freed;
}

void waitPortReleased(const std::vector<long>& pids, const std::string& device,
                      std::chrono::milliseconds limit) {
  // Looks at the process's own fd directory only, since its threads share that table. For a
  // process that is gone the directory cannot be opened, the visitor never runs and the answer is
  // false.
  auto holds = [&](long pid) {
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    bool found = false;
    auto visit = [&](const std::string&, const std::string& path) {
      std::array<char, 4096> target{};
      ssize_t n = readlink(path.c_str(), target.data(), target.size() - 1);
      if (n > 0 && device == std::string_view(target.data(), static_cast<size_t>(n))) found = true;
    };
    walkTree(fdDir, visit);
    return found;
  };
  auto end = std::chrono::steady_clock::now() + limit;
  // Running out of time and a released port both end in a plain return, so the caller's next open
  // attempt shows which it was.
  while (std::chrono::steady_clock::now() < end) {
    bool any = false;
    // Once one holder is found the remaining pids are not scanned in this round.
    for (long pid : pids) any = any || holds(pid);
    if (!any) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void monitorEth2Udhcpc(const rt::Context& stop, std::chrono::milliseconds every) {
  rt::Ticker ticker(every);
  while (true) {
    // Index 0 stands for the first argument, the stop, so the order of the arguments matters.
    if (rt::WaitAny(stop, ticker) == 0) return;
    ticker.Consume();
    rt::Result<bool> alive = udhcpcEth2Exists();
    // A result can be valid and still say false, hence both tests. An error, such as a missing pid
    // file, counts as not alive and leads to a restart.
    baseapp::status::Set("modem.dhcp", alive && *alive);
    if (alive && *alive) continue;
    // Goes by the process list, not the pid file, because that file may be missing or out of date
    // while a client still runs.
    killAllUdhcpc();
    (void)disableEthBut2(stop);
    // No retry here: the next tick finds the client still missing and starts over. After a stop
    // the wait at the top of the loop ends the task.
    if (!dialupEth2(stop)) continue;
    if (rt::Result<Eth2Addr> addr = getEth2Addr()) {
      baseapp::status::Set("modem.eth2", addr->address + "/" + addr->mask);
      baseapp::status::Set("modem.dhcp", true);
      baseapp::log::Warn("[%s] \"eth2\"重新分配的地址: %s/%s!", kTag, addr->address, addr->mask);
    } else {
      baseapp::log::Error("[%s] 读取\"eth2\"地址时发生错误: %v!!", kTag, addr.error());
    }
  }
}

}  // namespace air720u
