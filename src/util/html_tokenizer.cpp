/*
 * Splits HTML into tokens by the standard's tokenizer states, recording byte offsets of each token
 * and attribute, plus a small tree-builder view that decides which content a start tag opens.
 * next() runs the state machine until something is queued in ready_; text gathers in text_ and
 * leaves as one Text token per run of one kind, flushed when markup begins or the kind changes.
 * read_html drives it: after each start tag it asks ForeignStack for the content that follows and
 * calls switch_to, and after every token it updates set_foreign, which alone lets "<![CDATA[" open
 * a CDATA section.
 */
#include "util/html_tokenizer.h"

#include <algorithm>
#include <array>

#include "util/char_refs.h"

namespace zb::util {

// The states of the standard's tokenizer, by its names. The DOCTYPE states are one: every one of
// them ends the token at the next ">", and only the name is kept.
enum class HtmlTokenizer::State {
  Data,
  Rcdata,
  Rawtext,
  ScriptData,
  Plaintext,
  TagOpen,
  EndTagOpen,
  TagName,
  RcdataLessThan,
  RcdataEndTagOpen,
  RcdataEndTagName,
  RawtextLessThan,
  RawtextEndTagOpen,
  RawtextEndTagName,
  ScriptLessThan,
  ScriptEndTagOpen,
  ScriptEndTagName,
  ScriptEscapeStart,
  ScriptEscapeStartDash,
  ScriptEscaped,
  ScriptEscapedDash,
  ScriptEscapedDashDash,
  ScriptEscapedLessThan,
  ScriptEscapedEndTagOpen,
  ScriptEscapedEndTagName,
  ScriptDoubleEscapeStart,
  ScriptDoubleEscaped,
  ScriptDoubleEscapedDash,
  ScriptDoubleEscapedDashDash,
  ScriptDoubleEscapedLessThan,
  ScriptDoubleEscapeEnd,
  BeforeAttributeName,
  AttributeName,
  AfterAttributeName,
  BeforeAttributeValue,
  AttributeValueDoubleQuoted,
  AttributeValueSingleQuoted,
  AttributeValueUnquoted,
  AfterAttributeValueQuoted,
  SelfClosingStartTag,
  BogusComment,
  MarkupDeclarationOpen,
  CommentStart,
  CommentStartDash,
  Comment,
  CommentLessThan,
  CommentLessThanBang,
  CommentLessThanBangDash,
  CommentLessThanBangDashDash,
  CommentEndDash,
  CommentEnd,
  CommentEndBang,
  Doctype,
  // Reached only while foreign_ is set; its text leaves as its own Text token of kind Cdata.
  CdataSection,
  CdataSectionBracket,
  CdataSectionEnd,
};

namespace {

using State = HtmlTokenizer::State;

// The UTF-8 bytes of U+FFFD, put in place of NUL in names, values and raw text.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// No carriage return: run() turns each '\r' into '\n' before any test.
bool is_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == ' ';
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_alpha(char c) {
  return is_upper(c) || (c >= 'a' && c <= 'z');
}
// ASCII only; bytes from 0x80 up pass unchanged, so UTF-8 in names survives.
char lower(char c) {
  return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// What the characters a state emits are.
HtmlText text_of(State s) {
  // The "<", "</" and end-tag-name states share their content's kind, so a "<" or "</name" given
  // back as text joins the same run. Tag, comment and doctype states fall to Data, the kind of the
  // "<" that TagOpen gives back.
  switch (s) {
    case State::Rcdata:
    case State::RcdataLessThan:
    case State::RcdataEndTagOpen:
    case State::RcdataEndTagName:
      return HtmlText::Rcdata;
    case State::Rawtext:
    case State::RawtextLessThan:
    case State::RawtextEndTagOpen:
    case State::RawtextEndTagName:
      return HtmlText::Rawtext;
    case State::ScriptData:
    case State::ScriptLessThan:
    case State::ScriptEndTagOpen:
    case State::ScriptEndTagName:
    case State::ScriptEscapeStart:
    case State::ScriptEscapeStartDash:
    case State::ScriptEscaped:
    case State::ScriptEscapedDash:
    case State::ScriptEscapedDashDash:
    case State::ScriptEscapedLessThan:
    case State::ScriptEscapedEndTagOpen:
    case State::ScriptEscapedEndTagName:
    case State::ScriptDoubleEscapeStart:
    case State::ScriptDoubleEscaped:
    case State::ScriptDoubleEscapedDash:
    case State::ScriptDoubleEscapedDashDash:
    case State::ScriptDoubleEscapedLessThan:
    case State::ScriptDoubleEscapeEnd:
      return HtmlText::Script;
    case State::Plaintext:
      return HtmlText::Plaintext;
    case State::CdataSection:
    case State::CdataSectionBracket:
    case State::CdataSectionEnd:
      return HtmlText::Cdata;
    default:
      return HtmlText::Data;
  }
}

HtmlEnd end_of(HtmlText t) {
  switch (t) {
    case HtmlText::Rcdata:
      return HtmlEnd::Rcdata;
    case HtmlText::Rawtext:
      return HtmlEnd::Rawtext;
    case HtmlText::Script:
      return HtmlEnd::Script;
    case HtmlText::Plaintext:
      return HtmlEnd::Plaintext;
    case HtmlText::Cdata:
      return HtmlEnd::Cdata;
    case HtmlText::Data:
      break;
  }
  // Data leaves the switch and lands here.
  return HtmlEnd::Data;
}

}  // namespace

// Returns the first attribute of that name; names are lowercased by the tokenizer, so name must be
// lower case, and later duplicates are never returned.
const HtmlAttribute* HtmlToken::attribute(std::string_view name) const {
  for (const auto& a : attributes)
    if (a.name == name) return &a;
  return nullptr;
}

void HtmlTokenizer::text_char(char c, size_t at) {
  text_bytes(std::string_view(&c, 1), at);
}

// A kind change closes the open run at at first; a new run starts at at. Later pieces only extend
// the run, so pieces of one kind, decoded references included, merge into one token.
void HtmlTokenizer::text_bytes(std::string_view s, size_t at) {
  const HtmlText kind = text_of(state_);
  if (text_open_ && kind != text_kind_) flush_text(at);
  if (!text_open_) {
    text_open_ = true;
    text_begin_ = at;
    text_kind_ = kind;
  }
  text_.append(s);
}

void HtmlTokenizer::flush_text(size_t end) {
  if (!text_open_) return;
  HtmlToken t;
  t.kind = HtmlTokenKind::Text;
  t.begin = text_begin_;
  // The max keeps end from falling before begin.
  t.end = std::max(end, text_begin_);
  t.data = std::move(text_);
  t.text = text_kind_;
  ready_.push_back(std::move(t));
  // The moved-from string is cleared so the next run starts empty.
  text_.clear();
  text_open_ = false;
}

void HtmlTokenizer::start_tag_token(bool end_tag, size_t at) {
  // Resets tag_, dropping anything half built; begin is the offset of the "<".
  tag_ = HtmlToken{};
  tag_.kind = end_tag ? HtmlTokenKind::EndTag : HtmlTokenKind::StartTag;
  tag_.begin = at;
}

void HtmlTokenizer::start_comment(bool bogus, size_t at) {
  tag_ = HtmlToken{};
  tag_.kind = HtmlTokenKind::Comment;
  tag_.begin = at;
  // bogus marks comments from "<?", "</" plus a non-letter, or "<!" with neither "--" nor DOCTYPE
  // after it.
  tag_.bogus = bogus;
}

void HtmlTokenizer::start_attribute(size_t at) {
  HtmlAttribute a;
  // All four offsets start at the attribute's first byte; later states move end and the value
  // range forward.
  a.begin = a.end = a.value_begin = a.value_end = at;
  tag_.attributes.push_back(std::move(a));
}

void HtmlTokenizer::finish_attribute_name() {
  HtmlAttribute& a = tag_.attributes.back();
  // Without a value the value range is empty at the end of the name. Only later copies get
  // duplicate, so the first keeps false, matching HtmlToken::attribute.
  a.value_begin = a.value_end = a.end;
  for (size_t i = 0; i + 1 < tag_.attributes.size(); ++i)
    if (tag_.attributes[i].name == a.name) a.duplicate = true;
}

void HtmlTokenizer::emit_tag(size_t end) {
  // Text pending before the tag ends at its "<" and is queued first, so a text token always
  // precedes the tag it ran up to.
  flush_text(tag_.begin);
  tag_.end = end;
  // Remembered so appropriate_end_tag can tell "</title>" inside a title from any other end tag.
  if (tag_.kind == HtmlTokenKind::StartTag) last_start_tag_ = tag_.data;
  ready_.push_back(std::move(tag_));
  tag_ = HtmlToken{};
}

bool HtmlTokenizer::appropriate_end_tag() const {
  // An empty last start tag means no end tag can close raw content.
  return !last_start_tag_.empty() && tag_.data == last_start_tag_;
}

// Compares without consuming; ignore_case folds ASCII letters only. Example: "doctype" matches
// "DOCTYPE" with ignore_case.
bool HtmlTokenizer::lookahead(std::string_view word, bool ignore_case) const {
  if (in_.size() - pos_ < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char c = in_[pos_ + i];
    if (ignore_case ? lower(c) != lower(word[i]) : c != word[i]) return false;
  }
  return true;
}

void HtmlTokenizer::finish(HtmlEnd end) {
  // Input ending inside a tag drops that tag, so pending text stops at its "<"; every other end
  // flushes text to the input's end. done_ stops both run() and next().
  flush_text(end == HtmlEnd::Tag ? markup_begin_ : in_.size());
  end_ = end;
  done_ = true;
}

// Must follow the start tag's return from next() and come before the next call: run() stops once
// the tag is queued, so the new state applies from the byte after the ">". Data and Cdata need no
// change, since a tag already leaves the state at Data.
void HtmlTokenizer::switch_to(HtmlText content) {
  switch (content) {
    case HtmlText::Rcdata:
      state_ = State::Rcdata;
      break;
    case HtmlText::Rawtext:
      state_ = State::Rawtext;
      break;
    case HtmlText::Script:
      state_ = State::ScriptData;
      break;
    case HtmlText::Plaintext:
      state_ = State::Plaintext;
      break;
    case HtmlText::Data:
    case HtmlText::Cdata:
      break;
  }
}

std::optional<HtmlToken> HtmlTokenizer::next() {
  // A text and the tag after it may be queued together; the second is handed out without running
  // again.
  if (ready_.empty() && !done_) run();
  // Empty only once input has ended and every token has been taken.
  if (ready_.empty()) return std::nullopt;
  HtmlToken t = std::move(ready_.front());
  ready_.erase(ready_.begin());
  return t;
}

// The state machine, run until a token is ready or the input ends. Each pass looks at one input
// character (a carriage return, with the line feed after it, reads as one line feed) and either
// consumes it or leaves it to the next state ("reconsume").
void HtmlTokenizer::run() {
  while (ready_.empty() && !done_) {
    const bool eof = pos_ >= in_.size();
    const size_t at = pos_;
    char c = 0;
    size_t width = 1;
    if (!eof) {
      c = in_[pos_];
      // "\r\n" is consumed as two bytes read as one '\n'; a lone '\r' reads as '\n'. Offsets still
      // count raw bytes, so begin and end span the original input.
      if (c == '\r') {
        c = '\n';
        if (pos_ + 1 < in_.size() && in_[pos_ + 1] == '\n') width = 2;
      }
    }
    // States that reconsume change state_ without calling consume, so the same c is read again on
    // the next pass.
    auto consume = [&] { pos_ += width; };
    auto reference = [&](std::string& out, bool in_attribute) {
      // decode_char_ref_at appends the decoded text to out and returns how many bytes it read,
      // which moves pos_.
      pos_ += decode_char_ref_at(in_, pos_, in_attribute, out);
    };
    // The character is recorded at its own offset; a normalized '\r' is recorded as '\n'.
    auto text = [&](char ch) { text_char(ch, at), consume(); };
    // Appends c to what is being built (a name or a value), NUL as U+FFFD.
    auto append = [&](std::string& out, bool lower_case) {
      if (c == '\0')
        out.append(kReplacement);
      else
        out.push_back(lower_case ? lower(c) : c);
      consume();
    };
    // Valid only after start_attribute has added one.
    auto attribute = [&]() -> HtmlAttribute& { return tag_.attributes.back(); };
    // A "<" that may open markup: where it stands is kept for the text it may turn out to be.
    auto open_markup = [&](State next) {
      // markup_begin_ marks the "<": a tag or comment begins there, a "<" given back as text is
      // placed there, and finish(HtmlEnd::Tag) flushes text up to it.
      markup_begin_ = at;
      consume();
      state_ = next;
    };
    // The raw-text family shares its "<", "</" and end tag name states.
    auto raw_less_than = [&](State end_tag_open, State back) {
      if (c == '/') {
        // temp_ collects the end tag's letters in their raw case, to be given back if the tag
        // turns out to be text.
        temp_.clear();
        consume();
        state_ = end_tag_open;
      } else {
        // The "<" becomes text and c is reconsumed in the content state.
        text_char('<', markup_begin_);
        state_ = back;
      }
    };
    auto raw_end_tag_open = [&](State end_tag_name, State back) {
      if (!eof && is_alpha(c)) {
        // The letter is not consumed: TagName-like states read it next.
        start_tag_token(true, markup_begin_);
        state_ = end_tag_name;
      } else {
        text_bytes("</", markup_begin_);
        state_ = back;
      }
    };
    auto raw_end_tag_name = [&](State back) {
      // Only an appropriate end tag ends the content: inside title, "</title>" emits the tag and
      // returns to Data, while "</b>" or "</titlex>" gives back "</" plus temp_ as text and
      // reconsumes c in the content. c still holds the byte consumed just before the test.
      if (!eof && (is_space(c) || c == '/' || c == '>') && appropriate_end_tag()) {
        consume();
        if (c == '>') {
          state_ = State::Data;
          emit_tag(pos_);
        } else {
          state_ = c == '/' ? State::SelfClosingStartTag : State::BeforeAttributeName;
        }
      } else if (!eof && is_alpha(c)) {
        tag_.data.push_back(lower(c));
        temp_.push_back(c);
        consume();
      } else {
        text_bytes("</" + temp_, markup_begin_);
        // The half-built end tag is dropped.
        tag_ = HtmlToken{};
        state_ = back;
      }
    };
    // A character of plain text in one of the raw-text states: NUL as U+FFFD.
    auto raw_text = [&](HtmlEnd ends) {
      // Input ending here ends with the kind given; NUL becomes U+FFFD, unlike Data, where it is
      // dropped.
      if (eof) return finish(ends);
      if (c == '\0')
        text_bytes(kReplacement, at), consume();
      else
        text(c);
    };

    switch (state_) {
      case State::Data:
        if (eof) return finish(HtmlEnd::Data);
        if (c == '&') {
          std::string decoded;
          // The decoded text is placed at the '&' offset; Rcdata does the same, Rawtext and Script
          // decode nothing.
          reference(decoded, false);
          text_bytes(decoded, at);
        } else if (c == '<') {
          open_markup(State::TagOpen);
        } else if (c == '\0') {
          consume();  // the tree builder drops it
        } else {
          text(c);
        }
        break;
      case State::Rcdata:
        if (!eof && c == '&') {
          std::string decoded;
          reference(decoded, false);
          text_bytes(decoded, at);
        } else if (!eof && c == '<') {
          open_markup(State::RcdataLessThan);
        } else {
          raw_text(HtmlEnd::Rcdata);
        }
        break;
      case State::Rawtext:
        if (!eof && c == '<') {
          open_markup(State::RawtextLessThan);
        } else {
          raw_text(HtmlEnd::Rawtext);
        }
        break;
      case State::ScriptData:
        if (!eof && c == '<') {
          open_markup(State::ScriptLessThan);
        } else {
          raw_text(HtmlEnd::Script);
        }
        break;
      case State::Plaintext:
        // No markup at all: everything to the end is text.
        raw_text(HtmlEnd::Plaintext);
        break;

      case State::TagOpen:
        if (eof) {
          text_char('<', markup_begin_);
          return finish(HtmlEnd::Markup);
        }
        if (c == '!') {
          consume();
          state_ = State::MarkupDeclarationOpen;
        } else if (c == '/') {
          consume();
          state_ = State::EndTagOpen;
        } else if (is_alpha(c)) {
          // The letter is reconsumed as the first of the name.
          start_tag_token(false, markup_begin_);
          state_ = State::TagName;
        } else if (c == '?') {
          // The '?' is reconsumed, so it is the first byte of the comment's data.
          start_comment(true, markup_begin_);
          state_ = State::BogusComment;
        } else {
          // Example: "a < b" gives "<" back as text and reconsumes the space in Data.
          text_char('<', markup_begin_);
          state_ = State::Data;
        }
        break;
      case State::EndTagOpen:
        if (eof) {
          text_bytes("</", markup_begin_);
          return finish(HtmlEnd::Markup);
        }
        if (is_alpha(c)) {
          start_tag_token(true, markup_begin_);
          state_ = State::TagName;
        } else if (c == '>') {
          consume();  // "</>" is nothing
          state_ = State::Data;
        } else {
          // Example: "</3>" becomes a bogus comment whose data starts with "3".
          start_comment(true, markup_begin_);
          state_ = State::BogusComment;
        }
        break;
      case State::TagName:
        // The unfinished tag is dropped; text before it ends at its "<".
        if (eof) return finish(HtmlEnd::Tag);
        if (is_space(c)) {
          consume();
          state_ = State::BeforeAttributeName;
        } else if (c == '/') {
          consume();
          state_ = State::SelfClosingStartTag;
        } else if (c == '>') {
          consume();
          state_ = State::Data;
          // pos_ is already past ">", so end covers the whole tag.
          emit_tag(pos_);
        } else {
          // Names are lowercased; NUL becomes U+FFFD.
          append(tag_.data, true);
        }
        break;

      case State::RcdataLessThan:
        raw_less_than(State::RcdataEndTagOpen, State::Rcdata);
        break;
      case State::RcdataEndTagOpen:
        raw_end_tag_open(State::RcdataEndTagName, State::Rcdata);
        break;
      case State::RcdataEndTagName:
        raw_end_tag_name(State::Rcdata);
        break;
      case State::RawtextLessThan:
        raw_less_than(State::RawtextEndTagOpen, State::Rawtext);
        break;
      case State::RawtextEndTagOpen:
        raw_end_tag_open(State::RawtextEndTagName, State::Rawtext);
        break;
      case State::RawtextEndTagName:
        raw_end_tag_name(State::Rawtext);
        break;

      case State::ScriptLessThan:
        if (!eof && c == '!') {
          // "<!" is text at once; what follows may start an escaped "<!--" section.
          text_bytes("<!", markup_begin_);
          consume();
          state_ = State::ScriptEscapeStart;
        } else {
          raw_less_than(State::ScriptEndTagOpen, State::ScriptData);
        }
        break;
      case State::ScriptEndTagOpen:
        raw_end_tag_open(State::ScriptEndTagName, State::ScriptData);
        break;
      case State::ScriptEndTagName:
        raw_end_tag_name(State::ScriptData);
        break;
      case State::ScriptEscapeStart:
      case State::ScriptEscapeStartDash:
        // After "<!-" and "<!--" the state is ScriptEscapedDashDash; anything else is reconsumed
        // in ScriptData. The dashes are script text.
        if (!eof && c == '-') {
          state_ = state_ == State::ScriptEscapeStart ? State::ScriptEscapeStartDash
                                                      : State::ScriptEscapedDashDash;
          text(c);
        } else {
          state_ = State::ScriptData;
        }
        break;
      case State::ScriptEscaped:
      case State::ScriptEscapedDash:
      case State::ScriptEscapedDashDash:
        if (eof) return finish(HtmlEnd::Script);
        if (c == '-') {
          state_ = state_ == State::ScriptEscaped ? State::ScriptEscapedDash : State::ScriptEscapedDashDash;
          text(c);
        } else if (c == '<') {
          open_markup(State::ScriptEscapedLessThan);
        } else if (c == '>' && state_ == State::ScriptEscapedDashDash) {
          state_ = State::ScriptData;
          text(c);
        } else {
          state_ = State::ScriptEscaped;
          raw_text(HtmlEnd::Script);
        }
        break;
      case State::ScriptEscapedLessThan:
        if (!eof && c == '/') {
          temp_.clear();
          consume();
          state_ = State::ScriptEscapedEndTagOpen;
        } else if (!eof && is_alpha(c)) {
          temp_.clear();
          text_char('<', markup_begin_);
          state_ = State::ScriptDoubleEscapeStart;
        } else {
          text_char('<', markup_begin_);
          state_ = State::ScriptEscaped;
        }
        break;
      case State::ScriptEscapedEndTagOpen:
        raw_end_tag_open(State::ScriptEscapedEndTagName, State::ScriptEscaped);
        break;
      case State::ScriptEscapedEndTagName:
        raw_end_tag_name(State::ScriptEscaped);
        break;
      case State::ScriptDoubleEscapeStart:
      case State::ScriptDoubleEscapeEnd: {
        const bool starting = state_ == State::ScriptDoubleEscapeStart;
        if (!eof && (is_space(c) || c == '/' || c == '>')) {
          const bool script = temp_ == "script";
          // Example: starting with temp_ "script" enters ScriptDoubleEscaped, any other word stays
          // ScriptEscaped; ending with "script" returns to ScriptEscaped, any other word stays
          // double escaped.
          state_ = script == starting ? State::ScriptDoubleEscaped : State::ScriptEscaped;
          text(c);
        } else if (!eof && is_alpha(c)) {
          temp_.push_back(lower(c));
          text(c);
        } else {
          // Any other byte is reconsumed in the state this one came from.
          state_ = starting ? State::ScriptEscaped : State::ScriptDoubleEscaped;
        }
        break;
      }
      case State::ScriptDoubleEscaped:
      case State::ScriptDoubleEscapedDash:
      case State::ScriptDoubleEscapedDashDash:
        if (eof) return finish(HtmlEnd::Script);
        if (c == '-') {
          state_ = state_ == State::ScriptDoubleEscaped ? State::ScriptDoubleEscapedDash
                                                        : State::ScriptDoubleEscapedDashDash;
          text(c);
        } else if (c == '<') {
          state_ = State::ScriptDoubleEscapedLessThan;
          text(c);
        } else if (c == '>' && state_ == State::ScriptDoubleEscapedDashDash) {
          state_ = State::ScriptData;
          text(c);
        } else {
          state_ = State::ScriptDoubleEscaped;
          raw_text(HtmlEnd::Script);
        }
        break;
      case State::ScriptDoubleEscapedLessThan:
        // "</" starts watching for "script" with temp_ cleared; anything else is reconsumed.
        if (!eof && c == '/') {
          temp_.clear();
          state_ = State::ScriptDoubleEscapeEnd;
          text(c);
        } else {
          state_ = State::ScriptDoubleEscaped;
        }
        break;

      case State::BeforeAttributeName:
        if (!eof && is_space(c)) {
          consume();
        } else if (eof || c == '/' || c == '>') {
          // '/', '>' and end of input are reconsumed in AfterAttributeName.
          state_ = State::AfterAttributeName;
        } else {
          start_attribute(at);
          // An '=' opening a name belongs to it: `<a =x>` has an attribute named "=x".
          if (c == '=') {
            attribute().name.push_back('=');
            consume();
            attribute().end = pos_;
          }
          state_ = State::AttributeName;
        }
        break;
      case State::AttributeName:
        // Every way out of the name goes through finish_attribute_name, so duplicate and the empty
        // value range are always set.
        if (eof || is_space(c) || c == '/' || c == '>') {
          finish_attribute_name();
          state_ = State::AfterAttributeName;
        } else if (c == '=') {
          finish_attribute_name();
          consume();
          state_ = State::BeforeAttributeValue;
        } else {
          append(attribute().name, true);
          // end stays one past the last name byte.
          attribute().end = pos_;
        }
        break;
      case State::AfterAttributeName:
        if (eof) return finish(HtmlEnd::Tag);
        if (is_space(c)) {
          consume();
        } else if (c == '/') {
          consume();
          state_ = State::SelfClosingStartTag;
        } else if (c == '=') {
          consume();
          state_ = State::BeforeAttributeValue;
        } else if (c == '>') {
          consume();
          state_ = State::Data;
          emit_tag(pos_);
        } else {
          // Another name after spaces, with the byte reconsumed.
          start_attribute(at);
          state_ = State::AttributeName;
        }
        break;
      case State::BeforeAttributeValue:
        if (!eof && is_space(c)) {
          consume();
        } else if (!eof && (c == '"' || c == '\'')) {
          consume();
          // The value range starts after the opening quote.
          attribute().value_begin = attribute().value_end = pos_;
          state_ = c == '"' ? State::AttributeValueDoubleQuoted : State::AttributeValueSingleQuoted;
        } else if (!eof && c == '>') {
          consume();
          state_ = State::Data;
          emit_tag(pos_);
        } else {
          // An unquoted value starts at this byte, which is reconsumed.
          attribute().value_begin = attribute().value_end = at;
          state_ = State::AttributeValueUnquoted;
        }
        break;
      case State::AttributeValueDoubleQuoted:
      case State::AttributeValueSingleQuoted: {
        if (eof) return finish(HtmlEnd::Tag);
        const char quote = state_ == State::AttributeValueDoubleQuoted ? '"' : '\'';
        if (c == quote) {
          // Example: `x="ab"` at offset 0 gives name end 1, value range 3 to 5 before the quote,
          // and end 6 after it.
          attribute().value_end = at;
          consume();
          attribute().end = pos_;
          state_ = State::AfterAttributeValueQuoted;
          break;
        }
        if (c == '&')
          reference(attribute().value, true);
        else
          append(attribute().value, false);
        attribute().value_end = attribute().end = pos_;
        break;
      }
      case State::AttributeValueUnquoted:
        if (eof) return finish(HtmlEnd::Tag);
        // Only a space or ">" ends an unquoted value; every other byte joins it.
        if (is_space(c) || c == '>') {
          consume();
          if (c == '>') {
            state_ = State::Data;
            emit_tag(pos_);
          } else {
            state_ = State::BeforeAttributeName;
          }
          break;
        }
        if (c == '&')
          reference(attribute().value, true);
        else
          append(attribute().value, false);
        attribute().value_end = attribute().end = pos_;
        break;
      case State::AfterAttributeValueQuoted:
        if (eof) return finish(HtmlEnd::Tag);
        if (is_space(c)) {
          consume();
          state_ = State::BeforeAttributeName;
        } else if (c == '/') {
          consume();
          state_ = State::SelfClosingStartTag;
        } else if (c == '>') {
          consume();
          state_ = State::Data;
          emit_tag(pos_);
        } else {
          // `a="1"b` has no space, so 'b' is reconsumed as the next attribute's name.
          state_ = State::BeforeAttributeName;
        }
        break;
      case State::SelfClosingStartTag:
        if (eof) return finish(HtmlEnd::Tag);
        if (c == '>') {
          // Only a flag on the token; ForeignStack uses it to leave such an element off its stack.
          tag_.self_closing = true;
          consume();
          state_ = State::Data;
          emit_tag(pos_);
        } else {
          // A "/" not followed by ">" is skipped and the byte reconsumed among attribute names.
          state_ = State::BeforeAttributeName;
        }
        break;

      case State::BogusComment:
        if (eof) {
          // An unclosed comment is still emitted, and queued before finish marks the end.
          emit_tag(pos_);
          return finish(HtmlEnd::Comment);
        }
        if (c == '>') {
          consume();
          state_ = State::Data;
          emit_tag(pos_);
        } else {
          append(tag_.data, false);
        }
        break;
      case State::MarkupDeclarationOpen:
        // pos_ is just past "!". "--" opens a comment, DOCTYPE matches in any case, and "[CDATA["
        // opens a section only in foreign content; elsewhere it becomes a bogus comment whose data
        // starts "[CDATA[".
        if (lookahead("--", false)) {
          pos_ += 2;
          start_comment(false, markup_begin_);
          state_ = State::CommentStart;
        } else if (lookahead("DOCTYPE", true)) {
          pos_ += 7;
          tag_ = HtmlToken{};
          tag_.kind = HtmlTokenKind::Doctype;
          tag_.begin = markup_begin_;
          temp_.clear();
          state_ = State::Doctype;
        } else if (lookahead("[CDATA[", false) && foreign_) {
          flush_text(markup_begin_);
          pos_ += 7;
          state_ = State::CdataSection;
          // Opens an empty Cdata run at the "<", so "<![CDATA[]]>" still gives a Text token,
          // spanning the whole section.
          text_bytes("", markup_begin_);
        } else {
          start_comment(true, markup_begin_);
          if (lookahead("[CDATA[", false)) {
            tag_.data = "[CDATA[";
            pos_ += 7;
          }
          state_ = State::BogusComment;
        }
        break;

      case State::CommentStart:
      case State::CommentStartDash:
        if (!eof && c == '-') {
          consume();
          // Example: "<!---->" passes CommentStartDash to CommentEnd and emits an empty comment.
          state_ = state_ == State::CommentStart ? State::CommentStartDash : State::CommentEnd;
        } else if (!eof && c == '>') {  // "<!-->" and "<!--->"
          consume();
          state_ = State::Data;
          emit_tag(pos_);
        } else if (eof && state_ == State::CommentStartDash) {
          emit_tag(pos_);
          return finish(HtmlEnd::Comment);
        } else {
          // Reconsumed as data; from CommentStartDash the dash is kept, so "<!---a-->" has data
          // "-a".
          if (state_ == State::CommentStartDash) tag_.data.push_back('-');
          state_ = State::Comment;
        }
        break;
      case State::Comment:
        if (eof) {
          emit_tag(pos_);
          return finish(HtmlEnd::Comment);
        }
        if (c == '<') {
          // The '<' is data; the states after it watch for a nested "<!--".
          append(tag_.data, false);
          state_ = State::CommentLessThan;
        } else if (c == '-') {
          consume();
          state_ = State::CommentEndDash;
        } else {
          append(tag_.data, false);
        }
        break;
      case State::CommentLessThan:
        if (!eof && (c == '!' || c == '<')) {
          if (c == '!') state_ = State::CommentLessThanBang;
          append(tag_.data, false);
        } else {
          state_ = State::Comment;
        }
        break;
      case State::CommentLessThanBang:
        // The dashes of a nested "<!--" are not appended: they go to CommentEnd as if ending the
        // comment. Example: "<!--a<!--b-->" gives data "a<!--b", since CommentEnd puts "--" back
        // before 'b'.
        if (!eof && c == '-') {
          consume();
          state_ = State::CommentLessThanBangDash;
        } else {
          state_ = State::Comment;
        }
        break;
      case State::CommentLessThanBangDash:
        if (!eof && c == '-') {
          consume();
          state_ = State::CommentLessThanBangDashDash;
        } else {
          // "<!-x" reconsumes 'x' in CommentEndDash, which restores the single dash: data "<!-x".
          state_ = State::CommentEndDash;
        }
        break;
      case State::CommentLessThanBangDashDash:
        state_ = State::CommentEnd;  // a nested "<!--" is a parse error and nothing more
        break;
      case State::CommentEndDash:
        if (eof) {
          emit_tag(pos_);
          return finish(HtmlEnd::Comment);
        }
        if (c == '-') {
          consume();
          state_ = State::CommentEnd;
        } else {
          // A single dash was data after all.
          tag_.data.push_back('-');
          state_ = State::Comment;
        }
        break;
      case State::CommentEnd:
        if (eof) {
          emit_tag(pos_);
          return finish(HtmlEnd::Comment);
        }
        if (c == '>') {
          consume();
          state_ = State::Data;
          emit_tag(pos_);
        } else if (c == '!') {
          consume();
          state_ = State::CommentEndBang;
        } else if (c == '-') {
          // Extra dashes are data one by one: "<!--a--->" has data "a-".
          tag_.data.push_back('-');
          consume();
        } else {
          // "--" not followed by ">" goes back into the data.
          tag_.data.append("--");
          state_ = State::Comment;
        }
        break;
      case State::CommentEndBang:
        if (eof) {
          emit_tag(pos_);
          return finish(HtmlEnd::Comment);
        }
        if (c == '>') {  // "--!>"
          consume();
          state_ = State::Data;
          emit_tag(pos_);
        } else {
          // "--!" not followed by ">" stays data; a dash after it may begin another end.
          tag_.data.append("--!");
          if (c == '-') {
            consume();
            state_ = State::CommentEndDash;
          } else {
            state_ = State::Comment;
          }
        }
        break;

      case State::Doctype:
        if (eof || c == '>') {
          if (!eof) consume();
          // temp_ holds everything after "DOCTYPE" up to ">"; only its first space-separated word,
          // lowercased, becomes the data: " html PUBLIC ..." gives "html".
          size_t b = 0;
          while (b < temp_.size() && is_space(temp_[b])) ++b;
          size_t e = b;
          while (e < temp_.size() && !is_space(temp_[e])) ++e;
          for (size_t i = b; i < e; ++i) tag_.data.push_back(lower(temp_[i]));
          state_ = State::Data;
          emit_tag(pos_);
          // At end of input the doctype is still emitted, then the end is recorded.
          if (eof) return finish(HtmlEnd::Doctype);
        } else {
          append(temp_, false);
        }
        break;

      case State::CdataSection:
        if (eof) return finish(HtmlEnd::Cdata);
        if (c == ']') {
          consume();
          // A "]" is held back until it proves to be part of "]]>".
          state_ = State::CdataSectionBracket;
        } else {
          text(c);
        }
        break;
      case State::CdataSectionBracket:
        if (!eof && c == ']') {
          consume();
          state_ = State::CdataSectionEnd;
        } else {
          // A lone "]" is given back as text and the byte reconsumed.
          text_char(']', at);
          state_ = State::CdataSection;
        }
        break;
      case State::CdataSectionEnd:
        if (!eof && c == ']') {
          // Extra brackets are text: "]]]>" gives "]" before the end.
          text(c);
        } else if (!eof && c == '>') {
          consume();
          // The Cdata run ends past "]]>", so text after it starts a new token.
          flush_text(pos_);
          state_ = State::Data;
        } else {
          // "]]x" gives both brackets back and reconsumes 'x'.
          text_bytes("]]", at);
          state_ = State::CdataSection;
        }
        break;
    }
  }
}

// ---- the tree builder's part ------------------------------------------------------------

namespace {

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The content an HTML element's start tag switches the tokenizer to.
HtmlText content_of(std::string_view name) {
  // noscript always reads as raw text here.
  if (one_of(name, {"title", "textarea"})) return HtmlText::Rcdata;
  if (one_of(name, {"style", "xmp", "iframe", "noembed", "noframes", "noscript"})) return HtmlText::Rawtext;
  if (name == "script") return HtmlText::Script;
  if (name == "plaintext") return HtmlText::Plaintext;
  return HtmlText::Data;
}

// Void elements never get an end tag, so they are kept off the stack.
bool is_void(std::string_view name) {
  return one_of(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source",
                       "track", "wbr", "keygen", "param", "basefont", "bgsound", "frame"});
}

// A start tag that ends SVG and MathML content (the HTML standard's list for foreign content).
bool ends_foreign_content(const HtmlToken& t) {
  // The array size must equal the number of names; a larger size would pad with empty names.
  static constexpr std::array<std::string_view, 44> kNames = {
      "b",     "big",   "blockquote", "body",   "br",   "center", "code",  "dd", "div",  "dl",   "dt",
      "em",    "embed", "h1",         "h2",     "h3",   "h4",     "h5",    "h6", "head", "hr",   "i",
      "img",   "li",    "listing",    "menu",   "meta", "nobr",   "ol",    "p",  "pre",  "ruby", "s",
      "small", "span",  "strong",     "strike", "sub",  "sup",    "table", "tt", "u",    "ul",   "var"};
  if (std::find(kNames.begin(), kNames.end(), t.data) != kNames.end()) return true;
  // font ends foreign content only when it carries color, face or size.
  return t.data == "font" && (t.attribute("color") || t.attribute("face") || t.attribute("size"));
}

struct OpenElement {
  std::string name;
  // True for SVG and MathML elements.
  bool foreign = false;
  // MathML namespace; children inherit it from their parent.
  bool math = false;
  bool html_integration = false;  // SVG foreignObject, desc, title; MathML annotation-xml for HTML
};

// The open elements that decide how start tags read: kept only inside SVG and MathML content.
class ForeignStack {
 public:
  bool in_foreign() const { return !open_.empty() && open_.back().foreign; }

  // What the start tag t does; the content it switches the tokenizer to.
  HtmlText start(HtmlToken& t) {
    // After a breakout tag pops foreign elements, the loop decides again for the same tag.
    // Example: "<svg><g><p>" pops g and svg, the stack is empty, and p reads as HTML without being
    // pushed.
    while (true) {
      if (!html_rules(t.data)) {
        if (ends_foreign_content(t)) {
          while (!open_.empty() && open_.back().foreign && !reads_html(open_.back())) open_.pop_back();
          continue;
        }
        t.foreign = true;
        // open_ is not empty here, since html_rules is false only under a foreign node; a child is
        // MathML exactly when its parent is.
        const bool math = open_.back().math;
        // Self-closing foreign elements are not pushed, but their tag is still marked foreign.
        if (!t.self_closing) open_.push_back({t.data, true, math, integration(t, math)});
        return HtmlText::Data;
      }
      if (t.data == "svg" || t.data == "math") {
        t.foreign = true;
        if (!t.self_closing) open_.push_back({t.data, true, t.data == "math", false});
        return HtmlText::Data;
      }
      // HTML elements are tracked only when something is already open, as under foreignObject;
      // outside foreign content the stack stays empty and start tags only choose content.
      if (!open_.empty() && !is_void(t.data)) open_.push_back({t.data, false, false, false});
      // Foreign tags always give Data: "<svg><style>" is not raw text, while "<style>" in HTML is.
      return content_of(t.data);
    }
  }

  void end(HtmlToken& t) {
    if (open_.empty()) return;
    // "</br>" and "</p>" in foreign content pop to the nearest element that reads HTML and are not
    // marked foreign.
    if (open_.back().foreign && (t.data == "br" || t.data == "p")) {
      while (!open_.empty() && open_.back().foreign && !reads_html(open_.back())) open_.pop_back();
      return;
    }
    t.foreign = open_.back().foreign;
    // Pops the matching element and all above it, but stops at the first element whose foreign
    // flag differs from the top's: in "<svg><foreignObject><div>", "</svg>" pops nothing.
    for (size_t i = open_.size(); i-- > 0;) {
      if (open_[i].name == t.data) {
        open_.resize(i);
        return;
      }
      if (open_.back().foreign != open_[i].foreign) return;
    }
  }

 private:
  static bool reads_html(const OpenElement& e) {
    return !e.foreign || e.html_integration || (e.math && one_of(e.name, {"mi", "mo", "mn", "ms", "mtext"}));
  }
  // Names arrive lowercased, hence "foreignobject"; annotation-xml counts only with an encoding of
  // text/html or application/xhtml+xml, compared case-folded.
  static bool integration(const HtmlToken& t, bool math) {
    if (!math) return one_of(t.data, {"foreignobject", "desc", "title"});
    if (t.data != "annotation-xml") return false;
    const HtmlAttribute* enc = t.attribute("encoding");
    if (!enc) return false;
    std::string v;
    for (char c : enc->value) v.push_back(lower(c));
    return v == "text/html" || v == "application/xhtml+xml";
  }
  // Whether a start tag named name is read by the HTML rules where the tree now stands.
  bool html_rules(std::string_view name) const {
    if (open_.empty() || !open_.back().foreign) return true;
    const OpenElement& e = open_.back();
    if (e.html_integration) return true;
    // In MathML text elements every start tag reads as HTML except mglyph and malignmark;
    // annotation-xml lets only svg in.
    if (e.math && one_of(e.name, {"mi", "mo", "mn", "ms", "mtext"}) &&
        !one_of(name, {"mglyph", "malignmark"}))
      return true;
    return e.math && e.name == "annotation-xml" && name == "svg";
  }

  std::vector<OpenElement> open_;
};

}  // namespace

HtmlReading read_html(std::string_view html) {
  HtmlReading out;
  HtmlTokenizer tokenizer(html);
  ForeignStack tree;
  // Order matters: switch_to must run before the next call to next(), and set_foreign after every
  // token, so "<![CDATA[" counts only while the current node is foreign.
  while (auto t = tokenizer.next()) {
    if (t->kind == HtmlTokenKind::StartTag)
      tokenizer.switch_to(tree.start(*t));
    else if (t->kind == HtmlTokenKind::EndTag)
      tree.end(*t);
    tokenizer.set_foreign(tree.in_foreign());
    out.tokens.push_back(std::move(*t));
  }
  // Taken after the last token, once input has ended.
  out.end = tokenizer.ended_in();
  return out;
}

}  // namespace zb::util
