// Row maps, loose converters and the LIMIT rule: the parts that need no server.
#include "db/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "db/convert.h"
#include "db/database.h"

namespace zb::db {
namespace {

// These are the bounds the integer converters clamp to, as the conversion table shows.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Args picks a kind for each C++ value. int, bool and unsigned become int64_t, with true as 1 and
// false as 0. size_t becomes uint64_t. Text in any form (string, literal, string_view) becomes
// std::string.
TEST(DbArgs, CommonArgumentsTakeTheirNaturalKind) {
  int64_t id = 7;
  std::string name = "n";
  unsigned count = 3;
  std::string_view view = "v";
  Args args{1, id, name, "lit", 1.5, true, false, Bytes{"b"}, std::monostate{}, count, view, size_t{9}};
  EXPECT_EQ(std::get<int64_t>(args[0]), 1);
  EXPECT_EQ(std::get<int64_t>(args[1]), 7);
  EXPECT_EQ(std::get<std::string>(args[2]), "n");
  EXPECT_EQ(std::get<std::string>(args[3]), "lit");
  EXPECT_EQ(std::get<double>(args[4]), 1.5);
  EXPECT_EQ(std::get<int64_t>(args[5]), 1);
  EXPECT_EQ(std::get<int64_t>(args[6]), 0);
  EXPECT_EQ(std::get<Bytes>(args[7]).data, "b");
  EXPECT_TRUE(is_null(args[8]));
  EXPECT_EQ(std::get<int64_t>(args[9]), 3);
  EXPECT_EQ(std::get<std::string>(args[10]), "v");
  EXPECT_EQ(std::get<uint64_t>(args[11]), 9u);
}

TEST(DbRow, RepeatedNameKeepsTheLaterValue) {
  // Three names, two of them distinct: width counts distinct names.
  RowLayout layout({"id", "name", "id"});
  EXPECT_EQ(layout.width(), 2u);
  // Values match names by position, so id takes the later value, 2.
  Row row(std::make_shared<const RowLayout>(layout), {int64_t{1}, std::string("a"), int64_t{2}});
  EXPECT_EQ(row.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(row.get("id")), 2);
  EXPECT_EQ(std::get<std::string>(row["name"]), "a");

  // The name–value list follows the same rule: the second x replaces the first.
  Row byHand{{"x", int64_t{1}}, {"x", std::string("later")}};
  EXPECT_EQ(byHand.size(), 1u);
  EXPECT_EQ(std::get<std::string>(byHand.get("x")), "later");
}

// get on an absent name returns null instead of failing, also on an empty Row.
TEST(DbRow, MissingColumnReadsAsNull) {
  Row row{{"a", int64_t{1}}};
  EXPECT_TRUE(row.has("a"));
  EXPECT_FALSE(row.has("b"));
  EXPECT_TRUE(is_null(row.get("b")));
  EXPECT_TRUE(is_null(Row().get("a")));
  EXPECT_FALSE(Row().has("a"));
}

// Both rows share one const layout. set adds and changes columns on r1 only, so r2 keeps a with
// its value 2 and has no extra column.
TEST(DbRow, SetOnOneRowLeavesRowsOfTheSameResultAlone) {
  auto layout = std::make_shared<const RowLayout>(std::vector<std::string>{"a"});
  Row r1(layout, {int64_t{1}});
  Row r2(layout, {int64_t{2}});
  r1.set("extra", std::string("x"));
  r1.set("a", int64_t{10});
  EXPECT_TRUE(r1.has("extra"));
  EXPECT_FALSE(r2.has("extra"));
  EXPECT_EQ(std::get<int64_t>(r1.get("a")), 10);
  EXPECT_EQ(std::get<int64_t>(r2.get("a")), 2);
}

// Order follows where a name first appears, but the value is the later one: b comes first and
// carries 3.
TEST(DbRow, IteratesColumnsInFirstAppearanceOrder) {
  Row row(std::make_shared<const RowLayout>(std::vector<std::string>{"b", "a", "b"}),
          {int64_t{1}, int64_t{2}, int64_t{3}});
  std::vector<std::pair<std::string, int64_t>> seen;
  for (const auto& [name, value] : row) seen.emplace_back(name, std::get<int64_t>(value));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int64_t>>{{"b", 3}, {"a", 2}}));
}

// One input is read three ways: str is the expected toStr, strict the expected toInt, and leading
// the expected toInt64.
struct ConvCase {
  const char* label;
  Value in;
  std::string str;
  int64_t strict;
  int64_t leading;
};

// toInt accepts only a whole signed integer text and gives 0 otherwise. toInt64 skips leading
// blanks and reads the leading number, so "\t-12 days" gives -12 and "1.5" gives 1. Both clamp
// beyond int64, but strict gives 0 when text follows. Doubles truncate toward zero, so -0.4 prints
// as "0". NaN, dates and null give 0.
TEST(DbConvert, Table) {
  // unix here equals the fields read as UTC (1704164645); only the text form of this value is
  // checked.
  const DateTime when{2024, 1, 2, 3, 4, 5, 1704164645};
  const std::vector<ConvCase> cases = {
      {"plain number text", std::string("42"), "42", 42, 42},
      {"signed text", std::string("-7"), "-7", -7, -7},
      {"plus sign", std::string("+7"), "+7", 7, 7},
      {"leading blank", std::string("  42"), "  42", 0, 42},
      {"trailing blank", std::string("42 "), "42 ", 0, 42},
      {"number then words", std::string("\t-12 days"), "\t-12 days", 0, -12},
      {"decimal text", std::string("1.5"), "1.5", 0, 1},
      {"not a number", std::string("abc"), "abc", 0, 0},
      {"sign only", std::string("-"), "-", 0, 0},
      {"sign then blank", std::string("- 5"), "- 5", 0, 0},
      {"empty text", std::string(""), "", 0, 0},
      {"int64 max text", std::string("9223372036854775807"), "9223372036854775807", kMax, kMax},
      {"int64 min text", std::string("-9223372036854775808"), "-9223372036854775808", kMin, kMin},
      {"above range", std::string("99999999999999999999"), "99999999999999999999", kMax, kMax},
      {"below range", std::string("-99999999999999999999x"), "-99999999999999999999x", 0, kMin},
      {"bytes", Bytes{"12"}, "12", 12, 12},
      {"bytes with tail", Bytes{" 12x"}, " 12x", 0, 12},
      {"int64", int64_t{-5}, "-5", -5, -5},
      {"uint64 max", std::numeric_limits<uint64_t>::max(), "18446744073709551615", kMax, kMax},
      {"uint64 small", uint64_t{5}, "5", 5, 5},
      {"double", 3.99, "3", 3, 3},
      {"negative double", -3.99, "-3", -3, -3},
      {"small negative double", -0.4, "0", 0, 0},
      {"float", 2.5f, "2", 2, 2},
      {"huge double", 1e20, "100000000000000000000", kMax, kMax},
      {"huge negative double", -1e30, "-1000000000000000019884624838656", kMin, kMin},
      {"nan", std::nan(""), "", 0, 0},
      {"date-time", when, "2024-01-02 03:04:05", 0, 0},
      {"null", std::monostate{}, "", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toStr(c.in), c.str) << c.label;
    EXPECT_EQ(toInt(c.in), c.strict) << c.label;
    EXPECT_EQ(toInt64(c.in), c.leading) << c.label;
  }
}

// An embedded zero byte and a 0xff byte survive in both Bytes and std::string.
TEST(DbConvert, BinaryTextKeepsEveryByte) {
  std::string raw("a\0\xff", 3);
  EXPECT_EQ(toStr(Bytes{raw}), raw);
  EXPECT_EQ(toStr(raw), raw);
}

// with_limit_one trims surrounding whitespace and appends " LIMIT 1" unless the word limit already
// appears, in any case. A limit inside a subquery, a qualified name or a quoted string counts.
// Words that only contain it, such as limited or limit_x, do not.
TEST(DbLimitRule, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"SELECT id FROM t", "SELECT id FROM t LIMIT 1"},
      {"  SELECT id FROM t ORDER BY id \n\t ", "SELECT id FROM t ORDER BY id LIMIT 1"},
      {"SELECT id FROM t limit 5", "SELECT id FROM t limit 5"},
      {"SELECT id FROM t LiMiT 2, 3", "SELECT id FROM t LiMiT 2, 3"},
      {"SELECT id FROM t LIMIT\n2", "SELECT id FROM t LIMIT\n2"},
      {"SELECT limited FROM t", "SELECT limited FROM t LIMIT 1"},
      {"SELECT nolimit, limit_x FROM t", "SELECT nolimit, limit_x FROM t LIMIT 1"},
      {"SELECT (SELECT 1 FROM u LIMIT 1) AS x FROM t", "SELECT (SELECT 1 FROM u LIMIT 1) AS x FROM t"},
      {"SELECT t.limit FROM t", "SELECT t.limit FROM t"},
      {"SELECT 'limit' FROM t", "SELECT 'limit' FROM t"},
      {"SELECT 1", "SELECT 1 LIMIT 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_limit_one(c.in), c.out) << c.in;
}

// 2024-02-29 checks a leap day. Formatting, then reading back through the unix time, gives the
// same fields, and DateTime{} formats as the zero date.
TEST(DbDateTime, FormatsAndRoundTripsLocalTime) {
  DateTime t = make_local_date_time(2024, 2, 29, 23, 59, 58);
  EXPECT_EQ(format_date_time(t), "2024-02-29 23:59:58");
  EXPECT_EQ(local_date_time(t.unix), t);
  EXPECT_EQ(format_date_time(DateTime{}), "0000-00-00 00:00:00");
}

}  // namespace
}  // namespace zb::db
