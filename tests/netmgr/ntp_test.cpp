/*
 * Checks the time query, the choice among several servers' answers and the setting of the system
 * clock. Servers on the loopback answer with a chosen stratum, transmit time and delay, so the
 * returned time shows which answer was believed. The clock itself is reached through a replaceable
 * step: SyncNTPTime takes a callback, and setSystemTime takes a command runner that FakeDate
 * points at its own script. That script writes its arguments to a file, which the tests read back
 * after the call.
 */
#include "netmgr/ntp.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "loopback.h"
#include "netmgr/sntp.h"
#include "support/local_time.h"

namespace {

using namespace std::chrono_literals;
using netmgr_test::Chronyd;
using netmgr_test::FakeNtpServer;
using netmgr_test::NtpAnswer;
using testsupport::TempDir;
using SysClock = std::chrono::system_clock;

// Subtracts the earlier from the later, because a negative difference would pass every upper bound
// the tests put on it.
std::chrono::nanoseconds AbsDiff(SysClock::time_point a, SysClock::time_point b) {
  return a > b ? a - b : b - a;
}

TEST(Sntp, RealChronydGivesItsTimeAndStratum) {
  Chronyd chronyd;
  ASSERT_TRUE(chronyd.ready()) << chronyd.log();

  auto r = netmgr::sntp::Query(chronyd.address(), 2s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stratum, 2);
  ASSERT_TRUE(r->transmitTime);
  EXPECT_LT(AbsDiff(*r->transmitTime, SysClock::now()), 5s);

  // The whole NTP step over a live server, a silent one and a closed port, with the
  // clock setter replaced: the live server's time is the one set.
  FakeNtpServer silent({.silent = true});
  std::string closed = "127.0.0.1:" + std::to_string(netmgr_test::UnusedPort(SOCK_DGRAM));
  // Stays empty unless the setter runs, so a success that sets nothing is caught too.
  std::optional<SysClock::time_point> set;
  auto status = netmgr::SyncNTPTime({chronyd.address(), silent.address(), closed}, 1s,
                                    [&](SysClock::time_point t) {
                                      set = t;
                                      return rt::Ok();
                                    });
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_TRUE(set);
  EXPECT_LT(AbsDiff(*set, SysClock::now()), 5s);
}

TEST(Sntp, SilentServerTimesOutWithinTheLimit) {
  FakeNtpServer silent({.silent = true});
  auto start = std::chrono::steady_clock::now();
  auto r = netmgr::sntp::Query(silent.address(), 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("i/o timeout"), std::string::npos) << r.error().Message();
  // The lower bound shows that the query waits out its whole limit; the single request below shows
  // that it does not resend meanwhile.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(silent.requests(), 1);
}

TEST(Sntp, IgnoresRepliesThatDoNotAnswerTheRequest) {
  // An hour off the local clock, so a result taken from that clock cannot pass the 1 ms check.
  auto want = SysClock::now() - 1h;
  FakeNtpServer server({.stratum = 3, .transmit = want, .strayFirst = true});
  auto r = netmgr::sntp::Query(server.address(), 2s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stratum, 3);
  ASSERT_TRUE(r->transmitTime);
  EXPECT_LT(AbsDiff(*r->transmitTime, want), 1ms);
}

TEST(Sntp, PortParameterAndZeroTransmitTime) {
  FakeNtpServer server({.stratum = 1, .transmit = {}});
  auto port = static_cast<uint16_t>(std::stoi(server.address().substr(10)));
  auto r = netmgr::sntp::Query("127.0.0.1", 2s, port);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->stratum, 1);
  // A default time_point in the answer must come back as no time at all, while the query still
  // succeeds and reports the stratum.
  EXPECT_FALSE(r->transmitTime);
}

TEST(Sntp, RejectsMalformedServerAddresses) {
  // In order: port zero, a port above 65535, a port that is no number, an unclosed bracket and an
  // empty host.
  for (const char* server : {"127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:x", "[::1", ":123"}) {
    auto r = netmgr::sntp::Query(server, 1s);
    EXPECT_FALSE(r) << server;
  }
}

struct AccurateCase {
  const char* name;
  std::vector<NtpAnswer> answers;
  int want;  // index of the answer whose time is returned; -1: the error
};

TEST(GetAccurateTime, PicksLowestStratumThenFirstArrival) {
  auto now = SysClock::now();
  // Answers within a case lie whole hours apart, so the 1 ms comparison below identifies the
  // server that was chosen.
  auto at = [&](int hours) { return now - std::chrono::hours(hours); };
  // Together the cases fix the accepted strata at 1 to 5. A 400 ms delay makes an answer arrive
  // later than its place in the list, which separates arrival order from list order.
  const AccurateCase cases[] = {
      {"strata 0 and 16 only",
       {{.stratum = 0, .transmit = at(1)}, {.stratum = 16, .transmit = at(2)}},
       -1},
      {"stratum 6 is too far", {{.stratum = 6, .transmit = at(1)}}, -1},
      {"stratum 2 wins over an earlier 3",
       {{.stratum = 3, .transmit = at(1)}, {.stratum = 2, .transmit = at(2), .delay = 400ms}},
       1},
      {"first of two stratum-2 answers",
       {{.stratum = 2, .transmit = at(1), .delay = 400ms}, {.stratum = 2, .transmit = at(2)}},
       1},
      {"empty time is not valid",
       {{.stratum = 1, .transmit = {}}, {.stratum = 4, .transmit = at(3)}},
       1},
      {"silent server", {{.silent = true}, {.stratum = 5, .transmit = at(4)}}, 1},
      {"no servers", {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<FakeNtpServer>> servers;
    std::vector<std::string> names;
    // The servers are held in the outer vector so that they keep answering until the query below
    // has returned.
    for (const auto& a : c.answers) {
      servers.push_back(std::make_unique<FakeNtpServer>(a));
      names.push_back(servers.back()->address());
    }
    auto start = std::chrono::steady_clock::now();
    auto r = netmgr::getAccurateTime(names, 1500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (c.want < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "所有NTP服务器请求失败或无有效时间");
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_LT(AbsDiff(*r, c.answers[static_cast<size_t>(c.want)].transmit), 1ms);
    }
  }
}

// A stand-in `date` in a temporary directory; the runner starts it instead of the
// real one, so the machine's clock is never touched.
class FakeDate {
 public:
  // The script prints each argument on a line of its own into "args", then runs `body`, whose last
  // exit status becomes the script's. The stream is a temporary, closed at the end of its
  // statement, so the file is complete before it is made executable and run.
  FakeDate(const std::string& body) {
    std::ofstream(script()) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \""
                            << (std::filesystem::path(dir_.Path()) / "args").string() << "\"\n"
                            << body;
    std::filesystem::permissions(script(), std::filesystem::perms::owner_all);
  }
  std::filesystem::path script() const { return std::filesystem::path(dir_.Path()) / "date"; }
  // Empty if the script never ran, since there is then no file to read.
  std::string args() const {
    std::ifstream in(std::filesystem::path(dir_.Path()) / "args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The runner keeps a pointer to this object, which must outlive it. Only argv[0] is replaced, so
  // the script sees exactly the arguments meant for date.
  netmgr::CommandRunner runner() {
    return [this](const std::vector<std::string>& argv, const rt::ExecOptions& opts) {
      EXPECT_EQ(argv.at(0), "date");
      EXPECT_TRUE(opts.mergeOutput);
      std::vector<std::string> fake = argv;
      fake[0] = script().string();
      return rt::Exec(fake, opts);
    };
  }

 private:
  TempDir dir_{"netmgr_test"};
};

SysClock::time_point LocalTime(int year, int mon, int day, int h, int m, int s) {
  return SysClock::from_time_t(testsupport::LocalTimeT(year, mon, day, h, m, s));
}

TEST(SetSystemTime, RunsDateWithLocalTime) {
  FakeDate date("echo fake date\n");
  // The extra 700 ms must be cut off, not rounded up: 14:05:09.7 is passed to date as 14:05:09.
  auto status = netmgr::setSystemTime(LocalTime(2025, 3, 7, 14, 5, 9) + 700ms, date.runner());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(date.args(), "-s\n2025-03-07 14:05:09\n");
}

TEST(SetSystemTime, FailureCarriesTheOutput) {
  // The message goes to stderr, so it reaches the error text only because the two output streams
  // are merged.
  FakeDate date("echo 'date: cannot set date: Operation not permitted' >&2\nexit 1\n");
  auto status = netmgr::setSystemTime(LocalTime(2030, 12, 31, 23, 59, 59), date.runner());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "exit status 1, output: date: cannot set date: Operation not permitted\n");
  EXPECT_EQ(date.args(), "-s\n2030-12-31 23:59:59\n");
}

TEST(SyncNtpTime, NoValidAnswerLeavesTheClockAlone) {
  FakeNtpServer s0({.stratum = 0, .transmit = SysClock::now()});
  FakeNtpServer s16({.stratum = 16, .transmit = SysClock::now()});
  // Both strata lie outside the accepted range, so the sync must fail before it gets to the
  // setter.
  bool called = false;
  auto status = netmgr::SyncNTPTime({s0.address(), s16.address()}, 1s, [&](SysClock::time_point) {
    called = true;
    return rt::Ok();
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "所有NTP服务器请求失败或无有效时间");
  EXPECT_FALSE(called);
}

}  // namespace
