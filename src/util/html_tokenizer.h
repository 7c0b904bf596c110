#pragma once
// HTML read the way a browser reads it: the tokenizer of the HTML standard (its data, RCDATA,
// RAWTEXT, script data with its escaped states, PLAINTEXT, tag, attribute, comment, DOCTYPE and
// CDATA states, character references in text and attribute values), and read_html, which drives
// it as a page's tree builder does for a fragment placed in a page's body.
//
// What the tokenizer does not decide alone, the tree builder tells it: after a start tag the
// element may switch it to RCDATA (title, textarea), RAWTEXT (style, xmp, iframe, noembed,
// noframes, noscript: scripting is on), script data (script) or PLAINTEXT (plaintext), but only
// for an HTML element; inside SVG or MathML content those names are ordinary elements, and
// there "<![CDATA[" opens a CDATA section, which outside it is a bogus comment. read_html keeps
// what it needs of the open elements for that: the SVG and MathML elements, their integration
// points and the HTML elements inside those, and the tags that end foreign content.
//
// Source ranges are byte offsets into the input. The input is UTF-8; every byte the standard's
// states single out is ASCII, so other bytes pass through as the characters they are part of.
// A carriage return (alone or before a line feed) reads as one line feed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zb::util {

enum class HtmlTokenKind { Text, StartTag, EndTag, Comment, Doctype };

// What a run of text is to the element around it.
enum class HtmlText { Data, Rcdata, Rawtext, Script, Plaintext, Cdata };

struct HtmlAttribute {
  std::string name;   // ASCII upper case lowered, NUL as U+FFFD, nothing else changed
  std::string value;  // character references decoded
  size_t begin = 0;   // the attribute in the source: its name to the end of its value (quotes included)
  size_t end = 0;
  size_t value_begin = 0;  // the value as written, without its quotes
  size_t value_end = 0;
  bool duplicate = false;  // an earlier attribute of the tag has its name: a browser drops this one
};

struct HtmlToken {
  HtmlTokenKind kind = HtmlTokenKind::Text;
  size_t begin = 0;  // source range of the whole token
  size_t end = 0;
  // Text: its characters (references decoded in data and RCDATA); tags: the name; comment: its
  // content; DOCTYPE: the name.
  std::string data;
  HtmlText text = HtmlText::Data;  // Text: the state it was read in
  std::vector<HtmlAttribute> attributes;
  bool self_closing = false;
  bool bogus = false;    // a comment made of "<!x>", "<?x>", "</ x>" or "<![CDATA[" in HTML content
  bool foreign = false;  // read_html: a tag of an SVG or MathML element

  const HtmlAttribute* attribute(std::string_view name) const;  // the first of that name
};

// Where the input ended: in the data state, or inside something the text after it would
// continue (a tag, a comment, the content of a raw-text element, "<" or "</" or "<!").
enum class HtmlEnd { Data, Markup, Tag, Comment, Doctype, Rcdata, Rawtext, Script, Plaintext, Cdata };

class HtmlTokenizer {
 public:
  explicit HtmlTokenizer(std::string_view input) : in_(input) {}

  // The next token; nothing once the input is used up. Adjacent characters come as one Text
  // token. A tag cut off by the end of the input is no token (a browser drops it).
  std::optional<HtmlToken> next();

  // The tree builder's switch after the start tag last returned: Rcdata, Rawtext, Script or
  // Plaintext (Data and Cdata change nothing).
  void switch_to(HtmlText content);
  // Whether the adjusted current node is an SVG or MathML element ("<![CDATA[" opens a section).
  void set_foreign(bool foreign) { foreign_ = foreign; }
  // Valid once next() has returned nothing.
  HtmlEnd ended_in() const { return end_; }

  enum class State;  // the standard's states (html_tokenizer.cpp)

 private:
  void run();
  void finish(HtmlEnd end);
  void text_char(char c, size_t at);
  void text_bytes(std::string_view s, size_t at);
  void flush_text(size_t end);
  void start_tag_token(bool end_tag, size_t at);
  void start_comment(bool bogus, size_t at);
  void start_attribute(size_t at);
  void finish_attribute_name();
  void emit_tag(size_t end);
  bool appropriate_end_tag() const;
  bool lookahead(std::string_view word, bool ignore_case) const;

  std::string_view in_;
  size_t pos_ = 0;
  State state_{};
  bool foreign_ = false;
  bool done_ = false;
  HtmlEnd end_ = HtmlEnd::Data;
  std::vector<HtmlToken> ready_;
  std::string text_;
  bool text_open_ = false;
  size_t text_begin_ = 0;
  HtmlText text_kind_ = HtmlText::Data;
  HtmlToken tag_;  // the tag, comment or DOCTYPE being read
  size_t markup_begin_ = 0;
  std::string temp_;  // the standard's temporary buffer
  std::string last_start_tag_;
};

struct HtmlReading {
  std::vector<HtmlToken> tokens;
  HtmlEnd end = HtmlEnd::Data;
};

// The tokens of a fragment as a browser makes them of it inside a page's body, with the
// switches of the tree builder applied.
HtmlReading read_html(std::string_view html);

}  // namespace zb::util
