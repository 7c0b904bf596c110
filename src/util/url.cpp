/*
 * Parses and rebuilds URLs and query strings, with percent-escaping that depends on the part of
 * the URL being handled. url_parse cuts off the fragment, then parse_impl splits out the scheme,
 * query, authority (through parse_authority) and path, unescaping each with its Mode. When the
 * path's default escaping would differ from the text, the text is kept in raw_path, so that
 * escaped_path, request_uri and str can give it back. should_escape decides for escape and,
 * through host_char, for unescape's host checks. Values is a multi-map of query parameters that
 * parse_query fills and encode writes back.
 */
#include "util/url.h"

#include "util/ipnet.h"
#include "util/strings.h"

namespace zb::util {

namespace {

enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int unhex(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether c must be percent-encoded in the given part of a URL.
bool should_escape(char c, Mode mode) {
  // Letters and digits are never escaped. Host and zone text also keeps the sub-delimiters, ':',
  // brackets, '<', '>' and '"' as they stand.
  if (is_alnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  // '-', '_', '.' and '~' stay in every mode, and the next group depends on the mode. In Host or
  // Zone mode only '/', '?' and '@' get this far, and they fall through to be escaped.
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // escape("a b/c", PathSegment) gives "a%20b%2Fc"; in Path mode the '/' stays, giving
      // "a%20b/c".
      switch (mode) {
        case Mode::Path:
          return c == '?';
        case Mode::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent:
          return true;
        case Mode::Fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  // Everything else, the space included, is escaped, except that a fragment keeps '!', '(', ')'
  // and '*'.
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    // A query component writes a space as '+', and unescape in the same mode turns it back.
    if (c == ' ' && mode == Mode::QueryComponent) {
      out.push_back('+');
    } else if (should_escape(c, mode)) {
      // Cast to unsigned so that a byte of 0x80 or more splits into two nibbles in 0..15: byte
      // 0xC3 is written as "%C3".
      unsigned char b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kUpperHex[b >> 4]);
      out.push_back(kUpperHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether a host may hold the character, as it stands or escaped: any byte of a non-ASCII
// character, but no blank and no other character that a host is written without.
bool host_char(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || !should_escape(c, Mode::Host);
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two characters after it: a trailing "%4" fails because i + 2 equals the
      // length, while "%41" decodes to 'A'.
      if (i + 2 >= s.size()) return fail("invalid URL escape \"" + std::string(s.substr(i)) + "\"");
      if (!is_hex(s[i + 1]) || !is_hex(s[i + 2]))
        return fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      const char decoded = static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      // In a host, the decoded byte must itself be allowed there, except that "%25" may give '%'.
      // So "%2F" fails while "%5B" passes.
      if (mode == Mode::Host && decoded != '%' && !host_char(decoded))
        return fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\" in host name");
      out.push_back(decoded);
      i += 2;
    } else if (c == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
    } else if (mode == Mode::Host && !host_char(c)) {
      return fail("invalid character \"" + std::string(1, c) + "\" in host name");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool has_ctl(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

// Splits "scheme:rest"; the scheme is empty when the text does not start with one.
std::pair<std::string, std::string_view> get_scheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (is_alpha(c)) continue;
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return {"", raw};
      return {to_lower(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return {"", raw};
  }
  return {"", raw};
}

Result<void> parse_authority(std::string_view authority, Url& u) {
  // The last '@' splits the userinfo from the host, so an earlier unescaped '@' stays in the user
  // or password. The password starts after the first ':'.
  size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host = authority.substr(at + 1);
    size_t colon = userinfo.find(':');
    auto user =
        unescape(colon == std::string_view::npos ? userinfo : userinfo.substr(0, colon), Mode::UserPassword);
    if (!user) return std::unexpected(user.error());
    u.user = *user;
    u.has_user = true;
    if (colon != std::string_view::npos) {
      auto pass = unescape(userinfo.substr(colon + 1), Mode::UserPassword);
      if (!pass) return std::unexpected(pass.error());
      u.password = *pass;
      u.has_password = true;
    }
  }
  // Host: "[v6]:port", "name:port" or "name". The port must be digits.
  size_t port_colon = std::string_view::npos;
  // u.host keeps the port: only its form is checked here, and hostname and port split it later.
  // The port may be empty, as in "host:".
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid port \"" + std::string(after) + "\" after host");
      port_colon = close + 1;
    }
  } else {
    // Without brackets the last ':' starts the port, so for "a:b:80" only "80" is checked.
    port_colon = host.rfind(':');
  }
  if (port_colon != std::string_view::npos) {
    for (char c : host.substr(port_colon + 1))
      if (!is_digit(c))
        return fail("invalid port \"" + std::string(host.substr(port_colon)) + "\" after host");
  }
  auto h = unescape(host, Mode::Host);
  if (!h) return std::unexpected(h.error());
  u.host = *h;
  return {};
}

}  // namespace

std::string query_escape(std::string_view s) {
  return escape(s, Mode::QueryComponent);
}
std::string path_escape(std::string_view s) {
  return escape(s, Mode::PathSegment);
}
std::string escape_path(std::string_view s) {
  return escape(s, Mode::Path);
}
Result<std::string> query_unescape(std::string_view s) {
  return unescape(s, Mode::QueryComponent);
}
Result<std::string> path_unescape(std::string_view s) {
  return unescape(s, Mode::PathSegment);
}

std::string Url::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::port() const {
  std::string_view h = host;
  // After a bracketed host the search starts past ']', so colons inside the address are not taken
  // for the port; without brackets the first ':' is used.
  size_t start = 0;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    start = close + 1;
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::escaped_path() const {
  // raw_path is reused only while it still decodes to path, so after path is changed the escaping
  // is built again.
  if (!raw_path.empty()) {
    auto p = unescape(raw_path, Mode::Path);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return escape_path(path);
}

std::string Url::request_uri() const {
  std::string r = opaque;
  if (r.empty()) {
    r = escaped_path();
    // An empty path is sent as "/"; an opaque starting with "//" gets the scheme put in front of
    // it.
    if (r.empty()) r = "/";
  } else if (r.starts_with("//")) {
    r = scheme + ":" + r;
  }
  // force_query writes a bare '?' back even when the query is empty.
  if (force_query || !raw_query.empty()) r += "?" + raw_query;
  return r;
}

std::string Url::str() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || has_user) {
      // "//" is written only when a host, a path or a user follows it.
      if (!host.empty() || !path.empty() || has_user) out += "//";
      if (has_user) {
        out += escape(user, Mode::UserPassword);
        if (has_password) out += ":" + escape(password, Mode::UserPassword);
        out += "@";
      }
      out += escape(host, Mode::Host);
    }
    std::string p = escaped_path();
    // A path that does not start with '/' gets one after a host, so the two do not run together.
    if (!p.empty() && p.front() != '/' && !host.empty()) out += "/";
    out += p;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + escape(fragment, Mode::Fragment);
  return out;
}

namespace {

Result<Url> parse_impl(std::string_view raw, bool via_request) {
  // Any byte below 0x20, or 0x7f, anywhere fails the whole URL before any splitting.
  if (has_ctl(raw)) return fail("net/url: invalid control character in URL");
  Url u;
  if (raw.empty() && via_request) return fail("empty url");
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto [scheme, rest] = get_scheme(raw);
  u.scheme = scheme;
  // The query starts at the first '?', and a '?' with nothing after it sets force_query so that
  // the '?' is written back.
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  // After a scheme, text that does not start with '/' is opaque and is kept unparsed, as in
  // "mailto:a@b".
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    if (via_request) return fail("invalid URI for request");
    // Without a scheme, a colon before the first '/' is refused, so "1a:b" fails here.
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return fail("first path segment in URL cannot contain colon");
  }
  // A request URI without a scheme keeps "//x/y" as its path; otherwise the text up to the next
  // '/' is the authority.
  if ((!u.scheme.empty() || !via_request) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    std::string_view path_part;
    if (slash != std::string_view::npos) {
      path_part = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    auto a = parse_authority(authority, u);
    if (!a) return std::unexpected(a.error());
    rest = path_part;
  }
  auto p = unescape(rest, Mode::Path);
  if (!p) return std::unexpected(p.error());
  u.path = *p;
  // raw_path keeps the text when default escaping would not give it back: "/a%2Fb" decodes to
  // "/a/b", which escapes to "/a/b", so "/a%2Fb" is kept.
  if (escape_path(u.path) != rest) u.raw_path = std::string(rest);
  return u;
}

}  // namespace

Result<Url> url_parse(std::string_view raw) {
  std::string_view frag;
  // The fragment is cut at the first '#' before anything else is parsed, and an empty fragment is
  // dropped.
  size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    frag = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  auto u = parse_impl(raw, false);
  if (!u) return u;
  if (!frag.empty()) {
    auto f = unescape(frag, Mode::Fragment);
    if (!f) return std::unexpected(f.error());
    u->fragment = *f;
  }
  return u;
}

Result<Url> url_parse_request_uri(std::string_view raw) {
  return parse_impl(raw, true);
}

const std::string& Values::get(std::string_view key) const {
  static const std::string empty;
  auto it = m_.find(key);
  // A missing key and a key with no values both give a reference to one static empty string, which
  // stays valid after the call.
  if (it == m_.end() || it->second.empty()) return empty;
  return it->second.front();
}

const std::vector<std::string>* Values::all(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

bool Values::has(std::string_view key) const {
  return m_.find(key) != m_.end();
}

void Values::add(std::string key, std::string value) {
  m_[std::move(key)].push_back(std::move(value));
}

void Values::set(std::string key, std::string value) {
  // operator[] creates the key when it is absent; old values are cleared, so the key holds exactly
  // value.
  auto& v = m_[std::move(key)];
  v.clear();
  v.push_back(std::move(value));
}

void Values::del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

// Writes each value as its own key=value pair joined by '&', with query escaping on both sides, so
// a space becomes '+'.
std::string Values::encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string ek = query_escape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += ek;
      out.push_back('=');
      out += query_escape(v);
    }
  }
  return out;
}

Values parse_query(std::string_view raw, std::string* first_error) {
  Values out;
  // Keeps only the first error, and only when first_error is given and still empty; parsing goes
  // on after an error.
  auto note = [&](std::string e) {
    if (first_error && first_error->empty()) *first_error = std::move(e);
  };
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair holding ';' is skipped and reported: "a=1&b;c=2&&d" gives a=["1"], d=[""] and the
    // semicolon error.
    if (pair.find(';') != std::string_view::npos) {
      note("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = unescape(pair.substr(0, eq), Mode::QueryComponent);
    if (!k) {
      note(k.error().message);
      continue;
    }
    std::string v;
    // A key without '=' gets an empty value; a pair whose key or value fails to unescape is
    // dropped.
    if (eq != std::string_view::npos) {
      auto dv = unescape(pair.substr(eq + 1), Mode::QueryComponent);
      if (!dv) {
        note(dv.error().message);
        continue;
      }
      v = std::move(*dv);
    }
    out.add(std::move(*k), std::move(v));
  }
  return out;
}

bool is_host_name(std::string_view host) {
  // Text with a ':' is treated as an IP literal, and the answer is whether ParseIP accepts it.
  if (host.find(':') != std::string_view::npos) return ParseIP(host).has_value();
  // Otherwise the host must be a dotted name of at most 253 bytes, with labels of 1 to 63 letters,
  // digits, '-' or '_'. So "a..b", ".a" and "a." are false.
  if (host.empty() || host.size() > 253) return false;
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace zb::util
