/*
 * Tests template execution. Most cases render a source string against data built from JSON text
 * with the test render helper and compare the whole output, while error tests check the message
 * from render_error exactly or by substring. The cases cover field lookup, conditionals,
 * truthiness, range with break and continue, variable scope, pipelines, comparisons, the len,
 * index and printf builtins, custom functions from a FuncMap, and template calls. A few tests
 * drive TemplateSet directly, calling parse, then compile, then execute. These check what
 * functions see in ExecContext, that execute appends to the caller's string, and the failures
 * raised inside execute.
 */
#include <gtest/gtest.h>

#include "tmpl/render.h"

namespace zb::tmpl {
namespace {

using test::data;
using test::render;
using test::render_error;

// One table row: the template source, the data as JSON text, and the exact expected output.
struct Case {
  const char* src;
  const char* json;  // the data
  const char* out;
};

// Every row uses the same function map. A failed render is reported with its source and the loop
// moves on, so one broken row does not hide the rest. Each mismatch also names its source so the
// row can be found.
void run_cases(std::span<const Case> cases, const FuncMap& funcs = {}) {
  for (const Case& c : cases) {
    auto r = render(c.src, data(c.json), funcs);
    if (!r) {
      ADD_FAILURE() << c.src << ": " << r.error().message;
      continue;
    }
    EXPECT_EQ(*r, c.out) << c.src;
  }
}

// The third row shows that a missing key, a key under an empty map and a field of null all print
// as nothing instead of failing. The last row shows default formatting: a list prints as
// space-separated items in brackets and a map as map[k:v].
TEST(Exec, FieldsAndMissingKeys) {
  const Case cases[] = {
      {"{{.Name}}", R"({"Name":"Ann"})", "Ann"},
      {"{{.Data.key.sub}}", R"({"Data":{"key":{"sub":7}}})", "7"},
      {"[{{.Missing}}][{{.Data.none.deeper}}][{{.Null.x}}]", R"({"Data":{},"Null":null})", "[][][]"},
      {"{{.}}", R"("dot")", "dot"},
      {"{{$}}", R"(5)", "5"},
      {"{{with .A}}{{$.B}}{{end}}", R"({"A":1,"B":"root"})", "root"},
      {"{{(index .L 1).Name}}", R"({"L":[{"Name":"a"},{"Name":"b"}]})", "b"},
      {"{{$u := .User}}{{$u.Name}}", R"({"User":{"Name":"Bo"}})", "Bo"},
      {"{{.N}} {{.F}} {{.B}} {{.L}} {{.M}}", R"({"N":-3,"F":0.25,"B":false,"L":[1,"x"],"M":{"k":1}})",
       "-3 0.25 false [1 x] map[k:1]"},
  };
  run_cases(cases);
}

TEST(Exec, FieldOfANonMapIsAnError) {
  std::string e = render_error("line\n  {{.Name.First}}", data(R"({"Name":"Ann"})"));
  EXPECT_EQ(e,
            "template: t.html:2:5: executing \"t.html\" at <.Name.First>: can't evaluate field First in type "
            "string");
}

TEST(Exec, Conditionals) {
  // In the last row, $x is declared in the if condition and is still in scope in the else branch,
  // where it holds the falsy 0.
  const Case cases[] = {
      {"{{if .A}}a{{else if .B}}b{{else}}c{{end}}", R"({"A":1})", "a"},
      {"{{if .A}}a{{else if .B}}b{{else}}c{{end}}", R"({"B":"x"})", "b"},
      {"{{if .A}}a{{else if .B}}b{{else}}c{{end}}", R"({"A":0,"B":""})", "c"},
      {"{{with .U}}{{.Name}}{{else}}anon{{end}}", R"({"U":{"Name":"Cy"}})", "Cy"},
      {"{{with .U}}{{.Name}}{{else}}anon{{end}}", R"({"U":null})", "anon"},
      {"{{with .A}}a{{else with .B}}{{.}}{{else}}none{{end}}", R"({"B":"bee"})", "bee"},
      {"{{with $x := .A}}{{$x}}{{.}}{{end}}", R"({"A":"z"})", "zz"},
      {"{{if $x := .A}}{{$x}}{{else}}[{{$x}}]{{end}}", R"({"A":0})", "[0]"},
  };
  run_cases(cases);
}

TEST(Exec, TruthinessOfEveryKind) {
  // Only zero-like values are false: false, 0, 0.0, the empty string, an empty list, an empty map
  // and null. The string "0", a list holding 0 and a map holding a zero value are all true.
  const Case cases[] = {
      {"{{if .}}T{{else}}F{{end}}", "false", "F"},      {"{{if .}}T{{else}}F{{end}}", "0", "F"},
      {"{{if .}}T{{else}}F{{end}}", "0.0", "F"},        {"{{if .}}T{{else}}F{{end}}", R"("")", "F"},
      {"{{if .}}T{{else}}F{{end}}", "[]", "F"},         {"{{if .}}T{{else}}F{{end}}", "{}", "F"},
      {"{{if .}}T{{else}}F{{end}}", "null", "F"},       {"{{if .}}T{{else}}F{{end}}", "true", "T"},
      {"{{if .}}T{{else}}F{{end}}", "-1", "T"},         {"{{if .}}T{{else}}F{{end}}", "0.1", "T"},
      {"{{if .}}T{{else}}F{{end}}", R"("0")", "T"},     {"{{if .}}T{{else}}F{{end}}", "[0]", "T"},
      {"{{if .}}T{{else}}F{{end}}", R"({"a":0})", "T"},
  };
  run_cases(cases);
}

TEST(Exec, Range) {
  // A map is visited in sorted key order whatever the JSON order, so b,a,c gives a=1;b=2;c=3, and
  // a single variable binds the value. Ranging over the integer 3 yields 0,1,2. In the nested row,
  // break stops only the inner loop, giving "1;4;". An outer variable assigned with = keeps its
  // last value after the loop. Loop variables are scoped to the loop, so the outer $i still reads
  // "outer".
  const Case cases[] = {
      {"{{range .}}[{{.}}]{{end}}", R"(["a","b","c"])", "[a][b][c]"},
      {"{{range $i, $v := .}}{{$i}}={{$v}};{{end}}", R"(["a","b"])", "0=a;1=b;"},
      {"{{range $k, $v := .}}{{$k}}={{$v}};{{end}}", R"({"b":2,"a":1,"c":3})", "a=1;b=2;c=3;"},
      {"{{range $v := .}}{{$v}}{{end}}", R"({"b":2,"a":1})", "12"},
      {"{{range .}}x{{else}}none{{end}}", "[]", "none"},
      {"{{range .}}x{{else}}none{{end}}", "{}", "none"},
      {"{{range .Missing}}x{{else}}none{{end}}", "{}", "none"},
      {"{{range .}}{{.}}{{end}}", "3", "012"},
      {"{{range .Rows}}{{.Name}}:{{$.Site}} {{end}}", R"({"Rows":[{"Name":"a"},{"Name":"b"}],"Site":"s"})",
       "a:s b:s "},
      {"{{range .}}{{if eq . 3}}{{break}}{{end}}{{if eq . 1}}{{continue}}{{end}}{{.}}{{end}}", "[1,2,3,4]",
       "2"},
      {"{{range .}}{{range .}}{{if eq . 2}}{{break}}{{end}}{{.}}{{end}};{{end}}", "[[1,2,3],[4,2]]", "1;4;"},
      {"{{$n := 0}}{{range .}}{{$n = .}}{{end}}{{$n}}", "[5,6,7]", "7"},
      {"{{$i := \"outer\"}}{{range $i, $v := .}}{{end}}{{$i}}", "[1]", "outer"},
  };
  run_cases(cases);
}

TEST(Exec, RangeOverAScalarIsAnError) {
  // Only a substring is checked, so the position prefix of the message is not pinned here.
  std::string e = render_error("{{range .S}}{{end}}", data(R"({"S":"text"})"));
  EXPECT_NE(e.find("range can't iterate over string"), std::string::npos) << e;
}

TEST(Exec, AssignmentInRangeBodyDoesNotInvalidateTheLoop) {
  // The body replaces the variable the loop iterates; the loop keeps its own list.
  auto r = render("{{$l := .}}{{range $l}}{{$l = 0}}{{.}}{{end}}", data("[\"a\",\"b\"]"));
  // ASSERT stops the test before *r is read on failure.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "ab");
}

TEST(Exec, VariablesAndScope) {
  // In the first row, = writes the outer $x, so it prints 2 after the if. In the second row, :=
  // inside a block shadows it, printing 5 and then 1. A called template's $ is the data passed in
  // the call, not the caller's root.
  const Case cases[] = {
      {"{{$x := 1}}{{if true}}{{$x = 2}}{{$y := 3}}{{$y}}{{end}}{{$x}}", "null", "32"},
      {"{{$x := 1}}{{if true}}{{$x := 5}}{{$x}}{{end}}{{$x}}", "null", "51"},
      {"{{$x := .A}}{{with .B}}{{$x}}{{.}}{{end}}", R"({"A":"a","B":"b"})", "ab"},
      {"{{define \"t\"}}{{$}}{{end}}{{$x := 1}}{{template \"t\" \"callee\"}}", "null", "callee"},
  };
  run_cases(cases);
}

TEST(Exec, Pipelines) {
  // A piped value becomes the last argument: .A | printf "%s-%s" "x" calls printf with "x" then
  // "A", giving x-A.
  const Case cases[] = {
      {R"({{.A | printf "%s-%s" "x"}})", R"({"A":"A"})", "x-A"},
      {R"({{"abc" | len}})", "null", "3"},
      {R"({{.L | len | printf "%03d"}})", R"({"L":[1,2]})", "002"},
      {R"({{printf "%d" (len .L)}})", R"({"L":[1,2,3]})", "3"},
      {R"({{printf "%s/%s" (printf "%d" 1) (print "a" "b")}})", "null", "1/ab"},
      {R"({{if and .A (not .B)}}yes{{end}})", R"({"A":1,"B":false})", "yes"},
      {R"({{.X | not}})", R"({"X":0})", "true"},
  };
  run_cases(cases);
}

TEST(Exec, Comparisons) {
  // eq with several arguments is true when the first equals any of the rest, so eq 2 1 3 2 is
  // true. Ints and floats compare by value (2 equals 2.0, and 1.0 >= 1). Strings compare
  // lexically, with a prefix ordering first ("a" < "ab"). A missing key equals nil.
  const Case cases[] = {
      {"{{eq 1 1}} {{eq 2 1 3 2}} {{eq 2 1 3}} {{eq 2 2.0}} {{eq 1.5 1.5}}", "null",
       "true true false true true"},
      {R"({{eq "a" "a"}} {{eq "a" "b"}} {{eq true true}} {{eq nil nil}})", "null", "true false true true"},
      {R"({{eq .Missing "x"}} {{eq .Missing nil}} {{ne .Missing "x"}})", "{}", "false true true"},
      {R"({{ne 1 2}} {{ne "a" "a"}})", "null", "true false"},
      {R"({{lt 1 2}} {{lt 2 1.5}} {{le 2 2}} {{gt "b" "a"}} {{ge 1.0 1}} {{lt "a" "ab"}})", "null",
       "true false true true true true"},
      {R"({{eq .H "x"}})", "null", "false"},
  };
  run_cases(cases);
}

TEST(Exec, ComparisonErrors) {
  // Mixing int and string in eq is an error, not false. Booleans cannot be ordered, lists cannot
  // be compared even for equality, and eq needs at least two arguments.
  EXPECT_NE(render_error(R"({{eq 1 "1"}})").find("error calling eq: incompatible types for comparison"),
            std::string::npos);
  EXPECT_NE(render_error(R"({{lt true false}})").find("error calling lt: invalid type for comparison"),
            std::string::npos);
  EXPECT_NE(render_error(R"({{eq .L .L}})", data(R"({"L":[1]})")).find("non-comparable type list"),
            std::string::npos);
  EXPECT_NE(render_error(R"({{eq 1}})").find("missing argument for comparison"), std::string::npos);
}

TEST(Exec, AndOrReturnTheDecidingValueAndShortCircuit) {
  FuncMap funcs;
  // boom fails whenever it is called, so rows that render prove it was never reached.
  funcs["boom"] = [](std::span<const Value>, const ExecContext&) -> Result<Value> {
    return fail("boom called");
  };
  const Case cases[] = {
      {"{{and 1 0 2}}|{{and 1 2}}|{{or 0 \"\" \"x\"}}|{{or 0 false}}", "null", "0|2|x|false"},
      {"{{or 1 boom}}|{{and 0 boom}}|{{or .Missing \"dflt\"}}", "{}", "1|0|dflt"},
      {"{{\"x\" | and 1}}|{{0 | or \"\"}}", "null", "x|0"},
  };
  run_cases(cases, funcs);
  // The positive check: when and does need the next argument, boom runs and its failure is
  // reported.
  EXPECT_NE(render_error("{{and 1 boom}}", {}, funcs).find("error calling boom: boom called"),
            std::string::npos);
}

TEST(Exec, LenAndIndex) {
  // len counts bytes, so "héllo" gives 6 because é is two bytes in UTF-8. A missing value gives 0
  // for len and empty output for index. index with no keys returns the collection itself, index on
  // a string gives the byte value ('B' is 66), and an absent map key prints nothing.
  const Case cases[] = {
      {R"({{len "héllo"}} {{len .L}} {{len .M}} {{len .Missing}})", R"({"L":[1,2],"M":{"a":1}})", "6 2 1 0"},
      {R"({{index .L 1}} {{index .M "k"}} {{index .LL 1 0}} {{index .M "none"}})",
       R"({"L":["a","b"],"M":{"k":"v"},"LL":[[1],[2,3]]})", "b v 2 "},
      {R"({{index .Missing 3}}|{{index .L}})", R"({"L":[1]})", "|[1]"},
      {R"({{index "AB" 1}})", "null", "66"},
  };
  run_cases(cases);
  // Out-of-range positions fail at both ends, and the key type must match the container: an int
  // for a list, a string for a map.
  EXPECT_NE(
      render_error("{{index .L 5}}", data(R"({"L":[1]})")).find("error calling index: index out of range: 5"),
      std::string::npos);
  EXPECT_NE(render_error("{{index .L -1}}", data(R"({"L":[1]})")).find("index out of range: -1"),
            std::string::npos);
  EXPECT_NE(
      render_error("{{index .L \"a\"}}", data(R"({"L":[1]})")).find("cannot index list with type string"),
      std::string::npos);
  EXPECT_NE(render_error("{{index .M 1}}", data(R"({"M":{}})")).find("cannot index map with type int"),
            std::string::npos);
  EXPECT_NE(render_error("{{len 3}}").find("len of type int"), std::string::npos);
}

TEST(Exec, Printf) {
  // Verbs follow the Go fmt style. The %q quotes come out HTML-escaped as &#34;. A missing operand
  // prints %!d(MISSING), and nil prints as an escaped <nil>. print puts a space only between two
  // operands that are not strings ("1 2ab3"), while println separates all operands and ends with a
  // newline.
  const Case cases[] = {
      {R"({{printf "%d items, %.1f%%" 3 2.26}})", "null", "3 items, 2.3%"},
      {R"({{printf "%s|%v|%q|%5d|%-3s|" "a" .L "q" 42 "x"}})", R"({"L":[1,2]})",
       "a|[1 2]|&#34;q&#34;|   42|x  |"},
      {R"({{printf "%d %d" 1}})", "null", "1 %!d(MISSING)"},
      {R"({{printf "%v" .Missing}})", "{}", "&lt;nil&gt;"},
      {R"({{print 1 2 "a" "b" 3}}|{{println 1 "a"}})", "null", "1 2ab3|1 a\n"},
  };
  run_cases(cases);
  EXPECT_NE(render_error("{{printf 1}}").find("format must be a string"), std::string::npos);
}

// dict builds a map from alternating keys and values. An odd count or a non-string key fails, and
// a repeated key keeps its last value through insert_or_assign.
FuncMap dict_funcs() {
  FuncMap funcs;
  funcs["dict"] = [](std::span<const Value> args, const ExecContext&) -> Result<Value> {
    if (args.size() % 2 != 0) return fail("dict: even args required");
    Value::Map m;
    for (size_t i = 0; i < args.size(); i += 2) {
      if (!args[i].is_string()) return fail("dict: key must be string");
      m.insert_or_assign(args[i].as_text(), args[i + 1]);
    }
    return Value(std::move(m));
  };
  return funcs;
}

TEST(Exec, CustomFunctionsAndTheirErrors) {
  const Case cases[] = {
      {R"({{define "card"}}{{.title}}={{.n}}{{end}}{{template "card" dict "title" .T "n" 2}})",
       R"({"T":"x"})", "x=2"},
      {R"({{$d := dict "a" 1}}{{$d.a}}{{(dict "b" 2).b}})", "null", "12"},
  };
  run_cases(cases, dict_funcs());

  // Execution errors give line and column. Here 2:19 is the column of "dict" within "<b>{{template
  // "x" dict", and the name is that of the template being executed.
  std::string e = render_error("<p>\n<b>{{template \"x\" dict \"a\" 1 \"b\"}}</b>{{define \"x\"}}{{end}}", {},
                               dict_funcs());
  EXPECT_EQ(
      e,
      "template: t.html:2:19: executing \"t.html\" at <dict \"a\" 1 \"b\">: error calling dict: dict: even "
      "args required");
  // A failure inside a defined template names that template ("inner"), while the line and column
  // still count through the source text.
  e = render_error("{{define \"inner\"}}\n{{dict 1 2}}{{end}}{{template \"inner\"}}", {}, dict_funcs());
  EXPECT_EQ(e,
            "template: t.html:2:3: executing \"inner\" at <dict 1 2>: error calling dict: dict: key must be "
            "string");
}

TEST(Exec, FunctionsSeeTheExecContextAndNiladicCalls) {
  FuncMap funcs;
  // ctx.user is read as a pointer to std::string and is null when execute gets no context, which
  // gives "nobody".
  funcs["who"] = [](std::span<const Value> args, const ExecContext& ctx) -> Result<Value> {
    std::string s = ctx.user ? *static_cast<const std::string*>(ctx.user) : "nobody";
    for (const Value& a : args) s += "," + a.str();
    return Value(s);
  };
  funcs["throws"] = [](std::span<const Value>, const ExecContext&) -> Result<Value> {
    throw std::runtime_error("thrown");
  };
  TemplateSet set(funcs);
  // who takes no arguments when it is used alone or as a printf operand. With "2 | who 1" it
  // receives 1 then 2.
  ASSERT_TRUE(set.parse("t.html", "{{who}}|{{who 1 \"a\"}}|{{printf \"%s\" who}}|{{2 | who 1}}"));
  ASSERT_TRUE(set.parse("e.html", "{{throws}}"));
  ASSERT_TRUE(set.compile());
  std::string who = "ann";
  std::string out = "kept:";
  // out already holds "kept:", so the expected output shows execute appends rather than replacing.
  ASSERT_TRUE(set.execute(out, "t.html", {}, ExecContext{&who}));
  EXPECT_EQ(out, "kept:ann|ann,1,a|ann|ann,1,2");
  // An exception thrown by a function becomes an "error calling" failure instead of escaping
  // execute.
  auto r = set.execute(out, "e.html", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("error calling throws: thrown"), std::string::npos);
}

TEST(Exec, UserFunctionsOverrideBuiltins) {
  FuncMap funcs;
  // A user function with a builtin's name replaces the builtin.
  funcs["len"] = [](std::span<const Value>, const ExecContext&) -> Result<Value> { return Value("mine"); };
  EXPECT_EQ(*render("{{len \"abc\"}}", {}, funcs), "mine");
}

TEST(Exec, TemplateCalls) {
  // A template called with no data argument runs with an empty dot, so "[{{.}}]" prints "[]". The
  // tree row shows a template calling itself through range.
  const Case cases[] = {
      {R"({{define "item"}}<li>{{.}}</li>{{end}}<ul>{{range .}}{{template "item" .}}{{end}}</ul>)",
       R"(["a","b"])", "<ul><li>a</li><li>b</li></ul>"},
      {R"({{define "nodata"}}[{{.}}]{{end}}{{template "nodata"}})", R"("ignored")", "[]"},
      {R"({{define "tree"}}{{.Name}}{{if .Kids}}({{range .Kids}}{{template "tree" .}}{{end}}){{end}}{{end}}{{template "tree" .}})",
       R"({"Name":"r","Kids":[{"Name":"a","Kids":[{"Name":"c"}]},{"Name":"b"}]})", "r(a(c)b)"},
  };
  run_cases(cases);
}

TEST(Exec, RunawayRecursionIsAnError) {
  // A template that calls itself unconditionally is stopped by a depth limit and reported as an
  // error.
  std::string e = render_error(R"({{define "loop"}}x{{template "loop" .}}{{end}}{{template "loop" .}})");
  EXPECT_NE(e.find("exceeded maximum template depth"), std::string::npos) << e;
}

TEST(Exec, UnknownTemplateAtExecute) {
  // Only the name is wrong here; the set parsed and compiled without error.
  TemplateSet set;
  ASSERT_TRUE(set.parse("a.html", "a"));
  ASSERT_TRUE(set.compile());
  std::string out;
  auto r = set.execute(out, "b.html", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "template: no template \"b.html\" in the set");
}

}  // namespace
}  // namespace zb::tmpl
