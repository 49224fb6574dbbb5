// The modem bring-up end to end, inside the test's own namespaces: a station
// with eth2, eth0, eth10, en0 and wlan0, the modem simulator on a pty bound at
// /dev/ttyUSB0 and GPIO files under /sys/class/gpio, and a carrier namespace
// serving DHCP on the other end of eth2. Needs root (as CI runs); skipped
// otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/files.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Consistently;
using testsupport::Eventually;
namespace fs = std::filesystem;

struct ShResult {
  int status;
  std::string out;
};

// Runs a bash command line, killed after `seconds`.
ShResult Sh(const std::string& cmd, int seconds = 30) {
  std::string line = "timeout -s KILL " + std::to_string(seconds) + " bash -c '" +
                     std::regex_replace(cmd, std::regex("'"), "'\\''") + "' 2>&1";
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

using testsupport::ReadFile;

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class Station : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || Sh("command -v unshare nsenter udhcpc busybox").status != 0) {
      GTEST_SKIP() << "needs root, unshare, nsenter, udhcpc and busybox";
    }
    char tmpl[] = "/tmp/air720u-world-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (dir_.empty()) return;
    // Sanitizer reports of the programs that ran in the station end up in their logs.
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() != ".log") continue;
      std::string text = ReadFile(e.path());
      if (text.find("Sanitizer") != std::string::npos) ADD_FAILURE() << e.path() << ":\n" << text;
    }
    Sh(std::string(AIR720U_WORLD_SH) + " down " + dir_);
  }

  void Up(const std::string& net, const std::string& simArgs = "") {
    auto r = Sh(std::string(AIR720U_WORLD_SH) + " up " + dir_ + " " + net + " " + MODEM_SIM_BIN +
                " " + simArgs);
    ASSERT_EQ(r.status, 0) << r.out;
    fs::copy_file(AIR720U_STATION_BIN, App("air720u_station"));
  }
  std::string App(const std::string& name) const { return dir_ + "/app/" + name; }
  std::string PidFile() const { return App("status/udhcpc.eth2.pid"); }
  ShResult In(const std::string& cmd, int seconds = 30) {
    return Sh(std::string(AIR720U_WORLD_SH) + " run " + dir_ + " sh -c '" + cmd + "'", seconds);
  }
  // Starts the station program in the background; its output goes to `log`.
  void Start(const std::string& args, const std::string& log) {
    std::string path = fs::exists(dir_ + "/bin") ? " env PATH=" + dir_ + "/bin " : " ";
    auto r = Sh(std::string(AIR720U_WORLD_SH) + " run " + dir_ + path + App("air720u_station") +
                " " + args + " >" + dir_ + "/" + log + " 2>&1 &");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  std::string Log(const std::string& log) const { return ReadFile(dir_ + "/" + log); }
  // Waits until the log holds `needle` `times` times.
  bool WaitLog(const std::string& log, const std::string& needle, std::chrono::seconds limit,
               int times = 1) {
    return Eventually([&] { return Count(Log(log), needle) >= times; }, limit, 100ms);
  }
  std::string LinkFlags(const std::string& name) {
    auto r = In("ip -o link show dev " + name);
    auto lt = r.out.find('<');
    auto gt = r.out.find('>');
    return lt == std::string::npos || gt == std::string::npos ? "missing"
                                                              : r.out.substr(lt, gt - lt + 1);
  }
  static bool AdminUp(const std::string& flags) {
    return flags.find(",UP") != std::string::npos || flags.find("<UP") != std::string::npos;
  }

  std::string dir_;
};

TEST_F(Station, BringUpSupervisionAndExit) {
  ASSERT_NO_FATAL_FAILURE(Up("private"));
  // A DHCP client on another interface: every client is to be stopped.
  ASSERT_EQ(In("udhcpc -f -i en0 >/dev/null 2>&1 & echo started").status, 0);
  ASSERT_TRUE(WaitLog("sim.log", "modem on", 10s));
  Start("bringup --hold-until " + dir_ + "/release", "run.log");
  // The last line the station writes before it holds.
  ASSERT_TRUE(WaitLog("run.log", "second ModuleInit=", 60s)) << Log("run.log");
  std::string log = Log("run.log");
  ASSERT_NE(log.find("ModuleInit=true"), std::string::npos) << log;
  EXPECT_NE(log.find("模块IMEI: 866714041234565"), std::string::npos);
  EXPECT_NE(log.find("模块RSSI: 24"), std::string::npos);
  EXPECT_NE(log.find("SIM卡状态: true"), std::string::npos);
  EXPECT_NE(log.find("SIM卡ICCID: 89860321245512345678"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      log, std::regex("LOG info \\[Air720U\\] \"eth2\"分配的地址: 192\\.168\\.77\\.1[0-5][0-9]/"
                      "255\\.255\\.255\\.0")))
      << log;
  EXPECT_NE(log.find("port-held=no"), std::string::npos) << "the AT channel is closed again";
  EXPECT_TRUE(std::regex_search(log, std::regex("LOG error \\[Air720U\\] udhcpc: "))) << log;
  EXPECT_NE(log.find("second ModuleInit=true"), std::string::npos);

  EXPECT_FALSE(AdminUp(LinkFlags("eth0"))) << LinkFlags("eth0");
  EXPECT_FALSE(AdminUp(LinkFlags("eth10"))) << LinkFlags("eth10");
  EXPECT_TRUE(AdminUp(LinkFlags("eth2"))) << LinkFlags("eth2");
  EXPECT_TRUE(AdminUp(LinkFlags("en0"))) << LinkFlags("en0");
  EXPECT_TRUE(AdminUp(LinkFlags("wlan0"))) << LinkFlags("wlan0");
  EXPECT_EQ(Count(In("ps -eo args").out, "udhcpc -f -i en0"), 0) << "the other client was stopped";
  ASSERT_TRUE(WaitLog("sim.log", "command AT+ICCID", 5s));
  EXPECT_TRUE(Consistently([&] { return Count(Log("sim.log"), "command ") <= 6; }, 300ms));
  std::string sim = Log("sim.log");
  EXPECT_EQ(Count(sim, "command "), 6) << "the second ModuleInit talked to the modem\n" << sim;

  // The DHCP client dies: restarted, new address logged at warn level.
  ASSERT_EQ(In("kill $(cat " + PidFile() + ")").status, 0);
  EXPECT_TRUE(WaitLog("run.log", "LOG warn [Air720U] \"eth2\"重新分配的地址: 192.168.77.", 15s))
      << Log("run.log");
  // A pid file that is not a number counts as a dead client. The restarted
  // client writes its pid file once more after going to the background.
  EXPECT_TRUE(Eventually(
      [&] {
        std::string pid = ReadFile(PidFile());
        pid = pid.substr(0, pid.find('\n'));
        return !pid.empty() && In("pgrep -x udhcpc").out == pid + "\n";
      },
      10s, 100ms));
  std::ofstream(PidFile()) << "not-a-pid\n";
  EXPECT_TRUE(WaitLog("run.log", "LOG warn [Air720U] \"eth2\"重新分配的地址: 192.168.77.", 15s, 2))
      << Log("run.log");

  std::ofstream(dir_ + "/release") << "";
  ASSERT_TRUE(WaitLog("run.log", "ModuleExit done imei=\n", 30s)) << Log("run.log");
  EXPECT_TRUE(Eventually([&] { return In("pgrep -x udhcpc").status != 0; }, 10s, 100ms))
      << "ModuleExit stops the DHCP client\n"
      << In("ps -eo pid,stat,args").out << Log("run.log");
}

TEST_F(Station, NoSimCard) {
  ASSERT_NO_FATAL_FAILURE(Up("private", "--no-sim"));
  Start("bringup", "run.log");
  ASSERT_TRUE(WaitLog("run.log", "port-held=", 60s)) << Log("run.log");
  std::string log = Log("run.log");
  EXPECT_NE(log.find("ModuleInit=false"), std::string::npos) << log;
  EXPECT_NE(log.find("[Air720U] 错误: an error occurred while calling the "
                     "C.Air720U_IsSimCardReady() function(-5)!!"),
            std::string::npos)
      << log;
  // The status gives the modem's refusal in words.
  EXPECT_NE(log.find("status lastError=an error occurred while calling the "
                     "C.Air720U_IsSimCardReady() function(-5) (the modem answered +CME ERROR: "
                     "10: no SIM card inserted)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("port-held=no"), std::string::npos);
  EXPECT_NE(log.find("identity imei=866714041234565 rssi=24 iccid=\n"), std::string::npos)
      << "a failed bring-up keeps what it read";
  EXPECT_NE(log.find("after ModuleExit imei=866714041234565 rssi=24\n"), std::string::npos)
      << "ModuleExit of a module that never started changes nothing";
  EXPECT_EQ(log.find("udhcpc"), std::string::npos) << "no DHCP client without a SIM";
}

TEST_F(Station, NonPrivateAddressIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Up("public"));
  Start("bringup", "run.log");
  ASSERT_TRUE(WaitLog("run.log", "ModuleInit=", 60s)) << Log("run.log");
  std::string log = Log("run.log");
  EXPECT_NE(log.find("ModuleInit=false"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex("\\[Air720U\\] 读取\"eth2\"地址时发生错误: 分配给\"eth2\"的地址"
                      "\"198\\.51\\.100\\.1[0-5][0-9]\"无效!!")))
      << log;
  // The failed start stops the DHCP client it started, which holds a lease.
  EXPECT_NE(In("pgrep -x udhcpc").status, 0)
      << "a DHCP client was left behind\n" << In("ps -eo pid,stat,args").out;
}

TEST_F(Station, PortHolderIsSignalledOnce) {
  ASSERT_NO_FATAL_FAILURE(Up("private"));
  Start("hold " + dir_ + "/terms", "hold.log");
  ASSERT_TRUE(WaitLog("hold.log", "holding pid=", 10s)) << Log("hold.log");
  Start("bringup", "run.log");
  ASSERT_TRUE(WaitLog("run.log", "ModuleInit=", 60s)) << Log("run.log");
  std::string log = Log("run.log");
  EXPECT_NE(log.find("failed to open the \"/dev/ttyUSB0:115200(none parity)\" device!!"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ModuleInit=true"), std::string::npos) << log;
  EXPECT_TRUE(Eventually([&] { return !ReadFile(dir_ + "/terms").empty(); }, 10s));
  EXPECT_TRUE(Consistently([&] { return ReadFile(dir_ + "/terms") == "TERM\n"; }, 700ms));
  EXPECT_EQ(ReadFile(dir_ + "/terms"), "TERM\n") << "one SIGTERM for two descriptors";
}

TEST_F(Station, SilentModemIsPowerCycled) {
  ASSERT_NO_FATAL_FAILURE(Up("private", "--silent --off-ms 6000"));
  Start("bringup", "run.log");
  ASSERT_TRUE(WaitLog("run.log", "ModuleInit=", 90s)) << Log("run.log");
  std::string log = Log("run.log");
  EXPECT_NE(log.find("ModuleInit=true"), std::string::npos) << log;
  EXPECT_NE(log.find("timeout occurred while waiting for the \"ATE0\" command's ack!!"),
            std::string::npos);
  EXPECT_NE(log.find("failed to close echo mode!!"), std::string::npos);
  // The modem is off the line for a while: the port fails to open, and the
  // attempts come 5 s apart.
  std::regex openFail("\\n *([0-9.]+) LOG error [^\\n]*failed to open the");
  std::vector<double> at;
  for (std::sregex_iterator i(log.begin(), log.end(), openFail), e; i != e; ++i)
    at.push_back(std::stod((*i)[1]));
  ASSERT_GE(at.size(), 1u) << log;
  std::regex success("\\n *([0-9.]+) LOG info \\[Air720U\\] 模块IMEI");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, success));
  EXPECT_GT(std::stod(m[1]) - at.back(), 4.5);
  EXPECT_LT(std::stod(m[1]) - at.back(), 7.0);
  // Plain files, not sysfs: a short write leaves the old tail behind.
  EXPECT_EQ(ReadFile(dir_ + "/gpio/gpio116/value").substr(0, 1), "0");
  EXPECT_EQ(ReadFile(dir_ + "/gpio/gpio116/direction"), "out");
  EXPECT_EQ(ReadFile(dir_ + "/gpio/export"), "116");
  EXPECT_NE(Log("sim.log").find("modem absent"), std::string::npos);
}

TEST_F(Station, ForcedRepowerOfAnAnsweringModem) {
  ASSERT_NO_FATAL_FAILURE(Up("private", "--off-ms 1000"));
  Start("bringup --force", "run.log");
  ASSERT_TRUE(WaitLog("run.log", "ModuleInit=", 60s)) << Log("run.log");
  std::string log = Log("run.log");
  EXPECT_NE(log.find("ModuleInit=true"), std::string::npos) << log;
  std::string sim = Log("sim.log");
  EXPECT_NE(sim.find("modem absent\nmodem present"), std::string::npos) << sim;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(log, m, std::regex("\\n *([0-9.]+) LOG info \\[Air720U\\] 模块IMEI")));
  EXPECT_GT(std::stod(m[1]), 9.5) << "5 s on the power line, then 5 s before opening";
}

// The time (seconds since the station program started) of the first line of
// `log` that matches `re`, or -1.
double LineTime(const std::string& log, const std::string& re) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex("\\n *([0-9.]+) " + re))) return -1;
  return std::stod(m[1]);
}

// A stop while the bring-up pauses between two open attempts (5 s apart) ends
// the bring-up at once, without an error line. The stop is a stop signal, or
// the cancel of the stop the bring-up was given (a reset overtaken by the stop).
TEST_F(Station, StopDuringTheOpenRetries) {
  for (const bool bySignal : {true, false}) {
    SCOPED_TRACE(bySignal ? "stop signal" : "the given stop");
    if (!bySignal) {
      TearDown();
      SetUp();
    }
    // No modem on the line: power cycle, then attempts 5 s apart that keep failing.
    ASSERT_NO_FATAL_FAILURE(Up("private", "--start-absent --off-ms 60000"));
    Start(bySignal ? "bringup --watch-signals" : "bringup --abort-on " + dir_ + "/abort", "run.log");
    ASSERT_TRUE(WaitLog("run.log", "failed to open the", 30s)) << Log("run.log");
    std::smatch m;
    std::string log = Log("run.log");
    ASSERT_TRUE(std::regex_search(log, m, std::regex("pid=([0-9]+)")));
    if (bySignal) {
      ASSERT_EQ(In("kill -TERM " + m[1].str()).status, 0);
    } else {
      std::ofstream(dir_ + "/abort") << "";
    }
    // The port check is written right after the result line.
    ASSERT_TRUE(WaitLog("run.log", "port-held=", 15s)) << Log("run.log");
    log = Log("run.log");
    EXPECT_NE(log.find("ModuleInit=false"), std::string::npos) << log;
    EXPECT_EQ(log.find("错误"), std::string::npos) << "a stop is not an error\n" << log;
    EXPECT_NE(log.find("port-held=no"), std::string::npos);
    double stopped = LineTime(log, bySignal ? "LOG info Received signal: terminated" : "abort");
    double ended = LineTime(log, "ModuleInit=");
    ASSERT_GE(stopped, 0) << log;
    EXPECT_LT(ended - stopped, 2.0) << "the 5 s pause did not end with the stop\n" << log;
    EXPECT_NE(Log("sim.log").find("modem absent"), std::string::npos);
    EXPECT_EQ(ReadFile(dir_ + "/gpio/export"), "116") << "the missing port led to a power cycle";
  }
}

TEST_F(Station, MissingDhcpClient) {
  ASSERT_NO_FATAL_FAILURE(Up("private"));
  // Everything the bring-up runs except udhcpc.
  std::string bin = dir_ + "/bin";
  fs::create_directories(bin);
  for (const char* tool : {"sh", "ps", "grep", "awk", "ip"}) {
    auto r = Sh(std::string("command -v ") + tool);
    std::string path = r.out.substr(0, r.out.find('\n'));
    fs::create_symlink(fs::canonical(path), bin + "/" + tool);
  }
  Start("bringup", "run.log");
  ASSERT_TRUE(WaitLog("run.log", "ModuleInit=", 60s)) << Log("run.log");
  std::string log = Log("run.log");
  EXPECT_NE(log.find("ModuleInit=false"), std::string::npos) << log;
  EXPECT_NE(
      log.find("[Air720U] 拨号连接\"eth2\"时发生错误: \"eth2\"请求地址失败: exec: \"udhcpc\""),
      std::string::npos)
      << log;
}

TEST_F(Station, PidFileStaleOrNotANumber) {
  ASSERT_NO_FATAL_FAILURE(Up("private"));
  fs::create_directories(App("status"));
  std::ofstream(PidFile()) << " 999999 \n";
  auto r = In(App("air720u_station") + " exists");
  EXPECT_NE(r.out.find("alive=false err=none"), std::string::npos) << r.out;
  std::ofstream(PidFile()) << "abc";
  r = In(App("air720u_station") + " exists");
  EXPECT_NE(r.out.find("alive=false err=strconv.Atoi: parsing \"abc\": invalid syntax"),
            std::string::npos)
      << r.out;
  // A live process is found; pid 1 of the station stands in for the client.
  std::ofstream(PidFile()) << "1\n";
  r = In(App("air720u_station") + " exists");
  EXPECT_NE(r.out.find("alive=true err=none"), std::string::npos) << r.out;
}

}  // namespace
