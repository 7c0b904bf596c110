#include "pipeline/classify/url_parts.h"

#include <vector>

#include "util/strings.h"
#include "util/utf8.h"

namespace zb::pipeline {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool is_hex(char c) {
  return util::is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(char c) {
  if (util::is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool is_control(unsigned char b) {
  return b < 0x20 || b == 0x7f;
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!util::is_digit(c)) return false;
  }
  return true;
}

void append_escape(std::string& out, unsigned char b) {
  out.push_back('%');
  out.push_back(kUpperHex[b >> 4]);
  out.push_back(kUpperHex[b & 15]);
}

void append_escaped(std::string& out, std::string_view bytes) {
  for (char c : bytes) append_escape(out, static_cast<unsigned char>(c));
}

// Length of "scheme" in "scheme:rest", or 0 when the text starts with no scheme.
size_t scheme_length(std::string_view s) {
  if (s.empty() || !util::is_alpha(s.front())) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return i;
    if (!util::is_alnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Whether an ASCII byte of a path is written as an escape. Control characters always are.
// "%", "#" and "?" always are too: as escapes they must stay so, and as written a "%" starts no
// escape (well-formed ones are decoded by then) while "#" and "?" cannot stand inside a path.
// "/" stays an escape when it was one.
bool keeps_escape(unsigned char b, bool was_escaped) {
  if (is_control(b) || b == '%' || b == '#' || b == '?') return true;
  return was_escaped && b == '/';
}

}  // namespace

UrlParts split_url(std::string_view s) {
  UrlParts p;
  if (const size_t hash = s.find('#'); hash != std::string_view::npos) {
    p.fragment = s.substr(hash + 1);
    p.has_fragment = true;
    s = s.substr(0, hash);
  }
  if (const size_t q = s.find('?'); q != std::string_view::npos) {
    p.query = s.substr(q + 1);
    p.has_query = true;
    s = s.substr(0, q);
  }
  if (const size_t n = scheme_length(s); n > 0) {
    p.scheme = s.substr(0, n);
    s.remove_prefix(n + 1);
  }
  if (!s.starts_with("//")) {
    p.path = s;
    return p;
  }
  p.has_authority = true;
  s.remove_prefix(2);
  const size_t slash = s.find('/');
  std::string_view authority = s.substr(0, slash);
  p.path = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    p.userinfo = authority.substr(0, at);
    p.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  p.host = authority;
  return p;
}

std::string host_name(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    const size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    const std::string_view after = h.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !all_digits(after.substr(1)))) return "";
    h = h.substr(1, close - 1);
  } else if (const size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    if (!all_digits(h.substr(colon + 1))) return "";
    h = h.substr(0, colon);
  }
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  for (char c : h) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == 0x7f || c == '%' || c == '@' || c == '/' || c == '\\' || c == '[' || c == ']') {
      return "";
    }
  }
  return util::to_lower(h);
}

std::string canonical_path(std::string_view path) {
  // Decode every well-formed escape, remembering which bytes came from one.
  std::string bytes;
  std::vector<bool> escaped;
  bytes.reserve(path.size());
  escaped.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2])) {
      bytes.push_back(static_cast<char>(unhex(path[i + 1]) * 16 + unhex(path[i + 2])));
      escaped.push_back(true);
      i += 2;
    } else {
      bytes.push_back(path[i]);
      escaped.push_back(false);
    }
  }

  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      if (keeps_escape(b, escaped[i])) {
        append_escape(out, b);
      } else {
        out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    size_t next = i;
    if (util::utf8_next(bytes, next) == util::kReplacementChar && next - i == 1) {
      append_escape(out, b);  // no UTF-8
    } else {
      out.append(bytes, i, next - i);
    }
    i = next;
  }

  // Blanks at either end stay escapes, so that a trimmed path is still the same path.
  const size_t body_start = out.size() - util::trim_left_view(out).size();
  if (body_start == out.size()) {
    std::string all;
    append_escaped(all, out);
    return all;
  }
  const size_t body_end = util::trim_right_view(out).size();
  if (body_start == 0 && body_end == out.size()) return out;
  std::string framed;
  framed.reserve(out.size() + 16);
  append_escaped(framed, std::string_view(out).substr(0, body_start));
  framed.append(out, body_start, body_end - body_start);
  append_escaped(framed, std::string_view(out).substr(body_end));
  return framed;
}

util::Values parse_query_pairs(std::string_view raw_query) {
  // An escaped ";" decodes to the same text and is no separator to the query reader.
  if (raw_query.find(';') == std::string_view::npos) return util::parse_query(raw_query);
  return util::parse_query(util::replace_all(raw_query, ";", "%3B"));
}

std::string query_unescape_lenient(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

util::Values parse_query_lenient(std::string_view raw_query) {
  util::Values out;
  for (const std::string& pair : util::split(raw_query, "&")) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string_view key = std::string_view(pair).substr(0, eq);
    std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1);
    out.add(query_unescape_lenient(key), query_unescape_lenient(value));
  }
  return out;
}

namespace {

// The byte of the escape "%XX" that ends text at end, or -1 when the text ends in none.
int escape_before(std::string_view text, size_t end) {
  if (end < 3 || text[end - 3] != '%' || !is_hex(text[end - 2]) || !is_hex(text[end - 1])) return -1;
  return unhex(text[end - 2]) * 16 + unhex(text[end - 1]);
}

// How many bytes the UTF-8 character that begins with b has, or 0 when b begins none.
size_t utf8_sequence_bytes(int b) {
  if (b >= 0xc2 && b <= 0xdf) return 2;
  if (b >= 0xe0 && b <= 0xef) return 3;
  if (b >= 0xf0 && b <= 0xf4) return 4;
  return 0;
}

// cut without the escapes at its end that begin a character written as escapes and hold only
// part of it ("%E4%B8" of "%E4%B8%AD"); other escapes stay as they are.
std::string_view drop_part_character(std::string_view cut) {
  size_t end = cut.size();
  for (size_t continuations = 0; continuations < 4; ++continuations) {
    const int b = escape_before(cut, end);
    if (b < 0) return cut;
    if ((b & 0xc0) != 0x80) {
      const size_t need = utf8_sequence_bytes(b);
      return need > continuations + 1 ? cut.substr(0, end - 3) : cut;
    }
    end -= 3;
  }
  return cut;
}

}  // namespace

std::string_view cut_url_text(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::string_view cut = util::utf8_cut_bytes(s, max_bytes);
  const size_t n = cut.size();
  for (size_t back = 1; back <= 2 && back <= n; ++back) {
    const size_t pct = n - back;
    if (cut[pct] == '%' && pct + 2 < s.size() && is_hex(s[pct + 1]) && is_hex(s[pct + 2])) {
      cut = cut.substr(0, pct);
      break;
    }
  }
  return drop_part_character(cut);
}

std::string_view cut_url_text_at_pairs(std::string_view s, size_t max_bytes) {
  const std::string_view cut = cut_url_text(s, max_bytes);
  if (cut.size() == s.size()) return cut;
  // A cut in the fragment, or before any query, leaves no pair broken.
  if (cut.find('#') != std::string_view::npos) return cut;
  const size_t query = cut.find('?');
  if (query == std::string_view::npos) return cut;
  const size_t amp = cut.rfind('&');
  const size_t pair = amp == std::string_view::npos || amp < query ? query : amp;
  const char next = s[cut.size()];
  const bool key_whole =
      cut.find('=', pair) != std::string_view::npos || next == '=' || next == '&' || next == '#';
  return key_whole ? cut : cut.substr(0, pair);
}

}  // namespace zb::pipeline
