/*
 * Tests the JSON helpers: numbers in the shortest form that reads back exactly, string quoting
 * that escapes markup characters and repairs invalid UTF-8, and objects that keep insertion order.
 * It also covers lookup that ignores case, and a depth check that rejects over-deep input before
 * parsing.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zb::util {
namespace {

// Plain decimal is used from 1e-6 up to below 1e21 and exponent form outside that range. Every
// output goes through stod to prove it round-trips, and NaN has no JSON form, so it becomes null.
TEST(JsonWriter, NumbersAreShortestAndReadBack) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0.0, "0"},
      {3.0, "3"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-9, "1.5e-9"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789.125, "123456789.125"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_number(c.in), c.out) << c.in;
    EXPECT_EQ(std::stod(json_number(c.in)), c.in);
  }
  EXPECT_EQ(json_number(std::numeric_limits<double>::quiet_NaN()), "null");
  // The 64-bit extremes are written digit for digit, which a double could not hold exactly.
  EXPECT_EQ(json_encode(Json(uint64_t{18446744073709551615ULL})), "18446744073709551615");
  EXPECT_EQ(json_encode(Json(int64_t{-9223372036854775807LL - 1})), "-9223372036854775808");
}

// Less-than, greater-than, ampersand, line and paragraph separators and control characters become
// escapes. Invalid bytes become replacement escapes, one each, as the truncated two-byte tail
// shows by giving two.
TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},
      {"trunc\xe4\xb8", R"("trunc\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.in;
}

// json_from_map passes through std::map, so its keys come out sorted, while the outer object keeps
// assignment order. Empty containers indent as {} and [].
TEST(JsonWriter, ObjectsKeepInsertionOrderAndIndent) {
  Json rec = Json::object();
  rec["success"] = true;
  rec["data"] = json_from_map(std::map<std::string, int>{{"b", 2}, {"a", 1}});
  rec["message"] = "ok";
  EXPECT_EQ(json_encode(rec), R"({"success":true,"data":{"a":1,"b":2},"message":"ok"})");
  Json nested = {{"x", Json::array({1, 2})}, {"e", Json::object()}, {"l", Json::array()}};
  EXPECT_EQ(json_encode_indent(nested), "{\n  \"x\": [\n    1,\n    2\n  ],\n  \"e\": {},\n  \"l\": []\n}");
}

// Lookup ignores case but does not match on a prefix, so "server2" is skipped. It prefers an exact
// match: with both "Key" and "key" present, "key" finds 2.
TEST(JsonReader, ParseErrorsAndCaseInsensitiveLookup) {
  EXPECT_FALSE(json_parse("{x").has_value());
  auto j = json_parse(R"({"Server":{"PORT":9000},"server2":1})");
  ASSERT_TRUE(j.has_value());
  const Json* s = json_find_ci(*j, "server");
  ASSERT_NE(s, nullptr);
  const Json* p = json_find_ci(*s, "port");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->get<int>(), 9000);
  EXPECT_EQ(json_find_ci(*j, "missing"), nullptr);
  auto exact = json_parse(R"({"Key":1,"key":2})");
  EXPECT_EQ(json_find_ci(*exact, "key")->get<int>(), 2);
}

// Alternates array and object levels from the outside in, so nested(3) gives [{"k":[1]}].
std::string nested(int depth, std::string_view inner = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
  s += inner.empty() ? "1" : std::string(inner);
  for (int i = depth - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
  return s;
}

// Depth counts open brackets of either kind, so "[[]]" has depth 2 and exceeds a limit of 1, while
// a limit of 0 admits only a bare value. The check scans text without parsing, so even a
// 200000-level input is refused with kJsonTooDeep.
TEST(JsonReader, NestingDeeperThanTheLimitIsRefusedBeforeParsing) {
  struct Case {
    std::string text;
    int limit;
    bool too_deep;
  } cases[] = {
      {nested(kJsonMaxDepth), kJsonMaxDepth, false},
      {nested(kJsonMaxDepth + 1), kJsonMaxDepth, true},
      {nested(3), 3, false},
      {nested(4), 3, true},
      {"[]", 1, false},
      {"[[]]", 1, true},
      {"{}", 0, true},
      {"1", 0, false},
      // Brackets inside strings, escaped quotes included, do not count.
      {R"(["[[[[", "\"[[[[", {"{{": "]]]"}])", 2, false},
      {R"(["\\", [[]]])", 2, true},
      // A stray closing bracket does not buy depth back.
      {"]]]][[[", 2, true},
      {nested(200000), kJsonMaxDepth, true},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text.substr(0, 40);
    EXPECT_EQ(json_nesting_exceeds(c.text, c.limit), c.too_deep) << shown;
    auto parsed = json_parse(c.text, c.limit);
    if (c.too_deep) {
      ASSERT_FALSE(parsed) << shown;
      EXPECT_EQ(parsed.error().code, kJsonTooDeep) << shown;
      // The message names the limit that was passed, not the depth that was found.
      EXPECT_EQ(parsed.error().message, "nested deeper than " + std::to_string(c.limit) + " levels");
    } else {
      EXPECT_TRUE(parsed) << shown << (parsed ? "" : parsed.error().message);
    }
  }
  // The default limit applies without being named.
  EXPECT_TRUE(json_parse(nested(kJsonMaxDepth)));
  EXPECT_FALSE(json_parse(nested(kJsonMaxDepth + 1)));
}

}  // namespace
}  // namespace zb::util
