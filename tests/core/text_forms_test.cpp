/*
 * Pins the exact text forms the program writes and reads: JSON, rounded numbers, local times,
 * durations and floats. The JSON tests compare the writer with literal texts, then pass its output
 * through the reader to show that values, member order and even bytes that are not UTF-8 come
 * back. The remaining tests are tables or single calls with fixed results, chosen at the points
 * where a form changes.
 */
#include "core/text_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace pixorant;

TEST(JsonDumps, KnownTexts) {
  struct Case {
    ordered_json value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The rows sit at the edges of each rule. Non-ASCII text is escaped, and a code point above
  // U+FFFF becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper and lower ten
  // bits give d83d and de00. Doubles keep a ".0" and change to an exponent of at least two digits
  // between 1e15 and 1e16 and between 0.0001 and 1e-05.
  const Case cases[] = {
      {ordered_json("\xE7\x8C\xAB.png"), "\"\\u732b.png\""},
      {ordered_json("a\"b\\c\n\r\t\b\f"), "\"a\\\"b\\\\c\\n\\r\\t\\b\\f\""},
      {ordered_json("\x01\x7f~ "), "\"\\u0001\\u007f~ \""},
      {ordered_json("\xF0\x9F\x98\x80"), "\"\\ud83d\\ude00\""},
      {ordered_json(412.0), "412.0"},
      {ordered_json(0.1), "0.1"},
      {ordered_json(1e-05), "1e-05"},
      {ordered_json(0.0001), "0.0001"},
      {ordered_json(1.5e-07), "1.5e-07"},
      {ordered_json(1e16), "1e+16"},
      {ordered_json(1e15), "1000000000000000.0"},
      {ordered_json(123456789012345678.0), "1.2345678901234568e+17"},
      {ordered_json(-0.0), "-0.0"},
      {ordered_json(1e100), "1e+100"},
      {ordered_json(std::nan("")), "NaN"},
      {ordered_json(inf), "Infinity"},
      {ordered_json(-inf), "-Infinity"},
      {ordered_json(-7), "-7"},
      {ordered_json(true), "true"},
      {ordered_json(nullptr), "null"},
      {ordered_json::array(), "[]"},
      {ordered_json::object(), "{}"},
      {ordered_json::array({1, 2.5, "x"}), "[1, 2.5, \"x\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_dumps(c.value), c.text) << c.text;
}

TEST(JsonDumps, KeepsMemberOrderAndSeparators) {
  ordered_json o;
  o["update_time"] = "2024-01-02 03:04:05";
  o["image_info"] = "";
  o["file_size"] = 12;
  o["a"] = ordered_json::array({ordered_json::object({{"k", 1}})});
  EXPECT_EQ(json_dumps(o),
            "{\"update_time\": \"2024-01-02 03:04:05\", \"image_info\": \"\", \"file_size\": 12, \"a\": [{\"k\": 1}]}");
}

TEST(JsonLoads, ReadsWhatTheWriterWrites) {
  ordered_json o;
  o["name"] = "\xE7\x8C\xAB\xF0\x9F\x98\x80.png";
  // Holds the largest unsigned 64-bit integer, which would lose digits if it were read as a
  // double.
  o["v"] = ordered_json::array({0.1, 1e-05, 1e16, -3, 18446744073709551615ULL});
  o["n"] = nullptr;
  o["z"] = ordered_json::object();
  const auto back = json_loads(json_dumps(o));
  ASSERT_TRUE(back);
  // Comparing texts also covers member order and the split between integers and floats.
  EXPECT_EQ(json_dumps(*back), json_dumps(o));
  EXPECT_EQ(back->begin().key(), "name");
}

TEST(JsonDumps, BytesThatAreNoUtf8CrossUnchanged) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {std::string("/g/caf\xE9.jpg"), "\"/g/caf\\udce9.jpg\""},
      {std::string("\xFF\xFE"), "\"\\udcff\\udcfe\""},
      {std::string("\xE7\x8C"), "\"\\udce7\\udc8c\""},  // a sequence cut short
      {std::string("\xE7\x8C\xAB\x80"), "\"\\u732b\\udc80\""},
  };
  for (const auto& c : cases) {
    ordered_json o = ordered_json::object();
    o["folder"] = c.bytes;
    const std::string line = json_dumps(o);
    EXPECT_EQ(line, std::string("{\"folder\": ") + c.text + "}");
    const auto back = json_loads(line);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["folder"].get<std::string>(), c.bytes);
  }
  // Other lone surrogates still read as U+FFFD.
  EXPECT_EQ(json_loads("\"\\ud800\"")->get<std::string>(), "\xEF\xBF\xBD");
}

TEST(JsonLoads, NonFiniteAndErrors) {
  auto v = json_loads("[NaN, Infinity, -Infinity]");
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::isnan((*v)[0].get<double>()));
  EXPECT_EQ((*v)[1].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ((*v)[2].get<double>(), -std::numeric_limits<double>::infinity());
  // Each text breaks one rule, such as a trailing comma, a leading zero, a point without digits or
  // text after the value; each must fail and fill in the error.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "\"abc", "01", "1.", "tru", "[1] x", "\"\\x\""}) {
    std::string err;
    EXPECT_FALSE(json_loads(bad, &err)) << bad;
    EXPECT_FALSE(err.empty());
  }
  EXPECT_FALSE(json_loads(std::string(100000, '[')));  // deep nesting fails cleanly
}

// Rounding works on the value the double really holds. 2.675 is stored slightly below that, so it
// gives 2.67, while 0.125 and 0.375 are exact ties and go to the even digit: 0.12 and 0.38.
TEST(RoundHalfEven, OnTheExactBinaryValue) {
  struct Case {
    double v;
    int n;
    double want;
  };
  const Case cases[] = {{2.675, 2, 2.67}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {2.5, 0, 2.0},
                        {3.5, 0, 4.0},    {-2.5, 0, -2.0},  {50.0, 3, 50.0},  {99.99950000000001, 3, 100.0},
                        {12.3456, 3, 12.346}, {1e-9, 3, 0.0}};
  for (const auto& c : cases) EXPECT_EQ(round_half_even(c.v, c.n), c.want) << c.v << " " << c.n;
}

TEST(TimeTexts, LocalTimeAndDurations) {
  // The expected times are in UTC, so the zone is fixed first, and tzset makes the C library take
  // it up.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(local_time_text(std::time_t{0}), "1970-01-01 00:00:00");
  // Two seconds before 1 March 2024, 1709251200, which also exercises the leap day.
  EXPECT_EQ(parse_local_time_text("2024-02-29 23:59:58"), std::time_t{1709251198});
  EXPECT_FALSE(parse_local_time_text("2024-02-29"));
  EXPECT_FALSE(parse_local_time_text("2024-02-29 23:59:5x"));
  using std::chrono::seconds;
  using std::chrono::microseconds;
  EXPECT_EQ(duration_text(seconds(83)), "0:01:23");
  EXPECT_EQ(duration_text(seconds(90061)), "1 day, 1:01:01");
  EXPECT_EQ(duration_text(seconds(2 * 86400 + 5)), "2 days, 0:00:05");
  EXPECT_EQ(duration_text(microseconds(1500000)), "0:00:01.500000");
  // Only the day part goes negative: -1 second is -1 day plus 86399 seconds, or 23:59:59.
  EXPECT_EQ(duration_text(seconds(-1)), "-1 day, 23:59:59");
  EXPECT_EQ(duration_text_seconds(36000.0), "10:00:00");
}

TEST(FloatRepr, ThirtyTwoBitValuesUseTheirOwnShortestDigits) {
  EXPECT_EQ(float_repr(0.95f), "0.95");
  // Widened to double, the same value shows the digits the float could not hold, so the caller's
  // argument type decides the text.
  EXPECT_EQ(float_repr(static_cast<double>(0.95f)), "0.949999988079071");
  EXPECT_EQ(float_repr(1e-05f), "1e-05");
  EXPECT_EQ(float_repr(3.0f), "3.0");
  EXPECT_EQ(float_repr(-0.0f), "-0.0");
}
