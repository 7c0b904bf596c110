// Contextual escaping: what each context does to values, what is refused at compile time.
#include <gtest/gtest.h>

#include "tmpl/render.h"
#include "util/utf8.h"

namespace zb::tmpl {
namespace {

using test::data;
using test::render;

using Case = test::RenderCase;

// Each case is a template, the value it is rendered with and the exact text expected.
void run_cases(std::span<const Case> cases) {
  test::expect_renders(cases);
}

TEST(Escape, HtmlTextAndRcdata) {
  // The five characters & < > " ' become references, with quotes as &#34; and &#39;. A NUL becomes
  // U+FFFD, a number is printed, and an empty Value prints nothing. In title and textarea, matched
  // in any case, a closing tag in the value is escaped so the element cannot end early. A <
  // followed by a space in template text opens no tag, so the context stays text.
  const Case cases[] = {
      {"<p>{{.}}</p>", "<a&b \"c\" 'd'>", "<p>&lt;a&amp;b &#34;c&#34; &#39;d&#39;&gt;</p>"},
      {"<p>{{.}}</p>", std::string("nul\0x", 5), "<p>nul\xEF\xBF\xBDx</p>"},
      {"<p>{{.}}</p>", 42, "<p>42</p>"},
      {"<p>{{.}}</p>", Value(), "<p></p>"},
      {"<title>{{.}}</title>", "</title><script>x</script>",
       "<title>&lt;/title&gt;&lt;script&gt;x&lt;/script&gt;</title>"},
      {"<TEXTAREA>{{.}}</TEXTAREA>", "</textarea>", "<TEXTAREA>&lt;/textarea&gt;</TEXTAREA>"},
      // After RCDATA ends the context is text again.
      {"<title>t</title><b>{{.}}</b>", "<i>", "<title>t</title><b>&lt;i&gt;</b>"},
      {"<!DOCTYPE html><p a=b>{{.}}", "&", "<!DOCTYPE html><p a=b>&amp;"},
      {"1 < 2 {{.}}", "<", "1 < 2 &lt;"},
  };
  run_cases(cases);
}

TEST(Escape, QuotedAttributes) {
  // Quotes of either kind become references, so a value cannot close its attribute; an {{if}} may
  // add a bare attribute, and spaces around = are allowed. srcdoc holds a document of its own, so
  // its value is escaped twice: < becomes &lt; and then &amp;lt;.
  const Case cases[] = {
      {"<div title=\"{{.}}\">", "\"><script>alert(1)</script>",
       "<div title=\"&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">"},
      {"<div title='{{.}}'>", "' onmouseover='x", "<div title='&#39; onmouseover=&#39;x'>"},
      {"<div class=\"a {{.}} b\">", "c&d", "<div class=\"a c&amp;d b\">"},
      {"<input value=\"{{.}}\" {{if true}}checked{{end}}>", "v", "<input value=\"v\" checked>"},
      {"<option {{if .}}selected{{end}} value=\"x\">", true, "<option selected value=\"x\">"},
      {"<a title = \"{{.}}\">", "<", "<a title = \"&lt;\">"},
      {"<iframe srcdoc=\"{{.}}\"></iframe>", "<script>",
       "<iframe srcdoc=\"&amp;lt;script&amp;gt;\"></iframe>"},
  };
  run_cases(cases);
}

TEST(Escape, UrlAttributes) {
  // The scheme check sees through case, a leading space and character references, and it turns
  // javascript:, vbscript: and data: into #ZgotmplZ while http and mailto pass. At the start, a
  // value has its spaces, quotes and angle brackets percent-encoded; %41 stays, but %zz becomes
  // %25zz because a % must start two hex digits. In a query, a b&c=d/é becomes
  // a+b%26c%3Dd%2F%C3%A9, with é as its two UTF-8 bytes. After ?, javascript: is data too, with :
  // as %3A.
  const Case cases[] = {
      {"<a href=\"{{.}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", " JaVaScRiPt:x", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "&#x6a;avascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "data:text/html,<script>", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "vbscript:x", "<a href=\"#ZgotmplZ\">"},
      {"<a href=\"{{.}}\">", "https://x.example/?q=1&r=2", "<a href=\"https://x.example/?q=1&amp;r=2\">"},
      {"<a href=\"{{.}}\">", "HTTP://X.example/", "<a href=\"HTTP://X.example/\">"},
      {"<a href=\"{{.}}\">", "mailto:a@b.example", "<a href=\"mailto:a@b.example\">"},
      {"<a href=\"{{.}}\">", "/a b/\"c'<d>?e=%zz%41", "<a href=\"/a%20b/%22c%27%3Cd%3E?e=%25zz%41\">"},
      {"<a href=\"{{.}}\">", "relative/path#frag", "<a href=\"relative/path#frag\">"},
      {"<img src=\"{{.}}\">", "//cdn.example/x.png", "<img src=\"//cdn.example/x.png\">"},
      {"<form action='{{.}}'>", "javascript:x", "<form action='#ZgotmplZ'>"},
      {"<video poster=\"{{.}}\">", "ok.png", "<video poster=\"ok.png\">"},
      // After some path the scheme is fixed; values are only normalised.
      {"<a href=\"/u/{{.}}\">", "javascript:x y", "<a href=\"/u/javascript:x%20y\">"},
      // In the query, values are query-escaped.
      {"<a href=\"/search?q={{.}}&amp;p=1\">", "a b&c=d/é",
       "<a href=\"/search?q=a+b%26c%3Dd%2F%C3%A9&amp;p=1\">"},
      {"<a href=\"/p#{{.}}\">", "x\"y", "<a href=\"/p#x%22y\">"},
      {"<a href=\"/p?{{.}}\">", "javascript:x", "<a href=\"/p?javascript%3Ax\">"},
      {"<a href=\"{{if true}}/a{{else}}/b{{end}}/{{.}}\">", "x y", "<a href=\"/a/x%20y\">"},
      {"<a href=\"{{.}}\">", 7, "<a href=\"7\">"},
  };
  run_cases(cases);
}

TEST(Escape, EventAttributes) {
  const Case cases[] = {
      {"<button onclick=\"f({{.}})\">", "a\"b", "<button onclick=\"f(&#34;a\\&#34;b&#34;)\">"},
      {"<button onclick=\"f({{.}})\">", 5, "<button onclick=\"f(5)\">"},
      {"<button onclick=\"f({{.}})\">", data(R"({"a":[1,"<"]})"),
       "<button onclick=\"f({&#34;a&#34;:[1,&#34;\\u003c&#34;]})\">"},
      {"<button onclick='f({{.}})'>", "it's", "<button onclick='f(&#34;it\\u0027s&#34;)'>"},
      {"<button onclick=\"f('{{.}}')\">", "'); alert(1); ('",
       "<button onclick=\"f('\\u0027); alert(1); (\\u0027')\">"},
      // Character references in the attribute are decoded before the script is read.
      {"<button onclick=\"f(&quot;{{.}}&quot;)\">", "\"", "<button onclick=\"f(&quot;\\u0022&quot;)\">"},
      {"<body onload=\"init({{.}})\">", Value(), "<body onload=\"init(null)\">"},
  };
  run_cases(cases);
}

TEST(Escape, ScriptElements) {
  const Case cases[] = {
      {"<script>var x = {{.}};</script>", "a</script><b>&",
       "<script>var x = \"a\\u003c\\/script\\u003e\\u003cb\\u003e\\u0026\";</script>"},
      {"<script>var x = {{.}};</script>", data(R"([1,"b",null,true,2.5,{"k":"v"}])"),
       "<script>var x = [1,\"b\",null,true,2.5,{\"k\":\"v\"}];</script>"},
      {"<script>var x = {{.}};</script>", Value(), "<script>var x = null;</script>"},
      {"<script>var x = {{.}};</script>", "\xE2\x80\xA8\xE2\x80\xA9",
       "<script>var x = \"\\u2028\\u2029\";</script>"},
      // A literal never fuses with the token before it.
      {"<script>x = 1-{{.}};</script>", -1, "<script>x = 1- -1;</script>"},
      {"<script>return{{.}}</script>", 2, "<script>return 2</script>"},
      {"<script type=\"text/javascript\">f({{.}})</script><p>{{.}}</p>", "<",
       "<script type=\"text/javascript\">f(\"\\u003c\")</script><p>&lt;</p>"},
      {"<SCRIPT>a={{.}}</SCRIPT >{{.}}", "<", "<SCRIPT>a=\"\\u003c\"</SCRIPT >&lt;"},
      // Strings, template literals, regular expressions and comments inside scripts.
      {"<script>var s = \"{{.}}\";</script>", "\"</script><script>x",
       "<script>var s = \"\\u0022\\u003c\\/script\\u003e\\u003cscript\\u003ex\";</script>"},
      {"<script>var s = '{{.}}';</script>", "a'b\\c\nd", "<script>var s = 'a\\u0027b\\\\c\\nd';</script>"},
      {"<script>var s = `{{.}}`;</script>", "${alert(1)}`",
       "<script>var s = `\\u0024\\u007balert(1)\\u007d\\u0060`;</script>"},
      {"<script>var r = /{{.}}/;</script>", "a.b*", "<script>var r = /a\\.b\\*/;</script>"},
      {"<script>var r = /{{.}}/;</script>", "", "<script>var r = /(?:)/;</script>"},
      {"<script>var r = a / {{.}};</script>", 2, "<script>var r = a / 2;</script>"},
      {"<script>// {{.}}\nvar a = {{.}};</script>", "x", "<script>// \nvar a = \"x\";</script>"},
      {"<script>/* {{.}} */ f({{.}})</script>", "x", "<script>/*  */ f(\"x\")</script>"},
      {"<script>var s = \"a\\\"{{.}}\";</script>", "<", "<script>var s = \"a\\\"\\u003c\";</script>"},
      {"<script>if (a) {} /{{.}}/.test(s)</script>", "x", "<script>if (a) {} /x/.test(s)</script>"},
  };
  run_cases(cases);
}

TEST(Escape, Styles) {
  // Plain tokens such as red, #fff and calc(100% - 10px) pass. Values such as
  // red;background:url(x), expression(alert(1)) or one with quotes and angle brackets become
  // ZgotmplZ, without the # that URL contexts use. In a CSS string, special characters become hex
  // escapes; \22 is followed by a space because the next character, a, is a hex digit and would
  // join the escape. In url(), the scheme is checked, and in a quoted url, ' and ) are
  // percent-encoded.
  const Case cases[] = {
      {"<p style=\"color: {{.}}\">", "red", "<p style=\"color: red\">"},
      {"<p style=\"color: {{.}}\">", "#fff", "<p style=\"color: #fff\">"},
      {"<p style=\"width: {{.}}\">", "calc(100% - 10px)", "<p style=\"width: calc(100% - 10px)\">"},
      {"<p style=\"color: {{.}}\">", "red;background:url(x)", "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"color: {{.}}\">", "expression(alert(1))", "<p style=\"color: ZgotmplZ\">"},
      {"<p style=\"color: {{.}}\">", "\"><script>", "<p style=\"color: ZgotmplZ\">"},
      {"<style>p { color: {{.}} }</style>", "</style><script>", "<style>p { color: ZgotmplZ }</style>"},
      {"<style>p { color: {{.}} }</style><b>{{.}}</b>", "blue",
       "<style>p { color: blue }</style><b>blue</b>"},
      {"<style>p::before { content: \"{{.}}\" }</style>", "\"a</style>",
       "<style>p::before { content: \"\\22 a\\3c\\2fstyle\\3e\" }</style>"},
      {"<div style=\"background: url({{.}})\">", "javascript:x",
       "<div style=\"background: url(#ZgotmplZ)\">"},
      {"<div style=\"background: url('{{.}}')\">", "/a'b).png",
       "<div style=\"background: url('/a%27b%29.png')\">"},
      {"<style>/* {{.}} */ a{}</style>", "x", "<style>/*  */ a{}</style>"},
  };
  run_cases(cases);
}

TEST(Escape, HtmlCommentsAreRemoved) {
  // Comments in template text are dropped together with the actions in them, even the empty
  // <!---->. Inside a script, <!-- is part of a JS string and stays.
  const Case cases[] = {
      {"a<!-- secret {{.}} -->b", "x", "ab"},
      {"a<!-- {{if .}}x{{end}} -->b<!---->c", true, "abc"},
      {"<script>var a = \"<!-- {{.}}\";</script>", "x", "<script>var a = \"<!-- x\";</script>"},
  };
  run_cases(cases);
}

TEST(Escape, TrustedHtmlOnlyInHtmlText) {
  // A Value::html is written as it is only in HTML text. In RCDATA, attributes and scripts it is
  // escaped like a plain string, in a URL it still meets the scheme check, and in a style it
  // becomes ZgotmplZ.
  const Value h = Value::html("<b onclick=\"x\">bold</b>");
  const Case cases[] = {
      {"<div>{{.}}</div>", h, "<div><b onclick=\"x\">bold</b></div>"},
      {"<title>{{.}}</title>", h, "<title>&lt;b onclick=&#34;x&#34;&gt;bold&lt;/b&gt;</title>"},
      {"<div title=\"{{.}}\">", h, "<div title=\"&lt;b onclick=&#34;x&#34;&gt;bold&lt;/b&gt;\">"},
      {"<a href=\"{{.}}\">", Value::html("javascript:alert(1)"), "<a href=\"#ZgotmplZ\">"},
      {"<script>var a = {{.}};</script>", h,
       "<script>var a = \"\\u003cb onclick=\\\"x\\\"\\u003ebold\\u003c\\/b\\u003e\";</script>"},
      {"<p style=\"{{.}}\">", h, "<p style=\"ZgotmplZ\">"},
  };
  run_cases(cases);
}

TEST(Escape, TrustedScriptOnlyInScript) {
  // A Value::script is written as it is only in a script element. In an event attribute only the
  // attribute's HTML escaping applies to it, and in text or a JS string it is escaped like a plain
  // string.
  const Value s = Value::script("alert(\"<hi>\")");
  const Case cases[] = {
      {"<script>{{.}}</script>", s, "<script>alert(\"<hi>\")</script>"},
      {"<button onclick=\"{{.}}\">", s, "<button onclick=\"alert(&#34;&lt;hi&gt;&#34;)\">"},
      {"<p>{{.}}</p>", s, "<p>alert(&#34;&lt;hi&gt;&#34;)</p>"},
      {"<script>var t = '{{.}}';</script>", s,
       "<script>var t = 'alert(\\u0022\\u003chi\\u003e\\u0022)';</script>"},
      {"<a href=\"{{.}}\">", Value::script("javascript:x"), "<a href=\"#ZgotmplZ\">"},
  };
  run_cases(cases);
}

TEST(Escape, NestedTemplateGetsAVariantPerCallingContext) {
  // The same called template prints one value four ways, because it is escaped for each context
  // that calls it: text, URL attribute, event attribute and script.
  const char* src =
      "{{define \"v\"}}{{.}}{{end}}"
      "<p>{{template \"v\" .}}</p>"
      "<a href=\"{{template \"v\" .}}\" onclick=\"f({{template \"v\" .}})\">"
      "<script>var x = {{template \"v\" .}};</script>";
  auto r = render(src, Value("javascript:<x>"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r,
            "<p>javascript:&lt;x&gt;</p>"
            "<a href=\"#ZgotmplZ\" onclick=\"f(&#34;javascript:\\u003cx\\u003e&#34;)\">"
            "<script>var x = \"javascript:\\u003cx\\u003e\";</script>");
}

TEST(Escape, CalledTemplateMovesTheCallersContext) {
  // The callee opens an attribute; the caller's action lands inside it.
  const char* src =
      "{{define \"open\"}}<a href=\"/x?q={{end}}"
      "{{template \"open\"}}{{.}}\">{{.}}</a>";
  // After open, the context is a URL query inside a double-quoted href, so a b< becomes a+b%3C;
  // the "> that follows closes the tag, and the second action is text.
  auto r = render(src, Value("a b<"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "<a href=\"/x?q=a+b%3C\">a b&lt;</a>");
}

TEST(Escape, LayoutsWithPartials) {
  // Defines parsed from one file are called from another in the same set; the order here is to
  // parse each file, compile once, then execute by name.
  TemplateSet set;
  ASSERT_TRUE(set.parse(
      "layout.html",
      "{{define \"head\"}}<head><title>{{.Title}}</title>{{.CustomHeadHTML}}</head>{{end}}"
      "{{define \"nav\"}}<nav>{{range .Links}}<a href=\"{{.URL}}\">{{.Label}}</a>{{end}}</nav>{{end}}"));
  ASSERT_TRUE(set.parse("page.html",
                        "<html>{{template \"head\" .}}<body>{{template \"nav\" .}}"
                        "<script>var csrf = {{.CSRFToken}};</script></body></html>"));
  ASSERT_TRUE(set.compile());
  // CustomHeadHTML is an html value and goes in raw. The javascript:1 link becomes #ZgotmplZ while
  // its label stays text. The token becomes a JS string with its quote escaped.
  Value d = Value::map({
      {"Title", "A & B"},
      {"CustomHeadHTML", Value::html("<meta name=\"x\">")},
      {"Links", data(R"([{"URL":"/a?x=1","Label":"<A>"},{"URL":"javascript:1","Label":"B"}])")},
      {"CSRFToken", "t\"k"},
  });
  std::string out;
  auto r = set.execute(out, "page.html", d);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(out,
            "<html><head><title>A &amp; B</title><meta name=\"x\"></head><body>"
            "<nav><a href=\"/a?x=1\">&lt;A&gt;</a><a href=\"#ZgotmplZ\">B</a></nav>"
            "<script>var csrf = \"t\\\"k\";</script></body></html>");
}

TEST(Escape, CompileRefusals) {
  // Whole messages read "template: file:line: reason", mostly followed by the context in braces.
  // The line is that of the offending action or block, so a \n before {{if}} makes it 2. Branches
  // of if and with must end in one context, and a range body must end where it starts. A URL part
  // after branches that disagree is refused, and so is a / that may divide or start an expression.
  // A template may not end outside text, and errors inside a define name it.
  const test::Refusal cases[] = {
      {"<{{.}}>", "template: t.html:1: action in tag name {tag name}"},
      {"<a {{.}}>", "template: t.html:1: action in tag or attribute name {tag}"},
      {"<a\nhref{{.}}>",
       "template: t.html:2: action in tag or attribute name {tag, after URL attribute name, cut by template "
       "syntax}"},
      {"<a href={{.}}>", "template: t.html:1: action in unquoted attribute value {before attribute value}"},
      {"<a title=x{{.}}>",
       "template: t.html:1: action in unquoted attribute value {attribute value, unquoted attribute}"},
      {"\n{{if .}}<a href=\"{{end}}\">",
       "template: t.html:2: {{if}} branches end in different contexts: {URL, double-quoted attribute} and "
       "{HTML text}"},
      {"<script>{{if .}}\"{{end}}</script>",
       "template: t.html:1: {{if}} branches end in different contexts: {JS double-quoted string, <script>} "
       "and {JS, <script>}"},
      {"{{with .}}<b title='{{else}}<i>{{end}}'",
       "template: t.html:1: {{with}} branches end in different contexts: {attribute value, single-quoted "
       "attribute} and {HTML text}"},
      {"{{range .}}<a title=\"{{end}}\">",
       "template: t.html:1: {{range}} loop body ends in a different context than it starts: {HTML text} and "
       "{attribute value, "
       "double-quoted attribute}"},
      {"<a href=\"{{if .}}/a?x=1{{end}}{{.}}\">",
       "template: t.html:1: action in an ambiguous URL part: the branches before it disagree whether it is "
       "in the query {URL, "
       "double-quoted attribute, ambiguous URL part}"},
      {"<script>{{if .}}x{{else}}1+{{end}}/a/</script>",
       "template: t.html:1: '/' could start a division or a regular expression: /a/"},
      {"{{nope 1}}", "template: t.html:1: function \"nope\" not defined"},
      {"{{define \"p\"}}\n{{.X | nope}}{{end}}",
       "template: t.html:2: in \"p\": function \"nope\" not defined"},
      {"x\n{{template \"missing\" .}}", "template: t.html:2: no such template \"missing\""},
      {"<a href=\"x",
       "template: t.html:1: ends in a non-text context: {URL, double-quoted attribute, in scheme}"},
      {"{{define \"p\"}}<a title=\"{{if .}}\"{{end}}{{end}}",
       "template: t.html:1: in \"p\": {{if}} branches end in different contexts: {tag} and {attribute value, "
       "double-quoted attribute}"},
  };
  test::expect_refusals(cases, test::MessageMatch::Whole);
}

TEST(Escape, AcceptedBranchShapes) {
  // Branches that add or leave out whole attributes, or that choose between attribute values, end
  // in one context and compile. In a range each item is escaped for its place, and a variable set
  // again inside a tag has its new value, 2, at the href.
  const Case cases[] = {
      {"<input type=\"checkbox\" {{if .}}checked{{end}} name=\"x\">", true,
       "<input type=\"checkbox\" checked name=\"x\">"},
      {"<a {{if .}}href=\"/a\"{{else}}title=\"b\"{{end}}>", false, "<a title=\"b\">"},
      {"<a class=\"{{if .}}on{{else}}off{{end}}\">", true, "<a class=\"on\">"},
      {"<a href=\"{{if .}}/a{{else}}/b{{end}}\">", false, "<a href=\"/b\">"},
      {"{{range .}}<li class=\"{{.}}\">{{.}}</li>{{end}}", data(R"(["a","<"])"),
       "<li class=\"a\">a</li><li class=\"&lt;\">&lt;</li>"},
      {"<script>var a = [{{range $i, $v := .}}{{if $i}},{{end}}{{$v}}{{end}}];</script>", data(R"(["x",1])"),
       "<script>var a = [\"x\",1];</script>"},
      {"{{$x := 1}}<a {{$x := 2}}href=\"{{$x}}\">", Value(), "<a href=\"2\">"},
  };
  run_cases(cases);
}

// Every value of the corpus must come out inert in every context.
const char* const kCorpus[] = {
    "\"><script>alert(1)</script>",
    "javascript:alert(1)",
    " JaVaScRiPt:x",
    "</script><script>alert(1)</script>",
    "'onmouseover=x",
    "\xE2\x80\xA8"
    "alert(1)\xE2\x80\xA9",
    "&#x6a;avascript:alert(1)",
    "</style><script>alert(1)</script>",
    "</title><script>alert(1)</script>",
    "</textarea><img src=x onerror=alert(1)>",
    "<!-- x --> -->",
    "`${alert(1)}`",
    "\\\"); alert(1); //",
    "a\nb\rc\td",
    "expression(alert(1))",
    "url(javascript:alert(1))",
    "/ok;javascript:alert(1)",
    "red} body { background: red } x {",
    "\x80\xFF invalid utf-8",
    "",
};

// Undoes the five references the escaper writes, one pass per reference with &amp; last, so
// &amp;lt; becomes &lt; and not <. Each pass scans left to right and never rescans what it has put
// in.
std::string decode_attr(std::string_view s) {
  std::string out(s);
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"&#34;", "\""},
                          {"&#39;", "'"},
                          {"&lt;", "<"},
                          {"&gt;", ">"},
                          {"&amp;", "&"}}) {
    std::string next;
    size_t i = 0;
    while (i < out.size()) {
      if (out.compare(i, from.size(), from) == 0) {
        next += to;
        i += from.size();
      } else {
        next += out[i++];
      }
    }
    out = next;
  }
  return out;
}

bool has_any(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// The JSON text `lit` decodes to the string `want` (invalid UTF-8 comes back as U+FFFD).
bool json_string_is(std::string_view lit, std::string_view want) {
  Json j = Json::parse(lit, nullptr, false);
  return j.is_string() && j.get<std::string>() == util::utf8_sanitize(want);
}

struct CorpusContext {
  const char* name;
  const char* prefix;
  const char* suffix;
  // Checks the written value (between prefix and suffix) for the payload.
  bool (*inert)(std::string_view out, std::string_view payload);
};

// Without < > and quotes, the value can neither open a tag nor leave its attribute.
bool text_inert(std::string_view o, std::string_view) {
  return !has_any(o, "<>\"'");
}
// No whitespace may remain, and after references are undone, the first of : / ? # may not be a
// colon, so no scheme appears. /ok;javascript:alert(1) passes because / comes first, while
// javascript:alert(1) fails.
bool url_inert(std::string_view o, std::string_view p) {
  if (!text_inert(o, p) || has_any(o, " \t\n\r")) return false;
  std::string d = decode_attr(o);
  size_t k = d.find_first_of(":/?#");
  return k == std::string::npos || d[k] != ':' || d == "#ZgotmplZ";
}
// After /img/ no scheme can form, so only the text and whitespace checks apply.
bool url_path_inert(std::string_view o, std::string_view p) {
  return text_inert(o, p) && !has_any(o, " \t\n\r");
}
// With the attribute's references undone, the output must be one JSON string literal holding the
// value, which shows that it stayed a single string.
bool js_attr_inert(std::string_view o, std::string_view p) {
  return text_inert(o, p) && json_string_is(decode_attr(o), p);
}
// A raw script has no attribute decoding. Besides being the value's JSON string literal, the
// output may hold no < or > and neither U+2028 nor U+2029.
bool js_inert(std::string_view o, std::string_view p) {
  return !has_any(o, "<>") && o.find("\xE2\x80\xA8") == std::string_view::npos &&
         o.find("\xE2\x80\xA9") == std::string_view::npos && json_string_is(o, p);
}
// The output sits inside quotes, so wrapping it in double quotes must give a JSON string of the
// value. A raw quote, backtick or line break would end or break the literal.
bool js_string_inert(std::string_view o, std::string_view p) {
  return !has_any(o, "<>\"'`\n\r") && o.find("\xE2\x80\xA8") == std::string_view::npos &&
         json_string_is("\"" + std::string(o) + "\"", p);
}
// Either the whole value was replaced by ZgotmplZ, or it has none of the characters that end a
// declaration, rule or string, and no expression.
bool css_inert(std::string_view o, std::string_view) {
  return o == "ZgotmplZ" || (!has_any(o, "<>\"';:{}\\/\n") && o.find("expression") == std::string_view::npos);
}
// Only the string's ends matter here: no raw quote or line break, and no angle bracket that could
// close the style element.
bool css_string_inert(std::string_view o, std::string_view) {
  return !has_any(o, "<>\"'\n\r");
}
// Markup reads the style sheet of an SVG <style>: no character reference may form in it.
bool svg_css_string_inert(std::string_view o, std::string_view p) {
  return css_string_inert(o, p) && !has_any(o, "&");
}
// One entry of a list of values: no ";" may start another.
bool url_entry_inert(std::string_view o, std::string_view p) {
  return url_inert(o, p) && !has_any(decode_attr(o), ";");
}
// In a JS or HTML comment, the value must vanish entirely.
bool elided(std::string_view o, std::string_view) {
  return o.empty();
}

// Each entry wraps one {{.}} in a prefix and a suffix and names the check its output must pass.
// The names text, script, event attribute and html comment are also matched by the test below.
const CorpusContext kContexts[] = {
    {"text", "<p>", "</p>", text_inert},
    {"rcdata", "<title>", "</title>", text_inert},
    {"textarea", "<textarea>", "</textarea>", text_inert},
    {"double-quoted attribute", "<div title=\"", "\">", text_inert},
    {"single-quoted attribute", "<div title='", "'>", text_inert},
    {"url attribute", "<a href=\"", "\">", url_inert},
    {"url attribute path", "<img src=\"/img/", "\">", url_path_inert},
    {"url attribute query", "<a href=\"/s?q=", "\">", url_inert},
    {"event attribute", "<a onclick=\"f(", ")\">", js_attr_inert},
    {"script", "<script>var x = ", ";</script>", js_inert},
    {"js string", "<script>var s = \"", "\";</script>", js_string_inert},
    {"js single-quoted string", "<script>var s = '", "';</script>", js_string_inert},
    {"style attribute", "<p style=\"color: ", "\">", css_inert},
    {"style element", "<style>p { color: ", " }</style>", css_inert},
    {"css string", "<style>p { content: '", "' }</style>", css_string_inert},
    {"css import url", "<style>@import \"", "\";</style>", url_inert},
    {"css image-set url", "<p style=\"background: image-set('", "' 1x)\">", url_inert},
    {"svg style element", "<svg><style>a { fill: ", " }</style></svg>", css_inert},
    {"svg style string", "<svg><style>a::after { content: '", "' }</style></svg>", svg_css_string_inert},
    {"animation values", "<svg><a><animate attributeName=\"href\" values=\"", "\"/></a></svg>",
     url_entry_inert},
    {"data-on attribute", "<div data-onboarding=\"", "\">", text_inert},
    {"js comment", "<script>// ", "\n</script>", elided},
    {"html comment", "<!-- ", " -->", elided},
};

TEST(Escape, XssCorpusIsInertInEveryContext) {
  // Each context is compiled once and then executed with every corpus value as a plain string, an
  // html value and a script value.
  for (const CorpusContext& ctx : kContexts) {
    std::string src = std::string(ctx.prefix) + "{{.}}" + ctx.suffix;
    TemplateSet set;
    ASSERT_TRUE(set.parse("t.html", src));
    ASSERT_TRUE(set.compile()) << src;
    for (const char* payload : kCorpus) {
      for (const Value& v : {Value(payload), Value::html(payload), Value::script(payload)}) {
        // These pairs are written unescaped, as TrustedHtmlOnlyInHtmlText and
        // TrustedScriptOnlyInScript show, so the inert checks do not apply to them.
        bool trusted_here = (v.is_html() && std::string_view(ctx.name) == "text") ||
                            (v.is_script() && (std::string_view(ctx.name) == "script" ||
                                               std::string_view(ctx.name) == "event attribute"));
        if (trusted_here) continue;
        std::string out;
        ASSERT_TRUE(set.execute(out, "t.html", v));
        std::string_view o = out;
        // An HTML comment is removed with everything in it, so nothing is stripped before the
        // check and the whole output must be empty.
        std::string_view prefix = ctx.name == std::string_view("html comment") ? "" : ctx.prefix;
        std::string_view suffix = ctx.name == std::string_view("html comment") ? "" : ctx.suffix;
        ASSERT_TRUE(o.starts_with(prefix) && o.ends_with(suffix)) << ctx.name << ": " << out;
        // mid is exactly what the action wrote; for text, that is everything between <p> and </p>.
        std::string_view mid = o.substr(prefix.size(), o.size() - prefix.size() - suffix.size());
        EXPECT_TRUE(ctx.inert(mid, payload))
            << ctx.name << " (" << v.kind_name() << "): " << payload << " -> " << out;
      }
    }
  }
}

}  // namespace
}  // namespace zb::tmpl
