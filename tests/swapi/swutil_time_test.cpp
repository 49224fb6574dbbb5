#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/local_time.h"
#include "swapi/swutil.h"

namespace {

// Every clock set in these tests lands here; the machine's clock is never set.
std::vector<struct timeval> g_setCalls;
int g_setterResult = 0;

// Records the call even when it is told to report failure, so a test can tell a failed set from a
// refused text.
int RecordingSetter(const struct timeval* tv) {
  g_setCalls.push_back(*tv);
  return g_setterResult;
}

int RefusingSetter(const struct timeval*) { return -1; }

class SetLocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    g_setCalls.clear();
    g_setterResult = 0;
    sw_set_clock_setter(RecordingSetter);
  }
  // Never leave the real clock call installed behind a test.
  void TearDown() override { sw_set_clock_setter(RefusingSetter); }
};

TEST_F(SetLocalTime, AcceptsDecimalSecondsUpTo31Bits) {
  struct Case {
    const char* text;
    time_t want;
  };
  // 2147483647 is 2^31 - 1, the largest value accepted. The last text has thirteen digits but the
  // value 12, so the limit is on the value and not on the length.
  const Case cases[] = {
      {"0", 0}, {"1700000000", 1700000000}, {"2147483647", 2147483647}, {"0000000000012", 12}};
  for (const auto& c : cases) {
    g_setCalls.clear();
    EXPECT_EQ(xsetlocaltime(c.text), 0) << c.text;
    // An assertion, because the next lines read element 0, which an empty vector does not have.
    ASSERT_EQ(g_setCalls.size(), 1u) << c.text;
    EXPECT_EQ(g_setCalls[0].tv_sec, c.want) << c.text;
    EXPECT_EQ(g_setCalls[0].tv_usec, 0) << c.text;
  }
}

TEST_F(SetLocalTime, RefusesOtherTextsWithoutTouchingTheClock) {
  // The first text is one past the limit and the second does not fit in 64 bits, so overflow must
  // not wrap into range. The others show that the whole text must be digits: no sign, blank,
  // fraction or hex prefix.
  const char* cases[] = {
      "2147483648", "99999999999999999999", "12a", "", " 12", "12 ", "-1", "+5", "1.5", "0x10"};
  for (const char* text : cases) {
    EXPECT_EQ(xsetlocaltime(text), -1) << '"' << text << '"';
  }
  EXPECT_EQ(xsetlocaltime(nullptr), -1);
  EXPECT_TRUE(g_setCalls.empty());
}

TEST_F(SetLocalTime, ReportsTheClockCallsFailure) {
  g_setterResult = -1;
  EXPECT_EQ(xsetlocaltime("100"), -1);
  // The one recorded call proves that the text was accepted and that the -1 came from the setter.
  EXPECT_EQ(g_setCalls.size(), 1u);
}

// With no setter installed the real call is made; inside a fresh user namespace
// the kernel refuses it, so this checks the default path without any risk.
TEST_F(SetLocalTime, DefaultSetterIsTheSystemCall) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Must come before the null setter is installed: a privileged process outside the new
    // namespace could really set the clock. Status 77 tells the parent to skip.
    if (unshare(CLONE_NEWUSER) != 0) _exit(77);
    sw_set_clock_setter(nullptr);
    const int rc = xsetlocaltime("1000000000");
    // The child reports through its exit status, since a failed expectation there would not reach
    // the parent's results. _exit also keeps it from running the parent's exit handlers.
    _exit(rc == -1 && errno == EPERM ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "user namespaces unavailable";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SwUtilTime, TickCountFollowsTheMonotonicClock) {
  EXPECT_EQ(xgettickcount(nullptr), -1);
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint32_t expected =
      static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
  uint32_t t1 = 0, t2 = 0;
  ASSERT_EQ(xgettickcount(&t1), 0);
  // Unsigned subtraction survives a wrap: expected 4294967290 and t1 4 give 10. A t1 behind
  // expected would give a huge number and fail.
  EXPECT_LT(static_cast<uint32_t>(t1 - expected), 5000u);  // modulo 2^32
  usleep(20000);
  ASSERT_EQ(xgettickcount(&t2), 0);
  EXPECT_GE(static_cast<uint32_t>(t2 - t1), 20u);
}

// Local-time expectations use mktime/localtime themselves, so they hold in any
// time zone; the dates avoid daylight-saving switches.
int64_t LocalMs(int y, int mo, int d, int h, int mi, int s, int ms) {
  return static_cast<int64_t>(testsupport::LocalTimeT(y, mo, d, h, mi, s)) * 1000 + ms;
}

TEST(SwUtilTime, GetTimeWritesEveryForm) {
  struct Case {
    const char* form;
    size_t length;
  };
  // The (h) forms add a dot and three digits, hence 19 and 23, 8 and 12. The mixed spellings show
  // that case does not matter.
  const Case cases[] = {
      {"datetime", 19}, {"DateTime(H)", 23}, {"date", 10}, {"TIME", 8}, {"time(h)", 12}};
  for (const auto& c : cases) {
    char buf[32];
    // Without this fill a missing terminator could go unnoticed, because the stack might happen to
    // hold a zero.
    std::memset(buf, 'x', sizeof buf);
    ASSERT_EQ(xstrgettime(buf, c.form), buf) << c.form;
    EXPECT_EQ(std::strlen(buf), c.length) << c.form;
    // What was written parses back as the same form.
    int64_t diff = -1;
    EXPECT_EQ(xstrtimecmp(buf, buf, c.form, &diff), 1) << c.form << ": " << buf;
    EXPECT_EQ(diff, 0);
  }
  char buf[32];
  EXPECT_EQ(xstrgettime(buf, "week"), nullptr);
  EXPECT_EQ(xstrgettime(buf, nullptr), nullptr);
  EXPECT_EQ(xstrgettime(nullptr, "date"), nullptr);

  // The datetime text is the current local time.
  ASSERT_NE(xstrgettime(buf, "datetime"), nullptr);
  int64_t diff = 0;
  ASSERT_EQ(xstrtimecmp(buf, nullptr, "datetime", &diff), 1);
  EXPECT_LT(std::llabs(diff / 1000 - static_cast<int64_t>(time(nullptr))), 5);
}

TEST(SwUtilTime, GrowAddsSignedMilliseconds) {
  struct Case {
    const char* form;
    const char* text;
    int64_t delta;
    const char* want;
  };
  // Covers carries over leap day, month and year. Forms without milliseconds round down: 12:00:00
  // less 1 ms is 11:59:59.999, written as 11:59:59. The time forms have no date to carry into, so
  // 23:59:59 plus 1000 wraps to 00:00:00.
  const Case cases[] = {
      {"datetime(h)", "2024-02-28 23:59:59.999", 1, "2024-02-29 00:00:00.000"},
      {"datetime(h)", "2024-01-01 00:00:00.000", -1, "2023-12-31 23:59:59.999"},
      {"datetime(h)", "2024-01-01 00:00:00.250", -500, "2023-12-31 23:59:59.750"},
      {"datetime", "2023-12-31 23:59:30", 45000, "2024-01-01 00:00:15"},
      {"datetime", "2024-01-15 12:00:00", -1, "2024-01-15 11:59:59"},
      {"date", "2024-02-28", 2 * 86400000LL, "2024-03-01"},
      {"DATE", "2023-12-31", 86400000LL, "2024-01-01"},
      {"time", "23:59:59", 1000, "00:00:00"},
      {"time(h)", "10:00:00.000", -1, "09:59:59.999"},
      {"datetime(h)", "2024-01-15 12:00:00.000", 0, "2024-01-15 12:00:00.000"},
      // Past January 2038, where a 32-bit time_t ends.
      {"datetime", "2038-01-18 12:00:00", 2 * 86400000LL, "2038-01-20 12:00:00"},
      {"date", "2099-12-31", 86400000LL, "2100-01-01"},
  };
  for (const auto& c : cases) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s", c.text);
    EXPECT_EQ(xstrtimegrow(buf, c.form, c.delta), buf) << c.text;
    EXPECT_STREQ(buf, c.want) << c.text << " + " << c.delta;
  }
}

TEST(SwUtilTime, GrowRefusesUnparsableTextsUnchanged) {
  struct Case {
    const char* form;
    const char* text;
  };
  const Case cases[] = {
      {"datetime", "2024-1-5 10:00:00"},
      {"datetime", "2024-01-05T10:00:00"},
      {"datetime", "2024-13-05 10:00:00"},
      {"datetime", "2024-01-05 24:00:00"},
      {"datetime", "2024-01-05 10:00:00 "},
      {"datetime(h)", "2024-01-05 10:00:00"},
      {"date", ""},
      {"time", "10:00"},
      {"week", "2024-01-05"},
      {"datetime", "9999-12-31 23:59:59"},
  };
  for (const auto& c : cases) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s", c.text);
    // The last case parses but its result no longer fits in four year digits.
    const int64_t delta = std::strcmp(c.text, "9999-12-31 23:59:59") == 0 ? 86400000LL : 0;
    EXPECT_EQ(xstrtimegrow(buf, c.form, delta), nullptr) << c.text;
    // The buffer is edited in place, so a refusal must leave the caller's text whole.
    EXPECT_STREQ(buf, c.text);
  }
  EXPECT_EQ(xstrtimegrow(nullptr, "date", 0), nullptr);
}

TEST(SwUtilTime, CompareGivesSignedDifference) {
  int64_t diff = 0;
  EXPECT_EQ(xstrtimecmp("2024-01-01 00:00:01.500", "2024-01-01 00:00:00.000", "datetime(h)", &diff),
            1);
  EXPECT_EQ(diff, 1500);
  EXPECT_EQ(xstrtimecmp("2024-01-01", "2024-01-03", "date", &diff), 1);
  // The sign is first minus second: January 1 less January 3 is -172800000.
  EXPECT_EQ(diff, -2 * 86400000LL);
  EXPECT_EQ(xstrtimecmp("00:00:10", "00:00:05", "time", &diff), 1);
  EXPECT_EQ(diff, 5000);

  // A null text counts as time 0.
  EXPECT_EQ(xstrtimecmp("2024-01-15 12:00:00", nullptr, "datetime", &diff), 1);
  EXPECT_EQ(diff, LocalMs(2024, 1, 15, 12, 0, 0, 0));
  EXPECT_EQ(xstrtimecmp(nullptr, "2024-01-15 12:00:00.007", "datetime(h)", &diff), 1);
  EXPECT_EQ(diff, -LocalMs(2024, 1, 15, 12, 0, 0, 7));
  EXPECT_EQ(xstrtimecmp(nullptr, nullptr, "date", &diff), 1);
  EXPECT_EQ(diff, 0);

  // A marker value: both failing comparisons must leave it alone.
  diff = 42;
  EXPECT_EQ(xstrtimecmp("2024-01-01", "bad", "date", &diff), 0);
  EXPECT_EQ(xstrtimecmp("2024-01-01", "2024-01-01", "month", &diff), 0);
  EXPECT_EQ(diff, 42);
}

}  // namespace
