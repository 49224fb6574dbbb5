/*
 * Checks the C-style scanning, printing and hook functions of the NMEA library. Scan cases compare
 * both the returned field count and the targets, since a field can count without being stored.
 * Printed sentences are compared with a checksum computed by the test helper and are also fed back
 * through the parser. The hook test changes process-wide function pointers and puts them back to
 * null.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nmea/nmea.h"
#include "nmea/sentence_util.h"

namespace {

// The test helper writes checksum digits in upper case while nmea_printf writes them in lower
// case, so expected text passes through here. The cast to unsigned char keeps bytes above 127 from
// reaching tolower as negative values.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Scanf, FieldRules) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* format;
    int count;
    // A -1 means the target must stay untouched, because the loop presets all three to -1. For
    // ",," two empty fields are counted and none is stored; the third finds no bytes left, so the
    // count is 2.
    int v[3];
  } cases[] = {
      {"fields_up_to_next_literal", "12,34,56", "%d,%d,%d", 3, {12, 34, 56}},
      {"empty_fields_keep_targets", ",,", "%d,%d,%d", 2, {-1, -1, -1}},
      {"widths", "123456", "%2d%2d%2d", 3, {12, 34, 56}},
      {"width_longer_than_rest_stops", "1234", "%2d%3d", 1, {12, -1, -1}},
      {"literal_mismatch_stops", "12;34", "%d,%d", 1, {12, -1, -1}},
      {"last_field_to_end", "12,34*5A\r", "%d,%d", 2, {12, 34, -1}},
      {"field_to_end_without_its_literal", "12,34*5A\r", "%d,%d,%d", 2, {12, 34, -1}},
      {"no_bytes_left_stops", "12", "%d,%d", 1, {12, -1, -1}},
      {"unknown_type_counted_then_stop", "1*7F,5", "%d*%*X,%d", 2, {1, -1, -1}},
      {"hex_octal", "1f,17,-3", "%x,%o,%i", 3, {31, 15, -3}},
      {"number_stops_at_first_misfit", "12a,3", "%d,%d", 2, {12, 3, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int v[3] = {-1, -1, -1};
    EXPECT_EQ(
        nmea_scanf(c.bytes, static_cast<int>(std::strlen(c.bytes)), c.format, &v[0], &v[1], &v[2]),
        c.count);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], c.v[i]) << i;
  }
}

TEST(Scanf, CharsAndTexts) {
  char a = '?', b = '?';
  EXPECT_EQ(nmea_scanf(",x", 2, "%C,%C", &a, &b), 2);  // empty, then one byte
  EXPECT_EQ(a, '?');
  EXPECT_EQ(b, 'x');
  EXPECT_EQ(nmea_scanf("xy", 2, "%c%c", &a, &b), 2);
  EXPECT_EQ(a, 'x');
  EXPECT_EQ(b, 'y');
  char text[NMEA_FIELD_MAX] = "";
  double f = 0;
  EXPECT_EQ(nmea_scanf("abc,-1.5e1", 10, "%s,%f", text, &f), 2);
  EXPECT_STREQ(text, "abc");
  EXPECT_EQ(f, -15.0);
}

TEST(Scanf, LongFieldsAreBoundedAndConvertToZero) {
  // 300 digits exceed what a field can hold: the text is cut to 255 characters, while the number
  // becomes 0 rather than a value read from a cut field.
  const std::string field(300, '7');
  const std::string bytes = field + "," + field;
  char text[NMEA_FIELD_MAX];
  double d = 1;
  EXPECT_EQ(nmea_scanf(bytes.data(), static_cast<int>(bytes.size()), "%s,%f", text, &d), 2);
  EXPECT_EQ(std::strlen(text), 255u);
  EXPECT_EQ(d, 0.0);
  EXPECT_EQ(nmea_atoi("99999999999", 11, 10), INT32_MAX);
  // Length decides before value: 255 digits are still converted and clamp to INT32_MAX, but 256
  // digits give 0.
  EXPECT_EQ(nmea_atoi(std::string(255, '1').c_str(), 255, 10), INT32_MAX);
  EXPECT_EQ(nmea_atoi(std::string(256, '1').c_str(), 256, 10), 0);
}

TEST(Printf, AppendsChecksumAndLineEnd) {
  char buffer[128];
  const int n = nmea_printf(buffer, sizeof buffer, "$GPGGA,%06d,%s", 123519, "X");
  const std::string s(buffer, static_cast<size_t>(n));
  EXPECT_EQ(s, "$GPGGA,123519,X*" + Lower(nmeatest::Checksum("GPGGA,123519,X")) + "\r\n");
  EXPECT_EQ(buffer[n], '\0');

  char small[10];
  EXPECT_EQ(nmea_printf(small, sizeof small, "$PCAS%02d", 2), 10);  // "$PCAS02*hh\r\n" is 12
  // On overflow the buffer is filled with blanks and has no terminator, so the comparison passes
  // the length explicitly.
  EXPECT_EQ(std::string(small, sizeof small), std::string(10, ' '));
}

TEST(Printf, OutputIsReadByTheParser) {
  char buffer[128];
  const int n = nmea_printf(buffer, sizeof buffer, "$GPVTG,%.1f,T,%.1f,M,%.1f,N,%.1f,K", 10.0, 11.0,
                            1.0, 1.852);
  nmea_parser parser{};
  nmea_info info{};
  ASSERT_EQ(nmea_parser_init(&parser), 1);
  nmea_zero_INFO(&info);
  EXPECT_EQ(nmea_parse(&parser, buffer, n, &info), 1);
  // The sentence carries 1.852 printed with one decimal, so the parser can only see 1.9.
  EXPECT_DOUBLE_EQ(info.speed, 1.9);
  nmea_parser_destroy(&parser);
}

TEST(Hooks, FormattedTextsAreBoundedAndOnlyWithAHook) {
  // Static because a lambda that converts to a plain function pointer cannot capture a local.
  static std::string got;
  nmea_error("%d", 1);  // no hook: nothing happens
  nmea_get_property()->error_func = [](const char* t, int n) {
    got.assign(t, static_cast<size_t>(n));
  };
  nmea_error("%s", std::string(2000, 'e').c_str());
  EXPECT_EQ(got.size(), 1023u);
  nmea_get_property()->error_func = nullptr;
  nmea_get_property()->trace_func = [](const char* t, int n) {
    got.assign(t, static_cast<size_t>(n));
  };
  nmea_trace_buff("ab\0c", 4);
  EXPECT_EQ(got, std::string("ab\0c", 4));
  nmea_trace("x=%d", 5);
  EXPECT_EQ(got, "x=5");
  nmea_get_property()->trace_func = nullptr;
}

}  // namespace
