/*
 * Drives the NMEA parser from raw bytes to the merged nmea_info. Most tests go through Feed, where
 * nmea_parse buffers the bytes, cuts out sentences, queues the decoded records and merges them
 * into info_. Tests of the queue or of failing allocation call nmea_parser_push instead, which
 * stops before the merge. The fixture hooks the error and trace callbacks and resets the satellite
 * counts, because these are shared by the whole process. Within a test, the buffer, info_ and the
 * counts carry over from one feed to the next unless cleared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "failing_malloc.h"
#include "nmea/nmea.h"
#include "nmea/sentence_util.h"

using nmeatest::Sentence;

namespace {

// The hooks receive only a text and its length, with no context pointer, so what they collect has
// to live outside the fixture.
std::vector<std::string> g_errors;
std::vector<std::string> g_traces;

// Gives each test a fresh parser, a zeroed record and empty logs.
class Parser : public ::testing::Test {
 protected:
  void SetUp() override {
    // gps_count and bd_count are globals outside the parser. Left over from an earlier test, they
    // would be added into sats_in_view.
    gps_count = 0;
    bd_count = 0;
    g_errors.clear();
    g_traces.clear();
    nmea_get_property()->error_func = [](const char* t, int n) { g_errors.emplace_back(t, n); };
    nmea_get_property()->trace_func = [](const char* t, int n) { g_traces.emplace_back(t, n); };
    ASSERT_EQ(nmea_parser_init(&parser_), 1);
    nmea_zero_INFO(&info_);
  }
  void TearDown() override {
    nmea_parser_destroy(&parser_);
    // The property block outlives the fixture, so the hooks are taken out again.
    nmea_get_property()->error_func = nullptr;
    nmea_get_property()->trace_func = nullptr;
  }
  // Returns the number of sentences merged by this call, which includes records an earlier push
  // left in the queue.
  int Feed(const std::string& bytes) {
    return nmea_parse(&parser_, bytes.data(), static_cast<int>(bytes.size()), &info_);
  }

  nmea_parser parser_{};
  nmea_info info_{};
};

const std::string kGga =
    Sentence("GPGGA,092750.000,5321.6802,N,00630.3372,W,1,8,1.03,61.7,M,55.2,M,,");

TEST_F(Parser, ZeroInfoStartsWithoutFixAtCurrentTime) {
  EXPECT_EQ(info_.mask, 0);
  EXPECT_EQ(info_.quality, 0);
  EXPECT_EQ(info_.fix_mode, 1);
  // Years count from 1900, so this asks for a clock later than 2020.
  EXPECT_GT(info_.utc.year, 120);
  EXPECT_EQ(info_.utc.hsec, 0);
  EXPECT_EQ(parser_.buffer_size, NMEA_PARSE_BUFFER_SIZE);
}

// How the stream is cut into candidates, one table row per rule.
struct StreamCase {
  const char* name;
  std::vector<std::string> pieces;  // fed one nmea_parse call each
  // Needs one entry for each piece, as both vectors are read with the same index.
  std::vector<int> merged;          // result of each call
  // Bytes still unread after the last piece.
  int left_in_buffer;
};

TEST_F(Parser, StreamCutting) {
  const std::string gga = Sentence("GPGGA,010203,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
  std::string lower = Sentence("GPGGA,010203,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
  for (size_t i = lower.find('*') + 1; i < lower.size(); ++i)
    lower[i] = static_cast<char>(std::tolower(lower[i]));
  const std::string lfOnly =
      Sentence("GPGGA,010203,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", "\n");
  std::string badSum = gga;
  // Swaps the first checksum digit for a different valid hex digit, so the sentence fails on the
  // sum and not on its format.
  badSum[badSum.find('*') + 1] = badSum[badSum.find('*') + 1] == '0' ? '1' : '0';
  // Thirty bytes end before the '*', so this fragment can only be given up when the next '$'
  // arrives.
  const std::string cut = gga.substr(0, 30);
  const std::string noLineEnd = gga.substr(0, gga.size() - 2) + "X";

  // A sentence ending in CR LF is taken up to its CR, which leaves one byte, the LF, in the
  // buffer. A CR at the very end of the data is not enough: the parser waits for the next byte, so
  // the same sentence without its LF stays whole and is merged once the LF comes. After a '*', a
  // '$' no longer restarts the search, so a missing line end holds back the good sentence behind
  // it too.
  const std::vector<StreamCase> cases = {
      {"crlf_leaves_its_lf_behind", {gga}, {1}, 1},
      {"lf_of_crlf_goes_with_next_sentence", {gga, gga}, {1, 1}, 1},
      {"lf_only", {lfOnly}, {1}, 0},
      {"lower_case_checksum", {lower}, {1}, 1},
      {"bytes_before_dollar", {"\x01garbage,12\xff" + gga}, {1}, 1},
      {"cut_by_next_dollar", {cut + gga}, {1}, 1},
      {"bad_checksum_then_good", {badSum + gga}, {1}, 1},
      {"two_pieces", {gga.substr(0, 20), gga.substr(20)}, {0, 1}, 1},
      {"byte_by_byte_tail", {gga.substr(0, gga.size() - 1), "\n"}, {0, 1}, 1},
      {"cr_without_lf_waits",
       {gga.substr(0, gga.size() - 1)},
       {0},
       static_cast<int>(gga.size()) - 1},
      {"star_then_no_line_end_blocks",
       {noLineEnd + gga},
       {0},
       static_cast<int>(noLineEnd.size() + gga.size())},
      {"other_kinds_not_counted",
       {Sentence("GLGSV,1,1,01,65,10,100,30") + Sentence("GPTXT,01,01,02,ANTSTATUS=OK") + gga},
       {1},
       1},
      {"unknown_short_kind", {Sentence("GP") + gga}, {1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the LF left by the previous case would be counted in buffer_used.
    nmea_parser_buff_clear(&parser_);
    nmea_zero_INFO(&info_);
    for (size_t i = 0; i < c.pieces.size(); ++i) EXPECT_EQ(Feed(c.pieces[i]), c.merged[i]) << i;
    EXPECT_EQ(parser_.buffer_used, c.left_in_buffer);
    // nmea_parse must leave the queue empty, whether or not anything was merged.
    EXPECT_EQ(nmea_parser_top(&parser_), NMEA_KIND_NONE);
  }
}

TEST_F(Parser, FullBufferIsDiscardedBeforeNewBytes) {
  // A '*' without a line end holds everything behind it until the buffer would fill up.
  const std::string stuck = "$GPGGA,*12X" + std::string(900, 'x');
  EXPECT_EQ(Feed(stuck), 0);
  EXPECT_EQ(Feed(kGga), 0);
  // 911 stuck bytes and one 72-byte sentence make 983, which still fits. The next feed would bring
  // it to 1055, so the old bytes are thrown away first and that sentence is read from a clean
  // buffer.
  EXPECT_EQ(parser_.buffer_used, static_cast<int>(stuck.size() + kGga.size()));
  EXPECT_EQ(Feed(kGga), 1);
  EXPECT_EQ(parser_.buffer_used, 1);
}

TEST_F(Parser, LongFeedIsCutIntoBufferSizedChunks) {
  std::string stream;
  for (int i = 0; i < 100; ++i) stream += kGga;
  const int chunks = static_cast<int>(stream.size() / NMEA_PARSE_BUFFER_SIZE) + 1;
  // Each chunk that would fill the buffer empties it first, losing the sentence
  // cut at the chunk boundary; everything else is read.
  const int merged = Feed(stream);
  // At most one sentence is lost at each chunk boundary, so the number of chunks, rounded up,
  // bounds the loss.
  EXPECT_GE(merged, 100 - chunks);
  EXPECT_LE(merged, 100);
  EXPECT_LE(parser_.buffer_used, parser_.buffer_size);
}

// Out of memory while queuing: the rest of the piece is not fed, the buffer is
// left as it was, and what was queued before stays queued.
TEST_F(Parser, OutOfMemoryEndsTheFeedingOfThePiece) {
  const std::string second =
      Sentence("GPRMC,092751.000,A,5321.6802,N,00630.3372,W,0.02,31.66,280511,,,A");
  std::string piece = kGga + second;
  // Pads the first chunk to exactly the buffer size, so that the VTG sentence falls into the
  // second one. The two sentences must be shorter than the buffer, or the unsigned subtraction
  // would wrap.
  piece += std::string(static_cast<size_t>(parser_.buffer_size) - piece.size(), 'x');
  piece += Sentence("GPVTG,31.66,T,,M,0.02,N,0.04,K,A");  // the second chunk
  nmeatest::FailMallocAfter(2);  // the first sentence's record and queue entry
  // Push is used rather than Feed so that the queued record stays in place to be looked at.
  const int queued =
      nmea_parser_push(&parser_, piece.data(), static_cast<int>(piece.size()));
  // The limit applies to the whole process, so it is lifted before the checks below run.
  nmeatest::StopFailingMalloc();
  EXPECT_EQ(queued, 1);
  EXPECT_EQ(g_errors, std::vector<std::string>{"Insufficient memory!"});
  EXPECT_EQ(parser_.buffer_used, parser_.buffer_size) << "the first chunk stays uncompacted";
  EXPECT_EQ(nmea_parser_top(&parser_), NMEA_KIND_GPGGA);
  EXPECT_EQ(nmea_parser_drop(&parser_), NMEA_KIND_GPGGA);
  EXPECT_EQ(nmea_parser_top(&parser_), NMEA_KIND_NONE);
}

TEST_F(Parser, ConfiguredBufferSizeHasAFloor) {
  // The size is read from the shared properties at init. It is put back at the end, as the next
  // SetUp would otherwise build its parser with 10.
  nmea_get_property()->parse_buffer_size = 10;
  nmea_parser small{};
  ASSERT_EQ(nmea_parser_init(&small), 1);
  EXPECT_EQ(small.buffer_size, NMEA_PARSE_BUFFER_MIN);
  nmea_parser_destroy(&small);
  EXPECT_EQ(small.buffer, nullptr);
  nmea_get_property()->parse_buffer_size = NMEA_PARSE_BUFFER_SIZE;
}

TEST_F(Parser, GgaMerge) {
  ASSERT_EQ(Feed(kGga), 1);
  EXPECT_EQ(info_.mask, NMEA_MASK_GGA);
  EXPECT_EQ(info_.utc.hour, 9);
  EXPECT_EQ(info_.utc.min, 27);
  EXPECT_EQ(info_.utc.sec, 50);
  EXPECT_EQ(info_.utc.hsec, 0);  // ".000" read as an integer
  EXPECT_EQ(info_.quality, 1);
  EXPECT_EQ(info_.sats_in_use, 8);
  EXPECT_DOUBLE_EQ(info_.hdop, 1.03);
  EXPECT_DOUBLE_EQ(info_.altitude, 61.7);
  EXPECT_DOUBLE_EQ(info_.lat, 5321.6802);
  // West is stored as a negative value. Latitude and longitude stay in the degrees-and-minutes
  // form of the sentence and are not converted to degrees.
  EXPECT_DOUBLE_EQ(info_.lon, -630.3372);
  ASSERT_FALSE(g_traces.empty());
  EXPECT_EQ(g_traces.back(), kGga.substr(0, kGga.size() - 1));  // the candidate keeps its CR
}

// For a rejected sentence only the untouched mask and the last error are checked, so lat, lon and
// hsec are fillers there; error is unused for an accepted one.
struct GgaCase {
  const char* name;
  std::string sentence;
  bool accepted;
  double lat, lon;
  int hsec;
  const char* error;
};

TEST_F(Parser, GgaAcceptance) {
  // The digits after the point in the time are read as a plain integer and not scaled: ".5" gives
  // hsec 5 and ".123" gives 123. A point with no digit behind it is refused. A hemisphere letter
  // that is missing negates the latitude just as S does, which turns an empty latitude into -0.0.
  const std::vector<GgaCase> cases = {
      {"south_west", Sentence("GPGGA,010203,3112.5,S,12139.1,W,1,5,1.0,1,M,1,M,,"), true, -3112.5,
       -12139.1, 0, ""},
      {"empty_ns_negates", Sentence("GPGGA,010203,,,12139.1,E,1,5,1.0,1,M,1,M,,"), true, -0.0,
       12139.1, 0, ""},
      {"gn_talker", Sentence("GNGGA,010203.5,3112.5,N,12139.1,E,1,5,1.0,1,M,1,M,,"), true, 3112.5,
       12139.1, 5, ""},
      {"fraction_digits", Sentence("GPGGA,010203.123,3112.5,N,12139.1,E,1,5,1.0,1,M,1,M,,"), true,
       3112.5, 12139.1, 123, ""},
      {"empty_time", Sentence("GPGGA,,3112.5,N,12139.1,E,1,5,1.0,1,M,1,M,,"), false, 0, 0, 0,
       "GPGGA time parse error!"},
      {"seven_char_time", Sentence("GNGGA,010203.,3112.5,N,12139.1,E,1,5,1.0,1,M,1,M,,"), false, 0,
       0, 0, "GNGGA time parse error!"},
      {"too_few_fields", Sentence("GPGGA,010203,3112.5,N,12139.1,E,1,5,1.0,1,M,1,M"), false, 0, 0,
       0, "GPGGA parse error!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nmea_zero_INFO(&info_);
    g_errors.clear();
    EXPECT_EQ(Feed(c.sentence), c.accepted ? 1 : 0);
    if (!c.accepted) {
      EXPECT_EQ(info_.mask, 0);
      ASSERT_FALSE(g_errors.empty());
      EXPECT_EQ(g_errors.back(), c.error);
      continue;
    }
    EXPECT_EQ(info_.lat, c.lat);
    // -0.0 compares equal to 0.0, so only the sign bit shows that the negation took place.
    EXPECT_EQ(std::signbit(info_.lat), std::signbit(c.lat));
    EXPECT_EQ(info_.lon, c.lon);
    EXPECT_EQ(info_.utc.hsec, c.hsec);
  }
  nmea_zero_INFO(&info_);
  g_errors.clear();
  Feed(Sentence("GPGGA,,,,,,0,0,,,M,,M,,"));
  // An empty time is reported more than once: the general message comes first, and the one naming
  // the sentence, which the table reads with back(), comes last.
  EXPECT_EQ(g_errors.front(), "Parse of time error (format error)!");
}

TEST_F(Parser, RmcDateStatusAndTalkers) {
  struct Case {
    const char* name;
    std::string sentence;
    int year, mon, day;
  } cases[] = {
      {"year_99", Sentence("GPRMC,235959,A,4807.038,N,01131.000,E,022.4,084.4,311299,003.1,W"), 99,
       11, 31},
      {"year_25", Sentence("GPRMC,120000.00,A,4807.038,N,01131.000,E,0.0,0.0,150125,,,A"), 125, 0,
       15},
      {"gn_with_nav_status",
       Sentence("GNRMC,120000.00,A,4807.038,N,01131.000,E,0.0,0.0,150125,,,A,V"), 125, 0, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nmea_zero_INFO(&info_);
    ASSERT_EQ(Feed(c.sentence), 1);
    EXPECT_EQ(info_.utc.year, c.year);
    EXPECT_EQ(info_.utc.mon, c.mon);
    EXPECT_EQ(info_.utc.day, c.day);
    EXPECT_EQ(info_.mask, NMEA_MASK_RMC);
    EXPECT_EQ(info_.quality, 2);  // status A on a record without a fix
    EXPECT_EQ(info_.fix_mode, 2);
  }
  EXPECT_DOUBLE_EQ(info_.lat, 4807.038);
  // Ends right after the date; without the fields that follow it, the sentence is refused.
  EXPECT_EQ(Feed(Sentence("GPRMC,120000,A,4807.038,N,01131.000,E,10.0,0.0,150125")), 0);
}

TEST_F(Parser, RmcStatusVDropsTheFixUntilTheNextGga) {
  ASSERT_EQ(Feed(kGga), 1);
  ASSERT_EQ(info_.quality, 1);
  // Set by hand, as no GSA is fed here, to show that status V also resets the fix mode.
  info_.fix_mode = 3;
  ASSERT_EQ(Feed(Sentence("GPRMC,092751.000,V,,,,,0.00,0.00,150125,,,N")), 1);
  EXPECT_EQ(info_.quality, 0);
  EXPECT_EQ(info_.fix_mode, 1);
  ASSERT_EQ(Feed(Sentence("GPRMC,092752.000,A,5321.6802,N,00630.3372,W,1.0,0.00,150125,,,A")), 1);
  EXPECT_EQ(info_.quality, 2);
  // RMC gives the speed in knots and info_ keeps it in km/h: 1.0 knot is 1.852.
  EXPECT_DOUBLE_EQ(info_.speed, 1.852);
  ASSERT_EQ(Feed(kGga), 1);
  EXPECT_EQ(info_.quality, 1);
}

// Builds one GSV sentence with consecutive satellite numbers, elevation 45, azimuth 100 and signal
// strengths from 30 upwards. The number of satellites written is separate from inView, so a
// sentence that contradicts itself can be made.
std::string Gsv(const char* talker, int count, int number, int inView, int sats, int firstPrn) {
  std::string body = std::string(talker) + "GSV," + std::to_string(count) + "," +
                     std::to_string(number) + "," + std::to_string(inView);
  for (int i = 0; i < sats; ++i)
    body += "," + std::to_string(firstPrn + i) + ",45,100," + std::to_string(30 + i);
  return Sentence(body);
}

TEST_F(Parser, GsvGroupsPerTalker) {
  // 14 GPS satellites: four sentences, the fourth is past the twelve slots.
  EXPECT_EQ(Feed(Gsv("GP", 4, 1, 14, 4, 1) + Gsv("GP", 4, 2, 14, 4, 5) + Gsv("GP", 4, 3, 14, 4, 9)),
            3);
  EXPECT_EQ(gps_count, 14);
  EXPECT_EQ(info_.sats_in_view, 14);
  // A sentence fills four slots starting at (number - 1) * 4, so the last satellite of the third
  // one lands in slot 11, with strength 30 + 3 = 33.
  EXPECT_EQ(info_.sats[11].prn, 12);
  EXPECT_EQ(info_.sats[11].snr, 33);
  bd_count = 0;
  // Differs from the 16 in the next sentence, so an update of the count would show.
  gps_count = 13;
  EXPECT_EQ(Feed(Gsv("GP", 4, 4, 16, 4, 13)), 1);  // counted, but ignored entirely
  EXPECT_EQ(gps_count, 13);
  EXPECT_EQ(info_.sats[11].prn, 12);
  // The fourth BeiDou sentence still updates its count.
  EXPECT_EQ(Feed(Gsv("BD", 4, 4, 15, 3, 213)), 1);
  EXPECT_EQ(bd_count, 15);
  // The kept GPS count of 13 plus the new BeiDou count of 15.
  EXPECT_EQ(info_.sats_in_view, 28);
  EXPECT_EQ(info_.sats[11].prn, 12);
}

TEST_F(Parser, GsvSumsGpsAndBeidou) {
  EXPECT_EQ(Feed(Gsv("GP", 2, 1, 8, 4, 1) + Gsv("GP", 2, 2, 8, 4, 5)), 2);
  EXPECT_EQ(Feed(Gsv("BD", 2, 1, 6, 4, 201) + Gsv("BD", 2, 2, 6, 2, 205)), 2);
  EXPECT_EQ(gps_count, 8);
  EXPECT_EQ(bd_count, 6);
  EXPECT_EQ(info_.sats_in_view, 14);
  // Both talkers write the same slots: BeiDou overwrote the first six.
  EXPECT_EQ(info_.sats[0].prn, 201);
  EXPECT_EQ(info_.sats[5].prn, 206);
  EXPECT_EQ(info_.sats[6].prn, 7);
  EXPECT_EQ(info_.mask, NMEA_MASK_GSV);
}

TEST_F(Parser, GsvFieldCountMustMatchTheSatellitesCarried) {
  struct Case {
    const char* name;
    std::string sentence;
    int merged;
  } cases[] = {
      {"last_with_two", Gsv("GP", 3, 3, 10, 2, 9), 1},
      {"last_with_two_missing_one", Gsv("GP", 3, 3, 10, 1, 9), 0},
      {"full_with_three", Gsv("GP", 3, 1, 10, 3, 1), 0},
      {"no_satellites", Sentence("GPGSV,1,1,00"), 1},
      {"signal_id_of_newer_receivers", Sentence("GPGSV,1,1,01,05,40,083,46,1"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_errors.clear();
    EXPECT_EQ(Feed(c.sentence), c.merged);
    if (c.merged == 0) {
      EXPECT_EQ(g_errors.back(), "GPGSV parse error!");
    }
  }
}

TEST_F(Parser, GsaMarksSlotsAndCountsUse) {
  // Puts satellites 10 to 13 into slots 0 to 3. GSA names satellites by number, so 10 and 12 below
  // mark slots 0 and 2.
  Feed(Gsv("GP", 1, 1, 4, 4, 10));
  struct Case {
    const char* name;
    std::string sentence;
    int merged;
    double vdop;
  } cases[] = {
      {"gp", Sentence("GPGSA,A,3,10,12,,,,,,,,,,,2.5,1.3,2.1"), 1, 2.1},
      {"gp_with_system_id", Sentence("GPGSA,A,3,10,12,,,,,,,,,,,2.5,1.3,2.1,1"), 1, 2.1},
      {"gn_with_system_id", Sentence("GNGSA,A,3,10,12,,,,,,,,,,,2.5,1.3,2.1,4"), 1, 2.1},
      {"gn_without_system_id", Sentence("GNGSA,A,3,10,12,,,,,,,,,,,2.5,1.3,2.1"), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so that a refused sentence can be seen to leave vdop at 0.
    info_.vdop = 0;
    info_.sats_in_use = 0;
    ASSERT_EQ(Feed(c.sentence), c.merged);
    EXPECT_EQ(info_.vdop, c.vdop);
    if (c.merged == 0) continue;
    EXPECT_EQ(info_.fix_mode, 3);
    EXPECT_DOUBLE_EQ(info_.pdop, 2.5);
    EXPECT_DOUBLE_EQ(info_.hdop, 1.3);
    EXPECT_EQ(info_.sats_in_use, 2);
    EXPECT_EQ(info_.sats[0].used, 1);
    EXPECT_EQ(info_.sats[1].used, 0);
    EXPECT_EQ(info_.sats[2].used, 1);
  }
  EXPECT_EQ(info_.mask, NMEA_MASK_GSV | NMEA_MASK_GSA);
}

TEST_F(Parser, VtgUnits) {
  ASSERT_EQ(Feed(Sentence("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K")), 1);
  EXPECT_DOUBLE_EQ(info_.course, 54.7);
  EXPECT_DOUBLE_EQ(info_.mag_course, 34.4);
  // The speed is taken from the km/h field, not from the 5.5 knots before it.
  EXPECT_DOUBLE_EQ(info_.speed, 10.2);
  EXPECT_EQ(info_.mask, NMEA_MASK_VTG);
  EXPECT_EQ(Feed(Sentence("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K,A")), 1);
  // The unit letter is case-sensitive. A wrong letter and a missing field give different messages.
  EXPECT_EQ(Feed(Sentence("GPVTG,054.7,T,034.4,M,005.5,N,010.2,k")), 0);
  EXPECT_EQ(g_errors.back(), "GPVTG parse error (format error)!");
  EXPECT_EQ(Feed(Sentence("GPVTG,054.7,T,034.4,M,005.5,N")), 0);
  EXPECT_EQ(g_errors.back(), "GPVTG parse error!");
}

TEST_F(Parser, QueueAccess) {
  const std::string stream = kGga + Sentence("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K");
  EXPECT_EQ(nmea_parser_push(&parser_, stream.data(), static_cast<int>(stream.size())), 2);
  EXPECT_EQ(nmea_parser_top(&parser_), NMEA_KIND_GPGGA);
  void* pack = nullptr;
  // Peek lends the record, which stays in the queue; the pop below returns the same pointer and
  // hands over ownership, so the caller must free it.
  EXPECT_EQ(nmea_parser_peek(&parser_, &pack), NMEA_KIND_GPGGA);
  EXPECT_DOUBLE_EQ(static_cast<nmea_gga*>(pack)->hdop, 1.03);
  void* popped = nullptr;
  EXPECT_EQ(nmea_parser_pop(&parser_, &popped), NMEA_KIND_GPGGA);
  EXPECT_EQ(popped, pack);
  std::free(popped);
  // Drop removes the head without handing out its record and returns its kind, or NMEA_KIND_NONE
  // on an empty queue.
  EXPECT_EQ(nmea_parser_drop(&parser_), NMEA_KIND_GPVTG);
  EXPECT_EQ(nmea_parser_drop(&parser_), NMEA_KIND_NONE);
  nmea_parser_push(&parser_, stream.data(), static_cast<int>(stream.size()));
  EXPECT_EQ(nmea_parser_queue_clear(&parser_), 1);
  EXPECT_EQ(nmea_parser_top(&parser_), NMEA_KIND_NONE);
  // The tail must be reset with the head, or the next push would link onto a freed entry.
  EXPECT_EQ(parser_.tail, nullptr);
  // Left in the queue by push, merged by the next parse.
  nmea_parser_push(&parser_, stream.data(), static_cast<int>(stream.size()));
  EXPECT_EQ(Feed(""), 2);
}

// Mixes noise with valid sentences and cuts the stream at random places. The fixed seed gives the
// same bytes on each run, so a failure can be repeated.
TEST_F(Parser, ArbitraryBytesAtAnyChunkingNeverBreakTheStream) {
  const std::string good =
      kGga + Gsv("BD", 1, 1, 3, 3, 201) +
      Sentence("GNRMC,092751.000,A,5321.6802,N,00630.3372,W,0.02,31.66,280511,,,A,V");
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    std::string noise(rng() % 300, '\0');
    for (char& c : noise) {
      static const char kAlphabet[] = "$*,.\r\nGPNGAVSDB0123456789ABCDEF";
      // About a third of the bytes are arbitrary; the others come from characters that occur in
      // sentences, which reach deeper into the parser. The - 1 leaves out the string's terminating
      // zero.
      c = (rng() % 3 == 0) ? static_cast<char>(rng()) : kAlphabet[rng() % (sizeof kAlphabet - 1)];
    }
    const std::string stream = noise + "\n" + good;
    int merged = 0;
    for (size_t pos = 0; pos < stream.size();) {
      const size_t n = std::min<size_t>(1 + rng() % 64, stream.size() - pos);
      merged += nmea_parse(&parser_, stream.data() + pos, static_cast<int>(n), &info_);
      pos += n;
    }
    // The sum in merged isn't checked, since noise such as an open '*' may swallow good sentences.
    // What must hold after each round is that the buffer never overruns.
    ASSERT_LE(parser_.buffer_used, parser_.buffer_size);
    (void)merged;
  }
  // Once the noise is gone, the stream is read as before.
  nmea_parser_buff_clear(&parser_);
  EXPECT_EQ(Feed(good), 3);
}

using ParserDeathTest = Parser;

// Each statement runs in a child process, so the fixture's parser survives. The patterns are
// matched against the child's error output, which must name the function, or at least the
// condition, that failed.
TEST_F(ParserDeathTest, PreconditionsNameFunctionAndCondition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Zeroed but never initialised, so its buffer is null.
  nmea_parser empty{};
  EXPECT_DEATH(nmea_parse(&empty, "x", 1, &info_), "nmea_parse.*parser && parser->buffer");
  EXPECT_DEATH(nmea_parse(&parser_, "x", 1, nullptr), "nmea_parse.*info");
  EXPECT_DEATH(nmea_merge_gga(nullptr, &info_), "nmea_merge_gga.*pack && info");
  EXPECT_DEATH(nmea_zero_INFO(nullptr), "info");
}

}  // namespace
