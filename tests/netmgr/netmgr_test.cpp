#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "loopback.h"
#include "netmgr/netmgr.h"
#include "support/eventually.h"
#include "support/threads.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testsupport::Consistently;
using testsupport::Eventually;

// A scripted world around the service loop: probe results, login state, NTP
// outcome and modem resets, all set and observed by the test.
struct World {
  std::atomic<bool> dns{true}, ping{true}, tcp{true}, http{true};
  std::atomic<bool> login{false};
  std::atomic<int> checks{0};
  std::atomic<int> ntpFailuresLeft{0};
  std::atomic<int> ntpCalls{0};
  std::atomic<bool> ntpCalledWhileSynced{false};
  netmgr::State state;
  std::mutex mu;
  std::vector<std::pair<Steady::time_point, Steady::time_point>> resets;  // start, end

  size_t resetCount() {
    std::lock_guard lk(mu);
    return resets.size();
  }

  netmgr::Deps deps(rt::Context stop) {
    return netmgr::Deps{
        .checkNetwork =
            [this](const rt::Context&) {
              ++checks;
              return netmgr::NetStatus{dns.load(), ping.load(), tcp.load(), http.load()};
            },
        .isLogin = [this] { return login.load(); },
        .syncNtpTime = [this]() -> rt::Status {
          ++ntpCalls;
          if (state.ntpSynced.load() != 0) ntpCalledWhileSynced = true;
          if (ntpFailuresLeft.load() > 0) {
            --ntpFailuresLeft;
            return rt::Fail("所有NTP服务器请求失败或无有效时间");
          }
          return rt::Ok();
        },
        .resetModem =
            [this](const rt::Context&) {
              auto start = Steady::now();
              std::this_thread::sleep_for(30ms);
              std::lock_guard lk(mu);
              resets.emplace_back(start, Steady::now());
            },
        .firstCheck = 10ms,
        .retryPeriod = 10ms,
        .okPeriod = 20ms,
        .offlineLimit = 300ms,
        .stop = stop,
    };
  }
};

// Runs the loop on its own thread; cancelling its stop must end it.
class Running {
 public:
  Running(World& w, std::function<void(netmgr::Deps&)> tweak = nullptr)
      : stop_(rt::Context::WithCancel(rt::Context())) {
    netmgr::Deps deps = w.deps(stop_);
    if (tweak) tweak(deps);
    done_ = std::async(std::launch::async, [&w, deps] { netmgr::serviceRun(w.state, deps); });
  }
  /// True when the loop ended within a generous limit after its stop.
  bool Stop() {
    stop_.Cancel();
    return done_.wait_for(10s) == std::future_status::ready;
  }
  ~Running() {
    if (done_.valid() && !Stop()) std::abort();  // a hung loop must not hang the suite
  }

 private:
  rt::Context stop_;
  std::future<void> done_;
};

TEST(ServiceRun, PingBlockedButTcpUpCountsAsUsable) {
  // Real probes against loopback servers; only ping is refused.
  netmgr_test::TcpListener dns;
  World w;
  Running run(w, [&](netmgr::Deps& svc) {
    netmgr::Endpoints ep{.webHost = "localhost",
                         .httpPort = netmgr_test::UnusedPort(SOCK_STREAM),
                         .dnsResolver = "127.0.0.1",
                         .dnsPort = dns.port()};
    svc.checkNetwork = [ep](const rt::Context&) {
      return netmgr::CheckNetwork(ep, [](const std::vector<std::string>&, const rt::ExecOptions&) {
        rt::ExecResult r;
        r.exitCode = 1;
        r.err = rt::Error("exit status 1");
        return r;
      });
    };
  });
  ASSERT_TRUE(Eventually([&] { return w.state.ntpSynced.load() == 1; }));
  EXPECT_EQ(w.state.inetAvailable.load(), 1);
  EXPECT_EQ(w.state.offlineSince.load(), 0);
  EXPECT_TRUE(run.Stop());
}

// A cycle whose probes the stop cut short says nothing about the network: the
// loop returns without acting on it (no state change, no NTP, no reset).
TEST(ServiceRun, CycleCutShortByTheStopIsNotActedOn) {
  World w;
  netmgr::Deps svc = w.deps(rt::Context::WithCancel(rt::Context()));
  svc.checkNetwork = [&](const rt::Context& stop) {
    ++w.checks;
    stop.Cancel();
    return netmgr::NetStatus{true, true, true, true};
  };
  netmgr::serviceRun(w.state, svc);  // returns, or the test hangs
  EXPECT_EQ(w.checks.load(), 1);
  EXPECT_EQ(w.state.inetAvailable.load(), 0);
  EXPECT_EQ(w.ntpCalls.load(), 0);
}

TEST(ServiceRun, NtpIsRetriedAtTheNextOnlineCycleAndSetOnce) {
  World w;
  w.ntpFailuresLeft = 2;
  Running run(w);
  ASSERT_TRUE(Eventually([&] { return w.state.ntpSynced.load() == 1; }));
  EXPECT_EQ(w.ntpCalls.load(), 3);
  int checks = w.checks.load();
  ASSERT_TRUE(Eventually([&] { return w.checks.load() >= checks + 5; }));
  EXPECT_EQ(w.ntpCalls.load(), 3);
  EXPECT_FALSE(w.ntpCalledWhileSynced.load());
  EXPECT_TRUE(run.Stop());
}

TEST(ServiceRun, NoNtpWhileUnusableAndNoResetBeforeFirstOnline) {
  World w;
  w.dns = false;
  Running run(w, [](netmgr::Deps& svc) { svc.offlineLimit = 20ms; });
  ASSERT_TRUE(Eventually([&] { return w.checks.load() >= 30; }));
  EXPECT_EQ(w.resetCount(), 0u);
  EXPECT_EQ(w.ntpCalls.load(), 0);
  EXPECT_EQ(w.state.inetAvailable.load(), 0);
  EXPECT_EQ(w.state.offlineSince.load(), 0);
  EXPECT_EQ(netmgr::OfflineDuration(w.state), 0ns);
  EXPECT_TRUE(run.Stop());
}

TEST(ServiceRun, DnsFailingResetsOnlyAfterTheOfflineTimeWhileLoggedOut) {
  constexpr auto kLimit = 300ms;
  World w;
  w.login = true;
  Running run(w);
  ASSERT_TRUE(Eventually([&] { return w.state.inetAvailable.load() == 1; }));

  auto wentDown = Steady::now();
  auto wentDownSys = std::chrono::system_clock::now();
  w.dns = false;
  ASSERT_TRUE(Eventually([&] { return w.state.inetAvailable.load() == 0; }));
  auto since =
      std::chrono::system_clock::time_point(std::chrono::nanoseconds(w.state.offlineSince.load()));
  EXPECT_GE(since, wentDownSys);
  EXPECT_LE(since, std::chrono::system_clock::now());

  // Logged in: the outage may last, the modem is left alone.
  int checks = w.checks.load();
  EXPECT_TRUE(Consistently([&] { return w.resetCount() == 0; }, 3 * kLimit));
  ASSERT_TRUE(Eventually([&] { return w.checks.load() >= checks + 10; }));
  EXPECT_GE(netmgr::OfflineDuration(w.state), kLimit);
  EXPECT_EQ(w.resetCount(), 0u);

  // Logged out: resets come, each at least the offline time after the last one ended.
  w.login = false;
  ASSERT_TRUE(Eventually([&] { return w.resetCount() >= 3; }));
  {
    std::lock_guard lk(w.mu);
    EXPECT_GE(w.resets[0].first - wentDown, kLimit);
    for (size_t i = 1; i < w.resets.size(); ++i) {
      EXPECT_GE(w.resets[i].first - w.resets[i - 1].second, kLimit - 5ms) << "reset " << i;
    }
  }

  // Back online: the outage is over and resets stop.
  w.dns = true;
  ASSERT_TRUE(Eventually([&] { return w.state.inetAvailable.load() == 1; }));
  EXPECT_EQ(w.state.offlineSince.load(), 0);
  EXPECT_EQ(netmgr::OfflineDuration(w.state), 0ns);
  size_t resets = w.resetCount();
  checks = w.checks.load();
  ASSERT_TRUE(Eventually([&] { return w.checks.load() >= checks + 20; }));
  EXPECT_EQ(w.resetCount(), resets);
  EXPECT_TRUE(run.Stop());
}

TEST(ServiceRun, StopEndsTheLoopWhileItWaits) {
  World w;
  Running run(w, [](netmgr::Deps& svc) { svc.firstCheck = 1h; });
  EXPECT_TRUE(run.Stop());
  EXPECT_EQ(w.checks.load(), 0);
}

TEST(WaitAllOK, FalseAfterTheLimitOnADeadNetwork) {
  netmgr::State state;
  state.inetAvailable = 1;  // the clock was never set
  auto start = Steady::now();
  EXPECT_FALSE(netmgr::WaitAllOK(state, 300ms));
  auto took = Steady::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST(WaitAllOK, TrueSoonAfterBothFlagsAreSet) {
  netmgr::State state;
  std::atomic<int64_t> setAt{0};
  std::atomic<bool> returned{false};
  const pid_t waiter = testsupport::ThisThreadId();
  std::jthread setter([&] {
    EXPECT_TRUE(Eventually([&] { return testsupport::ThreadAsleep(waiter); }));
    state.inetAvailable = 1;
    // One flag alone ends nothing: the call polls several times meanwhile.
    EXPECT_TRUE(Consistently([&] { return !returned.load(); }, 200ms));
    setAt = Steady::now().time_since_epoch().count();
    state.ntpSynced = 1;
  });
  EXPECT_TRUE(netmgr::WaitAllOK(state, 10s));
  auto end = Steady::now();
  returned = true;
  ASSERT_NE(setAt.load(), 0) << "returned before both flags were set";
  EXPECT_LT(end - Steady::time_point(Steady::duration(setAt.load())), 2s);
}

TEST(WaitAllOK, EndsAtOnceWhenTheProcessStops) {
  netmgr::State state;
  const rt::Context stop = rt::Context::WithCancel(rt::Context());
  // The stop comes while the call waits.
  const pid_t waiter = testsupport::ThisThreadId();
  std::jthread stopper([&] {
    EXPECT_TRUE(Eventually([&] { return testsupport::ThreadAsleep(waiter); }));
    stop.Cancel();
  });
  auto start = Steady::now();
  EXPECT_FALSE(netmgr::WaitAllOK(state, 30s, stop));
  EXPECT_LT(Steady::now() - start, 5s) << "waited for the limit instead of the stop";
}

using testsupport::ThreadCount;

TEST(ServiceRun, AWallClockStepDoesNotLengthenTheOutage) {
  World w;
  Running run(w, [](netmgr::Deps& svc) { svc.offlineLimit = 1h; });
  ASSERT_TRUE(Eventually([&] { return w.state.inetAvailable.load() == 1; }));
  w.dns = false;
  ASSERT_TRUE(Eventually([&] { return w.state.inetAvailable.load() == 0; }));
  // The MCU's time sync moves the wall clock two hours ahead: seen from the
  // recorded wall time, the outage now looks two hours long.
  w.state.offlineSince -= std::chrono::nanoseconds(2h).count();
  int checks = w.checks.load();
  ASSERT_TRUE(Eventually([&] { return w.checks.load() >= checks + 10; }));
  EXPECT_EQ(w.resetCount(), 0u);
  EXPECT_LT(netmgr::OfflineDuration(w.state), 1min);
  EXPECT_TRUE(run.Stop());
}

TEST(OfflineDuration, CountsOnlyWhileOfflineWithAKnownStart) {
  netmgr::State state;
  auto wallNow = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  auto monoNow =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch());
  state.offlineSince = (wallNow - 1h).count();  // the wall clock was stepped since
  state.offlineSinceMono = (monoNow - 2s).count();
  auto d = netmgr::OfflineDuration(state);
  EXPECT_GE(d, 2s);
  EXPECT_LT(d, 10s);
  state.inetAvailable = 1;
  EXPECT_EQ(netmgr::OfflineDuration(state), 0ns);
  state.inetAvailable = 0;
  state.offlineSince = 0;
  EXPECT_EQ(netmgr::OfflineDuration(state), 0ns);
}

TEST(DriverCallbacks, ReportTheModuleFactsAsIntegers) {
  // ModuleInit never runs in tests (it would probe the production endpoints).
  EXPECT_EQ(RTU_IsInetAvailable(), 0);
  EXPECT_EQ(RTU_IsSyncedNtpTime(), 0);
  EXPECT_FALSE(netmgr::WaitAllOK(50ms));
}

// The module's loop, once per process (so one test, the last: it leaves the
// module's facts set). ModuleExit ends it while a modem reset is under way,
// waiting for the reset, which gives up once the module's stop is done (a child
// of the stop given, which stays open); no thread is left behind.
TEST(Module, ExitWaitsForAResetUnderWayAndLeavesNoThread) {
  // A sanitizer starts a helper thread of its own with the first thread: let
  // that happen before counting.
  std::thread([] {}).join();
  const int before = ThreadCount();
  World w;
  std::atomic<bool> resetStarted{false}, resetEnded{false};
  netmgr::Deps svc = w.deps(rt::Context());
  svc.checkNetwork = [&w](const rt::Context&) {
    // Online once, then gone: the reset follows the offline limit.
    bool first = w.checks++ == 0;
    return netmgr::NetStatus{first, first, first, first};
  };
  svc.resetModem = [&](const rt::Context& stop) {
    resetStarted = true;
    stop.Wait();  // a bring-up that gives up on the stop
    resetEnded = true;
  };
  netmgr::ModuleInitWith(svc);
  ASSERT_TRUE(Eventually([&] { return resetStarted.load(); }));
  EXPECT_GT(ThreadCount(), before);
  netmgr::ModuleExit();
  EXPECT_TRUE(resetEnded.load()) << "ModuleExit returned while the reset ran";
  // The module's waits end with its stop too.
  auto start = Steady::now();
  EXPECT_FALSE(netmgr::WaitAllOK(30s));
  EXPECT_LT(Steady::now() - start, 5s) << "waited for the limit instead of the module's stop";
  EXPECT_TRUE(Eventually([&] { return ThreadCount() == before; }, 5s));
  netmgr::ModuleInitWith(svc);  // nothing starts again after the stop
  EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
