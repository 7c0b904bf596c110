/*
 * Parses a URL string into a WebUrl the way the URL Standard's basic parser does, resolving
 * against an optional base, and writes it back with href. parse_web_url trims the input and runs
 * one pass of a state machine over it, collecting text in a buffer. It hands authority text to
 * parse_web_host, which turns it into a normalized IPv6, IPv4, IDNA domain or opaque host. The
 * percent-encode sets decide which bytes each part escapes, and file URLs are refused wherever
 * they would arise.
 */
#include "util/web_url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <memory>

#include "util/utf8.h"

namespace zb::util {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The standard's percent-encode sets, as tests on one byte (bytes past ASCII are always encoded).
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets nest: Query lies inside SpecialQuery and Path, and Path lies inside Userinfo. Example:
// "?" is escaped in a path segment but kept in a query, and "@" is escaped only in userinfo.
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::Query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::SpecialQuery:
      return in_set(b, EncodeSet::Query) || b == '\'';
    case EncodeSet::Path:
      return in_set(b, EncodeSet::Query) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
    case EncodeSet::Userinfo:
      return in_set(b, EncodeSet::Path) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' ||
             (b >= '[' && b <= ']') || b == '|';
  }
  return true;
}

// Each byte is escaped on its own, so "é" (C3 A9) in a path becomes "%C3%A9".
void encode_into(std::string& out, char c, EncodeSet set) {
  const auto b = static_cast<unsigned char>(c);
  if (!in_set(b, set)) {
    out.push_back(c);
    return;
  }
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is kept as written; decoded bytes need not be UTF-8,
    // which domain_to_ascii checks later.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool forbidden_host_code_point(char c) {
  // The explicit length 17 keeps the leading NUL inside the view; a bare literal would end before
  // it.
  static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
  return kForbidden.find(c) != std::string_view::npos;
}

bool forbidden_domain_code_point(char c) {
  const auto b = static_cast<unsigned char>(c);
  return forbidden_host_code_point(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

// ---- IPv4 -------------------------------------------------------------------------------

// An IPv4 number ("0x" hexadecimal, a leading "0" octal, else decimal); values saturate past
// 2^32, which every caller refuses.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  // Examples: "0x1F" gives 31, "010" gives 8, "08" fails on the 8, and a bare "0x" gives 0.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    int d = radix == 16 ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
    if (d < 0 || d >= radix) return std::nullopt;
    v = std::min<uint64_t>(v * radix + d, uint64_t{1} << 40);
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  while (true) {
    size_t dot = s.find('.', from);
    parts.push_back(s.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  // One trailing dot is allowed, so "1.2.3.4." still ends in a number; a lone empty label does
  // not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  // Hex forms count too, so "foo.0x10" ends in a number and is then refused by parse_ipv4, because
  // "foo" is no number.
  return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("IPv4 address with too many parts");
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail("IPv4 address with a part that is no number");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("IPv4 address part out of range");
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("IPv4 address out of range");
  uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

// ---- IPv6 -------------------------------------------------------------------------------

Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail("IPv6 address starts with a single colon");
    p += 2;
    // A leading "::" marks the compression at piece 1; its zero pieces appear when the pieces
    // after it are moved to the end.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return fail("IPv6 address with too many pieces");
    if (at(p) == ':') {
      if (compress != -1) return fail("IPv6 address compressed twice");
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // At most four hex digits are taken, so "12345::" fails on the fifth digit as an invalid code
    // point.
    while (length < 4 && p < in.size() && hex_value(in[p]) >= 0) {
      value = value * 16 + hex_value(in[p]);
      ++p, ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail("IPv4 part of an IPv6 address is empty");
      p -= length;
      if (piece > 6) return fail("IPv4 part of an IPv6 address comes too late");
      int seen = 0;
      while (p < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return fail("IPv4 part of an IPv6 address is malformed");
        }
        if (!is_digit(at(p))) return fail("IPv4 part of an IPv6 address is malformed");
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return fail("IPv4 part of an IPv6 address has a leading zero");
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return fail("IPv4 part of an IPv6 address out of range");
          ++p;
        }
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail("IPv4 part of an IPv6 address is too short");
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return fail("IPv6 address ends with a colon");
    } else if (p < in.size()) {
      return fail("IPv6 address holds an invalid code point");
    }
    a[piece++] = static_cast<uint16_t>(value);
  }
  if (compress != -1) {
    // The pieces written after the compression point move to the end. Example: "1::2" writes 1 and
    // 2 at pieces 0 and 2 with compress 2, and one swap moves the 2 to piece 7, giving
    // 1,0,0,0,0,0,0,2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return fail("IPv6 address too short");
  }
  return a;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
  // best_len starts at 1, so only a run of two or more zero pieces is compressed, and on a tie the
  // first run wins.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  static constexpr char kLowerHex[] = "0123456789abcdef";
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After a piece its ":" is already written, so the run adds one more colon; at the start it
      // needs both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    for (uint16_t v = a[i]; v || piece.empty(); v >>= 4) piece.insert(piece.begin(), kLowerHex[v & 0xF]);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// ---- domains ----------------------------------------------------------------------------

struct IdnaDeleter {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// UTS #46 ToASCII as the URL Standard asks for it: nontransitional, CheckBidi and CheckJoiners
// on; CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off (the errors of the checks that are
// off are not failures).
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Pure ASCII without an "xn--" label only needs lower-casing and skips ICU; labels in Punycode
  // go through ICU so they get checked.
  if (ascii) {
    bool punycode = false;
    for (std::string_view label : split_dots(domain))
      if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
          label[3] == '-')
        punycode = true;
    if (!punycode) {
      std::string out = domain;
      for (char& c : out) c = lower(c);
      return out;
    }
  }
  if (!utf8_valid(domain)) return fail("host is not UTF-8");
  UErrorCode err = U_ZERO_ERROR;
  // There is one ICU instance per thread, opened on the first call that reaches here and closed
  // when the thread ends.
  thread_local std::unique_ptr<UIDNA, IdnaDeleter> idna(
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                          UIDNA_NONTRANSITIONAL_TO_UNICODE,
                      &err));
  if (!idna || U_FAILURE(err)) return fail("IDNA is not available");
  // This leaves room for four output bytes per input byte plus slack; a result longer than the
  // buffer makes ICU set an error code, which fails at the next test.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  err = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &err);
  if (U_FAILURE(err)) return fail("host cannot be written in ASCII");
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // info.errors holds per-label findings that leave err untouched; only those outside the ignored
  // set reject the host.
  if ((info.errors & ~kIgnored) != 0) return fail("host is not a valid domain");
  out.resize(static_cast<size_t>(n));
  if (out.empty()) return fail("host is empty");
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

namespace {

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

Result<std::string> parse_web_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return fail("IPv6 host without its closing bracket");
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::unexpected(a.error());
    return "[" + serialize_ipv6(*a) + "]";
  }
  if (!special) {
    // A host of a non-special scheme stays opaque: it is neither decoded nor lower-cased, "%"
    // passes, and only controls and bytes past ASCII are escaped.
    std::string out;
    for (char c : input) {
      if (c != '%' && forbidden_host_code_point(c)) return fail("host holds a forbidden code point");
      encode_into(out, c, EncodeSet::C0Control);
    }
    return out;
  }
  // Special hosts are percent-decoded before IDNA, so "EX%41MPLE.com" becomes "example.com".
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  if (std::any_of(ascii->begin(), ascii->end(), forbidden_domain_code_point))
    return fail("host holds a forbidden code point");
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool WebUrl::special() const {
  return is_special_scheme(scheme);
}

std::string WebUrl::host_port() const {
  std::string out = host.value_or("");
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string WebUrl::path_text() const {
  // An opaque path is held whole in path[0]; a hierarchical one is a list of segments, each
  // written after a "/".
  if (opaque_path) return path.empty() ? "" : path[0];
  std::string out;
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

std::string WebUrl::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_port();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += path_text();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

namespace {

bool single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

bool double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

enum class St {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

Result<WebUrl> parse_web_url(std::string_view raw, const WebUrl* base) {
  // Leading and trailing C0 controls and spaces go, and so does every tab and line break.
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string in;
  for (char c : raw.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);
  // Valid UTF-8 here means that escaping the bytes past ASCII always escapes whole characters.
  if (!utf8_valid(in)) return fail("URL is not UTF-8");

  WebUrl url;
  St state = St::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<ptrdiff_t>(in.size());
  // p runs one past the end, so each state gets an end-of-input step with c as NUL. "--p" hands
  // the same character to the next state, and a signed p can be set to -1 to restart at 0.
  for (ptrdiff_t p = 0; p <= n; ++p) {
    const bool eof = p == n;
    const char c = eof ? '\0' : in[static_cast<size_t>(p)];
    auto remaining_starts_with = [&](char x) { return p + 1 < n && in[static_cast<size_t>(p + 1)] == x; };
    // "/", and in a special URL "\" too (the scheme may be the base's, taken in this step).
    auto is_slash = [&] { return !eof && (c == '/' || (url.special() && c == '\\')); };
    // slash is taken before the switch for the states whose scheme is already fixed; Relative
    // calls is_slash itself after setting the scheme.
    const bool slash = is_slash();
    switch (state) {
      case St::SchemeStart:
        if (!eof && is_alpha(c)) {
          buffer.push_back(lower(c));
          state = St::Scheme;
        } else {
          state = St::NoScheme;
          --p;
        }
        break;
      case St::Scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer.push_back(lower(c));
        } else if (!eof && c == ':') {
          url.scheme = buffer;
          buffer.clear();
          if (url.scheme == "file") return fail("file URLs are not supported");
          // A special scheme equal to the base's allows relative input, so "http:foo" against an
          // http base resolves like "foo".
          if (url.special() && base && base->scheme == url.scheme) {
            state = St::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = St::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = St::PathOrAuthority;
            ++p;
          } else {
            // Anything else, such as "mailto:x@y", keeps the rest of the input as one opaque path
            // string.
            url.opaque_path = true;
            url.path.assign(1, "");
            state = St::OpaquePath;
          }
        } else {
          // This was no scheme after all (as in "a/b:c"), so parsing starts over from the first
          // character in NoScheme.
          buffer.clear();
          state = St::NoScheme;
          p = -1;
        }
        break;
      case St::NoScheme:
        // Against a base with an opaque path, only a fragment-only input such as "#x" resolves,
        // keeping the base's path and query; empty input fails too, since c is NUL at the end.
        if (!base || (base->opaque_path && c != '#')) return fail("relative URL without a base");
        if (base->opaque_path) {
          url.scheme = base->scheme;
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          url.fragment = "";
          state = St::Fragment;
        } else if (base->scheme == "file") {
          return fail("file URLs are not supported");
        } else {
          state = St::Relative;
          --p;
        }
        break;
      case St::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state = St::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = St::Relative;
          --p;
        }
        break;
      case St::PathOrAuthority:
        if (c == '/') {
          state = St::Authority;
        } else {
          state = St::Path;
          --p;
        }
        break;
      case St::Relative:
        url.scheme = base->scheme;
        if (is_slash()) {
          state = St::RelativeSlash;
        } else {
          // Input that does not start with a slash inherits the whole base; at end of input the
          // result equals the base without its fragment.
          url.username = base->username, url.password = base->password, url.host = base->host;
          url.port = base->port, url.path = base->path, url.query = base->query;
          if (!eof && c == '?') {
            url.query = "";
            state = St::Query;
          } else if (!eof && c == '#') {
            url.fragment = "";
            state = St::Fragment;
          } else if (!eof) {
            url.query.reset();
            // A relative path replaces the base's last segment: base "/a/b" with "c" gives "/a/c".
            if (!url.path.empty()) url.path.pop_back();
            state = St::Path;
            --p;
          }
        }
        break;
      case St::RelativeSlash:
        if (url.special() && slash) {
          state = St::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/' && !eof) {
          state = St::Authority;
        } else {
          url.username = base->username, url.password = base->password, url.host = base->host;
          url.port = base->port;
          state = St::Path;
          --p;
        }
        break;
      case St::SpecialAuthoritySlashes:
        state = St::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/'))
          ++p;
        else
          --p;
        break;
      case St::SpecialAuthorityIgnoreSlashes:
        if (eof || (c != '/' && c != '\\')) {
          state = St::Authority;
          --p;
        }
        break;
      case St::Authority:
        if (!eof && c == '@') {
          // Each "@" flushes the buffer into userinfo. A later "@" shows that the earlier one
          // belonged to the userinfo, so it is put back escaped.
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char x : buffer) {
            // Only the first ":" splits the user from the password; any later ones are escaped
            // into the password.
            if (x == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            encode_into(password_token_seen ? url.password : url.username, x, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (eof || slash || c == '?' || c == '#') {
          if (at_sign_seen && buffer.empty()) return fail("credentials without a host");
          p -= static_cast<ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = St::Host;
        } else {
          buffer.push_back(c);
        }
        break;
      case St::Host:
        // Colons inside "[...]" belong to an IPv6 address and do not start the port.
        if (!eof && c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("port without a host");
          auto host = parse_web_host(buffer, url.special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = St::Port;
        } else if (eof || slash || c == '?' || c == '#') {
          --p;
          if (url.special() && buffer.empty()) return fail("special URL without a host");
          auto host = parse_web_host(buffer, url.special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = St::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;
      case St::Port:
        if (!eof && is_digit(c)) {
          buffer.push_back(c);
          // Capping at twelve digits keeps std::stoull within range, while leading zeros such as
          // "0080" still parse as 80.
          if (buffer.size() > 12) return fail("port out of range");
        } else if (eof || slash || c == '?' || c == '#') {
          if (!buffer.empty()) {
            const uint64_t port = std::stoull(buffer);
            if (port > 65535) return fail("port out of range");
            url.port = static_cast<uint16_t>(port);
            if (url.port == default_port(url.scheme)) url.port.reset();
            buffer.clear();
          }
          state = St::PathStart;
          --p;
        } else {
          return fail("port holds a character that is no digit");
        }
        break;
      case St::PathStart:
        if (url.special()) {
          state = St::Path;
          if (!slash) --p;
        } else if (!eof && c == '?') {
          url.query = "";
          state = St::Query;
        } else if (!eof && c == '#') {
          url.fragment = "";
          state = St::Fragment;
        } else if (!eof) {
          state = St::Path;
          if (c != '/') --p;
        }
        break;
      case St::Path:
        if (eof || slash || c == '?' || c == '#') {
          // At ".." the last segment goes; when ".." ends the input, an empty segment keeps a
          // trailing "/". So "/a/b/.." gives "/a/", and "/a/b/../c" gives "/a/c".
          if (double_dot(buffer)) {
            if (!url.path.empty()) url.path.pop_back();
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (!eof && c == '?') {
            url.query = "";
            state = St::Query;
          } else if (!eof && c == '#') {
            url.fragment = "";
            state = St::Fragment;
          }
        } else {
          encode_into(buffer, c, EncodeSet::Path);
        }
        break;
      case St::OpaquePath:
        if (!eof && c == '?') {
          url.query = "";
          state = St::Query;
        } else if (!eof && c == '#') {
          url.fragment = "";
          state = St::Fragment;
        } else if (!eof) {
          // Opaque paths keep spaces and printable ASCII as written, and escape only controls and
          // bytes past ASCII.
          encode_into(url.path[0], c, EncodeSet::C0Control);
        }
        break;
      case St::Query:
        if (eof || c == '#') {
          for (char x : buffer)
            encode_into(*url.query, x, url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (!eof) {
            url.fragment = "";
            state = St::Fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case St::Fragment:
        if (!eof) encode_into(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
  }
  return url;
}

}  // namespace zb::util
