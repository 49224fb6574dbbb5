/*
 * Feeds made-up fixes through the position filter and checks when a position is published, how it
 * blends with the reference, and when that reference moves or is dropped. The reference and the
 * stable and weak counts carry over between runs, so every scenario starts from its own filter.
 * Fixes go in as NMEA degrees and minutes, while results are compared in plain degrees.
 */
#include "air530z/driver/pos_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using air530z_drv::NewPosFilter;
using air530z_drv::PosFilter;
using air530z_drv::PosRun;
using air530z_drv::RunPosition;

// Metres per degree along a meridian, about 111317, so a 10 m step is roughly 0.00009 degrees of
// latitude.
constexpr double kMetresPerDegree = 6378000.0 * M_PI / 180.0;
constexpr double kLat = 31.123456, kLon = 121.654321;

nmea_info Fix(double latDeg, double lonDeg, double hdop = 0.9, int inView = 14) {
  nmea_info info{};
  info.quality = 1;
  info.lat = nmea_degree2ndeg(latDeg);
  info.lon = nmea_degree2ndeg(lonDeg);
  info.hdop = hdop;
  info.sats_in_view = inView;
  return info;
}

// Misses both limits for a strong fix: HDOP at most 2 and more than 4 satellites in view.
nmea_info Weak(double latDeg, double lonDeg) { return Fix(latDeg, lonDeg, 3.5, 3); }

// Runs the fixes in turn; the runs' outcomes.
std::vector<PosRun> Runs(PosFilter& f, const std::vector<nmea_info>& fixes) {
  std::vector<PosRun> runs;
  for (const auto& fix : fixes) runs.push_back(RunPosition(f, fix));
  return runs;
}

TEST(PosFilter, FourthRunPublishesASteadyFix) {
  PosFilter f = NewPosFilter();
  const auto runs = Runs(f, std::vector<nmea_info>(4, Fix(kLat, kLon)));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(runs[i].publish) << i;
  ASSERT_TRUE(runs[3].publish);
  EXPECT_NEAR(runs[3].lat, kLat, 1e-9);
  EXPECT_NEAR(runs[3].lon, kLon, 1e-9);
  EXPECT_FALSE(runs[3].weak);
  EXPECT_EQ(runs[3].distance, 0.0);
}

TEST(PosFilter, StrongJumpMovesTheReferenceAndPublishesFourRunsLater) {
  PosFilter f = NewPosFilter();
  Runs(f, std::vector<nmea_info>(5, Fix(kLat, kLon)));
  const double jumped = kLat + 10.0 / kMetresPerDegree;
  const auto runs = Runs(f, std::vector<nmea_info>(5, Fix(jumped, kLon)));
  EXPECT_NEAR(runs[0].distance, 10.0, 0.1);
  EXPECT_FALSE(runs[0].publish);
  // Read after all five runs: the jump leaves the count at 0 and four steady runs add one each. A
  // fresh filter publishes a run sooner because its first fix already counts as 1.
  EXPECT_EQ(f.stableCount, 4);
  EXPECT_NEAR(nmea_ndeg2degree(f.refLat), jumped, 1e-9);
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(runs[i].publish) << i;
  ASSERT_TRUE(runs[4].publish);
  EXPECT_NEAR(runs[4].lat, jumped, 1e-9);
}

TEST(PosFilter, WeakJumpUnsetsTheReference) {
  PosFilter f = NewPosFilter();
  Runs(f, std::vector<nmea_info>(5, Fix(kLat, kLon)));
  const double jumped = kLat + 10.0 / kMetresPerDegree;
  const PosRun run = RunPosition(f, Weak(jumped, kLon));
  EXPECT_TRUE(run.weak);
  EXPECT_FALSE(run.publish);
  EXPECT_TRUE(std::isnan(f.refLat) && std::isnan(f.refLon));
  EXPECT_EQ(f.stableCount, 0);
  // The next run starts again from its own fix.
  const PosRun next = RunPosition(f, Fix(kLat, kLon));
  EXPECT_EQ(next.distance, 0.0);
  EXPECT_EQ(f.stableCount, 1);
  EXPECT_NEAR(nmea_ndeg2degree(f.refLat), kLat, 1e-12);
}

TEST(PosFilter, EightWeakRunsBlendThenDiscardTheReference) {
  PosFilter f = NewPosFilter();
  const double north = kLat + 1.0 / kMetresPerDegree;  // 1 m away
  std::vector<nmea_info> fixes = {Weak(kLat, kLon), Weak(kLat, kLon), Weak(kLat, kLon)};
  for (int i = 0; i < 5; ++i) fixes.push_back(Weak(north, kLon));
  const auto runs = Runs(f, fixes);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(runs[i].publish) << i;
  double expected = kLat;
  for (int i = 3; i < 8; ++i) {
    ASSERT_TRUE(runs[i].publish) << i;
    // A weak fix pulls the reference a fifth of the way, so the 1 m offset is approached as 0.2,
    // 0.36, 0.488, 0.59 and 0.672 m. The eighth run still publishes, although the reference is
    // gone afterwards.
    expected = 0.2 * north + 0.8 * expected;
    EXPECT_NEAR(runs[i].lat, expected, 1e-9) << i;
    EXPECT_TRUE(runs[i].weak);
  }
  EXPECT_TRUE(std::isnan(f.refLat));
  EXPECT_EQ(f.stableCount, 0);
  EXPECT_EQ(f.weakCount, 0);
}

TEST(PosFilter, StrongFixPullsSixtyPercentAndResetsTheWeakCount) {
  PosFilter f = NewPosFilter();
  Runs(f, {Weak(kLat, kLon), Weak(kLat, kLon), Weak(kLat, kLon), Weak(kLat, kLon)});
  EXPECT_EQ(f.weakCount, 4);
  const double east = kLon + 2.0 / (kMetresPerDegree * std::cos(kLat * M_PI / 180));
  const PosRun run = RunPosition(f, Fix(kLat, east));
  ASSERT_TRUE(run.publish);
  EXPECT_NEAR(run.lon, 0.6 * east + 0.4 * kLon, 1e-9);
  EXPECT_EQ(f.weakCount, 0);
}

// Blending must not happen in raw NMEA form: 0.6 * 3100.000012 + 0.4 * 3059.999988 is about 3084,
// which reads as 30 degrees 84 minutes, or 31.4 degrees.
TEST(PosFilter, BlendsAcrossAWholeDegreeLine) {
  // A few centimetres apart on either side of 31 N and 122 E.
  const double southWest[2] = {30.9999998, 121.9999998};
  const double northEast[2] = {31.0000002, 122.0000002};
  PosFilter f = NewPosFilter();
  Runs(f, {Fix(southWest[0], southWest[1]), Fix(northEast[0], northEast[1]),
           Fix(northEast[0], northEast[1])});
  const PosRun run = RunPosition(f, Fix(northEast[0], northEast[1]));
  EXPECT_LT(run.distance, 0.2);
  ASSERT_TRUE(run.publish);
  // The full 0.4 share of the first fix shows that runs two and three left the reference alone;
  // blending starts with the published run.
  EXPECT_NEAR(run.lat, 0.6 * northEast[0] + 0.4 * southWest[0], 1e-9);
  EXPECT_NEAR(run.lon, 0.6 * northEast[1] + 0.4 * southWest[1], 1e-9);
  EXPECT_GT(run.lat, southWest[0]);
  EXPECT_LT(run.lat, northEast[0]);
}

// Both edges are tested from either side. NaN must come out weak, which holds for a test like hdop
// <= 2 but not for a negated hdop > 2.
TEST(PosFilter, StrongNeedsHdopAtMostTwoAndMoreThanFourSatellites) {
  struct Case {
    const char* name;
    double hdop;
    int inView;
    bool weak;
  } cases[] = {
      {"hdop_2_with_5", 2.0, 5, false},
      {"hdop_2_with_4", 2.0, 4, true},
      {"hdop_2.01_with_9", 2.01, 9, true},
      {"hdop_nan", NAN, 9, true},
  };
  for (const auto& c : cases) {
    PosFilter f = NewPosFilter();
    EXPECT_EQ(RunPosition(f, Fix(kLat, kLon, c.hdop, c.inView)).weak, c.weak) << c.name;
  }
}

}  // namespace
