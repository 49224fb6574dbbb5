/*
 * Checks the coordinate conversions, DOP scaling, and distance and movement functions against
 * known values and by round trips. Positions are built in degrees and converted to radians by Pos,
 * since the functions under test take nmea_pos in radians. Units differ between functions, so a
 * result can't always be passed on unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "nmea/nmea.h"

namespace {

// The sign comes from the degrees alone, with minutes and seconds given as positive: -37, 57,
// 3.7203 becomes -37 - 0.95 - 0.001033 = -37.951033.
double Dms(double d, double m, double s) {
  return d < 0 ? d - m / 60 - s / 3600 : d + m / 60 + s / 3600;
}
nmea_pos Pos(double latDeg, double lonDeg) {
  return {nmea_degree2radian(latDeg), nmea_degree2radian(lonDeg)};
}

TEST(Geomath, NdegConversions) {
  // ndeg packs degrees and minutes as degrees * 100 + minutes: 3112.5 is 31 degrees 12.5 minutes,
  // so 31 + 12.5 / 60 = 31.20833.
  struct Case {
    double ndeg, degree;
  } cases[] = {{3112.5, 31.208333333333333},
               {-12139.2, -121.65333333333334},
               {0.0, 0.0},
               {59.99, 0.9998333333333334}};
  for (const auto& c : cases) {
    EXPECT_NEAR(nmea_ndeg2degree(c.ndeg), c.degree, 1e-12) << c.ndeg;
    EXPECT_NEAR(nmea_degree2ndeg(c.degree), c.ndeg, 1e-9) << c.ndeg;
  }
  EXPECT_DOUBLE_EQ(nmea_ndeg2radian(9000.0), M_PI / 2);
  EXPECT_NEAR(nmea_radian2ndeg(M_PI / 4), 4500.0, 1e-9);
  EXPECT_DOUBLE_EQ(nmea_radian2degree(nmea_degree2radian(12.5)), 12.5);
  nmea_info info{};
  info.lat = 3112.5;
  info.lon = -12139.2;
  nmea_pos pos;
  nmea_info2pos(&info, &pos);
  nmea_info back{};
  nmea_pos2info(&pos, &back);
  EXPECT_NEAR(back.lat, info.lat, 1e-9);
  EXPECT_NEAR(back.lon, info.lon, 1e-9);
}

TEST(Geomath, Dops) {
  EXPECT_DOUBLE_EQ(nmea_calc_pdop(3, 4), 5);
  EXPECT_DOUBLE_EQ(nmea_dop2meters(1.5), 7.5);
  EXPECT_DOUBLE_EQ(nmea_meters2dop(7.5), 1.5);
}

TEST(Geomath, SphereDistance) {
  // A degree of arc on the 6378 km sphere, and identical points at latitudes where
  // the rounded cosine would exceed 1.
  const nmea_pos a = Pos(0, 0), b = Pos(1, 0);
  EXPECT_NEAR(nmea_distance(&a, &b), 6378000.0 * M_PI / 180, 1e-6);
  for (double lat = -89; lat <= 89; lat += 0.37) {
    const nmea_pos p = Pos(lat, 121.6543);
    const double d = nmea_distance(&p, &p);
    EXPECT_FALSE(std::isnan(d)) << lat;
    // Not exactly zero: near 1 the arc cosine is coarse, and a cosine one rounding step low
    // (1.1e-16) already gives 1.5e-8 rad, about 0.095 m.
    EXPECT_LT(d, 0.2) << lat;
  }
  const nmea_pos c = Pos(31.2, 121.5),
                 d = Pos(31.2, 121.5 + 3.0 / (6378000.0 * M_PI / 180 *
                                              std::cos(nmea_degree2radian(31.2))));
  EXPECT_NEAR(nmea_distance(&c, &d), 3.0, 0.05);
}

TEST(Geomath, VincentyInverseAndDirect) {
  // Flinders Peak to Buninyong, the classic example of Vincenty's paper.
  const nmea_pos from = Pos(Dms(-37, 57, 3.72030), Dms(144, 25, 29.52440));
  const nmea_pos to = Pos(Dms(-37, 39, 10.15610), Dms(143, 55, 35.38390));
  double az1 = 0, az2 = 0;
  const double s = nmea_distance_ellipsoid(&from, &to, &az1, &az2);
  EXPECT_NEAR(s, 54972.271, 0.001);
  // Azimuths come back in radians and negative when west of north: 306.868 degrees is returned as
  // -53.132, hence the added 360.
  EXPECT_NEAR(nmea_radian2degree(az1) + 360, Dms(306, 52, 5.37), 1e-5);
  EXPECT_NEAR(nmea_radian2degree(az2) + 360, Dms(307, 10, 25.07), 1e-5);

  nmea_pos end{};
  double endAz = 0;
  ASSERT_EQ(nmea_move_horz_ellipsoid(&from, &end, az1, s, &endAz), 1);
  EXPECT_NEAR(end.lat, to.lat, 1e-10);
  EXPECT_NEAR(end.lon, to.lon, 1e-10);
  EXPECT_NEAR(endAz, az2, 1e-8);

  EXPECT_EQ(nmea_distance_ellipsoid(&from, &from, &az1, &az2), 0.0);
  EXPECT_EQ(az1, 0.0);
  EXPECT_EQ(az2, 0.0);
  // A distance this small returns the start point exactly, and the end azimuth pointer may be
  // null.
  ASSERT_EQ(nmea_move_horz_ellipsoid(&from, &end, 1.0, 1e-13, nullptr), 1);
  EXPECT_EQ(end.lat, from.lat);
  EXPECT_EQ(end.lon, from.lon);
}

TEST(Geomath, MoveOnTheSphere) {
  const nmea_pos start = Pos(10, 20);
  nmea_pos end{};
  // Unlike the ellipsoid version, this takes the azimuth in degrees and the distance in
  // kilometres, while nmea_distance answers in metres: 10 here is 10000 below.
  ASSERT_EQ(nmea_move_horz(&start, &end, 0, 6378.0 * M_PI / 180), 1);
  EXPECT_NEAR(nmea_radian2degree(end.lat), 11, 1e-9);
  EXPECT_NEAR(nmea_radian2degree(end.lon), 20, 1e-9);
  ASSERT_EQ(nmea_move_horz(&start, &end, 90, 10), 1);
  EXPECT_NEAR(nmea_distance(&start, &end), 10000, 1e-3);
  const nmea_pos bad = {NAN, 0};
  // A failed move returns 0 and overwrites the earlier valid end with NaN.
  EXPECT_EQ(nmea_move_horz(&bad, &end, 0, 1), 0);
  EXPECT_TRUE(std::isnan(end.lat) && std::isnan(end.lon));
}

}  // namespace
