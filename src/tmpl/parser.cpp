/*
 * Turns template source into trees in two passes. The Lexer splits the text into text items and
 * the token lists of actions, applying trim markers and dropping comments. The Parser then walks
 * those items: each parse_list call builds nodes until {{end}}, {{else}} or the end of input and
 * returns which one it found, so its caller decides whether that stop is allowed. {{define}} and
 * {{block}} bodies become separate trees, parsed with a fresh variable scope, and add_tree
 * resolves duplicate names. Per-tree counters number the text, action and call nodes, and these
 * ids are what the escaper's variants index by.
 */
#include "tmpl/parser.h"

#include <algorithm>
#include <charconv>

#include "util/utf8.h"

namespace zb::tmpl::detail {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
  return is_letter(c) || is_digit(c);
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that is_hex accepts; any other letter would give a wrong value.
int hex_val(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Bounds on how deep a template may nest blocks and parentheses: parsing, escaping and
// executing recurse along them.
constexpr int kMaxBlockNesting = 100;
constexpr int kMaxParenNesting = 100;

// Keywords are rejected as operands, so they can never name a function.
bool is_keyword(std::string_view s) {
  static constexpr std::string_view kKeywords[] = {"if",     "else",     "end",   "range", "with",
                                                   "define", "template", "block", "break", "continue"};
  return std::find(std::begin(kKeywords), std::end(kKeywords), s) != std::end(kKeywords);
}

// begin and end are offsets into the source, used to slice a command's text. space_before tells
// ".A.B", one chained operand, apart from ".A .B", two operands.
struct Token {
  enum class Kind : uint8_t { Ident, Field, Dot, Var, Literal, Declare, Assign, Comma, Pipe, LParen, RParen };
  Kind kind = Kind::Ident;
  std::string text;  // identifier, field name (without "."), variable (with "$"), or the source text
  Value value;       // literals
  Pos pos;
  size_t begin = 0;
  size_t end = 0;
  bool space_before = false;
};

// Either a run of literal text or the tokens of one action, in source order.
struct Item {
  bool action = false;
  Pos pos;
  std::string text;  // text items
  std::vector<Token> toks;
};

// Splits the source into text items and the token lists of actions. Comments vanish; trim
// markers are applied to the neighbouring text here.
class Lexer {
 public:
  // Records the offset at which each line starts, so pos_at can binary-search it.
  Lexer(std::string_view name, std::string_view src) : name_(name), s_(src) {
    line_starts_.push_back(0);
    for (size_t i = 0; i < s_.size(); ++i)
      if (s_[i] == '\n') line_starts_.push_back(i + 1);
  }

  Pos pos_at(size_t off) const {
    auto it = std::upper_bound(line_starts_.begin(), line_starts_.end(), off);
    size_t line = static_cast<size_t>(it - line_starts_.begin());
    return Pos{static_cast<int>(line), static_cast<int>(off - line_starts_[line - 1] + 1)};
  }

  std::unexpected<Error> error_at(size_t off, std::string_view msg) const {
    return fail("template: " + std::string(name_) + ":" + std::to_string(pos_at(off).line) + ": " +
                std::string(msg));
  }

  // Alternates between text up to the next "{{" and the action that follows it. trim_next carries
  // a closing "-}}" forward, and it strips leading whitespace from the next text.
  Result<std::vector<Item>> run() {
    std::vector<Item> items;
    bool trim_next = false;
    size_t i = 0;
    const size_t n = s_.size();
    while (i <= n) {
      size_t open = s_.find("{{", i);
      size_t text_end = open == std::string_view::npos ? n : open;
      // A left trim marker is "{{-" followed by whitespace, so "{{-3}}" stays an action holding
      // the number -3.
      bool trim_marker =
          open != std::string_view::npos && open + 3 < n && s_[open + 2] == '-' && is_space(s_[open + 3]);
      size_t tb = i, te = text_end;
      if (trim_next)
        while (tb < te && is_space(s_[tb])) ++tb;
      if (trim_marker)
        while (te > tb && is_space(s_[te - 1])) --te;
      // Text left empty after trimming produces no item.
      if (te > tb) {
        Item t;
        t.pos = pos_at(tb);
        t.text = std::string(s_.substr(tb, te - tb));
        items.push_back(std::move(t));
      }
      if (open == std::string_view::npos) break;
      size_t p = open + 2 + (trim_marker ? 2 : 0);
      if (s_.compare(p, 2, "/*") == 0) {
        size_t close = s_.find("*/", p + 2);
        if (close == std::string_view::npos) return error_at(open, "unclosed comment");
        size_t q = close + 2;
        if (s_.compare(q, 2, "}}") == 0) {
          i = q + 2;
          trim_next = false;
        } else if (q < n && is_space(s_[q]) && s_.compare(q + 1, 3, "-}}") == 0) {
          i = q + 4;
          trim_next = true;
        } else {
          return error_at(open, "comment ends before closing delimiter");
        }
        continue;
      }
      Item a;
      a.action = true;
      a.pos = pos_at(open);
      for (;;) {
        size_t ws = p;
        while (p < n && is_space(s_[p])) ++p;
        bool space = p > ws;
        if (p >= n) return error_at(open, "unclosed action");
        // A closing trim marker counts only after whitespace; "{{x-}}" instead reaches lex_token
        // with '-' and fails as an unexpected character.
        if (space && s_.compare(p, 3, "-}}") == 0) {
          i = p + 3;
          trim_next = true;
          break;
        }
        if (s_.compare(p, 2, "}}") == 0) {
          i = p + 2;
          trim_next = false;
          break;
        }
        auto tok = lex_token(p, space);
        if (!tok) return std::unexpected(tok.error());
        a.toks.push_back(std::move(*tok));
      }
      items.push_back(std::move(a));
    }
    return items;
  }

 private:
  // The order of the tests matters: '.' followed by a letter is a field, by a digit a number,
  // otherwise a bare dot; '+' and '-' are only valid as the start of a number.
  Result<Token> lex_token(size_t& p, bool space) {
    Token t;
    t.begin = p;
    t.pos = pos_at(p);
    t.space_before = space;
    const size_t n = s_.size();
    char c = s_[p];
    auto next = [&](size_t k) { return p + k < n ? s_[p + k] : '\0'; };
    if (c == '"' || c == '\'') {
      auto v = lex_quoted(p, c);
      if (!v) return std::unexpected(v.error());
      t.kind = Token::Kind::Literal;
      t.value = std::move(*v);
    } else if (c == '`') {
      size_t close = s_.find('`', p + 1);
      if (close == std::string_view::npos) return error_at(p, "unterminated raw quoted string");
      t.kind = Token::Kind::Literal;
      // A raw string takes everything up to the next backtick, newlines included, with no escapes.
      t.value = Value(s_.substr(p + 1, close - p - 1));
      p = close + 1;
    } else if (c == '$') {
      size_t q = p + 1;
      while (q < n && is_alnum(s_[q])) ++q;
      t.kind = Token::Kind::Var;
      t.text = std::string(s_.substr(p, q - p));
      p = q;
    } else if (c == '.' && is_letter(next(1))) {
      size_t q = p + 1;
      while (q < n && is_alnum(s_[q])) ++q;
      t.kind = Token::Kind::Field;
      t.text = std::string(s_.substr(p + 1, q - p - 1));
      p = q;
    } else if (is_digit(c) || (c == '.' && is_digit(next(1))) ||
               ((c == '+' || c == '-') && (is_digit(next(1)) || (next(1) == '.' && is_digit(next(2)))))) {
      auto v = lex_number(p);
      if (!v) return std::unexpected(v.error());
      t.kind = Token::Kind::Literal;
      t.value = std::move(*v);
    } else if (c == '.') {
      t.kind = Token::Kind::Dot;
      ++p;
    } else if (is_letter(c)) {
      size_t q = p;
      while (q < n && is_alnum(s_[q])) ++q;
      t.kind = Token::Kind::Ident;
      t.text = std::string(s_.substr(p, q - p));
      p = q;
    } else if (c == ':' && next(1) == '=') {
      t.kind = Token::Kind::Declare;
      p += 2;
    } else if (c == '=') {
      t.kind = Token::Kind::Assign;
      ++p;
    } else if (c == ',') {
      t.kind = Token::Kind::Comma;
      ++p;
    } else if (c == '|') {
      t.kind = Token::Kind::Pipe;
      ++p;
    } else if (c == '(') {
      t.kind = Token::Kind::LParen;
      ++p;
    } else if (c == ')') {
      t.kind = Token::Kind::RParen;
      ++p;
    } else {
      return error_at(p, "unexpected \"" + std::string(1, c) + "\" in action");
    }
    t.end = p;
    // For every other kind, text holds the source slice, which error messages quote.
    if (t.kind != Token::Kind::Ident && t.kind != Token::Kind::Var && t.kind != Token::Kind::Field)
      t.text = std::string(s_.substr(t.begin, t.end - t.begin));
    return t;
  }

  // "..." with escapes, or a character constant '.' (its code point).
  Result<Value> lex_quoted(size_t& p, char quote) {
    const size_t start = p;
    const size_t n = s_.size();
    std::string out;
    ++p;
    for (;;) {
      if (p >= n || s_[p] == '\n')
        return error_at(start,
                        quote == '"' ? "unterminated quoted string" : "unterminated character constant");
      char c = s_[p];
      if (c == quote) {
        ++p;
        break;
      }
      if (c != '\\') {
        out.push_back(c);
        ++p;
        continue;
      }
      if (p + 1 >= n) return error_at(start, "unterminated quoted string");
      char e = s_[p + 1];
      p += 2;
      switch (e) {
        case 'a':
          out.push_back('\a');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'v':
          out.push_back('\v');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '"':
          out.push_back('"');
          break;
        case '\'':
          out.push_back('\'');
          break;
        case 'x':
        case 'u':
        case 'U': {
          int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t v = 0;
          for (int k = 0; k < digits; ++k, ++p) {
            if (p >= n || !is_hex(s_[p])) return error_at(start, "invalid escape in quoted string");
            v = v * 16 + static_cast<uint32_t>(hex_val(s_[p]));
          }
          if (e == 'x') {
            out.push_back(static_cast<char>(v));
          } else {
            // Code points above U+10FFFF and the surrogate range cannot be encoded as UTF-8 and
            // are rejected.
            if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
              return error_at(start, "invalid escape in quoted string");
            util::utf8_append(out, static_cast<char32_t>(v));
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            uint32_t v = static_cast<uint32_t>(e - '0');
            for (int k = 0; k < 2; ++k, ++p) {
              if (p >= n || s_[p] < '0' || s_[p] > '7')
                return error_at(start, "invalid escape in quoted string");
              v = v * 8 + static_cast<uint32_t>(s_[p] - '0');
            }
            if (v > 255) return error_at(start, "invalid escape in quoted string");
            out.push_back(static_cast<char>(v));
            break;
          }
          return error_at(start, "invalid escape in quoted string");
      }
    }
    // A character constant must decode to exactly one code point and yields it as an integer; for
    // example, 'é' is two bytes in UTF-8 and gives 233.
    if (quote == '"') return Value(std::move(out));
    size_t k = 0;
    if (out.empty()) return error_at(start, "malformed character constant");
    char32_t cp = util::utf8_next(out, k);
    if (k != out.size()) return error_at(start, "malformed character constant");
    return Value(static_cast<int64_t>(cp));
  }

  // Reads the sign itself so that hex and decimal digits can be converted without it.
  Result<Value> lex_number(size_t& p) {
    const size_t start = p;
    const size_t n = s_.size();
    bool neg = false;
    if (s_[p] == '+' || s_[p] == '-') neg = s_[p++] == '-';
    bool is_float = false;
    Value v;
    if (s_[p] == '0' && p + 1 < n && (s_[p + 1] == 'x' || s_[p + 1] == 'X')) {
      p += 2;
      size_t ds = p;
      while (p < n && is_hex(s_[p])) ++p;
      uint64_t u = 0;
      auto r = std::from_chars(s_.data() + ds, s_.data() + p, u, 16);
      // The unsigned value is checked against INT64_MAX before it is negated, so
      // -0x8000000000000000 is rejected, and "0x" with no digits is an error.
      if (p == ds || r.ec != std::errc() || u > static_cast<uint64_t>(INT64_MAX))
        return error_at(start, "bad number syntax: " + std::string(s_.substr(start, p - start)));
      v = Value(neg ? -static_cast<int64_t>(u) : static_cast<int64_t>(u));
    } else {
      size_t ds = p;
      while (p < n && is_digit(s_[p])) ++p;
      if (p < n && s_[p] == '.') {
        is_float = true;
        ++p;
        while (p < n && is_digit(s_[p])) ++p;
      }
      if (p < n && (s_[p] == 'e' || s_[p] == 'E')) {
        is_float = true;
        ++p;
        if (p < n && (s_[p] == '+' || s_[p] == '-')) ++p;
        size_t es = p;
        while (p < n && is_digit(s_[p])) ++p;
        if (p == es) return error_at(start, "bad number syntax: " + std::string(s_.substr(start, p - start)));
      }
      std::string digits(s_.substr(ds, p - ds));
      if (neg) digits.insert(digits.begin(), '-');
      int64_t i = 0;
      if (!is_float) {
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), i);
        if (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) {
          v = Value(i);
        } else {
          // For example, 9223372036854775808 does not fit an int64_t and becomes the double
          // 9.223372036854776e18.
          is_float = true;  // too large for an integer
        }
      }
      if (is_float) {
        double d = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
        if (r.ptr != digits.data() + digits.size())
          return error_at(start, "bad number syntax: " + std::string(s_.substr(start, p - start)));
        v = Value(d);
      }
    }
    // A number may not run straight into a letter or a dot, which rejects "1x" and "1.2.3".
    if (p < n && (is_alnum(s_[p]) || s_[p] == '.'))
      return error_at(start, "bad number syntax: " + std::string(s_.substr(start, p - start + 1)));
    return v;
  }

  std::string_view name_;
  std::string_view s_;
  std::vector<size_t> line_starts_;
};

// Walks the tokens of one action; peek and next expect done() to be false, while peek_at returns
// null past the end.
struct Cursor {
  const std::vector<Token>& toks;
  size_t i = 0;
  bool done() const { return i >= toks.size(); }
  const Token& peek() const { return toks[i]; }
  const Token* peek_at(size_t k) const { return i + k < toks.size() ? &toks[i + k] : nullptr; }
  const Token& next() { return toks[i++]; }
};

class Parser {
 public:
  Parser(std::string_view name, std::string_view src, std::vector<Item> items, const FuncMap& funcs)
      : name_(name), src_(src), items_(std::move(items)), funcs_(funcs) {}

  // The file's own tree is added after any definitions it contains, so a file whose text is only
  // whitespace does not replace a {{define}} that has the file's name.
  Result<std::vector<std::unique_ptr<Tree>>> run() {
    auto main = std::make_unique<Tree>();
    main->name = std::string(name_);
    main->source = std::string(name_);
    main->file_level = true;
    cur_ = main.get();
    vars_ = {"$"};
    auto st = parse_list(main->root);
    if (!st) return std::unexpected(st.error());
    if (st->term == Term::End) return error(st->item->pos, "unexpected {{end}}");
    if (st->term == Term::Else) return error(st->item->pos, "unexpected {{else}}");
    if (auto r = add_tree(std::move(main), Pos{}); !r) return std::unexpected(r.error());
    return std::move(trees_);
  }

 private:
  enum class Term : uint8_t { Eof, End, Else };
  // tok is the index of the first token after "else", which parse_branch reads to detect "else if"
  // or "else with".
  struct Stop {
    Term term = Term::Eof;
    const Item* item = nullptr;
    size_t tok = 0;  // Else: the first token after "else"
  };
  enum class DeclMode : uint8_t { None, One, Range };

  std::unexpected<Error> error(Pos pos, std::string_view msg) const {
    return fail("template: " + std::string(name_) + ":" + std::to_string(pos.line) + ": " + std::string(msg));
  }

  static std::string describe(const Token& t) {
    if (t.kind == Token::Kind::Field) return "<." + t.text + ">";
    return "<" + t.text + ">";
  }

  // Consumes items from the shared index k_, so each nested call picks up where the last one
  // stopped. Variables declared at this level are dropped when the list ends.
  Result<Stop> parse_list(NodeList& out) {
    const size_t mark = vars_.size();
    Stop stop;
    while (k_ < items_.size()) {
      const Item& it = items_[k_++];
      if (!it.action) {
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::Text;
        n->pos = it.pos;
        n->text = it.text;
        n->id = cur_->text_count++;
        out.push_back(std::move(n));
        continue;
      }
      Cursor c{it.toks};
      if (c.done()) return error(it.pos, "missing value for command");
      const Token& first = c.peek();
      if (first.kind == Token::Kind::Ident && is_keyword(first.text)) {
        c.next();
        const std::string& kw = first.text;
        if (kw == "end") {
          if (!c.done()) return error(it.pos, "unexpected " + describe(c.peek()) + " in end");
          stop = Stop{Term::End, &it, 0};
          break;
        }
        if (kw == "else") {
          stop = Stop{Term::Else, &it, c.i};
          break;
        }
        Result<std::unique_ptr<Node>> node = std::unique_ptr<Node>();
        if (kw == "if") {
          node = parse_branch(Node::Kind::If, it.pos, c);
        } else if (kw == "range") {
          node = parse_branch(Node::Kind::Range, it.pos, c);
        } else if (kw == "with") {
          node = parse_branch(Node::Kind::With, it.pos, c);
        } else if (kw == "template") {
          node = parse_template(it.pos, c);
        } else if (kw == "define") {
          // Only the file's own tree, outside any if, range or with, may hold {{define}};
          // parse_body makes cur_ a non-file tree, so a define nested in a define or a block
          // fails.
          if (cur_->name != name_ || nest_ > 0 || !cur_->file_level)
            return error(it.pos, "{{define}} is only allowed at the top level");
          if (auto r = parse_define(it.pos, c); !r) return std::unexpected(r.error());
        } else if (kw == "block") {
          node = parse_block(it.pos, c);
        } else {  // break, continue
          // range_depth_ is reset inside define and block bodies, so a {{break}} in a {{block}}
          // nested in a range is rejected.
          if (range_depth_ == 0) return error(it.pos, "{{" + kw + "}} outside {{range}}");
          if (!c.done()) return error(it.pos, "unexpected " + describe(c.peek()) + " in " + kw);
          auto n = std::make_unique<Node>();
          n->kind = kw == "break" ? Node::Kind::Break : Node::Kind::Continue;
          n->pos = it.pos;
          node = std::move(n);
        }
        if (!node) return std::unexpected(node.error());
        // A {{define}} leaves the node empty, so nothing is added to the list.
        if (*node) out.push_back(std::move(*node));
        continue;
      }
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::Action;
      n->pos = it.pos;
      // The pipeline is parsed before its variable is declared, so "$x := $x" fails unless an
      // outer $x exists.
      auto pipe = parse_pipeline(c, DeclMode::One, false, "command", it.pos);
      if (!pipe) return std::unexpected(pipe.error());
      n->pipe = std::move(*pipe);
      if (auto r = declare(n->pipe); !r) return std::unexpected(r.error());
      n->id = cur_->action_count++;
      out.push_back(std::move(n));
    }
    vars_.resize(mark);
    return stop;
  }

  // ":=" pushes each name onto the scope, while "=" only requires that the name is already
  // visible.
  Result<void> declare(const Pipe& p) {
    for (const std::string& v : p.decl) {
      if (p.assign) {
        if (std::find(vars_.begin(), vars_.end(), v) == vars_.end())
          return error(p.pos, "undefined variable \"" + v + "\"");
      } else {
        vars_.push_back(v);
      }
    }
    return {};
  }

  Result<std::unique_ptr<Node>> parse_branch(Node::Kind kind, Pos pos, Cursor& c) {
    const char* kw = kind == Node::Kind::If ? "if" : kind == Node::Kind::Range ? "range" : "with";
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->pos = pos;
    // The mark precedes the condition's declaration, so its variable is visible in both the body
    // and the else list and is removed after {{end}}.
    const size_t mark = vars_.size();
    auto pipe =
        parse_pipeline(c, kind == Node::Kind::Range ? DeclMode::Range : DeclMode::One, false, kw, pos);
    if (!pipe) return std::unexpected(pipe.error());
    n->pipe = std::move(*pipe);
    if (auto r = declare(n->pipe); !r) return std::unexpected(r.error());
    if (auto r = enter_block(pos); !r) return std::unexpected(r.error());
    ++nest_;
    if (kind == Node::Kind::Range) ++range_depth_;
    auto st = parse_list(n->list);
    if (kind == Node::Kind::Range) --range_depth_;
    if (!st) return std::unexpected(st.error());
    if (st->term == Term::Eof)
      return error(pos, "unexpected EOF: {{" + std::string(kw) + "}} without {{end}}");
    if (st->term == Term::Else) {
      n->has_else = true;
      Cursor ec{st->item->toks, st->tok};
      if (!ec.done()) {
        const Token& t = ec.peek();
        // Only "else if" inside if and "else with" inside with may chain; range allows a plain
        // {{else}} only.
        bool chain = t.kind == Token::Kind::Ident && ((kind == Node::Kind::If && t.text == "if") ||
                                                      (kind == Node::Kind::With && t.text == "with"));
        if (!chain) return error(st->item->pos, "unexpected " + describe(t) + " in else");
        ec.next();
        // "else if" / "else with": a nested branch in the else list that shares this {{end}}.
        auto inner = parse_branch(kind, st->item->pos, ec);
        if (!inner) return std::unexpected(inner.error());
        n->else_list.push_back(std::move(*inner));
      } else {
        auto st2 = parse_list(n->else_list);
        if (!st2) return std::unexpected(st2.error());
        if (st2->term == Term::Eof)
          return error(pos, "unexpected EOF: {{" + std::string(kw) + "}} without {{end}}");
        if (st2->term == Term::Else) return error(st2->item->pos, "expected {{end}}; found {{else}}");
      }
    }
    --nest_;
    // Pairs with the enter_block call above.
    --blocks_;
    vars_.resize(mark);
    return n;
  }

  // Counts every open block, also across {{block}} bodies.
  Result<void> enter_block(Pos pos) {
    if (blocks_ >= kMaxBlockNesting)
      return error(pos, "blocks nested deeper than " + std::to_string(kMaxBlockNesting) + " levels");
    ++blocks_;
    return {};
  }

  // The name must be a string literal, quoted or raw; a number or an identifier is rejected.
  Result<std::string> template_name(Pos pos, Cursor& c, const char* kw) {
    if (c.done() || c.peek().kind != Token::Kind::Literal || !c.peek().value.is_string())
      return error(pos, std::string("missing template name in {{") + kw + "}}");
    return c.next().value.as_text();
  }

  // The call gets its id from the enclosing tree's call counter, which is the index into the
  // variant's calls.
  Result<std::unique_ptr<Node>> parse_template(Pos pos, Cursor& c) {
    auto name = template_name(pos, c, "template");
    if (!name) return std::unexpected(name.error());
    auto n = std::make_unique<Node>();
    n->kind = Node::Kind::Template;
    n->pos = pos;
    n->text = std::move(*name);
    if (!c.done()) {
      auto pipe = parse_pipeline(c, DeclMode::None, false, "template", pos);
      if (!pipe) return std::unexpected(pipe.error());
      n->pipe = std::move(*pipe);
    }
    n->id = cur_->call_count++;
    return n;
  }

  // Parses the body of a new tree up to its {{end}}.
  Result<void> parse_body(Tree& t, Pos pos, const char* kw) {
    Tree* saved_tree = cur_;
    auto saved_vars = std::move(vars_);
    int saved_range = range_depth_;
    int saved_nest = nest_;
    cur_ = &t;
    vars_ = {"$"};
    range_depth_ = 0;
    nest_ = 0;
    auto st = parse_list(t.root);
    cur_ = saved_tree;
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    nest_ = saved_nest;
    if (!st) return std::unexpected(st.error());
    if (st->term == Term::Eof)
      return error(pos, std::string("unexpected EOF: {{") + kw + "}} without {{end}}");
    if (st->term == Term::Else) return error(st->item->pos, "unexpected {{else}}");
    return {};
  }

  Result<void> parse_define(Pos pos, Cursor& c) {
    auto name = template_name(pos, c, "define");
    if (!name) return std::unexpected(name.error());
    // A definition takes nothing after its name.
    if (!c.done()) return error(pos, "unexpected " + describe(c.peek()) + " in define");
    auto t = std::make_unique<Tree>();
    t->name = std::move(*name);
    t->source = std::string(name_);
    if (auto r = parse_body(*t, pos, "define"); !r) return r;
    return add_tree(std::move(t), pos);
  }

  // {{block "name" pipeline}}body{{end}} defines "name" and calls it here.
  Result<std::unique_ptr<Node>> parse_block(Pos pos, Cursor& c) {
    auto name = template_name(pos, c, "block");
    if (!name) return std::unexpected(name.error());
    auto n = std::make_unique<Node>();
    n->kind = Node::Kind::Template;
    n->pos = pos;
    n->text = *name;
    if (!c.done()) {
      auto pipe = parse_pipeline(c, DeclMode::None, false, "block", pos);
      if (!pipe) return std::unexpected(pipe.error());
      n->pipe = std::move(*pipe);
    }
    // The call node is numbered in the enclosing tree before the body switches cur_ to the new
    // tree.
    n->id = cur_->call_count++;
    auto t = std::make_unique<Tree>();
    t->name = std::move(*name);
    t->source = std::string(name_);
    if (auto r = enter_block(pos); !r) return std::unexpected(r.error());
    auto body = parse_body(*t, pos, "block");
    --blocks_;
    if (!body) return std::unexpected(body.error());
    if (auto r = add_tree(std::move(t), pos); !r) return std::unexpected(r.error());
    return n;
  }

  // A non-empty tree replaces an empty one of the same name, an empty tree never replaces an
  // existing one, and two non-empty trees are an error. For example, a whitespace-only {{block
  // "x"}} yields to a {{define "x"}} that has content, in either order.
  Result<void> add_tree(std::unique_ptr<Tree> t, Pos pos) {
    for (auto& old : trees_) {
      if (old->name != t->name) continue;
      if (!old->empty() && !t->empty())
        return error(pos, "multiple definition of template \"" + t->name + "\"");
      if (!t->empty()) old = std::move(t);
      return {};
    }
    trees_.push_back(std::move(t));
    return {};
  }

  // Declarations are recognized only at the start, as a variable followed by ":=" or "="; the
  // range form "$k, $v :=" is allowed only in DeclMode::Range. Commands separated by "|" follow,
  // and parsing stops at a ")" that belongs to an enclosing parenthesis.
  Result<Pipe> parse_pipeline(Cursor& c, DeclMode mode, bool in_parens, std::string_view what, Pos at) {
    Pipe p;
    p.pos = c.done() ? at : c.peek().pos;
    if (mode != DeclMode::None && !c.done() && c.peek().kind == Token::Kind::Var) {
      const Token* t1 = c.peek_at(1);
      auto is_decl = [](const Token* t) {
        return t && (t->kind == Token::Kind::Declare || t->kind == Token::Kind::Assign);
      };
      if (is_decl(t1)) {
        p.decl.push_back(c.next().text);
        p.assign = c.next().kind == Token::Kind::Assign;
      } else if (t1 && t1->kind == Token::Kind::Comma) {
        const Token* t2 = c.peek_at(2);
        if (mode != DeclMode::Range)
          return error(c.peek().pos, "too many declarations in " + std::string(what));
        if (!t2 || t2->kind != Token::Kind::Var || !is_decl(c.peek_at(3)))
          return error(c.peek().pos, "range can only initialize variables");
        p.decl.push_back(c.next().text);
        c.next();
        p.decl.push_back(c.next().text);
        p.assign = c.next().kind == Token::Kind::Assign;
      }
    }
    for (;;) {
      Command cmd;
      cmd.pos = c.done() ? p.pos : c.peek().pos;
      size_t begin = c.done() ? 0 : c.peek().begin;
      size_t end = begin;
      while (!c.done() && c.peek().kind != Token::Kind::Pipe && c.peek().kind != Token::Kind::RParen) {
        auto e = parse_operand(c);
        if (!e) return std::unexpected(e.error());
        cmd.args.push_back(std::move(*e));
        // The command's end is the end offset of its last token, so cmd.text quotes the source
        // exactly for error messages.
        end = c.toks[c.i - 1].end;
      }
      if (cmd.args.empty()) return error(cmd.pos, "missing value for " + std::string(what));
      cmd.text = std::string(src_.substr(begin, end - begin));
      const Expr& head = cmd.args.front();
      // A later stage receives the piped value as an argument, so it must start with a function
      // name.
      if (!p.cmds.empty() && head.kind != Expr::Kind::Ident)
        return error(cmd.pos,
                     "non executable command in pipeline stage " + std::to_string(p.cmds.size() + 1));
      if (head.kind != Expr::Kind::Ident && cmd.args.size() > 1)
        return error(cmd.pos,
                     "can't give argument to non-function " + cmd.text.substr(0, cmd.text.find(' ')));
      if (head.kind == Expr::Kind::Literal && head.literal.is_null() && cmd.args.size() == 1)
        return error(cmd.pos, "nil is not a command");
      p.cmds.push_back(std::move(cmd));
      if (!c.done() && c.peek().kind == Token::Kind::Pipe) {
        c.next();
        continue;
      }
      break;
    }
    // A stray ")" outside parentheses is an error.
    if (!c.done() && c.peek().kind == Token::Kind::RParen && !in_parens)
      return error(c.peek().pos, "unexpected right paren");
    return p;
  }

  // Only fields with no whitespace before them continue the chain: "$x.A.B" is one operand, while
  // "$x .A" is two.
  void chain_fields(Cursor& c, Expr& e) {
    while (!c.done() && c.peek().kind == Token::Kind::Field && !c.peek().space_before)
      e.fields.push_back(c.next().text);
  }

  Result<Expr> parse_operand(Cursor& c) {
    const Token& t = c.next();
    Expr e;
    e.pos = t.pos;
    switch (t.kind) {
      case Token::Kind::Dot:
        e.kind = Expr::Kind::Dot;
        break;
      case Token::Kind::Field:
        e.kind = Expr::Kind::Field;
        e.fields.push_back(t.text);
        chain_fields(c, e);
        break;
      case Token::Kind::Var:
        // Variables are checked against the parse-time scope, so a misspelled name fails when the
        // template is parsed.
        if (std::find(vars_.begin(), vars_.end(), t.text) == vars_.end())
          return error(t.pos, "undefined variable \"" + t.text + "\"");
        e.kind = Expr::Kind::Var;
        e.name = t.text;
        chain_fields(c, e);
        break;
      case Token::Kind::Literal:
        e.kind = Expr::Kind::Literal;
        e.literal = t.value;
        break;
      case Token::Kind::Ident:
        if (t.text == "true" || t.text == "false") {
          e.kind = Expr::Kind::Literal;
          e.literal = Value(t.text == "true");
        } else if (t.text == "nil") {
          e.kind = Expr::Kind::Literal;
        } else if (is_keyword(t.text)) {
          return error(t.pos, "unexpected <" + t.text + "> in operand");
        } else {
          e.kind = Expr::Kind::Ident;
          e.name = t.text;
          // User functions come first, so one named like a builtin replaces it; other names get
          // builtin_by_name's answer, which is Builtin::None when the name matches no builtin.
          if (auto it = funcs_.find(t.text); it != funcs_.end()) {
            e.func = &it->second;
          } else {
            e.builtin = builtin_by_name(t.text);
          }
        }
        break;
      case Token::Kind::LParen: {
        if (paren_depth_ >= kMaxParenNesting)
          return error(t.pos,
                       "parentheses nested deeper than " + std::to_string(kMaxParenNesting) + " levels");
        ++paren_depth_;
        auto sub = parse_pipeline(c, DeclMode::None, true, "parenthesized pipeline", t.pos);
        --paren_depth_;
        if (!sub) return std::unexpected(sub.error());
        if (c.done() || c.peek().kind != Token::Kind::RParen) return error(t.pos, "unclosed left paren");
        c.next();
        e.kind = Expr::Kind::Sub;
        e.sub = std::make_unique<Pipe>(std::move(*sub));
        // Fields may follow a parenthesized pipeline, as in "(index $m 0).A".
        chain_fields(c, e);
        return e;
      }
      default:
        return error(t.pos, "unexpected \"" + t.text + "\" in operand");
    }
    // A field glued to any other operand is an error; for example, "..A" lexes as a dot followed
    // by the field A and fails here.
    if (e.kind != Expr::Kind::Field && e.kind != Expr::Kind::Var && !c.done() &&
        c.peek().kind == Token::Kind::Field && !c.peek().space_before)
      return error(c.peek().pos, "unexpected . after term " + t.text);
    return e;
  }

  std::string_view name_;
  std::string_view src_;
  std::vector<Item> items_;
  const FuncMap& funcs_;
  // The index of the next item, shared by every recursive parse_list call.
  size_t k_ = 0;
  Tree* cur_ = nullptr;
  // The variable names visible at the current point, innermost last; block parsers truncate it
  // back to their marks.
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  int nest_ = 0;
  int paren_depth_ = 0;
  int blocks_ = 0;
  std::vector<std::unique_ptr<Tree>> trees_;
};

// A list counts as empty only if it holds nothing but whitespace text; any action or block makes
// it non-empty.
bool empty_list(const NodeList& l) {
  for (const auto& n : l) {
    if (n->kind != Node::Kind::Text) return false;
    for (char ch : n->text)
      if (!is_space(ch)) return false;
  }
  return true;
}

}  // namespace

bool Tree::empty() const {
  return empty_list(root);
}

// Returns Builtin::None for any name that is not in the table.
Builtin builtin_by_name(std::string_view name) {
  static constexpr std::pair<std::string_view, Builtin> kTable[] = {
      {"and", Builtin::And},     {"or", Builtin::Or},           {"not", Builtin::Not},
      {"eq", Builtin::Eq},       {"ne", Builtin::Ne},           {"lt", Builtin::Lt},
      {"le", Builtin::Le},       {"gt", Builtin::Gt},           {"ge", Builtin::Ge},
      {"len", Builtin::Len},     {"index", Builtin::Index},     {"printf", Builtin::Printf},
      {"print", Builtin::Print}, {"println", Builtin::Println},
  };
  for (const auto& [n, b] : kTable)
    if (n == name) return b;
  return Builtin::None;
}

// Lexing the whole source comes first, so a lexical error anywhere is reported before any parse
// error. The result holds the file's own tree and every tree defined in it.
Result<std::vector<std::unique_ptr<Tree>>> parse_source(std::string_view name, std::string_view text,
                                                        const FuncMap& funcs) {
  Lexer lexer(name, text);
  auto items = lexer.run();
  if (!items) return std::unexpected(items.error());
  Parser parser(name, text, std::move(*items), funcs);
  return parser.run();
}

}  // namespace zb::tmpl::detail
