/*
 * Tests the rules for matching goals and funnel steps against events: validating a match spec and
 * a limited regex, matching by event type, name and path, funnel steps with their optional label,
 * day text to an integer, funnel step JSON, and a matcher compiled once. Most tests are tables,
 * where each row carries its inputs and the expected message or result.
 */
#include "pipeline/match.h"

#include <gtest/gtest.h>

#include <string>

namespace zb::pipeline {
namespace {

// An empty string stands for success, so valid rows write "" as their expected error.
std::string errorOf(const Result<void>& r) {
  return r ? std::string() : r.error().message;
}

TEST(ValidateMatchSpec, Table) {
  // `han256` holds 256 three-byte characters (768 bytes) and is accepted; one more character is
  // too long.
  std::string han256, han257;
  for (int i = 0; i < 256; ++i) han256 += "中";
  han257 = han256 + "a";
  // The type is trimmed and case-insensitive (" URL_Exact " passes), and the value is checked
  // before the type, so "bogus" with an empty value reports the value error.
  struct Case {
    std::string type, value, want;
  } cases[] = {
      {"event", "signup", ""},
      {" URL_Exact ", "/pricing", ""},
      {"url_prefix", "/pri", ""},
      {"event", "   ", "match value required"},
      {"bogus", "", "match value required"},  // the value is checked first
      {"event", han256, ""},                  // 256 characters of three bytes each
      {"event", han257, "match value too long"},
      {"url_regex", "/x", "unsupported match type"},
      {"", "/x", "unsupported match type"},
      {"url_regex_limited", "^/blog/[0-9]+$", ""},
      {"url_regex_limited", "/a.*.*.*", "regex too complex"},
      {"url_regex_limited", "(a)\\1", "regex too complex"},
      {"url_regex_limited", "[abc", "invalid regex"},
      {"url_regex_limited", std::string(81, 'a'), "regex too long"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorOf(ValidateMatchSpec(c.type, c.value)), c.want) << c.type << " " << c.value;
}

// Up to 80 characters pass and 81 fail; three dot-stars in a row, "a++", a count of 100 and a
// back-reference are too complex; a count of 99 passes; an unclosed group and a look-ahead do not
// parse.
TEST(ValidateLimitedRegex, ComplexityRules) {
  struct Case {
    std::string pattern, want;
  } cases[] = {
      {std::string(80, 'a'), ""},
      {std::string(81, 'a'), "regex too long"},
      {".*.*.*", "regex too complex"},
      {".*x.*y.*", ""},  // dot-star pairs not in a row
      {"a++", "regex too complex"},
      {"a{100}", "regex too complex"},
      {"a{99}", ""},
      {"(x)\\2", "regex too complex"},
      {"(unclosed", "invalid regex"},
      {"(?=x)", "invalid regex"},  // look-ahead is not in the syntax
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(ValidateLimitedRegex(c.pattern)), c.want) << c.pattern;
}

// Event goals compare the trimmed name case-sensitively whatever the event type; URL types match
// only page views; types are trimmed and case-insensitive; a regex matches anywhere in the path,
// and one that does not compile never matches.
TEST(MatchEventPath, Table) {
  struct Case {
    const char* type;
    const char* value;
    const char* ev_type;
    const char* ev_name;
    const char* path;
    bool want;
  } cases[] = {
      {"event", "signup", "custom", "signup", "/x", true},
      {"event", "signup", "click", " signup ", "/x", true},  // any type; the name trimmed
      {"event", "signup", "custom", "SignUp", "/x", false},  // case counts
      {"event", "pageview", "pageview", "pageview", "/", true},
      // An exact value without "?" names the page whatever its query; one with "?" the whole path.
      {"url_exact", "/contact.html", "pageview", "", "/contact.html?order=1", true},
      {"url_exact", "/contact.html", "pageview", "", "/contact.html?", true},
      {"url_exact", "/contact.html", "pageview", "", "/contact.html", true},
      {"url_exact", "/contact.html", "pageview", "", "/contact.html/?order=1", false},
      {"url_exact", "/contact.html", "pageview", "", "/contact.htm?l", false},
      {"url_exact", "/contact.html", "pageview", "", "/x?next=/contact.html", false},
      {"url_exact", "/contact.html", "click", "", "/contact.html?order=1", false},
      {"url_exact", "/pricing?tab=2", "pageview", "", "/pricing?tab=2", true},
      {"url_exact", "/pricing?tab=2", "pageview", "", "/pricing?tab=2&x=1", false},
      {"url_exact", "/pricing?tab=2", "pageview", "", "/pricing", false},
      {"url_exact", " /pricing ", " PageView ", "", " /pricing ", true},
      {"url_prefix", "/pricing", "pageview", "", "/pricing?tab=2", true},
      {"url_prefix", "/pri", "pageview", "", "/pricing", true},
      {"url_prefix", "/pri", "click", "", "/pricing", false},  // only page views
      {"URL_PREFIX", "/pri", "pageview", "", "/pricing", true},
      {"url_regex_limited", "^/blog/[0-9]+$", "pageview", "", "/blog/42", true},
      {"url_regex_limited", "blog", "pageview", "", "/en/blog/42", true},  // unanchored
      {"url_regex_limited", "^/blog/[0-9]+$", "pageview", "", "/blog/x", false},
      {"url_regex_limited", "[bad", "pageview", "", "[bad", false},  // does not compile
      {"unknown", "/", "pageview", "", "/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchEventPath(c.type, c.value, c.ev_type, c.ev_name, c.path), c.want)
        << c.type << " " << c.value << " / " << c.ev_type << " " << c.ev_name << " " << c.path;
  }
}

// A blank type acts as a prefix match, and the label argument plays no part: "/abc" as label still
// leaves "/b" unmatched by "/a".
TEST(MatchFunnelStep, EmptyTypeIsPrefixAndLabelIsIgnored) {
  EXPECT_TRUE(MatchFunnelStep("", "/a", "Step A", "pageview", "", "/abc"));
  EXPECT_TRUE(MatchFunnelStep("  ", "/a", "", "pageview", "", "/a"));
  EXPECT_FALSE(MatchFunnelStep("", "/a", "/abc", "pageview", "", "/b"));
  EXPECT_TRUE(MatchFunnelStep(" Event ", "buy", "", "custom", "buy", ""));
}

// Only YYYY-MM-DD (trimmed) or eight digits give 20240305; another separator, empty text, a
// non-digit or an overflowing number gives 0.
TEST(DayInt, Table) {
  const std::pair<const char*, int64_t> cases[] = {
      {" 2024-03-05 ", 20240305},
      {"2024-03-05", 20240305},
      {"20240305", 20240305},
      {"2024/03/05", 0},
      {"", 0},
      {"-", 0},
      {"2024-03-0x", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DayInt(in), want) << in;
}

// The encoder omits an empty label. The decoder reads keys in any case, ignores extra keys and
// turns null into an empty step. It refuses a non-array, a number element, a numeric type and text
// that is not JSON.
TEST(FunnelSteps, EncodeAndDecode) {
  const std::vector<FunnelStep> steps = {{"url_prefix", "/a", ""}, {"event", "buy", "Purchase"}};
  const std::string json = encode_funnel_steps(steps);
  EXPECT_EQ(json,
            R"([{"type":"url_prefix","value":"/a"},{"type":"event","value":"buy","label":"Purchase"}])");
  auto back = decode_funnel_steps(json);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, steps);

  auto mixed = decode_funnel_steps(R"([{"TYPE":"url_exact","Value":"/x","extra":1}, null])");
  ASSERT_TRUE(mixed.has_value());
  ASSERT_EQ(mixed->size(), 2u);
  EXPECT_EQ((*mixed)[0], (FunnelStep{"url_exact", "/x", ""}));
  EXPECT_EQ((*mixed)[1], FunnelStep{});

  EXPECT_FALSE(decode_funnel_steps(R"({"type":"event"})").has_value());
  EXPECT_FALSE(decode_funnel_steps("[1]").has_value());
  EXPECT_FALSE(decode_funnel_steps(R"([{"type":5}])").has_value());
  EXPECT_FALSE(decode_funnel_steps("not json").has_value());
}

TEST(EventMatcher, CompiledOnceMatchesLikeTheFunction) {
  // The value is trimmed before compiling; the pattern is unanchored at its end, so "/p/22/x"
  // matches, and a "scroll" event never does.
  const EventMatcher m("url_regex_limited", " ^/p/[0-9]+ ");
  EXPECT_TRUE(m.matches("pageview", "", "/p/1"));
  EXPECT_TRUE(m.matches("pageview", "", "/p/22/x"));
  EXPECT_FALSE(m.matches("pageview", "", "/q/1"));
  EXPECT_FALSE(m.matches("scroll", "", "/p/1"));
}

}  // namespace
}  // namespace zb::pipeline
