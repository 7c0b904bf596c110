// Template shapes where a browser reads the page differently from a naive reading: each is
// either escaped for the browser's reading or refused when the template is compiled.
#include <gtest/gtest.h>

#include "tmpl/render.h"

namespace zb::tmpl {
namespace {

using test::data;
using test::render;

using Case = test::RenderCase;

void run_cases(std::span<const Case> cases) {
  test::expect_renders(cases);
}

using test::expect_refusals;
using test::Refusal;

const Value kJs = Value("javascript:alert(1)");

TEST(Shapes, UrlStartAfterWhiteSpace) {
  const Case cases[] = {
      {"<a href=\" {{.}}\">", kJs, "<a href=\" #ZgotmplZ\">"},
      {"<a href=\"&#9;{{.}}\">", kJs, "<a href=\"&#9;#ZgotmplZ\">"},
      {"<a href=\"&Tab;&NewLine;&#x20;&#12;{{.}}\">", kJs, "<a href=\"&Tab;&NewLine;&#x20;&#12;#ZgotmplZ\">"},
      {"<a href=\"\n      {{.}}\">", kJs, "<a href=\"\n      #ZgotmplZ\">"},
      {"<div style=\"background: url(' {{.}}')\">", kJs, "<div style=\"background: url(' #ZgotmplZ')\">"},
      {"<div style=\"background: url(&#9;{{.}})\">", kJs, "<div style=\"background: url(&#9;#ZgotmplZ)\">"},
      // Still allowed: http(s), mailto and relative URLs, and anything once a path has begun.
      {"<a href=\" {{.}}\">", "https://x.example/a b", "<a href=\" https://x.example/a%20b\">"},
      {"<a href=\" /p/{{.}}\">", "javascript:x", "<a href=\" /p/javascript:x\">"},
  };
  run_cases(cases);
}

TEST(Shapes, SchemeCannotBeAssembled) {
  const Value ab = Value::map({{"A", "javascript"}, {"B", ":alert(1)"}});
  const Case cases[] = {
      // Text that may still be a scheme: the action is checked as the URL's start.
      {"<a href=\"java{{.}}\">", "script:alert(1)", "<a href=\"java#ZgotmplZ\">"},
      {"<a href=\"java{{.}}\">", "page.html", "<a href=\"javapage.html\">"},
      {"<a href=\"{{.A}}{{.B}}\">", ab, "<a href=\"javascript#ZgotmplZ\">"},
      {"<a href=\"{{.A}}x{{.B}}\">", ab, "<a href=\"javascriptx#ZgotmplZ\">"},
      {"<a href=\"page{{.A}}.html\">", Value::map({{"A", 2}}), "<a href=\"page2.html\">"},
      // Once ":", "/", "?" or "#" came, the scheme is fixed.
      {"<a href=\"{{.A}}/{{.B}}\">", ab, "<a href=\"javascript/:alert%281%29\">"},
      {"<a href=\"{{.A}}?q={{.B}}\">", ab, "<a href=\"javascript?q=%3Aalert%281%29\">"},
      {"<a href=\"mailto:{{.A}}\">", ab, "<a href=\"mailto:javascript\">"},
      // An entry of an animation's list of values starts a URL of its own.
      {"<svg><a><animate attributeName=\"href\" values=\"/a;{{.}}\"/></a></svg>", kJs,
       "<svg><a><animate attributeName=\"href\" values=\"/a;#ZgotmplZ\"/></a></svg>"},
  };
  run_cases(cases);
  const Refusal refusals[] = {
      {"<a href=\"{{.A}}:{{.B}}\">", "\":\" after an action at the start of a URL"},
      {"<a href=\"{{.A}}://x.example/\">", "\":\" after an action at the start of a URL"},
      {"<a href=\"{{.A}}&#58;{{.B}}\">", "\":\" after an action at the start of a URL"},
      {"<a href=\"{{.A}} &colon;x\">", "\":\" after an action at the start of a URL"},
      {"<a href=\"x{{.A}}y:\">", "\":\" after an action at the start of a URL"},
      {"<p style=\"background: url({{.A}}:x)\">", "\":\" after an action at the start of a URL"},
  };
  expect_refusals(refusals);
}

TEST(Shapes, TemplateLiterals) {
  const Value x = Value("alert(1)");
  const Case cases[] = {
      {"<script>var s = `${ {{.}} }`;</script>", x, "<script>var s = `${ \"alert(1)\" }`;</script>"},
      {"<script>var s = `a${b}c{{.}}`;</script>", "${alert(1)}`",
       "<script>var s = `a${b}c\\u0024\\u007balert(1)\\u007d\\u0060`;</script>"},
      // Braces inside the expression, nested literals and the text after them.
      {"<script>var s = `${ {a: 1}[{{.}}] }`;</script>", "a",
       "<script>var s = `${ {a: 1}[\"a\"] }`;</script>"},
      {"<script>var s = `${ f({}) }{{.}}`;</script>", x, "<script>var s = `${ f({}) }alert(1)`;</script>"},
      {"<script>var s = `a${ `b${ {{.}} }` }c`;</script>", x,
       "<script>var s = `a${ `b${ \"alert(1)\" }` }c`;</script>"},
      {"<script>var s = `a${ `b${ c }{{.}}` }`;</script>", "`",
       "<script>var s = `a${ `b${ c }\\u0060` }`;</script>"},
      {"<script>var s = `${ \"}\" + '{' }{{.}}`;</script>", "$",
       "<script>var s = `${ \"}\" + '{' }\\u0024`;</script>"},
      {"<button onclick=\"f(`${ {{.}} }`)\">", x, "<button onclick=\"f(`${ &#34;alert(1)&#34; }`)\">"},
      // A "$" before an action cannot join the value's "{" into "${".
      {"<script>var s = `Total: ${{.}}`;</script>", "{x}",
       "<script>var s = `Total: $\\u007bx\\u007d`;</script>"},
  };
  run_cases(cases);
  const Refusal refusals[] = {
      {"<script>`${`${`${`${`${ {{.}} }`}`}`}`}`</script>", "template literals nested too deeply"},
      {"<script>var s = `a${{/* c */}}{b}`;</script>", "\"${\" of a template literal is split"},
  };
  expect_refusals(refusals);
}

TEST(Shapes, NamesSplitByTemplateSyntax) {
  const Case cases[] = {
      // Syntax between names, or before the text that ends a name, is fine.
      {"<input {{if .}}checked{{end}}>", true, "<input checked>"},
      {"<div{{if .}} class=\"a\"{{end}}>", true, "<div class=\"a\">"},
      {"<{{if .}}b{{else}}i{{end}}>x</{{if .}}b{{else}}i{{end}}>", false, "<i>x</i>"},
      {"<script>if (a <{{.}}) {}</script>", 5, "<script>if (a <5) {}</script>"},
  };
  run_cases(cases);
  const Refusal refusals[] = {
      {"<scr{{/* c */}}ipt>{{.}}</script>", "a tag name continues after template syntax"},
      {"<scr {{- /* c */ -}} ipt>{{.}}</script>", "a tag name continues after template syntax"},
      {"<scr{{if .}}{{end}}ipt>{{.}}</script>", "a tag name continues after template syntax"},
      {"<a on{{/* c */}}click=\"{{.}}\">", "an attribute name continues after template syntax"},
      {"<a {{if .}}on{{end}}click=\"{{.}}\">", "an attribute name continues after template syntax"},
      {"<a {{range .}}o{{end}}nclick=\"{{.}}\">", "an attribute name continues after template syntax"},
      {"<a hr{{/* c */}}ef=\"{{.}}\">", "an attribute name continues after template syntax"},
      {"{{define \"p\"}}ipt>{{end}}<scr{{template \"p\"}}{{.}}</script>", "a tag name continues"},
      // End tags, comments, character references and escapes split the same way.
      {"<script>a</scr{{/* c */}}ipt><p>{{.}}</p>", "the end tag </script> is split by template syntax"},
      {"<title>a<{{/* c */}}/title><script>{{.}}</script>", "the end tag </title> is split"},
      {"<script>\"</{{.}}\"</script>", "action where it could complete an end tag"},
      {"<title>a<{{.}}</title>", "action where it could complete an end tag"},
      {"<!{{/* c */}}-- {{.}} -->", "a markup declaration (\"<!\") is split by template syntax"},
      {"<{{/* c */}}!-- {{.}} -->", "a markup declaration (\"<!\") is split by template syntax"},
      {"<a href=\"&#10{{/* c */}}6;avascript:{{.}}\">",
       "a character reference in an attribute value is split"},
      {"<a href=\"&#{{.}}avascript:alert(1)\">", "action inside a character reference"},
      {"<a onclick=\"&quot{{.}}\">", "action inside a character reference"},
      {"<a onclick=\"'a\\{{/* c */}}'; f({{.}})\">", "unfinished escape sequence in a JS string"},
      {"<script>var r = /a\\{{if .}}{{end}}/</script>",
       "unfinished escape sequence in a JS regular expression"},
      {"<style>p { content: \"\\{{/* c */}}\" }</style>", "unfinished escape sequence in a CSS string"},
  };
  expect_refusals(refusals);
}

TEST(Shapes, CharacterReferencesInAttributes) {
  const Value q = Value("'); alert(1); ('");
  const Case cases[] = {
      // Upper-case, named and numeric references, with and without ";".
      {"<a onclick=\"f(&QUOT;{{.}}&QUOT;)\">", q,
       "<a onclick=\"f(&QUOT;\\u0027); alert(1); (\\u0027&QUOT;)\">"},
      {"<a onclick=\"f(&apos;{{.}}&apos;)\">", q,
       "<a onclick=\"f(&apos;\\u0027); alert(1); (\\u0027&apos;)\">"},
      {"<a onclick=\"x = &grave;{{.}}&grave;\">", "${alert(1)}",
       "<a onclick=\"x = &grave;\\u0024\\u007balert(1)\\u007d&grave;\">"},
      {"<a onclick=\"x = &#x60;{{.}}&#96;\">", "`", "<a onclick=\"x = &#x60;\\u0060&#96;\">"},
      {"<a onclick=\"x = &#39 {{.}}'\">", "'", "<a onclick=\"x = &#39 \\u0027'\">"},
      {"<a onclick=\"x = 1 &sol;{{.}}&sol;\">", "a/b", "<a onclick=\"x = 1 &sol;&#34;a\\/b&#34;&sol;\">"},
      {"<a onclick=\"x = &lpar;1&rpar; &sol;{{.}}&sol;\">", "a/b",
       "<a onclick=\"x = &lpar;1&rpar; &sol;&#34;a\\/b&#34;&sol;\">"},
      {"<a onclick=\"r = &sol;{{.}}&sol;\">", "a/b", "<a onclick=\"r = &sol;a\\/b&sol;\">"},
      // Not references: the name's case is wrong, or a legacy name runs into letters.
      {"<a onclick=\"x = &Quot;{{.}}\">", "a", "<a onclick=\"x = &Quot;&#34;a&#34;\">"},
      {"<a onclick=\"x = &quotx; {{.}}\">", "a", "<a onclick=\"x = &quotx; &#34;a&#34;\">"},
      // "?" and "#" from references start the query; hex digits run on.
      {"<a href=\"/p&quest;q={{.}}\">", "a b", "<a href=\"/p&quest;q=a+b\">"},
      {"<a href=\"/p&num;{{.}}\">", "a b", "<a href=\"/p&num;a+b\">"},
      {"<a href=\"/p&#63b={{.}}\">", "a b", "<a href=\"/p&#63b=a+b\">"},
      {"<a href=\"/p&#x3Fb={{.}}\">", "a b", "<a href=\"/p&#x3Fb=a%20b\">"},
  };
  run_cases(cases);
}

TEST(Shapes, RegexpOrDivisionIsSafeBothWays) {
  const Case cases[] = {
      // Read as a division here; a browser that saw a regular expression would find no "/" to
      // end it.
      {"<script>x = a /{{.}}/.test(s)</script>", "/;alert(1);//",
       "<script>x = a /\"\\/;alert(1);\\/\\/\"/.test(s)</script>"},
      {"<script>x = {{.}}</script>", data(R"({"[":["]"]})"),
       "<script>x = {\"\\u005b\":[\"\\u005d\"]}</script>"},
      {"<script>x = {{.}}</script>", "'`", "<script>x = \"\\u0027\\u0060\"</script>"},
      // Read as a regular expression here (the end of a function expression's body is taken for
      // a block's); a browser that divides would find the value a syntax error.
      {"<script>x = function () {} /{{.}}/</script>", ";alert(1);",
       "<script>x = function () {} /\\u003balert\\(1\\)\\u003b/</script>"},
      {"<script>x = /{{.}}/</script>", "a=b,c d", "<script>x = /a\\u003db\\u002cc\\u0020d/</script>"},
  };
  run_cases(cases);
}

TEST(Shapes, ForeignContent) {
  const Value ab = Value("a b");
  const Case cases[] = {
      // title and style hold markup inside <svg> and <math>.
      {"<svg><title><a href=\"{{.}}\">x</a></title></svg>", kJs,
       "<svg><title><a href=\"#ZgotmplZ\">x</a></title></svg>"},
      {"<math><style><a href=\"{{.}}\">x</a></style></math>", kJs,
       "<math><style><a href=\"#ZgotmplZ\">x</a></style></math>"},
      {"<svg><title>{{.}}</title></svg>", "</title><script>",
       "<svg><title>&lt;/title&gt;&lt;script&gt;</title></svg>"},
      // HTML islands inside SVG read title as HTML again, and so does HTML after the SVG.
      {"<svg><desc><title><a href=\"{{.}}\"></title></desc></svg>", ab,
       "<svg><desc><title><a href=\"a b\"></title></desc></svg>"},
      {"<svg><foreignObject><svg><title><a href=\"{{.}}\"></a></title></svg></foreignObject></svg>", ab,
       "<svg><foreignObject><svg><title><a href=\"a%20b\"></a></title></svg></foreignObject></svg>"},
      {"<svg></svg><title><a href=\"{{.}}\"></title>", ab, "<svg></svg><title><a href=\"a b\"></title>"},
      {"<svg/><title><a href=\"{{.}}\"></title>", ab, "<svg/><title><a href=\"a b\"></title>"},
      {"<svg><g><b>x</b><title><a href=\"{{.}}\"></title>", ab,
       "<svg><g><b>x</b><title><a href=\"a b\"></title>"},
      {"<svg><g></g></svg><math><mi><title>{{.}}</title></mi></math>", ab,
       "<svg><g></g></svg><math><mi><title>a b</title></mi></math>"},
      // SVG scripts run; a CDATA section ends where the browser ends it.
      {"<svg><script>var a = {{.}};</script></svg>", kJs,
       "<svg><script>var a = \"javascript:alert(1)\";</script></svg>"},
      {"<svg><script>if (a && b) f({{.}});</script></svg>", 1,
       "<svg><script>if (a && b) f(1);</script></svg>"},
      {"<svg><![CDATA[ <a title=\"]]><script>var a = {{.}};</script></svg>", kJs,
       "<svg><![CDATA[ <a title=\"]]><script>var a = \"javascript:alert(1)\";</script></svg>"},
      // Animations that set an attribute treat their values as URLs.
      {"<svg><a><animate attributeName=\"href\" values=\"{{.}}\"/></a></svg>", kJs,
       "<svg><a><animate attributeName=\"href\" values=\"#ZgotmplZ\"/></a></svg>"},
      {"<svg><a><set attributeName=\"href\" to=\"{{.}}\"/></a></svg>", kJs,
       "<svg><a><set attributeName=\"href\" to=\"#ZgotmplZ\"/></a></svg>"},
      // srcdoc is a document: values go into its text, escaped for it and for the attribute.
      {"<iframe srcdoc=\"<p>{{.}}</p>\"></iframe>", "<script>alert(1)</script>",
       "<iframe srcdoc=\"<p>&amp;lt;script&amp;gt;alert(1)&amp;lt;/script&amp;gt;</p>\"></iframe>"},
  };
  run_cases(cases);
  const Refusal refusals[] = {
      {"<svg><script>if (a &amp;&amp; b) f({{.}});</script></svg>",
       "\"&\" or \"<\" in a <script> inside <svg>"},
      {"<svg><font color=\"red\">{{.}}</font></svg>", "<font> inside <svg> or <math>"},
      {"<math><annotation-xml>{{.}}</annotation-xml></math>", "<annotation-xml> inside <math>"},
      {"<svg><![CDATA[{{.}}]]></svg>", "action in a CDATA section"},
      {"<iframe srcdoc=\"<script>{{.}}</script>\"></iframe>",
       "srcdoc text must leave its document in HTML text"},
      {"<iframe srcdoc=\"<a href=&quot;{{.}}&quot;>\"></iframe>", "srcdoc text must leave its document"},
  };
  expect_refusals(refusals);
}

TEST(Shapes, CommentsAndRawText) {
  const Case cases[] = {
      // "<!-->" and "<!--->" are whole comments; "--!>" ends one.
      {"a<!-->b{{.}}", "<x>", "ab&lt;x&gt;"},
      {"a<!--->b{{.}}", "<x>", "ab&lt;x&gt;"},
      {"a<!-- c --!>b{{.}}", "<x>", "ab&lt;x&gt;"},
      // "<!...>", "<?...>" and "</ ...>" end at the first ">"; they stay in the output.
      {"<!DOCTYPE html>{{.}}", "<x>", "<!DOCTYPE html>&lt;x&gt;"},
      {"<!x <a title=\"><script>var a = {{.}};</script>", "<x>",
       "<!x <a title=\"><script>var a = \"\\u003cx\\u003e\";</script>"},
      {"<?xml version=\"1.0\"?><p title=\"{{.}}\">", "\"", "<?xml version=\"1.0\"?><p title=\"&#34;\">"},
      {"</ x><p>{{.}}</p>", "<", "</ x><p>&lt;</p>"},
      {"<!DOCTYPE {{.}}>", "x", "<!DOCTYPE >"},
      // HTML-like comments in scripts run to the end of the line.
      {"<script><!--\nvar a = {{.}};\n//--></script>", "x", "<script><!--\nvar a = \"x\";\n//--></script>"},
      {"<script>x = 1 <!-- it's {{.}}\nvar b = '{{.}}';</script>", "'",
       "<script>x = 1 <!-- it's \nvar b = '\\u0027';</script>"},
      {"<script>\n--> it's {{.}}\nvar b = {{.}};</script>", "x",
       "<script>\n--> it's \nvar b = \"x\";</script>"},
      {"<script>a-->{{.}}</script>", 1, "<script>a-->1</script>"},
      // Raw-text elements hold no markup.
      {"<xmp><a href=\"{{.}}\"></xmp>", Value("a b"), "<xmp><a href=\"a b\"></xmp>"},
      {"<noembed><a href=\"{{.}}\"></noembed>", Value("a b"), "<noembed><a href=\"a b\"></noembed>"},
  };
  run_cases(cases);
  const Refusal refusals[] = {
      {"<script>var s = \"<!--<script>\";</script>{{.}}", "\"<script\" after \"<!--\" in a script body"},
  };
  expect_refusals(refusals);
}

TEST(Shapes, SmallOutputFaults) {
  const Case cases[] = {
      // The parser drops one newline right after <textarea> and <pre>: a value's own survives.
      {"<textarea>{{.}}</textarea>", "\nfirst", "<textarea>\n\nfirst</textarea>"},
      {"<TEXTAREA name=\"t\">{{.}}</TEXTAREA>", "\n", "<TEXTAREA name=\"t\">\n\n</TEXTAREA>"},
      {"<textarea>{{.}}</textarea>", "first\n", "<textarea>first\n</textarea>"},
      {"<textarea>\n{{.}}</textarea>", "\nx", "<textarea>\n\nx</textarea>"},
      {"<textarea>a{{.}}</textarea>", "\nx", "<textarea>a\nx</textarea>"},
      {"<pre>{{.}}</pre>", "\ncode", "<pre>\n\ncode</pre>"},
      {"<pre><b>{{.}}</b></pre>", "\ncode", "<pre><b>\ncode</b></pre>"},
      {"<textarea>{{.A}}{{.B}}</textarea>", Value::map({{"A", ""}, {"B", "\nx"}}),
       "<textarea>\n\nx</textarea>"},
      // data-* names are the page's own, not URLs.
      {"<div data-url=\"{{.}}\" data-src=\"{{.}}\" data-href=\"{{.}}\">", "javascript:x",
       "<div data-url=\"javascript:x\" data-src=\"javascript:x\" data-href=\"javascript:x\">"},
      {"<div data-onclick=\"{{.}}\" data-style=\"{{.}}\">", "x;y",
       "<div data-onclick=\"x;y\" data-style=\"x;y\">"},
      {"<a imgsrc=\"{{.}}\" xlink:href=\"{{.}}\">", "javascript:x",
       "<a imgsrc=\"#ZgotmplZ\" xlink:href=\"#ZgotmplZ\">"},
      // In a regular expression (also with the "u" flag) only syntax characters take "\".
      {"<script>var r = /{{.}}/u;</script>", "a-b.c d", "<script>var r = /a\\u002db\\.c\\u0020d/u;</script>"},
      {"<script>var r = /[{{.}}]/u;</script>", "-/]", "<script>var r = /[\\u002d\\/\\]]/u;</script>"},
  };
  run_cases(cases);
}

// A value that reads differently as the content of a regular expression (";x" becomes
// "\u003bx") and as an operand (the literal ";x").
const Value kSemi = Value(";x");
constexpr size_t JsNestDepth = 32;  // brackets a script may nest
constexpr const char* kAsRegexp = "\\u003bx";
constexpr const char* kAsOperand = "\";x\"";

std::string script(std::string_view code) {
  return "<script>" + std::string(code) + "</script>";
}

// Each row's code holds "{{.}}" once between two "/"; the row says how the browser reads the
// first "/": as the start of a regular expression, or as a division.
struct SlashCase {
  std::string code;
  bool regexp;
};

void expect_slash_readings(std::span<const SlashCase> cases) {
  for (const SlashCase& c : cases) {
    std::string src = script(c.code);
    std::string want = src;
    want.replace(want.find("{{.}}"), 5, c.regexp ? kAsRegexp : kAsOperand);
    auto r = render(src, kSemi);
    if (!r) {
      ADD_FAILURE() << src << ": " << r.error().message;
      continue;
    }
    EXPECT_EQ(*r, want) << (c.regexp ? "read as a regular expression: " : "read as a division: ") << src;
  }
}

TEST(Shapes, RegexpOrDivisionAsTheBrowserReadsIt) {
  std::vector<SlashCase> cases = {
      // Keywords after which an expression starts, and the names spelled like them.
      {"for (const m of /{{.}}/g.exec(s)) {}", true},
      {"for await (const m of /{{.}}/g) {}", true},
      {"var of = 4; x = of /{{.}}/ 2", false},
      {"class A extends /{{.}}/.constructor {}", true},
      {"switch (a) { default: /{{.}}/.test(s) }", true},
      {"x = a.default /{{.}}/ 2", false},
      {"x = a?.return /{{.}}/ 2", false},
      {"x = a . typeof /{{.}}/ 2", false},
      {"x = {return: 1}.return /{{.}}/ 2", false},
      // Brackets: after the ")" of if, while, for and with a statement starts; after a block's
      // "}" too; after a call, an expression in parentheses or an object the expression goes on.
      {"if (a) /{{.}}/.test(s)", true},
      {"while (f(a)) /{{.}}/.test(s)", true},
      {"for (;;) /{{.}}/.test(s)", true},
      {"x = f(a) /{{.}}/ 2", false},
      {"x = (a + b) /{{.}}/ 2", false},
      {"x = a.if(b) /{{.}}/ 2", false},
      {"if (a) {} /{{.}}/.test(s)", true},
      {"function f() { return {} } /{{.}}/.test(s)", true},
      {"x = {} /{{.}}/ 2", false},
      {"x = {a: {b: [1]}} /{{.}}/ 2", false},
      {"f(() => {}\n/{{.}}/.test(s))", true},
      {"x = `${ {} /{{.}}/ 2 }`", false},
      {"x = [a] /{{.}}/ 2", false},
      {"label: {} /{{.}}/.test(s)", true},
      {"try {} finally {} /{{.}}/.test(s)", true},
      // JavaScript's white space separates a name from the "/" (it is no part of the name).
      {"return\xC2\xA0/{{.}}/", true},
      {"return\xEF\xBB\xBF/{{.}}/", true},
      {"return\xE3\x80\x80/{{.}}/", true},
      {"return\xE1\x9A\x80/{{.}}/", true},
      {"return\xE2\x80\xAF/{{.}}/", true},
      {"return\xE2\x81\x9F/{{.}}/", true},
      {"x = a\xC2\xA0/{{.}}/ 2", false},
      {"x = caf\xC3\xA9 /{{.}}/ 2", false},
  };
  for (std::string_view word :
       {"await", "break", "case", "continue", "default", "delete", "do", "else", "extends", "finally", "in",
        "instanceof", "new", "return", "throw", "try", "typeof", "void", "yield"})
    cases.push_back({"x = " + std::string(word) + " /{{.}}/", true});
  for (int cp = 0x2000; cp <= 0x200A; ++cp) {
    std::string space = "\xE2\x80";
    space += static_cast<char>(0x80 + cp - 0x2000);
    cases.push_back({"return" + space + "/{{.}}/", true});
  }
  expect_slash_readings(cases);

  const Case lines[] = {
      // U+2028 and U+2029 end a line: a line comment, and "-->" after them starts one.
      {"<script>// it's\xE2\x80\xA8 f({{.}})</script>", kJs,
       "<script>// it's\xE2\x80\xA8 f(\"javascript:alert(1)\")</script>"},
      {"<script>// it's\xE2\x80\xA9 f({{.}})</script>", kJs,
       "<script>// it's\xE2\x80\xA9 f(\"javascript:alert(1)\")</script>"},
      {"<script>x = 1\xE2\x80\xA8--> it's\nf({{.}})</script>", kJs,
       "<script>x = 1\xE2\x80\xA8--> it's\nf(\"javascript:alert(1)\")</script>"},
      {"<script>x = 1 /*\xE2\x80\xA9*/ --> it's\nf({{.}})</script>", kJs,
       "<script>x = 1 /*\xE2\x80\xA9*/ --> it's\nf(\"javascript:alert(1)\")</script>"},
      {"<script>x = 1\xC2\xA0--> {{.}}</script>", 1, "<script>x = 1\xC2\xA0--> 1</script>"},
      // A hashbang line is a comment.
      {"<script>#! it's\nf({{.}})</script>", kJs, "<script>#! it's\nf(\"javascript:alert(1)\")</script>"},
      {"<script>#!{{.}}\nf({{.}})</script>", 1, "<script>#!\nf(1)</script>"},
      // Private names and the spread are no "." of a property.
      {"<script>class A { #x; m() { return this.#x /{{.}}/ 2 } }</script>", kSemi,
       "<script>class A { #x; m() { return this.#x /\";x\"/ 2 } }</script>"},
      {"<script>x = [...new Set(/{{.}}/.exec(s))]</script>", kSemi,
       "<script>x = [...new Set(/\\u003bx/.exec(s))]</script>"},
  };
  run_cases(lines);

  const Refusal refusals[] = {
      {"<script>retur{{/* c */}}n /{{.}}/</script>", "a JavaScript name continues after template syntax"},
      {"<script>{{if .}}x = a{{else}}x ={{end}} {} /{{.}}/</script>",
       "'/' could start a division or a regular expression"},
      {"<script>{{if .}}if (a){{else}}x = (a){{end}} /{{.}}/</script>",
       "'/' could start a division or a regular expression"},
      {"<script>{{if .}}f({{else}}a[{{end}}1)</script>", "branches end in different contexts"},
  };
  expect_refusals(refusals);
  const std::string deep = "<script>" + std::string(JsNestDepth + 1, '[') + "{{.}}</script>";
  EXPECT_NE(test::render_error(deep).find("brackets nested too deeply in a script"), std::string::npos);
  const std::string inside =
      "<script>" + std::string(JsNestDepth, '[') + "{{.}}" + std::string(JsNestDepth, ']') + "</script>";
  EXPECT_TRUE(render(inside, 1));
}

TEST(Shapes, AnimationValueLists) {
  const Value list = Value("/ok;javascript:alert(1)");
  const Case cases[] = {
      // A ";" of a value would start the list's next entry: it is escaped.
      {"<svg><a><animate attributeName=\"href\" values=\"{{.}}\"/></a></svg>", list,
       "<svg><a><animate attributeName=\"href\" values=\"/ok%3Bjavascript:alert%281%29\"/></a></svg>"},
      {"<svg><a><animate attributeName=\"href\" values=\"/a;{{.}}\"/></a></svg>", list,
       "<svg><a><animate attributeName=\"href\" values=\"/a;/ok%3Bjavascript:alert%281%29\"/></a></svg>"},
      {"<svg><a><animate attributeName=\"href\" values=\"/p/{{.}};/b\"/></a></svg>", Value("x;javascript:y"),
       "<svg><a><animate attributeName=\"href\" values=\"/p/x%3Bjavascript:y;/b\"/></a></svg>"},
      {"<svg><a><animate attributeName=\"href\" values=\"/s?q={{.}}\"/></a></svg>", Value("x;javascript:y"),
       "<svg><a><animate attributeName=\"href\" values=\"/s?q=x%3Bjavascript%3Ay\"/></a></svg>"},
      {"<svg><a><animate attributeName=\"href\" values=\"/a&#59; {{.}}\"/></a></svg>", kJs,
       "<svg><a><animate attributeName=\"href\" values=\"/a&#59; #ZgotmplZ\"/></a></svg>"},
      // A single URL keeps its ";".
      {"<svg><a><set attributeName=\"href\" to=\"{{.}}\"/></a></svg>", Value("/a;b"),
       "<svg><a><set attributeName=\"href\" to=\"/a;b\"/></a></svg>"},
  };
  run_cases(cases);
}

TEST(Shapes, SchemesWrittenByTheTemplate) {
  const Case cases[] = {
      // Such a URL without a value, and values in other URLs, are fine.
      {"<a href=\"javascript:void(0)\" title=\"{{.}}\">", "x", "<a href=\"javascript:void(0)\" title=\"x\">"},
      {"<a href=\"mailto:{{.}}\">", "a@b.example", "<a href=\"mailto:a@b.example\">"},
      {"<a href=\"tel:{{.}}\">", "+1 2", "<a href=\"tel:+1%202\">"},
      {"<a href=\"/javascript:{{.}}\">", "x", "<a href=\"/javascript:x\">"},
      {"<a href=\"?javascript:{{.}}\">", "x y", "<a href=\"?javascript:x+y\">"},
      {"<a href=\"java-script:{{.}}\">", "x", "<a href=\"java-script:x\">"},
      {"<a href=\"datas:{{.}}\">", "x", "<a href=\"datas:x\">"},
      {"<svg><a><animate attributeName=\"href\" values=\"javascript:void(0);{{.}}\"/></a></svg>", "/b",
       "<svg><a><animate attributeName=\"href\" values=\"javascript:void(0);/b\"/></a></svg>"},
  };
  run_cases(cases);
  const char* unsafe = "action in a javascript:, vbscript: or data: URL that the template's text writes";
  const Refusal refusals[] = {
      {"<a href=\"javascript:{{.}}\">", unsafe},
      {"<a href=\"JavaScript:void({{.}})\">", unsafe},
      {"<a href=\"&#106;avascript:{{.}}\">", unsafe},
      {"<a href=\"&#x4A;AVASCRIPT&colon;{{.}}\">", unsafe},
      {"<a href=\"java&Tab;scr&NewLine;ipt:{{.}}\">", unsafe},
      {"<a href=\" \tjavascript:{{.}}\">", unsafe},
      {"<a href=\"vbscript:{{.}}\">", unsafe},
      {"<iframe src=\"data:text/html,{{.}}\"></iframe>", unsafe},
      {"<img srcset=\"data:image/png;base64,{{.}} 1x\">", unsafe},
      {"<a href=\"javascript:x?{{.}}\">", unsafe},
      {"<a href=\"javascript:x#{{.}}\">", unsafe},
      {"<p style=\"background: url(data:image/png,{{.}})\">", unsafe},
      {"<p style=\"background: url('\\64 ata:image/png,{{.}}')\">", unsafe},
      {"<svg><a><animate attributeName=\"href\" values=\"/a;javascript:{{.}}\"/></a></svg>", unsafe},
      {"<a href=\"{{if .}}javascript{{else}}vbscript{{end}}:{{.}}\">", unsafe},
      {"<a href=\"{{if .}}java{{else}}x{{end}}script:{{.}}\">", unsafe},
  };
  expect_refusals(refusals);
}

TEST(Shapes, SvgStyleSheets) {
  const Case cases[] = {
      // A <style> inside <svg> is a style sheet for the whole page: values in it are CSS.
      {"<svg><style>circle { fill: {{.}} }</style></svg>", "red",
       "<svg><style>circle { fill: red }</style></svg>"},
      {"<svg><style>circle { fill: {{.}} }</style></svg>", "red}*{background:red",
       "<svg><style>circle { fill: ZgotmplZ }</style></svg>"},
      {"<svg><style>text::after { content: \"{{.}}\" }</style></svg>", "\"</style><b>&amp;",
       "<svg><style>text::after { content: \"\\22\\3c\\2fstyle\\3e\\3c b\\3e\\26 amp\\3b\" }</style></svg>"},
      {"<svg><style>a { background: url({{.}}) }</style></svg>", kJs,
       "<svg><style>a { background: url(#ZgotmplZ) }</style></svg>"},
      {"<svg><style>a { background: url({{.}}) }</style></svg>", "/a?b=1&amp;c=2",
       "<svg><style>a { background: url(/a?b=1&amp;amp;c=2) }</style></svg>"},
      {"<svg><style>a { background: url(/p/{{.}}) }</style></svg>", "a&lt;",
       "<svg><style>a { background: url(/p/a&amp;lt;) }</style></svg>"},
      // CSS nesting's "&" is no character reference.
      {"<svg><style>.a { &:hover { fill: {{.}} } }</style></svg>", "red",
       "<svg><style>.a { &:hover { fill: red } }</style></svg>"},
      // After the style sheet, and in a self-closed one, it is SVG markup again.
      {"<svg><style>a{}</style><a href=\"{{.}}\"></a></svg>", kJs,
       "<svg><style>a{}</style><a href=\"#ZgotmplZ\"></a></svg>"},
      {"<svg><style/><a href=\"{{.}}\"></a></svg>", kJs, "<svg><style/><a href=\"#ZgotmplZ\"></a></svg>"},
      {"<svg><style title=\"{{.}}\">a{}</style></svg>", "<&>",
       "<svg><style title=\"&lt;&amp;&gt;\">a{}</style></svg>"},
      // MathML has no style sheets: its <style> holds markup.
      {"<math><style>{{.}}</style></math>", "</style>", "<math><style>&lt;/style&gt;</style></math>"},
  };
  run_cases(cases);
  const char* markup = "\"&\" or \"<\" in a <style> inside <svg> or <math>";
  const Refusal refusals[] = {
      {"<svg><style><a href=\"{{.}}\">x</a></style></svg>", markup},
      {"<svg><style>a { content: \"&lt;\" } {{.}}</style></svg>", markup},
      {"<svg><style>a { content: \"&#60;\" } {{.}}</style></svg>", markup},
      {"<svg><style>a { fill: {{.}} }&{{/* c */}}amp;</style></svg>", markup},
      {"<svg><style><!-- {{.}} --></style></svg>", markup},
  };
  expect_refusals(refusals);
}

TEST(Shapes, UrlsInCssStrings) {
  const Value path = Value("/a b'\").css");
  const Case cases[] = {
      // The strings of @import, image-set() and the like are URLs.
      {"<style>@import \"{{.}}\";</style>", kJs, "<style>@import \"#ZgotmplZ\";</style>"},
      {"<style>@import '{{.}}';</style>", path, "<style>@import '/a%20b%27%22%29.css';</style>"},
      {"<style>@IMPORT /* c */ \"{{.}}\";</style>", kJs, "<style>@IMPORT /* c */ \"#ZgotmplZ\";</style>"},
      {"<style>@\\69mport \"{{.}}\";</style>", kJs, "<style>@\\69mport \"#ZgotmplZ\";</style>"},
      {"<style>@import url(\"{{.}}\");</style>", kJs, "<style>@import url(\"#ZgotmplZ\");</style>"},
      {"<p style=\"background: image-set('{{.}}' 1x)\">", kJs,
       "<p style=\"background: image-set('#ZgotmplZ' 1x)\">"},
      {"<p style=\"background: -webkit-image-set(url('/a.png') 1x, '{{.}}' 2x)\">", kJs,
       "<p style=\"background: -webkit-image-set(url('/a.png') 1x, '#ZgotmplZ' 2x)\">"},
      {"<p style=\"background: image-set(linear-gradient(red, blue) 1x, '{{.}}' type('image/png') 2x)\">",
       kJs,
       "<p style=\"background: image-set(linear-gradient(red, blue) 1x, '#ZgotmplZ' type('image/png') "
       "2x)\">"},
      {"<style>a { background: IMAGE(\"{{.}}\") }</style>", kJs,
       "<style>a { background: IMAGE(\"#ZgotmplZ\") }</style>"},
      // Other strings are text, also after such a function.
      {"<style>a { background: image-set('/a.png' 1x); } a::after { content: '{{.}}' }</style>", kJs,
       "<style>a { background: image-set('/a.png' 1x); } a::after { content: 'javascript\\3a alert\\28 "
       "1\\29' }</style>"},
      {"<style>@import \"/a.css\"; a::after { content: '{{.}}' }</style>", "x:y",
       "<style>@import \"/a.css\"; a::after { content: 'x\\3ay' }</style>"},
      // Names with escapes: u\72l( is url(.
      {"<p style=\"background: u\\72l({{.}})\">", kJs, "<p style=\"background: u\\72l(#ZgotmplZ)\">"},
      {"<p style=\"background: \\75 \\52 L({{.}})\">", kJs,
       "<p style=\"background: \\75 \\52 L(#ZgotmplZ)\">"},
      {"<p style=\"background: u\\rl({{.}})\">", kJs, "<p style=\"background: u\\rl(#ZgotmplZ)\">"},
      {"<p style=\"background: my-url({{.}})\">", "red", "<p style=\"background: my-url(red)\">"},
      // An escaped quote does not end the URL's string.
      {"<style>a { background: url(\"a\\\"b/{{.}}\") }</style>", "x y",
       "<style>a { background: url(\"a\\\"b/x%20y\") }</style>"},
  };
  run_cases(cases);
  const Refusal refusals[] = {
      {"<p style=\"background: u{{/* c */}}rl({{.}})\">", "a CSS name continues after template syntax"},
      {"<p style=\"background: url{{/* c */}}({{.}})\">", "a CSS name continues after template syntax"},
      {"<style>@import \"\\{{/* c */}}\";</style>", "unfinished escape sequence in a CSS URL"},
      {"<style>a { b: u\\7{{/* c */}}2l({{.}}) }</style>", "unfinished escape sequence in a CSS name"},
      {"<style>a { background: url(\\6a avascript:{{.}}) }</style>",
       "action in a javascript:, vbscript: or data: URL"},
  };
  expect_refusals(refusals);
}

TEST(Shapes, EventHandlerNames) {
  const Case cases[] = {
      // data-* attributes hold the page's data, whatever their names.
      {"<div data-onboarding=\"{{.}}\">", "step one", "<div data-onboarding=\"step one\">"},
      {"<div data-on=\"{{.}}\" data-onclick-url=\"{{.}}\">", "a\"b",
       "<div data-on=\"a&#34;b\" data-onclick-url=\"a&#34;b\">"},
      // Event handlers of HTML and SVG hold scripts.
      {"<button ONCLICK=\"f({{.}})\">", "x", "<button ONCLICK=\"f(&#34;x&#34;)\">"},
      {"<div onpointerrawupdate=\"f({{.}})\">", "x", "<div onpointerrawupdate=\"f(&#34;x&#34;)\">"},
      {"<svg><animate onbegin=\"f({{.}})\"/></svg>", "x", "<svg><animate onbegin=\"f(&#34;x&#34;)\"/></svg>"},
      {"<svg><a xlink:onclick=\"f({{.}})\"></a></svg>", "x",
       "<svg><a xlink:onclick=\"f(&#34;x&#34;)\"></a></svg>"},
      // Other on* names may hold text written by the template.
      {"<div onboarding=\"step\">{{.}}</div>", "x", "<div onboarding=\"step\">x</div>"},
  };
  run_cases(cases);
  const char* other = "action in an on* attribute that is no event handler the engine knows";
  const Refusal refusals[] = {
      {"<div onboarding=\"{{.}}\">", other},
      {"<div on=\"{{.}}\">", other},
      {"<x-widget onfrobnicate=\"{{.}}\">", other},
  };
  expect_refusals(refusals);
}

}  // namespace
}  // namespace zb::tmpl
