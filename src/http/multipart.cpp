/*
 * Parses media-type strings and splits a complete multipart body into parts. parse_multipart finds
 * the first real delimiter line and learns from it whether lines end in CRLF or bare LF. For each
 * part it then reads header lines up to a blank line with parse_part_headers, and content up to
 * the next delimiter, using tail_at to decide whether a found boundary string really is a
 * delimiter. Each part's Content-Disposition goes through parse_media_type to fill in its field
 * name and file name.
 */
#include "http/multipart.h"

#include "http/cookie.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::http {

namespace {

// Only spaces and tabs are trimmed, not line breaks.
std::string_view trim_lws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads a token or a quoted string from the front of s.
bool take_value(std::string_view& s, std::string& out) {
  out.clear();
  // In a quoted string, a backslash takes the next character literally. A string without a closing
  // quote returns false.
  if (s.starts_with('"')) {
    for (size_t i = 1; i < s.size(); ++i) {
      char c = s[i];
      if (c == '\\' && i + 1 < s.size()) {
        out.push_back(s[++i]);
      } else if (c == '"') {
        // Consumes the closing quote, so the caller next sees the ";" (or the end) that follows
        // the value.
        s.remove_prefix(i + 1);
        return true;
      } else {
        out.push_back(c);
      }
    }
    return false;
  }
  size_t n = 0;
  while (n < s.size() && s[n] != ';' && s[n] != ' ' && s[n] != '\t') ++n;
  out.assign(s.substr(0, n));
  s.remove_prefix(n);
  return is_token(out);
}

// charset'language'percent-encoded text.
bool decode_ext_value(std::string_view v, std::string& out) {
  // For "utf-8''%E2%82%AC", q1 is 5 and q2 is 6. The empty language is ignored, and "%E2%82%AC" is
  // percent-decoded.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string charset = util::to_lower(v.substr(0, q1));
  // The charset name is compared case-insensitively; any charset other than these two makes the
  // value undecodable.
  if (charset != "utf-8" && charset != "us-ascii") return false;
  auto d = util::path_unescape(v.substr(q2 + 1));
  if (!d) return false;
  out = std::move(*d);
  return true;
}

// "name" after the last slash, like a base name (directories a client sends are dropped).
std::string base_name(std::string_view f) {
  while (f.size() > 1 && f.back() == '/') f.remove_suffix(1);
  // "dir/sub/" first loses its trailing slash and then gives "sub". A lone "/" is kept as it is.
  size_t slash = f.rfind('/');
  if (slash != std::string_view::npos && f.size() > 1) f = f.substr(slash + 1);
  return std::string(f);
}

// Reads "Name: value" lines up to the empty line; returns false on a malformed line.
bool parse_part_headers(std::string_view block, Headers& out, std::string_view nl) {
  while (!block.empty()) {
    size_t e = block.find(nl);
    std::string_view line = block.substr(0, e);
    // Lines are split on the body's own line break, so the check for a trailing "\r" matters only
    // when nl is a bare LF.
    block = e == std::string_view::npos ? std::string_view() : block.substr(e + nl.size());
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Obsolete line folding is not accepted.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) return false;
    size_t colon = line.find(':');
    // A colon in the first position means an empty header name, which is rejected like a missing
    // colon.
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = line.substr(0, colon);
    if (!is_token(name)) return false;
    // Repeated names are each added, in order.
    out.add(std::string(name), std::string(trim_lws(line.substr(colon + 1))));
  }
  return true;
}

}  // namespace

Result<MediaType> parse_media_type(std::string_view text) {
  MediaType mt;
  size_t semi = text.find(';');
  std::string_view base = trim_lws(text.substr(0, semi));
  size_t slash = base.find('/');
  // A type without a slash is accepted when the whole of it is a single token.
  if (slash == std::string_view::npos) {
    if (!is_token(base)) return fail("mime: no media type");
    mt.type = util::to_lower(base);
  } else {
    if (!is_token(base.substr(0, slash)) || !is_token(base.substr(slash + 1)))
      return fail("mime: expected token after slash");
    mt.type = util::to_lower(base);
  }
  if (semi == std::string_view::npos) return mt;
  std::string_view rest = text.substr(semi);
  std::map<std::string, std::string> ext;
  while (true) {
    rest = trim_lws(rest);
    if (rest.empty()) break;
    if (!rest.starts_with(';')) return fail("mime: invalid media parameter");
    rest.remove_prefix(1);
    rest = trim_lws(rest);
    // A trailing ";" ends the list without error, so "text/plain;" parses.
    if (rest.empty()) break;  // trailing ";"
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return fail("mime: invalid media parameter");
    std::string key = util::to_lower(trim_lws(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = trim_lws(rest);
    std::string value;
    if (!is_token(key) || !take_value(rest, value)) return fail("mime: invalid media parameter");
    // Extended values are set aside and applied after the loop, so they override the plain
    // parameter of the same name whatever their order. A value that cannot be decoded is dropped
    // without an error.
    if (key.ends_with('*')) {
      std::string decoded;
      if (decode_ext_value(value, decoded)) ext[key.substr(0, key.size() - 1)] = std::move(decoded);
      continue;
    }
    // Only plain parameters are checked for duplicates. A repeated extended parameter simply
    // replaces the earlier one in ext.
    if (mt.params.contains(key)) return fail("mime: duplicate parameter name");
    mt.params[key] = std::move(value);
  }
  for (auto& [k, v] : ext) mt.params[k] = std::move(v);
  return mt;
}

Result<std::vector<MultipartPart>> parse_multipart(std::string_view body, std::string_view boundary,
                                                   size_t max_parts) {
  if (boundary.empty()) return fail("multipart: boundary is empty");
  const std::string dash = "--" + std::string(boundary);

  // What follows "--boundary" decides whether it is a delimiter: "--" closes the body, optional
  // blanks and a line break start a part, anything else is ordinary content.
  enum class Tail { None, Part, Final };
  // nl is taken by value. When it is empty, the line ending is detected from the text, and this
  // happens only for the first delimiter.
  auto tail_at = [&](size_t after, std::string_view nl, size_t& next) {
    std::string_view rest = body.substr(after);
    // "--" directly after the boundary closes the body, whatever follows it.
    if (rest.starts_with("--")) return Tail::Final;
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    if (nl.empty()) {  // line ending not known yet
      if (rest.substr(i).starts_with("\r\n"))
        nl = "\r\n";
      else if (rest.substr(i).starts_with("\n"))
        nl = "\n";
      else
        return Tail::None;
    }
    if (!rest.substr(i).starts_with(nl)) return Tail::None;
    // next is the first byte after the delimiter line's line break, where the part's headers
    // begin.
    next = after + i + nl.size();
    return Tail::Part;
  };

  // The first delimiter starts a line; anything before it is preamble.
  size_t pos = 0, next = 0;
  Tail tail = Tail::None;
  for (size_t from = 0;;) {
    size_t at = body.find(dash, from);
    if (at == std::string_view::npos) return fail("multipart: NextPart: EOF");
    // A boundary string counts only at the start of the body or right after a line feed. "x--b" is
    // skipped, and the search resumes one byte later.
    if (at == 0 || body[at - 1] == '\n') {
      tail = tail_at(at + dash.size(), {}, next);
      if (tail != Tail::None) break;
    }
    from = at + 1;
  }
  std::vector<MultipartPart> parts;
  // A closing delimiter found first gives no parts and no error.
  if (tail == Tail::Final) return parts;
  // Line breaks are CRLF, or bare LF when the first delimiter line ends so.
  const std::string nl = body[next - 1] == '\n' && next >= 2 && body[next - 2] == '\r' ? "\r\n" : "\n";
  // The line break before the boundary belongs to the delimiter, so it is never part of a part's
  // data.
  const std::string delim = nl + dash;
  const std::string blank = nl + nl;

  while (tail == Tail::Part) {
    // Checked before each part is read, so at most max_parts parts are returned.
    if (parts.size() >= max_parts) return fail("multipart: message too large");
    pos = next;
    MultipartPart part;
    // Part headers end at an empty line.
    std::string_view headers_text;
    // A line break straight after the delimiter line means the part has no headers.
    if (body.substr(pos).starts_with(nl)) {
      pos += nl.size();
    } else {
      // headers_text stops just before the blank line, so its last header line carries no line
      // break and parse_part_headers reads it as the final line.
      size_t end = body.find(blank, pos);
      if (end == std::string_view::npos) return fail("multipart: NextPart: EOF");
      headers_text = body.substr(pos, end - pos);
      pos = end + blank.size();
    }
    if (!parse_part_headers(headers_text, part.headers, nl))
      return fail("multipart: NextPart: malformed MIME header line");

    // The content runs to the next line-break + delimiter.
    size_t from = pos;
    while (true) {
      size_t at = body.find(delim, from);
      if (at == std::string_view::npos) return fail("multipart: NextPart: unexpected EOF");
      // A match whose tail is neither "--" nor a line break is ordinary content, and the search
      // resumes one byte past it.
      tail = tail_at(at + delim.size(), nl, next);
      if (tail != Tail::None) {
        part.data.assign(body.substr(pos, at - pos));
        break;
      }
      from = at + 1;
    }

    const std::string& cd = part.headers.get("Content-Disposition");
    if (!cd.empty()) {
      // Only a form-data disposition sets the name and file name. One that fails to parse leaves
      // the name empty.
      if (auto mt = parse_media_type(cd); mt && mt->type == "form-data") {
        if (auto it = mt->params.find("name"); it != mt->params.end()) part.name = it->second;
        // An empty filename parameter leaves is_file false, so the part is treated as a plain
        // value.
        if (auto it = mt->params.find("filename"); it != mt->params.end() && !it->second.empty()) {
          part.filename = base_name(it->second);
          part.is_file = true;
        }
      }
    }
    parts.push_back(std::move(part));
  }
  return parts;
}

}  // namespace zb::http
