/*
 * Tests the template Value type: copies that share one list or map, which values count as true,
 * how values print, integer and double kinds, conversion to and from JSON, equality by content,
 * and map lookup. Each test builds values through the public constructors and checks them only
 * through accessors, str(), truthy() and the JSON helpers.
 */
#include "tmpl/value.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace zb::tmpl {
namespace {

// Equal addresses from as_list() and as_map() show that copying a Value shares its storage rather
// than duplicating the 1000 elements.
TEST(Value, CopiesShareListsAndMaps) {
  Value::List big(1000, Value("x"));
  Value a = Value::list(std::move(big));
  Value b = a;
  EXPECT_EQ(&a.as_list(), &b.as_list());
  Value m = Value::map({{"k", a}});
  Value n = m;
  EXPECT_EQ(&m.as_map(), &n.as_map());
}

// Every kind's empty or zero value is false, but the text "0" is true, and so are a list holding
// one null and a map with an empty key.
TEST(Value, Truthiness) {
  struct Case {
    Value v;
    bool truthy;
  };
  const Case cases[] = {
      {Value(), false},
      {Value(false), false},
      {Value(0), false},
      {Value(0.0), false},
      {Value(""), false},
      {Value::html(""), false},
      {Value::script(""), false},
      {Value::list(), false},
      {Value::map(), false},
      {Value(true), true},
      {Value(-1), true},
      {Value(0.5), true},
      {Value("0"), true},
      {Value::html("<b>"), true},
      {Value::list({Value()}), true},
      {Value::map({{"", Value()}}), true},
  };
  // The kind name and printed text are streamed so that a failing row can be told apart from the
  // others.
  for (const Case& c : cases) EXPECT_EQ(c.v.truthy(), c.truthy) << c.v.kind_name() << " " << c.v.str();
}

// A double with no fraction prints like an integer (3.0 gives "3"), a null prints as nothing alone
// but as <nil> inside a list, and map keys print in ascending order.
TEST(Value, PrintsLikeTemplatesExpect) {
  EXPECT_EQ(Value().str(), "");
  EXPECT_EQ(Value(42).str(), "42");
  EXPECT_EQ(Value(-3.5).str(), "-3.5");
  EXPECT_EQ(Value(3.0).str(), "3");
  EXPECT_EQ(Value(true).str(), "true");
  EXPECT_EQ(Value::list({1, "a", Value()}).str(), "[1 a <nil>]");
  EXPECT_EQ(Value::map({{"b", 2}, {"a", 1}}).str(), "map[a:1 b:2]");
}

// The largest uint64_t does not fit in int64_t, so it becomes a double; as_int truncates toward
// zero (2.9 gives 2, -2.9 gives -2) and clamps 1e300 to INT64_MAX.
TEST(Value, IntegersKeepTheirKind) {
  EXPECT_TRUE(Value(int64_t{1} << 40).is_int());
  EXPECT_TRUE(Value(7u).is_int());
  EXPECT_TRUE(Value(uint64_t{18446744073709551615u}).is_double());
  EXPECT_EQ(Value(2.9).as_int(), 2);
  EXPECT_EQ(Value(-2.9).as_int(), -2);
  EXPECT_EQ(Value(1e300).as_int(), INT64_MAX);
}

// -9007199254740993 is odd and beyond 2^53, so a double could not hold it exactly; reading it back
// unchanged shows JSON integers stay integers. The too-large "u" becomes a double and is written
// back as 18446744073709551616, which is 2^64.
TEST(Value, JsonRoundTrip) {
  Json j =
      Json::parse(R"({"z":[1,2.5,"s",null,true,{"k":"v"}],"a":-9007199254740993,"u":18446744073709551615})");
  Value v = from_json(j).value();
  ASSERT_TRUE(v.is_map());
  EXPECT_EQ(v.as_map().begin()->first, "a");  // keys ascending
  EXPECT_EQ(v.find("a")->as_int(), -9007199254740993);
  EXPECT_TRUE(v.find("u")->is_double());
  const Value& z = *v.find("z");
  ASSERT_EQ(z.as_list().size(), 6u);
  EXPECT_TRUE(z.as_list()[0].is_int());
  EXPECT_TRUE(z.as_list()[1].is_double());
  EXPECT_TRUE(z.as_list()[3].is_null());
  EXPECT_EQ(z.as_list()[5].find("k")->as_text(), "v");

  Json back = to_json(v);
  EXPECT_EQ(util::json_encode(back),
            R"({"a":-9007199254740993,"u":18446744073709551616,"z":[1,2.5,"s",null,true,{"k":"v"}]})");
}

TEST(Value, TrustedTextsBecomeJsonStrings) {
  Value v = Value::map({{"h", Value::html("<b>")}, {"s", Value::script("f()")}});
  EXPECT_EQ(util::json_encode(to_json(v)), R"J({"h":"\u003cb\u003e","s":"f()"})J");
}

// Equality compares kind as well as content, so text and HTML with the same characters differ, and
// so do 1 and 1.0.
TEST(Value, EqualityIsByContent) {
  EXPECT_EQ(Value::list({1, "a"}), Value::list({1, "a"}));
  EXPECT_NE(Value("a"), Value::html("a"));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value::map({{"a", Value::list({})}}), Value::map({{"a", Value::list({})}}));
}

// find matches keys case-sensitively and returns null for any value that is not a map.
TEST(Value, FindOnlyOnMaps) {
  Value m = Value::map({{"Name", "x"}});
  ASSERT_NE(m.find("Name"), nullptr);
  EXPECT_EQ(m.find("name"), nullptr);
  EXPECT_EQ(Value("Name").find("Name"), nullptr);
  EXPECT_EQ(Value().find("Name"), nullptr);
}

}  // namespace
}  // namespace zb::tmpl
