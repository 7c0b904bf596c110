#include "util/utf8.h"

#include <gtest/gtest.h>

#include "util/strings.h"

namespace zb::util {
namespace {

TEST(Utf8, CutBytesKeepsWholeCharacters) {
  const std::string zh = "\xe4\xb8\xad\xe6\x96\x87";  // two 3-byte characters
  struct Case {
    std::string in;
    size_t n;
    std::string out;
  } cases[] = {
      {"hello", 3, "hel"},
      {"hello", 10, "hello"},
      {zh, 6, zh},
      {zh, 5, "\xe4\xb8\xad"},
      {zh, 4, "\xe4\xb8\xad"},
      {zh, 3, "\xe4\xb8\xad"},
      {zh, 2, ""},
      {"a\xf0\x9f\x98\x80", 4, "a"},
      {"ab\x80\x80\x80", 3, "ab\x80"},  // stray continuation bytes are not a character to protect
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_cut_bytes(c.in, c.n), c.out) << c.n;
}

TEST(Utf8, DecodeValidateSanitize) {
  EXPECT_TRUE(utf8_valid("abc\xe4\xb8\xad"));
  for (const char* bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xe4\xb8", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(utf8_valid(bad)) << bad;
  EXPECT_EQ(utf8_sanitize("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(utf8_count("a\xe4\xb8\xad\xff"), 3u);
  EXPECT_EQ(utf8_cut_chars("\xe4\xb8\xad\xe6\x96\x87x", 1), "\xe4\xb8\xad");
  EXPECT_EQ(utf8_encode(utf8_decode("x\xf0\x9f\x98\x80")), "x\xf0\x9f\x98\x80");
}

TEST(Strings, TrimAndCase) {
  EXPECT_EQ(trim("  \t a b \n"), "a b");
  EXPECT_EQ(trim("\xe3\x80\x80x\xc2\xa0"), "x");  // ideographic and no-break spaces
  EXPECT_EQ(trim("\xe4\xb8\xad"), "\xe4\xb8\xad");
  EXPECT_EQ(trim_right_chars("https://a.example///", "/"), "https://a.example");
  EXPECT_TRUE(iequals("Zembrite", "zEMBRITE"));
  EXPECT_TRUE(icontains("text/html, application/JSON", "application/json"));
  EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(parse_int64("-12"), -12);
  EXPECT_FALSE(parse_int64("12abc").has_value());
  EXPECT_FALSE(parse_int64(" 1").has_value());
  EXPECT_FALSE(parse_int64("99999999999999999999").has_value());
}

}  // namespace
}  // namespace zb::util
