/*
 * Covers the functions that find, change and delete name=value records in a text held in memory,
 * where a delimiter of 0 stands for line ends. The lookups take the text with its length and copy
 * the result to a caller's buffer. The editors work in place on a zero-terminated text, use the
 * spare room behind it, and report the change in length through delta. Names and values match
 * without regard to case, and the first match wins. Buf supplies such a buffer and lets the tests
 * check that the rest of it is zero after an edit.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "swapi/swutil.h"

namespace {

std::string GetValue(const std::string& text, char delim, const char* name, int outSize = 64) {
  // The '#' fill makes a missing terminator visible, which zeros would hide. At least one byte is
  // allocated so that a size of 0 can be passed with a real pointer.
  std::vector<char> out(static_cast<size_t>(outSize > 0 ? outSize : 1), '#');
  const char* r = sw_str_getFieldValue(text.c_str(), static_cast<int>(text.size()), delim, name,
                                       out.data(), outSize);
  return r == nullptr ? "<null>" : std::string(r);
}

TEST(SwUtilRecord, GetFieldValue) {
  // The text mixes both line ends, comments, blanks around names and values, a duplicate name and
  // a last record without a line end. In the url record only the first = separates, so the value
  // keeps its own.
  const std::string text =
      "# a=comment\r\n"
      "// b=comment\r\n"
      "  Host =  example.org \t\r\n"
      "port=1883\r\n"
      "noequals\r\n"
      "empty=\r\n"
      "PORT=9999\r\n"
      "url=ftp://h/p?x=1\r\n"
      "   #c=indented comment\n"
      "last=end";
  struct Case {
    const char* name;
    const char* want;
  };
  // Asking for "# a" shows that a comment line cannot be reached even by its literal name. Blanks
  // around the requested name are ignored, as "  port " shows.
  const Case cases[] = {
      {"host", "example.org"}, {"HOST", "example.org"},  {"port", "1883"},  // first match
      {"empty", ""},           {"url", "ftp://h/p?x=1"}, {"last", "end"},        {"a", "<null>"},
      {"b", "<null>"},         {"# a", "<null>"},        {"noequals", "<null>"}, {"c", "<null>"},
      {"missing", "<null>"},   {"  port ", "1883"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetValue(text, 0, c.name), c.want) << c.name;

  // The value must fit with its terminator.
  EXPECT_EQ(GetValue(text, 0, "host", 12), "example.org");
  EXPECT_EQ(GetValue(text, 0, "host", 11), "<null>");
  EXPECT_EQ(GetValue(text, 0, "empty", 1), "");
  EXPECT_EQ(GetValue(text, 0, "host", 0), "<null>");
}

TEST(SwUtilRecord, GetHonoursLengthAndDelimiter) {
  const std::string text = "a=1;b=2;c=3";
  EXPECT_EQ(GetValue(text, ';', "b"), "2");
  EXPECT_EQ(GetValue(text, ',', "a"), "1;b=2;c=3");  // one record
  EXPECT_EQ(GetValue(text, '=', "a"), "<null>");     // not a delimiter
  // The letter x does not occur in the text, which would then be one record named a. The null
  // result therefore shows that the delimiter itself is refused.
  EXPECT_EQ(GetValue(text, 'x', "a"), "<null>");
  char out[8];
  // The first 5 characters are "a=1;b", which cuts the record before its =. With 7 the text
  // "a=1;b=2" is complete.
  EXPECT_EQ(sw_str_getFieldValue(text.c_str(), 5, ';', "b", out, 8), nullptr);  // past length
  EXPECT_STREQ(sw_str_getFieldValue(text.c_str(), 7, ';', "b", out, 8), "2");
  EXPECT_EQ(sw_str_getFieldValue(text.c_str(), -1, ';', "a", out, 8), nullptr);
  EXPECT_EQ(sw_str_getFieldValue(nullptr, 5, ';', "a", out, 8), nullptr);
  EXPECT_EQ(sw_str_getFieldValue(text.c_str(), 11, ';', nullptr, out, 8), nullptr);
  EXPECT_EQ(sw_str_getFieldValue(text.c_str(), 11, ';', "a", nullptr, 8), nullptr);

  EXPECT_STREQ(sw_str_getFieldName(text.c_str(), 11, ';', out, 8, "3"), "c");
  EXPECT_EQ(sw_str_getFieldName(text.c_str(), 11, ';', out, 8, "4"), nullptr);
  // Even the one-letter name needs 2 bytes.
  EXPECT_EQ(sw_str_getFieldName(text.c_str(), 11, ';', out, 1, "3"), nullptr);
}

// A buffer with zeroed spare room behind the text, as the editor expects.
struct Buf {
  explicit Buf(const std::string& text, size_t spare = 64) : data(text.size() + spare, '\0') {
    std::memcpy(data.data(), text.data(), text.size());
  }
  // This is the whole buffer with its spare room, not the length of the text. The editors find the
  // end of the text by its terminator.
  int size() const { return static_cast<int>(data.size()); }
  std::string text() const { return std::string(data.data()); }
  // Starts at the first terminator, so remains of a longer text behind a shortened one are found.
  bool tailZeroed() const {
    for (size_t i = std::strlen(data.data()); i < data.size(); ++i) {
      if (data[i] != '\0') return false;
    }
    return true;
  }
  std::vector<char> data;
};

TEST(SwUtilRecord, SetFieldValue) {
  struct Case {
    const char* name;
    const char* text;
    char delim;
    const char* key;
    const char* value;
    int create;
    int wantRc;
    const char* want;
  };
  // A change replaces the stretch from name to value with the name as passed in, so "  a = 100 "
  // becomes "  A=1 ". An append puts a delimiter in front only if the text is not empty and does
  // not already end with one, and CRLF is used when the delimiter is 0. Names or values that would
  // not read back as the same record are refused even with create set.
  const Case cases[] = {
      {"grow", "a=1\r\nb=2\r\n", 0, "a", "100", 0, 1, "a=100\r\nb=2\r\n"},
      {"shrink keeps blanks around", "  a = 100 \r\nb=2", 0, "A", "1", 0, 1, "  A=1 \r\nb=2"},
      {"first match only", "x=1\nx=2", 0, "x", "3", 0, 1, "x=3\nx=2"},
      {"empty value", "a=1", 0, "a", "", 0, 1, "a="},
      {"append with crlf", "a=1", 0, "b", "2", 1, 1, "a=1\r\nb=2"},
      {"append after delimiter", "a=1\r\n", 0, "b", "2", 1, 1, "a=1\r\nb=2"},
      {"append to empty", "", 0, "b", "2", 1, 1, "b=2"},
      {"append own delimiter", "a=1", ';', "b", "2", 1, 1, "a=1;b=2"},
      {"comment is no match", "#b=1", 0, "b", "2", 1, 1, "#b=1\r\nb=2"},
      {"no create", "a=1", 0, "b", "2", 0, 0, "a=1"},
      {"name with =", "a=1", 0, "a=", "2", 1, 0, "a=1"},
      {"value with =", "a=1", 0, "a", "x=y", 1, 0, "a=1"},
      {"value with delimiter", "a=1", ';', "a", "x;y", 1, 0, "a=1"},
      {"value with line feed", "a=1", 0, "a", "x\ny", 1, 0, "a=1"},
      {"empty name", "a=1", 0, "", "2", 1, 0, "a=1"},
      {"comment name", "a=1", 0, "#a", "2", 1, 0, "a=1"},
      {"bad delimiter", "a=1", 'q', "a", "2", 1, 0, "a=1"},
  };
  for (const auto& c : cases) {
    Buf b(c.text, 16);
    // No case expects this number, so a refused call has to set delta to 0 as well.
    int delta = 12345;
    EXPECT_EQ(
        sw_str_setFieldValue(b.data.data(), b.size(), c.delim, c.key, c.value, c.create, &delta),
        c.wantRc)
        << c.name;
    EXPECT_EQ(b.text(), c.want) << c.name;
    EXPECT_EQ(delta, static_cast<int>(std::strlen(c.want)) - static_cast<int>(std::strlen(c.text)))
        << c.name;
    EXPECT_TRUE(b.tailZeroed()) << c.name;
  }
}

TEST(SwUtilRecord, SetFieldNameRenamesByValue) {
  Buf b("k1=alpha\nk2=beta\n");
  int delta = 0;
  // The value finds k2=beta despite its case, and the record is rewritten with the spelling passed
  // in. Only the name changes the length: 6 - 2 = 4.
  EXPECT_EQ(sw_str_setFieldName(b.data.data(), b.size(), 0, "second", "BETA", 0, &delta), 1);
  EXPECT_EQ(b.text(), "k1=alpha\nsecond=BETA\n");
  EXPECT_EQ(delta, 4);
  EXPECT_EQ(sw_str_setFieldName(b.data.data(), b.size(), 0, "k3", "gamma", 1, nullptr), 1);
  EXPECT_EQ(b.text(), "k1=alpha\nsecond=BETA\nk3=gamma");
}

TEST(SwUtilRecord, SetNeedsRoom) {
  // "a=1" -> "a=12" needs 5 bytes with the terminator.
  for (int spare : {1, 2}) {
    Buf b("a=1", static_cast<size_t>(spare));
    const int rc = sw_str_setFieldValue(b.data.data(), b.size(), 0, "a", "12", 0, nullptr);
    EXPECT_EQ(rc, spare >= 2 ? 1 : 0) << spare;
    EXPECT_EQ(b.text(), spare >= 2 ? "a=12" : "a=1") << spare;
  }
  // A text without a terminator inside the buffer is refused.
  char raw[3] = {'a', '=', '1'};
  // An empty value would shorten the text, so the refusal comes from the missing terminator and
  // not from a lack of room.
  EXPECT_EQ(sw_str_setFieldValue(raw, 3, 0, "a", "", 0, nullptr), 0);
  EXPECT_EQ(sw_str_delFieldByName(raw, 3, 0, "a", nullptr), 0);
  EXPECT_EQ(sw_str_setFieldValue(nullptr, 3, 0, "a", "", 0, nullptr), 0);
  EXPECT_EQ(sw_str_setFieldValue(raw, -1, 0, "a", "", 0, nullptr), 0);
}

TEST(SwUtilRecord, Delete) {
  struct Case {
    const char* name;
    const char* text;
    bool byValue;
    const char* key;
    const char* want;
  };
  // A record is removed with its leading blanks and the delimiter after it. Deleting the last one
  // therefore leaves the delimiter of the record before it, as in "a=1\r\n". An absent record
  // counts as success with a delta of 0.
  const Case cases[] = {
      {"middle", "a=1\r\nb=2\r\nc=3\r\n", false, "B", "a=1\r\nc=3\r\n"},
      {"first", "a=1\r\nb=2", false, "a", "b=2"},
      {"last without delimiter", "a=1\r\nb=2", false, "b", "a=1\r\n"},
      {"indented", "a=1\n   b = 2 \nc=3", false, "b", "a=1\nc=3"},
      {"by value", "a=1\nb=2\nc=2", true, "2", "a=1\nc=2"},
      {"absent", "a=1\nb=2", false, "z", "a=1\nb=2"},
      {"comment kept", "#b=2\nb=3", false, "b", "#b=2\n"},
      {"empty text", "", false, "b", ""},
  };
  for (const auto& c : cases) {
    Buf b(c.text, 4);
    int delta = 999;
    const int rc = c.byValue ? sw_str_delFieldByValue(b.data.data(), b.size(), 0, c.key, &delta)
                             : sw_str_delFieldByName(b.data.data(), b.size(), 0, c.key, &delta);
    EXPECT_EQ(rc, 1) << c.name;
    EXPECT_EQ(b.text(), c.want) << c.name;
    EXPECT_EQ(delta, static_cast<int>(std::strlen(c.want)) - static_cast<int>(std::strlen(c.text)))
        << c.name;
    EXPECT_TRUE(b.tailZeroed()) << c.name;
  }
  Buf b("a=1");
  // Unlike an absent record, a null key or a bad delimiter is an error.
  EXPECT_EQ(sw_str_delFieldByName(b.data.data(), b.size(), 0, nullptr, nullptr), 0);
  EXPECT_EQ(sw_str_delFieldByValue(b.data.data(), b.size(), '=', "1", nullptr), 0);
}

}  // namespace
