// The GNSS link end to end on pseudo-terminals, with the simulated receiver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "air530z/air530z.h"
#include "air530z/driver/air530z.h"
#include "baseapp/log.h"
#include "gnss_sim/simulator.h"
#include "support/eventually.h"

// Runs the GNSS module over pseudo-terminals: the module opens the slave end as its serial port,
// while a simulated receiver or the test itself writes to the master end. Link owns the terminal
// pair and an optional in-process simulator; the last test spawns the simulator program instead
// and reads the slave path from its output. Results are judged by Position(), which folds a fix or
// an error into one string, and by the log entries LogWatch gathers. The module's state is
// process-wide, so ModuleExit must follow a start or the next test inherits a running link.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Must match the module's error text byte for byte, because the tests recognise "no position" by
// comparing with it.
constexpr char kNoFix[] = "未定位, 请稍后";
// The exact bytes expected from the module, in order. The two hex digits after "*" are the XOR of
// the characters between "$" and "*", so "PCAS11,1" gives 1C; an edited command needs a new
// checksum.
constexpr char kSetup[] =
    "$PCAS02,1000*2E\r\n$PCAS03,1,0,0,1,1,0,0,0,0,0,,,0,0*03\r\n$PCAS04,13,13,11*29\r\n"
    "$PCAS11,1*1C\r\n";

// Fixes take a few receiver epochs; generous for a loaded machine.
constexpr auto kFixWait = 30s;

using testsupport::Consistently;
using testsupport::Eventually;

// The module's start on a test device, with short pauses between attempts.
void StartOn(const std::string& device, rt::Context stop = {}) {
  air530z::Deps deps = air530z::DefaultDeps();
  deps.device = device;
  deps.retryPause = 10ms;
  deps.stop = stop;
  air530z::ModuleInitWith(deps);
}

// Every log entry while alive.
class LogWatch {
 public:
  LogWatch() {
    baseapp::SetLogObserver([this](baseapp::Level, std::string_view m) {
      std::lock_guard lock(mu_);
      // Copies the text, since the view need not outlive the callback. The lock is needed because
      // the link may log while the test thread counts.
      entries_.emplace_back(m);
    });
  }
  // The observer holds a pointer to this object, so it has to be removed before the members go.
  ~LogWatch() { baseapp::SetLogObserver(nullptr); }
  int Count(const std::string& needle) {
    std::lock_guard lock(mu_);
    int n = 0;
    // Counts entries, not occurrences: an entry holding the needle twice adds one.
    for (const auto& e : entries_) n += e.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// Every level reaches the observers, nothing is printed.
class QuietLog : public ::testing::Environment {
 public:
  void SetUp() override {
    baseapp::LogConfig cfg;
    cfg.Level = static_cast<uint32_t>(baseapp::Level::Trace);
    cfg.Target = 0;
    baseapp::InitLoggerWith(cfg, "");
  }
};
// Registered during static initialisation, hence before the tests run; GoogleTest takes ownership
// and deletes the object.
[[maybe_unused]] ::testing::Environment* const kQuietLog =
    ::testing::AddGlobalTestEnvironment(new QuietLog);

std::string Position() {
  auto pos = air530z::Get2DPosition();
  return pos ? pos->lat + "," + pos->lon : pos.error().Message();
}

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pty = gnss_sim::OpenPty();
    ASSERT_TRUE(pty.has_value()) << pty.error().Message();
    pty_ = *pty;
  }
  void TearDown() override {
    // The order matters: the module leaves the slave end first, then the simulator stops using the
    // master, and only then are the descriptors closed. Tests may already have called ModuleExit,
    // so a repeated call has to be harmless.
    air530z::ModuleExit();
    if (sim_) sim_->Stop();
    gnss_sim::ClosePty(pty_);
  }
  void Simulate(const std::string& script, int epochMs = 250) {
    auto track = gnss_sim::ParseTrack(script);
    // A failed assertion here leaves only this helper; the calling test goes on without a
    // simulator.
    ASSERT_TRUE(track.has_value()) << track.error().Message();
    sim_ = std::make_unique<gnss_sim::Simulator>(pty_.master, std::move(*track),
                                                 gnss_sim::Options{9600, epochMs, false, 7});
    sim_->Start();
  }
  void Start() { StartOn(pty_.slavePath); }

  gnss_sim::Pty pty_;
  std::unique_ptr<gnss_sim::Simulator> sim_;
};

TEST_F(Link, SilentReceiverGetsTheSetUpAndNoPosition) {
  Start();
  std::string received;
  ASSERT_TRUE(Eventually(
      [&] {
        char buffer[256];
        for (ssize_t n; (n = read(pty_.master, buffer, sizeof buffer)) > 0;)
          received.append(buffer, static_cast<size_t>(n));
        return received.size() >= sizeof kSetup - 1;
      },
      kFixWait));
  EXPECT_EQ(received, kSetup);
  EXPECT_TRUE(Consistently([&] { return Position() == kNoFix; }, 200ms));
  EXPECT_EQ(Position(), kNoFix);
}

TEST_F(Link, SplitLinesNoiseAndGarbageStillGiveTheFix) {
  LogWatch log;
  // Begins without a fix, then sends garbage, which the raw CR LF ends so that it cannot swallow
  // the first good sentence.
  Simulate(
      "at lat=31.123456 lon=121.654321\n"
      "set quality=0 rmc=V\nepochs 1\n"
      "garbage 50\nraw \\r\\n\n"
      "set quality=1 rmc=A hdop=0.9 used=9 gps=8 bd=6 split=1 noise=1 talker=gn\n"
      "epochs 1000\n");
  Start();
  ASSERT_TRUE(Eventually([] { return Position() != kNoFix; }, kFixWait)) << Position();
  EXPECT_EQ(Position(), "31.123456,121.654321");
  EXPECT_TRUE(Eventually(
      [&] {
        // Sats=9/14 comes from the script: 9 used, out of 8 gps plus 6 bd.
        return log.Count(
                   "[Air530Z] 已定位: lat=31.123456, lon=121.654321, HDOP=0.9, Sats=9/14, "
                   "DeltaMeters=0.0m, IsWeakPos=0") > 0;
      },
      kFixWait));
  EXPECT_NE(sim_->Received().find(kSetup), std::string::npos);
  air530z::ModuleExit();
  EXPECT_EQ(Position(), kNoFix);
}

TEST_F(Link, ArbitraryBytesDoNotStopTheLink) {
  Start();
  std::mt19937 rng(99);
  std::string noise(30000, '\0');
  // About one byte in seven is a newline, so the parser meets many short lines; the fixed seed
  // keeps the bytes the same in every run.
  for (char& c : noise) c = static_cast<char>(rng() % 7 == 0 ? '\n' : rng());
  for (size_t pos = 0; pos < noise.size();) {
    pollfd p = {pty_.master, POLLOUT, 0};
    ASSERT_GE(poll(&p, 1, 5000), 1);
    const ssize_t n = write(pty_.master, noise.data() + pos,
                            std::min<size_t>(1 + rng() % 300, noise.size() - pos));
    if (n > 0) pos += static_cast<size_t>(n);
  }
  EXPECT_EQ(Position(), kNoFix);
  // The simulator starts only after the test's own writes, so the two never mix on the master. Its
  // leading CR LF ends a noise line left open.
  Simulate("raw \\r\\n\nat lat=-33.856789 lon=-70.654321\nepochs 1000\n");
  ASSERT_TRUE(Eventually([] { return Position() != kNoFix; }, kFixWait));
  EXPECT_EQ(Position(), "-33.856789,-70.654321");
}

TEST_F(Link, PortThatDoesNotOpenIsReportedAtOnce) {
  LogWatch log;
  StartOn("/nonexistent/ttyGNSS");
  // Checked without waiting: the failure must be logged before StartOn returns.
  EXPECT_EQ(
      log.Count("[Air530Z] failed to open the \"/nonexistent/ttyGNSS:9600(none parity)\" device!!"),
      1);
  EXPECT_EQ(
      log.Count(
          "[Air530Z] 错误: an error occurred while calling the C.Air530Z_ComInit function(-2)!!"),
      1);
  EXPECT_EQ(Position(), kNoFix);
  char lat[64] = "keep", lon[64] = "keep";
  EXPECT_EQ(Air530Z_GetPos2D(lat, lon), -1);
  EXPECT_STREQ(lat, "keep");
  EXPECT_EQ(rt::CodeOf(air530z::air530Z_ComInitOn("/nonexistent/ttyGNSS")), -2)
      << "the error carries the driver's code";
}

// A process already stopping starts nothing: the port is not even tried.
TEST_F(Link, StartGivesUpSilentlyOnceStopped) {
  LogWatch log;
  rt::Context stop = rt::Context::WithCancel(rt::Context());
  stop.Cancel();
  StartOn("/nonexistent/ttyGNSS", stop);
  EXPECT_EQ(log.Count("/nonexistent/ttyGNSS"), 0);
  EXPECT_EQ(log.Count("[Air530Z]"), 0);
}

TEST_F(Link, ReadersAreSafeWhileTheLinkStartsAndStops) {
  Simulate("set hdop=0.9 gps=8 bd=6\nepochs 100000\n", 0);
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        auto pos = air530z::Get2DPosition();
        if (pos) {
          ++seen;
          // The script sets no position, so this is the simulator's default. A reader may see this
          // or the no-fix error, nothing in between.
          EXPECT_EQ(pos->lat, "31.123456");
        } else {
          EXPECT_EQ(pos.error().Message(), kNoFix);
        }
      }
    });
  for (int round = 0; round < 3; ++round) {
    Start();
    EXPECT_TRUE(Eventually([] { return Position() != kNoFix; }, kFixWait));
    air530z::ModuleExit();
    EXPECT_EQ(Position(), kNoFix);
  }
  // Must precede clear(), which joins the threads: their loops watch only this flag.
  stop = true;
  readers.clear();
  // Rules out a pass in which the readers never met a fix.
  EXPECT_GT(seen.load(), 0);
}

// The simulator program on its own pty, as the station-in-a-box runs it.
TEST(LinkWithSimulatorProgram, PublishesTheTrackPositions) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {GNSS_SIM_PROGRAM, "--scenario", "mixed", "--epoch-ms", "300", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Without closing the parent's write end, the read below would hang if the program died before
  // printing a line.
  close(out[1]);
  std::string slave;
  for (char c; read(out[0], &c, 1) == 1 && c != '\n';) slave += c;
  close(out[0]);
  ASSERT_FALSE(slave.empty());

  StartOn(slave);
  std::vector<std::string> published;
  Eventually(
      [&] {
        const std::string p = Position();
        // Records changes only, so a position polled repeatedly appears once.
        if (p != kNoFix && (published.empty() || published.back() != p)) published.push_back(p);
        return !published.empty() && published.back() == "31.123546,121.654321";
      },
      60s);
  air530z::ModuleExit();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // Demands a normal exit with code 0 after SIGTERM; death by the signal itself fails.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // First the steady fix, then, after the 10 m jump north, the new place.
  ASSERT_FALSE(published.empty());
  EXPECT_EQ(published.front(), "31.123456,121.654321");
  // The latitude grows by 0.000090 degrees; at about 111 km per degree that is the 10 m.
  EXPECT_EQ(published.back(), "31.123546,121.654321");
  EXPECT_EQ(Position(), kNoFix);
}

}  // namespace
