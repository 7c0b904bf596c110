/*
 * Checks that query text uses only holes named in the allowed list, with doubled braces as literal
 * braces and any other lone or malformed brace refused. It also checks that SqlText puts each
 * value at its named hole and turns doubled braces into single ones, leaving a "?" before a hole
 * as plain text.
 */
#include "util/sql_text.h"

#include <gtest/gtest.h>

namespace zb::util {
namespace {

TEST(SqlText, HolesMustNameAnArgument) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"SELECT 1", true},
      {"SELECT * FROM {from} WHERE a = ?{bots}", true},
      {"SELECT '{{}}' FROM {from}", true},
      {"SELECT * FROM {form}", false},
      {"SELECT * FROM {}", false},
      {"SELECT * FROM {0}", false},
      {"SELECT * FROM {from:>8}", false},
      {"SELECT * FROM {from", false},
      {"SELECT * FROM from}", false},
      {"SELECT * FROM {fr{om}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(holes_among(c.text, {"from", "bots"}), c.ok) << c.text;
}

constexpr std::string_view kTwoHoles = R"sql(SELECT * FROM {from} WHERE '{{x}}' = ?{bots})sql";

// Values are given in the order the hole names are listed in the template arguments.
std::string placed(SqlText<"from", "bots"> sql) {
  return sql.place("zb_events_202405", " AND is_bot = 0");
}

TEST(SqlText, PlacesEachValueAtItsName) {
  EXPECT_EQ(placed(kTwoHoles), "SELECT * FROM zb_events_202405 WHERE '{x}' = ? AND is_bot = 0");
}

}  // namespace
}  // namespace zb::util
