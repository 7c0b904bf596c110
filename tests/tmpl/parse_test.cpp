/*
 * Tests the parsing side of TemplateSet. Each error case parses one source as "t.html" in a fresh
 * set and compares the whole message, which names the template and the line of the offending
 * construct. Other tests cover trim markers, comments, literal syntax, the rules for redefining a
 * template name, block, naming in parse_file, and that parsing after compile requires compiling
 * again before execute.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tmpl/render.h"

namespace zb::tmpl {
namespace {

using test::data;
using test::render;
using test::render_error;

// One failing source with the exact parse error it must produce.
struct ErrorCase {
  const char* src;
  const char* message;  // the whole error text
};

TEST(Parse, ErrorsNameTheTemplateAndLine) {
  // Parse errors carry only a line, unlike execution errors. An unclosed if reports the line where
  // it opened. Variables declared in a block end at its {{end}}, and = needs an earlier :=. define
  // is top-level only, and defining one name twice in a single file is an error.
  const ErrorCase cases[] = {
      {"line one\n{{end}}", "template: t.html:2: unexpected {{end}}"},
      {"a\n\n{{else}}", "template: t.html:3: unexpected {{else}}"},
      {"x\n{{if .}}\nbody", "template: t.html:2: unexpected EOF: {{if}} without {{end}}"},
      {"{{range .}}{{else}}{{else}}{{end}}", "template: t.html:1: expected {{end}}; found {{else}}"},
      {"a\nb\n{{.X | }}", "template: t.html:3: missing value for command"},
      {"{{.X", "template: t.html:1: unclosed action"},
      {"\n{{/* never closed", "template: t.html:2: unclosed comment"},
      {"{{/* c */ .X}}", "template: t.html:1: comment ends before closing delimiter"},
      {"{{\"abc}}", "template: t.html:1: unterminated quoted string"},
      {"{{`abc}}", "template: t.html:1: unterminated raw quoted string"},
      {"{{3x}}", "template: t.html:1: bad number syntax: 3x"},
      {"{{\"\\q\"}}", "template: t.html:1: invalid escape in quoted string"},
      {"{{.X %}}", "template: t.html:1: unexpected \"%\" in action"},
      {"\n\n{{$x}}", "template: t.html:3: undefined variable \"$x\""},
      {"{{$x = 1}}", "template: t.html:1: undefined variable \"$x\""},
      {"{{if true}}{{$y := 1}}{{end}}{{$y}}", "template: t.html:1: undefined variable \"$y\""},
      {"{{break}}", "template: t.html:1: {{break}} outside {{range}}"},
      {"{{range .}}{{define \"x\"}}{{end}}{{end}}",
       "template: t.html:1: {{define}} is only allowed at the top level"},
      {"{{define \"a\"}}1{{end}}\n{{define \"a\"}}2{{end}}",
       "template: t.html:2: multiple definition of template \"a\""},
      {"{{template .X}}", "template: t.html:1: missing template name in {{template}}"},
      {"{{.A | .B}}", "template: t.html:1: non executable command in pipeline stage 2"},
      {"{{.A .B}}", "template: t.html:1: can't give argument to non-function .A"},
      {"{{nil}}", "template: t.html:1: nil is not a command"},
      {"{{(len .X}}", "template: t.html:1: unclosed left paren"},
      {"{{len .X)}}", "template: t.html:1: unexpected right paren"},
      {"{{$a, $b := .}}", "template: t.html:1: too many declarations in command"},
      {"{{if}}{{end}}", "template: t.html:1: missing value for if"},
      {"{{range .}}{{else if .}}{{end}}", "template: t.html:1: unexpected <if> in else"},
      {"{{\"x\".Y}}", "template: t.html:1: unexpected . after term \"x\""},
  };
  for (const ErrorCase& c : cases) {
    // A fresh set per row keeps an earlier row's definitions from changing later ones.
    TemplateSet set;
    auto r = set.parse("t.html", c.src);
    ASSERT_FALSE(r) << c.src;
    EXPECT_EQ(r.error().message, c.message) << c.src;
  }
}

TEST(Parse, LineNumbersCountNewlinesInCommentsStringsAndActions) {
  TemplateSet set;
  auto r = set.parse("page.html", "{{/* one\ntwo\nthree */}}{{`raw\nstring`}}\n{{if\n.X}}{{end}}\n{{end}}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "template: page.html:7: unexpected {{end}}");
}

TEST(Parse, FailedParseLeavesTheSetAsItWas) {
  TemplateSet set;
  // The failed parse of b.html is all or nothing: its definition of "p" does not replace P1, and
  // b.html itself is not added.
  ASSERT_TRUE(set.parse("a.html", "A{{define \"p\"}}P1{{end}}"));
  ASSERT_FALSE(set.parse("b.html", "{{define \"p\"}}P2{{end}}{{if}}"));
  EXPECT_FALSE(set.has("b.html"));
  ASSERT_TRUE(set.compile());
  std::string out;
  ASSERT_TRUE(set.execute(out, "p", {}));
  EXPECT_EQ(out, "P1");
}

TEST(Parse, TrimMarkers) {
  struct Case {
    const char* src;
    const char* out;
  };
  const Case cases[] = {
      {"a  \n\t {{- 1 -}} \n  b", "a1b"},
      {"a {{- 1}} b", "a1 b"},
      {"a {{1 -}} b", "a 1b"},
      {"<ul>\n  {{- range .}}\n  <li>{{.}}</li>\n  {{- end}}\n</ul>",
       "<ul>\n  <li>1</li>\n  <li>2</li>\n</ul>"},
      {"x {{- /* gone */ -}} y", "xy"},
      {"{{-3}}", "-3"},  // a negative number, not a trim marker
      {"{{3 -}}\n4", "34"},
      {"a\n{{- \"\" -}}\n", "a"},
  };
  for (const Case& c : cases) {
    auto r = render(c.src, data("[1,2]"));
    ASSERT_TRUE(r) << c.src << ": " << r.error().message;
    EXPECT_EQ(*r, c.out) << c.src;
  }
}

TEST(Parse, CommentsVanish) {
  // Delimiters inside a comment do not end it or start an action.
  EXPECT_EQ(*render("a{{/* x {{ }} */}}b{{/*\nmulti\nline*/}}c"), "abc");
}

TEST(Parse, Literals) {
  struct Case {
    const char* src;
    const char* out;
  };
  const Case cases[] = {
      {R"({{"a\tb\n\"q\"\\\x41\u00e9\101"}})", "a\tb\n&#34;q&#34;\\Aé\x41"},
      {"{{`raw \\n {{x}}`}}", "raw \\n {{x}}"},
      {"{{0x1F}} {{-7}} {{+7}} {{1.5}} {{1e3}} {{.5}} {{2.0}}", "31 -7 7 1.5 1000 0.5 2"},
      {"{{'a'}} {{'\\n'}}", "97 10"},
      {"{{true}} {{false}}", "true false"},
      {"{{printf \"%.0f\" 99999999999999999999}}", "100000000000000000000"},
  };
  for (const Case& c : cases) {
    auto r = render(c.src);
    ASSERT_TRUE(r) << c.src << ": " << r.error().message;
    EXPECT_EQ(*r, c.out) << c.src;
  }
}

TEST(Parse, LaterDefinitionReplacesEarlierButEmptyOneDoesNot) {
  // A later file's define replaces an earlier one. A repeat of page.html holding only definitions
  // and whitespace keeps the first body, so page.html still renders "[new nav]".
  TemplateSet set;
  ASSERT_TRUE(set.parse("layout.html", "{{define \"nav\"}}old nav{{end}}"));
  ASSERT_TRUE(set.parse("page.html", "[{{template \"nav\"}}]"));
  ASSERT_TRUE(set.parse("override.html", "{{define \"nav\"}}new nav{{end}}"));
  // A second file of the same name that holds only definitions keeps the first file's body.
  ASSERT_TRUE(set.parse("page.html", "  {{define \"extra\"}}x{{end}}\n"));
  ASSERT_TRUE(set.compile());
  std::string out;
  ASSERT_TRUE(set.execute(out, "page.html", {}));
  EXPECT_EQ(out, "[new nav]");
  EXPECT_TRUE(set.has("extra"));
  EXPECT_TRUE(set.has("layout.html"));
  EXPECT_FALSE(set.has("missing.html"));
}

TEST(Parse, BlockDefinesAndCalls) {
  TemplateSet set;
  // block both defines "content" with a default body and calls it. After a later define and a
  // recompile, the call uses the new body.
  ASSERT_TRUE(set.parse("base.html", "<b>{{block \"content\" .}}default {{.}}{{end}}</b>"));
  ASSERT_TRUE(set.compile());
  std::string out;
  ASSERT_TRUE(set.execute(out, "base.html", Value("x")));
  EXPECT_EQ(out, "<b>default x</b>");
  ASSERT_TRUE(set.parse("page.html", "{{define \"content\"}}page {{.}}{{end}}"));
  ASSERT_TRUE(set.compile());
  out.clear();
  ASSERT_TRUE(set.execute(out, "base.html", Value("y")));
  EXPECT_EQ(out, "<b>page y</b>");
}

TEST(Parse, ParseFileUsesTheFileName) {
  // parse_file names the template by the file's base name without its directory. Parsing the same
  // path again after a failure succeeds, and the & in the data is escaped on output.
  zb::test::TempDir dir;
  auto path = dir.write("user/dashboard.html", "<h1>{{.Title}}</h1>\n{{if}}");
  TemplateSet set;
  auto r = set.parse_file(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "template: dashboard.html:2: missing value for if");
  path = dir.write("user/dashboard.html", "<h1>{{.Title}}</h1>");
  ASSERT_TRUE(set.parse_file(path));
  ASSERT_TRUE(set.compile());
  std::string out;
  ASSERT_TRUE(set.execute(out, "dashboard.html", data(R"({"Title":"T&C"})")));
  EXPECT_EQ(out, "<h1>T&amp;C</h1>");
  // A path that does not exist makes parse_file fail.
  EXPECT_FALSE(set.parse_file(dir.path() / "missing.html"));
}

TEST(Parse, ParsingUndoesCompile) {
  // Any parse clears the compiled state, and execute refuses to run until compile is called again.
  TemplateSet set;
  ASSERT_TRUE(set.parse("a.html", "a"));
  ASSERT_TRUE(set.compile());
  EXPECT_TRUE(set.compiled());
  ASSERT_TRUE(set.parse("b.html", "b"));
  EXPECT_FALSE(set.compiled());
  std::string out;
  auto r = set.execute(out, "a.html", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "template: the set is not compiled");
}

}  // namespace
}  // namespace zb::tmpl
