// The HTML tokenizer against what a browser makes of each shape: tokens written one after the
// other as "<tag a=v>", "</tag>", "T:text" (Tr: RCDATA, Tw: RAWTEXT, Ts: script, Tp: PLAINTEXT,
// Tc: CDATA), "C:comment" ("B:" for a bogus one), "D:doctype", "*" before a foreign tag, "!"
// after a dropped duplicate attribute, then "@" and the state the input ended in when it is not
// the data state.
#include "util/html_tokenizer.h"

#include <gtest/gtest.h>

#include <string>

namespace zb::util {
namespace {

// Flattens a reading into one string so each case compares as plain text: tokens joined by "|",
// then a suffix naming the end state, built from the two lookup tables below.
std::string show(const HtmlReading& r) {
  std::string out;
  for (const auto& t : r.tokens) {
    if (!out.empty()) out += "|";
    switch (t.kind) {
      case HtmlTokenKind::Text: {
        // Indexed by the integer value of t.text, so the entries must follow that enum's order;
        // value 1, for instance, prints "Tr".
        static constexpr const char* kKinds[] = {"T", "Tr", "Tw", "Ts", "Tp", "Tc"};
        out += std::string(kKinds[static_cast<int>(t.text)]) + ":" + t.data;
        break;
      }
      case HtmlTokenKind::StartTag:
      case HtmlTokenKind::EndTag:
        // Tags read in foreign content get a leading "*", so an svg start tag prints as "*<svg>".
        out += t.foreign ? "*<" : "<";
        if (t.kind == HtmlTokenKind::EndTag) out += "/";
        out += t.data;
        // Values print unquoted after "=", so an attribute with no value still shows the "=", as
        // "v=" does, and a dropped duplicate ends in "!".
        for (const auto& a : t.attributes) out += " " + a.name + "=" + a.value + (a.duplicate ? "!" : "");
        out += t.self_closing ? "/>" : ">";
        break;
      case HtmlTokenKind::Comment:
        out += (t.bogus ? "B:" : "C:") + t.data;
        break;
      case HtmlTokenKind::Doctype:
        out += "D:" + t.data;
        break;
    }
  }
  // Indexed by r.end, so entry 0 must stay empty: an input that ends in the data state adds
  // nothing, while one ending inside an unclosed tag adds "@tag".
  static constexpr const char* kEnds[] = {"",        "@markup",  "@tag",    "@comment",   "@doctype",
                                          "@rcdata", "@rawtext", "@script", "@plaintext", "@cdata"};
  // Appended after all tokens, so an input that yields no tokens, such as "<a href=\"x", prints
  // only the suffix.
  out += kEnds[static_cast<int>(r.end)];
  return out;
}

struct Case {
  std::string in;
  std::string tokens;
};

// EXPECT_EQ lets the loop go on after a failure, so every mismatching case is reported with its
// input.
void expect_all(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(show(read_html(c.in)), c.tokens) << c.in;
}

// Names are lowercased and values run unquoted up to whitespace or ">", so quotes and "<" inside
// them stay literal. A "/" between attributes separates them, and a leading "=" becomes part of a
// name. In the img case, "o<section" becomes one attribute name, and the first ">" ends the img
// tag. The rest then reads as an end tag and text, so a "<" inside a tag never starts another tag.
TEST(HtmlTokenizer, DataTagsAndAttributes) {
  expect_all({
      {"a<b>c</b>", "T:a|<b>|T:c|</b>"},
      {"<A HREF=\"x\" title='y' z=w v>", "<a href=x title=y z=w v=>"},
      {"<a b=\"c\"d=e/f>", "<a b=c d=e/f>"},
      {"<a/b/c/>", "<a b= c=/>"},
      {"<a b =  c >", "<a b=c>"},
      {"<a =x>", "<a =x=>"},
      {"<a x\"y'z<w=1>", "<a x\"y'z<w=1>"},
      {"<a b=x\"y'z<w=v`>", "<a b=x\"y'z<w=v`>"},
      {"<a href=1 HREF=2>", "<a href=1 href=2!>"},
      {"<img title=\"<script>\" src=x onerror=f()></script>",
       "<img title=<script> src=x onerror=f()>|</script>"},
      {"<img src=x o<section id=\"data-rights\"></section>nerror=f()>",
       "<img src=x o<section= id=data-rights>|</section>|T:nerror=f()>"},
      {"a < b <3 <", "T:a < b <3 <@markup"},
      {"x</>y", "T:xy"},
      {"</", "T:</@markup"},
      {"<a href=\"x", "@tag"},
      {"t<a href=x", "T:t@tag"},
      {"<br/>", "<br/>"},
      {"</p foo=\"bar\">", "</p foo=bar>"},
      {"a\r\nb\rc", "T:a\nb\nc"},
      {std::string("a\0b<p\0>", 7), "T:ab|<p\xEF\xBF\xBD>"},
  });
}

// References decode in text and in attribute values, but differently. In an attribute, a named
// reference without ";" that is followed by "=" or an alphanumeric stays literal, as "&ampx",
// "&amp=" and "&notx" show. In text, "&ampx" still decodes to "&x". Numeric references work with
// or without ";" in either place.
TEST(HtmlTokenizer, CharacterReferences) {
  expect_all({
      {"&amp;&lt;b&gt; &ampx &notit; &#106;&#x6A;&#X6a &#0;", "T:&<b> &x \xC2\xACit; jjj \xEF\xBF\xBD"},
      {"<a t=\"&amp;&ampx&amp=&not;&notx\">", "<a t=&&ampx&amp=\xC2\xAC&notx>"},
      {"<a href=&#106;avascript&colon;x>", "<a href=javascript:x>"},
      {"<a t=\"&#x80;&#1;&#xD800;&#x110000;&#9\">", "<a t=\xE2\x82\xAC\x01\xEF\xBF\xBD\xEF\xBF\xBD\t>"},
      {"&#; &#x; &; &zzzz;", "T:&#; &#x; &; &zzzz;"},
  });
}

// Textarea and title hold RCDATA, where references decode ("&lt;b&gt;" reads as "<b>"). Style,
// xmp, noscript, iframe, noembed and noframes hold RAWTEXT, where they stay as written. Both end
// only at an exact matching end tag, so "</titlex>" and "</xm>" remain text, while plaintext never
// ends.
TEST(HtmlTokenizer, RawTextElements) {
  expect_all({
      {"<textarea><script></textarea><img src=x onerror=f()></script>",
       "<textarea>|Tr:<script>|</textarea>|<img src=x onerror=f()>|</script>"},
      {"<title>&lt;b&gt;</titlex></title>", "<title>|Tr:<b></titlex>|</title>"},
      {"<textarea></textarea foo=\"</textarea>\">x", "<textarea>|</textarea foo=</textarea>>|T:x"},
      {"<style><b></style >x", "<style>|Tw:<b>|</style>|T:x"},
      {"<xmp></xm></xmp>", "<xmp>|Tw:</xm>|</xmp>"},
      {"<noscript><p title=\"</noscript><img src=x onerror=f()>\">",
       "<noscript>|Tw:<p title=\"|</noscript>|<img src=x onerror=f()>|T:\">"},
      {"<iframe><a></iframe>", "<iframe>|Tw:<a>|</iframe>"},
      {"<noembed>&amp;</noembed><noframes>x</noframes>",
       "<noembed>|Tw:&amp;|</noembed>|<noframes>|Tw:x|</noframes>"},
      {"<plaintext></plaintext><b>", "<plaintext>|Tp:</plaintext><b>@plaintext"},
      {"<textarea>x", "<textarea>|Tr:x@rcdata"},
      {"<style>x</sty", "<style>|Tw:x</sty@rawtext"},
      {"<textarea/>x</textarea>", "<textarea/>|Tr:x|</textarea>"},
  });
}

// The element closes at the first "</script" followed by a tag-ending character. A "-->" leaves
// the escaped state, so after "<!--<script>-->" the next "</script>" does close it, while
// "<scripty>" never starts double escaping.
TEST(HtmlTokenizer, ScriptData) {
  expect_all({
      {"<script>if (a<b) x='</p>'</script>y", "<script>|Ts:if (a<b) x='</p>'|</script>|T:y"},
      {"<script>a</scripty>b</SCRIPT>", "<script>|Ts:a</scripty>b|</script>"},
      {"<script>x</script/>y", "<script>|Ts:x|</script/>|T:y"},
      // Inside "<!--", a "<script" starts the double-escaped state, which a "</script>" ends
      // without ending the element.
      {"<script><!--<script></script>x</script>y", "<script>|Ts:<!--<script></script>x|</script>|T:y"},
      {"<script><!--</script>x", "<script>|Ts:<!--|</script>|T:x"},
      {"<script><!--<script>--></script>x", "<script>|Ts:<!--<script>-->|</script>|T:x"},
      {"<script><!-- --><script></script>x", "<script>|Ts:<!-- --><script>|</script>|T:x"},
      {"<script><!--<scripty></script>x", "<script>|Ts:<!--<scripty>|</script>|T:x"},
      {"<script><!--<script>", "<script>|Ts:<!--<script>@script"},
      {"<script>", "<script>@script"},
  });
}

// Comments end at "-->" or "--!>", and "<!-->" and "<!--->" end at once as empty comments. "<!",
// "<?" and "</" followed by a non-letter open bogus comments that run to the next ">", which is
// why a CDATA section outside foreign content stops at its first ">". Doctype names are
// lowercased.
TEST(HtmlTokenizer, CommentsAndDoctypes) {
  expect_all({
      {"<!-- a -->x", "C: a |T:x"},
      {"<!-->x", "C:|T:x"},
      {"<!--->x", "C:|T:x"},
      {"<!-- a --!>x", "C: a |T:x"},
      {"<!-- a -- b ->-->x", "C: a -- b ->|T:x"},
      {"<!--<!-- x -->y", "C:<!-- x |T:y"},
      {"<!-- x", "C: x@comment"},
      {"<!--", "C:@comment"},
      {"<!x>y", "B:x|T:y"},
      {"<?php x?>y", "B:?php x?|T:y"},
      {"</ x>y", "B: x|T:y"},
      {"<!", "B:@comment"},
      {"<![CDATA[<b>]]>x", "B:[CDATA[<b|T:]]>x"},
      {"<!DOCTYPE html>x", "D:html|T:x"},
      {"<!doctype HTML PUBLIC \"a>b\">", "D:html|T:b\">"},
  });
}

// Inside svg or math, tags are marked foreign, style and textarea do not switch to raw text, and
// CDATA sections are read as text. An HTML-only tag such as b or p, a font tag with a color
// attribute, the children of desc or mi, or a self-closed svg all return to HTML rules, so a
// following style or title is raw text again.
TEST(HtmlTokenizer, ForeignContent) {
  expect_all({
      {"<svg><![CDATA[<b>]]></svg>x", "*<svg>|Tc:<b>|*</svg>|T:x"},
      {"<svg><style><rect></style></svg>", "*<svg>|*<style>|*<rect>|*</style>|*</svg>"},
      {"<svg><style><b>", "*<svg>|*<style>|<b>"},
      {"<math><textarea></math><b>", "*<math>|*<textarea>|*</math>|<b>"},
      {"<svg><desc><style>x</b></style></desc></svg>",
       "*<svg>|*<desc>|<style>|Tw:x</b>|</style>|*</desc>|*</svg>"},
      {"<svg><p><style>x</b></style>", "*<svg>|<p>|<style>|Tw:x</b>|</style>"},
      {"<math><mi><xmp>a</mi></xmp>", "*<math>|*<mi>|<xmp>|Tw:a</mi>|</xmp>"},
      {"<svg/><style>x</b></style>", "*<svg/>|<style>|Tw:x</b>|</style>"},
      {"<svg><![CDATA[x", "*<svg>|Tc:x@cdata"},
      {"<svg><font color=red><title>x</b>", "*<svg>|<font color=red>|<title>|Tr:x</b>@rcdata"},
  });
}

// Offsets are byte positions into the input with an exclusive end. An attribute's range spans from
// its name through the closing quote, while its value range leaves out the quotes and keeps
// references undecoded.
TEST(HtmlTokenizer, SourceRanges) {
  const std::string html = "ab<a href=\"x&amp;\" t=u>c<!--d-->";
  HtmlReading r = read_html(html);
  // The tokens are text, start tag, text and comment, so the comment sits at index 3.
  ASSERT_EQ(r.tokens.size(), 4u);
  EXPECT_EQ(html.substr(r.tokens[0].begin, r.tokens[0].end - r.tokens[0].begin), "ab");
  const HtmlToken& a = r.tokens[1];
  EXPECT_EQ(html.substr(a.begin, a.end - a.begin), "<a href=\"x&amp;\" t=u>");
  EXPECT_EQ(html.substr(a.attributes[0].begin, a.attributes[0].end - a.attributes[0].begin),
            "href=\"x&amp;\"");
  EXPECT_EQ(html.substr(a.attributes[0].value_begin, a.attributes[0].value_end - a.attributes[0].value_begin),
            "x&amp;");
  // An unquoted value's range covers just its characters and stops before the ">".
  EXPECT_EQ(html.substr(a.attributes[1].value_begin, a.attributes[1].value_end - a.attributes[1].value_begin),
            "u");
  EXPECT_EQ(html.substr(r.tokens[3].begin, r.tokens[3].end - r.tokens[3].begin), "<!--d-->");
}

}  // namespace
}  // namespace zb::util
