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

struct Refusal {
  const char* src;
  const char* message;  // a part of the error text
};

void run_refusals(std::span<const Refusal> cases) {
  for (const Refusal& c : cases) {
    TemplateSet set;
    auto p = set.parse("t.html", c.src);
    ASSERT_TRUE(p) << c.src << ": " << p.error().message;
    auto r = set.compile();
    if (r) {
      ADD_FAILURE() << c.src << ": compiled";
      continue;
    }
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.src << ": " << r.error().message;
  }
}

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
  run_refusals(refusals);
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
  run_refusals(refusals);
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
  run_refusals(refusals);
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
      // Read as a division here; a browser that sees a regular expression finds no "/" to end it.
      {"<script>if (a) /{{.}}/.test(s)</script>", "/;alert(1);//",
       "<script>if (a) /\"\\/;alert(1);\\/\\/\"/.test(s)</script>"},
      {"<script>x = {{.}}</script>", data(R"({"[":["]"]})"),
       "<script>x = {\"\\u005b\":[\"\\u005d\"]}</script>"},
      {"<script>x = {{.}}</script>", "'`", "<script>x = \"\\u0027\\u0060\"</script>"},
      // Read as a regular expression here; as code the value would be a syntax error.
      {"<script>x = {} /{{.}}/</script>", ";alert(1);",
       "<script>x = {} /\\u003balert\\(1\\)\\u003b/</script>"},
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
      {"<svg><style><a href=\"{{.}}\">x</a></style></svg>", kJs,
       "<svg><style><a href=\"#ZgotmplZ\">x</a></style></svg>"},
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
  run_refusals(refusals);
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
  run_refusals(refusals);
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
      {"<div data-onclick=\"{{.}}\">", "x", "<div data-onclick=\"&#34;x&#34;\">"},
      {"<a imgsrc=\"{{.}}\" xlink:href=\"{{.}}\">", "javascript:x",
       "<a imgsrc=\"#ZgotmplZ\" xlink:href=\"#ZgotmplZ\">"},
      // In a regular expression (also with the "u" flag) only syntax characters take "\".
      {"<script>var r = /{{.}}/u;</script>", "a-b.c d", "<script>var r = /a\\u002db\\.c\\u0020d/u;</script>"},
      {"<script>var r = /[{{.}}]/u;</script>", "-/]", "<script>var r = /[\\u002d\\/\\]]/u;</script>"},
  };
  run_cases(cases);
}

}  // namespace
}  // namespace zb::tmpl
