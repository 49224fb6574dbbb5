/*
 * Checks the JSON layer: encoding, parsing with a depth limit, member lookup and typed decoding
 * into a record. The decoding tests share Plan and Decode, which parse a text and then pass each
 * member to Get or GetRaw, as a caller with a record of its own would. Error messages are compared
 * in full where a type is wrong, so their wording is part of what is fixed here.
 */
#include "runtime/json.h"

#include <gtest/gtest.h>

namespace rt::json {
namespace {

TEST(Json, EncodeIsCompactOrderedAndEscaped) {
  Json j;
  j["zeta"] = "<a href=\"x\">&</a>";
  j["alpha"] = 1;
  j["Mid"] = Json::array({true, nullptr, 2.5});
  j["<key>"] = Json::object();
  EXPECT_EQ(Encode(j), R"({"zeta":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","alpha":1,)"
                       R"("Mid":[true,null,2.5],"\u003ckey\u003e":{}})");
  EXPECT_EQ(Encode(Json("\xff")), "\"\xef\xbf\xbd\"") << "invalid UTF-8 is replaced, not thrown";
  EXPECT_EQ(Encode(Json("é\n")), "\"é\\n\"");
}

TEST(Json, ParseErrors) {
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "{} x", "nul", "{'a':1}"}) {
    SCOPED_TRACE(text);
    auto r = Parse(text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("json: ")) << r.error().Message();
    // The library's own exception prefix must not reach the caller.
    EXPECT_EQ(r.error().Message().find("[json.exception"), std::string::npos);
  }
  auto ok = Parse(" {\"a\": [1, 2]} \n");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][1], 2);
}

TEST(Json, DeepNestingIsRefusedBeforeItCanExhaustTheStack) {
  auto nested = [](int depth, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // 1000 levels is the deepest nesting accepted; the next line goes one further.
  ASSERT_TRUE(Parse(nested(1000, "[", "]")));
  auto deep = Parse(nested(1001, "[", "]"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "json: exceeded max depth");
  // Far beyond the limit, and with objects in place of arrays, the call must still return an
  // error.
  EXPECT_FALSE(Parse(nested(200000, "{\"a\":", "}")));
  // Brackets inside texts do not count.
  EXPECT_TRUE(Parse("[\"" + std::string(5000, '[') + "\\\"\"]"));
}

TEST(Json, MemberMatchesNameIgnoringCase) {
  auto j = *Parse(R"({"StartHour":7,"name":"x","NAME":"y"})");
  ASSERT_NE(Member(j, "startHour"), nullptr);
  EXPECT_EQ(*Member(j, "STARTHOUR"), 7);
  // NAME comes after name in the text, so taking the first match regardless of case would give x.
  EXPECT_EQ(*Member(j, "NAME"), "y") << "an exact match wins";
  EXPECT_EQ(*Member(j, "name"), "x");
  // Neither a shorter nor a longer name matches, and an array has no members to find.
  EXPECT_EQ(Member(j, "Nam"), nullptr);
  EXPECT_EQ(Member(j, "startHourX"), nullptr);
  EXPECT_EQ(Member(*Parse("[1]"), "a"), nullptr);
}

// The start values differ from what the tests decode, so a field left alone can be told from one
// that was set.
struct Plan {
  std::string name = "keep";
  int64_t startHour = -1;
  int minutes = -1;
  double ratio = 0;
  bool enabled = false;
  std::optional<nlohmann::json> extra;
};

// Returns the first failure in the order of the calls.
Status Decode(std::string_view text, Plan& p) {
  auto j = Parse(text);
  if (!j) return Fail(j.error());
  // The list is built before the loop starts, so all six calls run even if an early one fails;
  // after an error p may be partly filled.
  for (auto st :
       {Get(*j, "name", p.name), Get(*j, "startHour", p.startHour), Get(*j, "minutes", p.minutes),
        Get(*j, "ratio", p.ratio), Get(*j, "enabled", p.enabled), GetRaw(*j, "extra", p.extra)}) {
    if (!st) return st;
  }
  return Ok();
}

TEST(Json, DecodeRecord) {
  Plan p;
  // Member names match in any case, and a member that Plan does not have is ignored.
  ASSERT_TRUE(Decode(R"({"NAME":"n","STARTHOUR":9,"Minutes":30,"Ratio":0.5,"enabled":true,
                         "extra":{"b":[1]},"unknown":{"deep":[1,2,3]}})",
                     p));
  EXPECT_EQ(p.name, "n");
  EXPECT_EQ(p.startHour, 9);
  EXPECT_EQ(p.minutes, 30);
  EXPECT_EQ(p.ratio, 0.5);
  EXPECT_TRUE(p.enabled);
  ASSERT_TRUE(p.extra);
  EXPECT_EQ(Encode(*p.extra), R"({"b":[1]})");

  Plan q;
  ASSERT_TRUE(Decode(R"({"name":null,"startHour":null,"extra":null})", q))
      << "null leaves fields as they are";
  EXPECT_EQ(q.name, "keep");
  EXPECT_EQ(q.startHour, -1);
  EXPECT_FALSE(q.extra);
  // A document that is just null is accepted too, like a null member.
  ASSERT_TRUE(Decode("null", q));
  ASSERT_TRUE(Decode(R"({"ratio":3})", q));
  EXPECT_EQ(q.ratio, 3.0) << "an integer is a valid float";
}

// An int field takes a number only if it is whole and in range: 2147483648 is one past the largest
// int and fails. The message quotes the number when its value is the problem, but not when the
// field wants another type.
TEST(Json, DecodeWrongTypeFails) {
  struct Case {
    const char* text;
    const char* err;
  };
  const Case cases[] = {
      {R"({"startHour":"7"})", "json: cannot unmarshal string into field startHour of type int64"},
      {R"({"name":7})", "json: cannot unmarshal number into field name of type string"},
      {R"({"startHour":1.5})",
       "json: cannot unmarshal number 1.5 into field startHour of type int64"},
      {R"({"startHour":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field startHour of type "
       "int64"},
      {R"({"minutes":2147483648})",
       "json: cannot unmarshal number 2147483648 into field minutes of type int"},
      {R"({"minutes":-2147483649})",
       "json: cannot unmarshal number -2147483649 into field minutes of type int"},
      {R"({"enabled":1})", "json: cannot unmarshal number into field enabled of type bool"},
      {R"({"ratio":"1"})", "json: cannot unmarshal string into field ratio of type float64"},
      {R"({"name":["a"]})", "json: cannot unmarshal array into field name of type string"},
      {R"([{"name":"a"}])", "json: cannot unmarshal array into value of type struct"},
      {R"("text")", "json: cannot unmarshal string into value of type struct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Plan p;
    auto st = Decode(c.text, p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.err);
  }
  Plan p;
  // The lowest value of each type is still accepted.
  ASSERT_TRUE(Decode(R"({"startHour":-9223372036854775808,"minutes":-2147483648})", p));
  EXPECT_EQ(p.startHour, INT64_MIN);
  EXPECT_EQ(p.minutes, INT32_MIN);
}

}  // namespace
}  // namespace rt::json
