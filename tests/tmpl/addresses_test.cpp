// Addresses that load or lead somewhere: the JSON of import maps and speculation rules, the
// address of a refresh <meta>, and the resource attributes that load code or a document, which
// take only a trusted resource address.
#include <gtest/gtest.h>

#include "tmpl/render.h"

namespace zb::tmpl {
namespace {

using test::data;
using test::expect_refusals;
using test::Refusal;

using Case = test::RenderCase;

// Values for the refused cases: a data: address whose content is script, a javascript: address and
// an absolute address on another host. All three are plain strings, so none may stand where a
// Value::resource_url is required.
const Value kModule = Value("data:text/javascript,alert(1)");
const Value kJs = Value("javascript:alert(1)");
const Value kHost = Value("https://evil.example/x.js");

// In an import map or speculation rules script, each JSON string that is an address is checked
// like a URL attribute; the same text in any other script is only JSON-escaped.
TEST(Addresses, ImportMapsAndSpeculationRules) {
  // The type is recognised in any case, with spaces around it, after decoding character
  // references, unquoted, and when a template comment splits it. Refused addresses become the
  // string #ZgotmplZ, and allowed ones are JSON-escaped, so /static/a.js comes out as
  // \/static\/a.js. For a whole data value, keys count as addresses too: the value of a is
  // refused, b keeps \/b.js, and the key javascript:x is refused while its value stays. A
  // Value::script there is not taken as code and comes out as one refused string.
  const Case cases[] = {
      {"<script type=\"importmap\">{\"imports\":{\"a\":\"{{.}}\"}}</script>", kModule,
       "<script type=\"importmap\">{\"imports\":{\"a\":\"#ZgotmplZ\"}}</script>"},
      {"<script type=\"importmap\">{\"imports\":{\"a\":\"{{.}}\"}}</script>", "/static/a.js",
       "<script type=\"importmap\">{\"imports\":{\"a\":\"\\/static\\/a.js\"}}</script>"},
      {"<script type=\" ImportMap \">{\"imports\":{\"a\":\"{{.}}\"}}</script>", kModule,
       "<script type=\" ImportMap \">{\"imports\":{\"a\":\"#ZgotmplZ\"}}</script>"},
      {"<script type=\"import&#109;ap\">{\"scopes\":{\"{{.}}\":{}}}</script>", kJs,
       "<script type=\"import&#109;ap\">{\"scopes\":{\"#ZgotmplZ\":{}}}</script>"},
      {"<script type=importmap>{\"imports\":{\"a\":\"{{.}}\"}}</script>", kModule,
       "<script type=importmap>{\"imports\":{\"a\":\"#ZgotmplZ\"}}</script>"},
      {"<script type=\"import{{/* a type split by a comment "
       "*/}}map\">{\"imports\":{\"a\":\"{{.}}\"}}</script>",
       kModule, "<script type=\"importmap\">{\"imports\":{\"a\":\"#ZgotmplZ\"}}</script>"},
      {"<script type='importmap'>{'imports':{'a':'{{.}}'}}</script>", kModule,
       "<script type='importmap'>{'imports':{'a':'#ZgotmplZ'}}</script>"},
      // Past the scheme the address is fixed: the value is only escaped.
      {"<script type=\"importmap\">{\"imports\":{\"a\":\"/js/{{.}}\"}}</script>", "b.js",
       "<script type=\"importmap\">{\"imports\":{\"a\":\"/js/b.js\"}}</script>"},
      // A whole value: every string in it, keys too, is an address; trusted script is text here.
      {"<script type=\"importmap\">{\"imports\":{{.}}}</script>",
       data(R"j({"a":"data:text/javascript,alert(1)","b":"/b.js","javascript:x":"/c.js"})j"),
       "<script "
       "type=\"importmap\">{\"imports\":{\"a\":\"#ZgotmplZ\",\"b\":\"\\/b.js\",\"#ZgotmplZ\":\"\\/c.js\"}}"
       "</script>"},
      {"<script type=\"importmap\">{\"imports\":{{.}}}</script>",
       Value::script(R"j({"a":"data:text/javascript,alert(1)"})j"),
       "<script type=\"importmap\">{\"imports\":\"#ZgotmplZ\"}</script>"},
      {"<script type=\"importmap\">{\"imports\":{\"a\":{{.}}}}</script>", Value::resource_url("/static/a.js"),
       "<script type=\"importmap\">{\"imports\":{\"a\":\"\\/static\\/a.js\"}}</script>"},
      {"<script "
       "type=\"speculationrules\">{\"prerender\":[{\"source\":\"list\",\"urls\":[\"{{.}}\"]}]}</script>",
       kJs,
       "<script "
       "type=\"speculationrules\">{\"prerender\":[{\"source\":\"list\",\"urls\":[\"#ZgotmplZ\"]}]}</script>"},
      {"<script type=\"speculationrules\">{\"prefetch\":[{\"urls\":{{.}}}]}</script>",
       data(R"j(["/next","data:text/html,x"])j"),
       "<script type=\"speculationrules\">{\"prefetch\":[{\"urls\":[\"\\/next\",\"#ZgotmplZ\"]}]}</script>"},
      // Where the first of two types is an import map the script is one.
      {"<script type=\"importmap\" type=\"module\">{\"imports\":{\"a\":\"{{.}}\"}}</script>", kModule,
       "<script type=\"importmap\" type=\"module\">{\"imports\":{\"a\":\"#ZgotmplZ\"}}</script>"},
      // Other scripts are code and data as before.
      {"<script type=\"application/json\">{\"a\":\"{{.}}\"}</script>", kModule,
       "<script type=\"application/json\">{\"a\":\"data:text\\/javascript,alert(1)\"}</script>"},
      {"<script type=\"importmap\"></script><script>f(\"{{.}}\")</script>", kJs,
       "<script type=\"importmap\"></script><script>f(\"javascript:alert(1)\")</script>"},
  };
  // Each case's template is rendered with its value and compared with its expected text.
  test::expect_renders(cases);
  // These templates must fail to compile with an error containing the given text. An action in the
  // type is refused because the type decides whether the body is an import map at all. An action
  // right before ':' could make up the scheme. No value may follow a written data: address, nor a
  // javascript: scheme spelled with a JSON escape, which is decoded before the check. A backtick
  // string is refused because these scripts hold JSON.
  const Refusal refusals[] = {
      {"<script type=\"{{.}}\">x</script>", "action in <script type>"},
      {"<script type=\"import{{.}}\">x</script>", "action in <script type>"},
      {"<script type=\"importmap\">{\"imports\":{\"a\":\"{{.}}:x\"}}</script>",
       "after an action at the start"},
      {"<script type=\"importmap\">{\"imports\":{\"a\":\"data:text/javascript,{{.}}\"}}</script>",
       "javascript:, vbscript: or data: address"},
      {"<script type=\"importmap\">{\"imports\":{\"a\":\"java\\u0073cript:{{.}}\"}}</script>",
       "javascript:, vbscript: or data: address"},
      {"<script type=\"speculationrules\">{\"prefetch\":[{\"urls\":[`{{.}}`]}]}</script>", "they hold JSON"},
  };
  expect_refusals(refusals);
}

// A refresh meta's content is a delay followed by the address to go to, so the address at its
// start gets the URL scheme check.
TEST(Addresses, RefreshMeta) {
  // The address may follow ';', a space or ',', with or without url= and quotes, in any case. The
  // value is refused where it could supply the url= part itself, as ;url=javascript:alert(1) after
  // "0 " or rl=javascript:... after "u". In an allowed address only & changes, to &amp;, and past
  // the address's start a space becomes %20. Content whose delay is not a number, such as soon, is
  // no refresh and stays text.
  const Case cases[] = {
      {"<meta http-equiv=\"refresh\" content=\"0; url={{.}}\">", kJs,
       "<meta http-equiv=\"refresh\" content=\"0; url=#ZgotmplZ\">"},
      {"<meta http-equiv=\"refresh\" content=\"0; url={{.}}\">", "data:text/html,<script>alert(1)</script>",
       "<meta http-equiv=\"refresh\" content=\"0; url=#ZgotmplZ\">"},
      {"<meta http-equiv=\"refresh\" content=\"0; url={{.}}\">", "/next?a=1&b=2",
       "<meta http-equiv=\"refresh\" content=\"0; url=/next?a=1&amp;b=2\">"},
      {"<meta http-equiv=\"Refresh\" content=\"5;URL='{{.}}'\">", kJs,
       "<meta http-equiv=\"Refresh\" content=\"5;URL='#ZgotmplZ'\">"},
      {"<meta http-equiv=\"refresh\" content=\"0;{{.}}\">", kJs,
       "<meta http-equiv=\"refresh\" content=\"0;#ZgotmplZ\">"},
      {"<meta http-equiv=\"refresh\" content=\"0 {{.}}\">", ";url=javascript:alert(1)",
       "<meta http-equiv=\"refresh\" content=\"0 #ZgotmplZ\">"},
      {"<meta http-equiv=\"refresh\" content=\"1.5, u{{.}}\">", "rl=javascript:alert(1)",
       "<meta http-equiv=\"refresh\" content=\"1.5, u#ZgotmplZ\">"},
      {"<meta http-equiv=\"re&#102;resh\" content=\"0;url={{.}}\">", kJs,
       "<meta http-equiv=\"re&#102;resh\" content=\"0;url=#ZgotmplZ\">"},
      // Past the address's start the value is a path or a query.
      {"<meta http-equiv=\"refresh\" content=\"0; url=/go/{{.}}\">", "a b",
       "<meta http-equiv=\"refresh\" content=\"0; url=/go/a%20b\">"},
      // Content that is no refresh, and other metas, are text.
      {"<meta name=\"description\" content=\"{{.}}\">", "0;url=javascript:x",
       "<meta name=\"description\" content=\"0;url=javascript:x\">"},
      {"<meta http-equiv=\"content-type\" content=\"{{.}}\">", "text/html",
       "<meta http-equiv=\"content-type\" content=\"text/html\">"},
      {"<meta http-equiv=\"refresh\" content=\"soon {{.}}\">", kJs,
       "<meta http-equiv=\"refresh\" content=\"soon javascript:alert(1)\">"},
  };
  test::expect_renders(cases);
  // An action in the delay is refused because it could end the delay and start the address. An
  // action in http-equiv is refused because that attribute decides whether content is a refresh.
  // Content that comes before http-equiv is refused because, when it is read, it is not yet known
  // whether the meta refreshes. data:, javascript: or an action right before ':' are refused as in
  // import maps.
  const Refusal refusals[] = {
      {"<meta http-equiv=\"refresh\" content=\"{{.}}\">", "action in the delay of a refresh"},
      {"<meta http-equiv=\"refresh\" content=\"1{{.}}\">", "action in the delay of a refresh"},
      {"<meta http-equiv=\"{{.}}\" content=\"0;url=/x\">",
       "action in <script type>, <link rel> or <meta http-equiv>"},
      {"<meta content=\"0;url={{.}}\" http-equiv=\"refresh\">", "write http-equiv first"},
      {"<meta http-equiv=\"refresh\" content=\"0;url=javascript:{{.}}\">",
       "javascript:, vbscript: or data: URL"},
      {"<meta http-equiv=\"refresh\" content=\"0;url={{.}}:x\">", "after an action at the start"},
  };
  expect_refusals(refusals);
}

// Attributes that load code or a whole document accept only a Value::resource_url at their start.
// Any plain string there, even a path on the same site, becomes #ZgotmplZ.
TEST(Addresses, ResourceAttributesTakeTrustedAddresses) {
  // A resource_url value that carries a query, used below both as an address and as text in other
  // contexts.
  const Value own = Value::resource_url("/static/app.js?v=1");
  // A resource_url value is written unchanged, and the spaces before it in the attribute are kept.
  // A link whose rel is not yet read, or that an {{if}} may make a stylesheet, is held to the
  // resource rule. In a query the template wrote, 1&x becomes 1%26x. After a resource_url at the
  // start, the fragment takes the same value as data, so /, ? and = become %2F, %3F and %3D. Icon
  // links and <a> keep the ordinary URL filter, which lets an https address through, and in <p>
  // the value is text with < and > escaped.
  const Case cases[] = {
      {"<script src=\"{{.}}\"></script>", kHost, "<script src=\"#ZgotmplZ\"></script>"},
      {"<script src=\"{{.}}\"></script>", "/static/app.js", "<script src=\"#ZgotmplZ\"></script>"},
      {"<script src=\"{{.}}\"></script>", own, "<script src=\"/static/app.js?v=1\"></script>"},
      {"<script src=\" {{.}}\" defer></script>", own, "<script src=\" /static/app.js?v=1\" defer></script>"},
      {"<base href=\"{{.}}\">", "//evil.example/", "<base href=\"#ZgotmplZ\">"},
      {"<link rel=\"stylesheet\" href=\"{{.}}\">", kHost, "<link rel=\"stylesheet\" href=\"#ZgotmplZ\">"},
      {"<link rel=\"alternate stylesheet\" href=\"{{.}}\">", kHost,
       "<link rel=\"alternate stylesheet\" href=\"#ZgotmplZ\">"},
      {"<link rel=\"modulepreload\" href=\"{{.}}\">", kHost,
       "<link rel=\"modulepreload\" href=\"#ZgotmplZ\">"},
      // Before its rel a link may be a style sheet.
      {"<link href=\"{{.}}\" rel=\"stylesheet\">", kHost, "<link href=\"#ZgotmplZ\" rel=\"stylesheet\">"},
      // Branches that disagree leave the stricter reading.
      {"<link {{if .}}rel=\"stylesheet\"{{else}}rel=\"icon\"{{end}} href=\"{{.}}\">", kHost,
       "<link rel=\"stylesheet\" href=\"#ZgotmplZ\">"},
      {"<meta {{if .}}http-equiv=\"refresh\"{{else}}name=\"x\"{{end}} content=\"0;url={{.}}\">", kJs,
       "<meta http-equiv=\"refresh\" content=\"0;url=#ZgotmplZ\">"},
      {"<link rel=\"stylesheet\" href=\"{{.}}\">", Value::resource_url("/static/css/app.css?v=2"),
       "<link rel=\"stylesheet\" href=\"/static/css/app.css?v=2\">"},
      {"<iframe src=\"{{.}}\"></iframe>", kHost, "<iframe src=\"#ZgotmplZ\"></iframe>"},
      {"<frame src=\"{{.}}\">", kHost, "<frame src=\"#ZgotmplZ\">"},
      {"<object data=\"{{.}}\"></object>", kHost, "<object data=\"#ZgotmplZ\"></object>"},
      {"<embed src=\"{{.}}\">", kHost, "<embed src=\"#ZgotmplZ\">"},
      {"<svg><script href=\"{{.}}\"></script></svg>", kHost,
       "<svg><script href=\"#ZgotmplZ\"></script></svg>"},
      {"<svg><script xlink:href=\"{{.}}\"></script></svg>", kHost,
       "<svg><script xlink:href=\"#ZgotmplZ\"></script></svg>"},
      // Values in the query of an address the template wrote, or after a trusted one.
      {"<script src=\"/static/app.js?v={{.}}\"></script>", "1&x",
       "<script src=\"/static/app.js?v=1%26x\"></script>"},
      {"<script src=\"{{.}}#{{.}}\"></script>", own,
       "<script src=\"/static/app.js?v=1#%2Fstatic%2Fapp.js%3Fv%3D1\"></script>"},
      // Links that only lead somewhere keep the URL filter; the trusted kind is text elsewhere.
      {"<link rel=\"icon\" href=\"{{.}}\">", "/favicon.ico", "<link rel=\"icon\" href=\"/favicon.ico\">"},
      {"<a href=\"{{.}}\">x</a>", kHost, "<a href=\"https://evil.example/x.js\">x</a>"},
      {"<a href=\"{{.}}\">x</a>", own, "<a href=\"/static/app.js?v=1\">x</a>"},
      {"<p>{{.}}</p>", Value::resource_url("/a?b=<c>"), "<p>/a?b=&lt;c&gt;</p>"},
  };
  test::expect_renders(cases);
  // Shared text for refusals of any action that is not at the very start of a resource address.
  const char* past_start = "action in a resource address";
  // An action past the start may come after a path, a host, part of a scheme, another action or an
  // encoded &, and it would let a value change where code is loaded from, so only a whole
  // resource_url at the start passes. rel decides which rule href follows, so an action in it is
  // refused.
  const Refusal refusals[] = {
      {"<script src=\"/static/{{.}}\"></script>", past_start},
      {"<script src=\"https://{{.}}/x.js\"></script>", past_start},
      {"<script src=\"h{{.}}\"></script>", past_start},
      {"<script src=\"{{.}}/{{.}}\"></script>", past_start},
      {"<script src=\"{{.}}&amp;v={{.}}\"></script>", past_start},
      {"<iframe src=\"https://x.example/{{.}}\"></iframe>", past_start},
      {"<link rel=\"{{.}}\" href=\"/x.css\">", "action in <script type>, <link rel> or <meta http-equiv>"},
      {"<script src=\"data:text/javascript,{{.}}\"></script>", "javascript:, vbscript: or data: URL"},
  };
  expect_refusals(refusals);
}

}  // namespace
}  // namespace zb::tmpl
