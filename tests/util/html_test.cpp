/*
 * Checks html_escape against a table of inputs, among them empty text, text that is already
 * escaped, a NUL byte and multibyte characters, then checks that the overload taking an output
 * string appends to it instead of replacing it.
 */
#include "util/html.h"

#include <gtest/gtest.h>

namespace zb::util {
namespace {

TEST(HtmlEscape, EscapesMarkupQuotesAndNul) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"<a href=\"x\">Tom & Jerry's</a>", "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"},
      {"&amp;", "&amp;amp;"},
      {std::string_view("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"中文 <b>", "中文 &lt;b&gt;"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_escape(c.in), c.out) << c.in;
  std::string out = "kept:";
  html_escape("<", out);
  EXPECT_EQ(out, "kept:&lt;");
}

}  // namespace
}  // namespace zb::util
