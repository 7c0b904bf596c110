// Deeply nested data and templates end in an error, never in a stack overflow (the tests run
// under AddressSanitizer, which reports one).
#include <gtest/gtest.h>

#include <algorithm>

#include "tmpl/render.h"

namespace zb::tmpl {
namespace {

using test::render;
using test::render_error;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A list nested `depth` levels deep around a text.
Value nested(int depth) {
  Value v("<x>");
  for (int i = 0; i < depth; ++i) v = i % 2 ? Value::list({v}) : Value::map({{"k", v}});
  return v;
}

TEST(Depth, ValuesNestAtMostTheLimit) {
  Value deepest = nested(Value::kMaxDepth);
  EXPECT_EQ(deepest.depth(), Value::kMaxDepth);
  EXPECT_THROW(Value::list({deepest}), ValueTooDeep);
  EXPECT_THROW(Value::map({{"k", deepest}}), ValueTooDeep);
  EXPECT_THROW(Value(Value::List{Value(1), deepest}), ValueTooDeep);

  // The deepest value is printed, encoded, compared, copied and destroyed without trouble.
  Value copy = deepest;
  EXPECT_TRUE(copy == nested(Value::kMaxDepth));
  std::string json = util::json_encode(to_json(deepest));
  EXPECT_EQ(std::count(json.begin(), json.end(), '['), Value::kMaxDepth / 2);
  EXPECT_EQ(std::count(json.begin(), json.end(), '{'), Value::kMaxDepth / 2);
  for (const char* src : {"<p>{{.}}</p>", "<script>var x = {{.}};</script>", "<a title=\"{{.}}\">",
                          "<a onclick=\"f({{.}})\">", "<a href=\"/x?q={{.}}\">"}) {
    auto r = render(src, deepest);
    EXPECT_TRUE(r) << src << ": " << r.error().message;
  }
}

TEST(Depth, DecodingJsonStopsAtTheLimit) {
  auto at_limit = from_json(Json::parse(repeat("[", Value::kMaxDepth) + repeat("]", Value::kMaxDepth)));
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->depth(), Value::kMaxDepth);

  for (int depth : {Value::kMaxDepth + 1, 200000}) {
    auto r = from_json(Json::parse(repeat("{\"a\":[", depth / 2 + 1) + repeat("]}", depth / 2 + 1)));
    ASSERT_FALSE(r) << depth;
    EXPECT_EQ(r.error().message, "JSON nested deeper than 128 levels");
  }
}

TEST(Depth, ExecutionStopsAtTheLimits) {
  // A function that nests its argument one level deeper, called from a recursive template.
  FuncMap funcs;
  funcs["wrap"] = [](std::span<const Value> a, const ExecContext&) -> Result<Value> {
    return Value::list({a.empty() ? Value() : a[0]});
  };
  std::string e =
      render_error("{{define \"r\"}}{{template \"r\" (wrap .)}}{{end}}{{template \"r\" 1}}", {}, funcs);
  EXPECT_NE(e.find("error calling wrap: value nested deeper than 128 levels"), std::string::npos) << e;

  // Blocks count towards the executor's nesting as calls do.
  std::string blocks = "{{define \"r\"}}" + repeat("{{if true}}", 60) + "{{template \"r\" .}}" +
                       repeat("{{end}}", 60) + "{{end}}{{template \"r\" .}}";
  e = render_error(blocks);
  EXPECT_NE(e.find("exceeded maximum nesting depth (1000)"), std::string::npos) << e;
}

TEST(Depth, ParsingStopsAtTheLimits) {
  struct Case {
    std::string src;
    const char* message;
  };
  const Case cases[] = {
      {repeat("{{if true}}", 101) + repeat("{{end}}", 101), "blocks nested deeper than 100 levels"},
      {repeat("{{range .}}", 100000) + repeat("{{end}}", 100000), "blocks nested deeper than 100 levels"},
      {repeat("{{with .}}{{block \"b\" .}}", 60), "blocks nested deeper than 100 levels"},
      {"{{" + repeat("(", 101) + "1" + repeat(")", 101) + "}}", "parentheses nested deeper than 100 levels"},
      {"{{" + repeat("(", 100000) + "}}", "parentheses nested deeper than 100 levels"},
  };
  for (const Case& c : cases) {
    TemplateSet set;
    auto r = set.parse("t.html", c.src);
    ASSERT_FALSE(r) << c.src.substr(0, 40);
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  }
  // Just inside the limits everything works.
  auto r = render(repeat("{{if true}}", 100) + "x" + repeat("{{end}}", 100));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "x");
  r = render("{{" + repeat("(", 100) + "1" + repeat(")", 100) + "}}");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "1");
}

}  // namespace
}  // namespace zb::tmpl
