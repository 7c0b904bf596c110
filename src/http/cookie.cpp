/*
 * Builds Set-Cookie header values from Cookie fields and splits a Cookie request header into name
 * and value pairs. Both directions accept a name only when every byte is a token character.
 * to_header drops invalid value and path bytes and leaves out an invalid domain.
 * parse_cookie_header skips any pair holding an invalid byte.
 */
#include "http/cookie.h"

#include <arpa/inet.h>

#include "http/http_date.h"

namespace zb::http {

namespace {

bool is_token_char(unsigned char c) {
  // Controls, space, DEL and bytes of 0x80 and up are never token characters, and neither are the
  // separators listed below.
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

bool valid_value_byte(unsigned char c) {
  // Space and comma pass here, which is why to_header quotes a value that holds them.
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}
bool valid_path_byte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != ';';
}

std::string_view trim_sp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class Pred>
std::string keep_bytes(std::string_view s, Pred ok) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (ok(static_cast<unsigned char>(c))) out.push_back(c);
  return out;
}

// A host name made of letters, digits, "-" and "_" labels of at most 63 bytes, optionally with a
// leading dot, or an IPv4 address.
bool valid_domain(std::string_view d) {
  in_addr a4;
  // inet_pton needs a terminated string, hence the copy. An IPv4 address is accepted before any
  // label rule applies.
  if (inet_pton(AF_INET, std::string(d).c_str(), &a4) == 1) return true;
  if (d.empty() || d.size() > 255) return false;
  if (d.front() == '.') d.remove_prefix(1);
  if (d.empty() || d.back() == '.') return false;
  bool has_letter = false;
  size_t label = 0;
  char last = '.';
  for (char c : d) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      has_letter = true;
      ++label;
    } else if (c >= '0' && c <= '9') {
      ++label;
    } else if (c == '-') {
      // last starts as '.', so a label may not start with '-'. The checks at '.' and at the end
      // also stop it ending with '-' or being empty: -a.com and a..com both fail.
      if (last == '.') return false;
      ++label;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (label > 63 || label == 0) return false;
      label = 0;
    } else {
      return false;
    }
    last = c;
  }
  // At least one letter or '_' is required, so an all-digit name that is not an IPv4 address, such
  // as 1.2.3, is rejected.
  return last != '-' && label <= 63 && has_letter;
}

constexpr int64_t kYear1601 = -11644473600;  // 1601-01-01T00:00:00Z

}  // namespace

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string Cookie::to_header() const {
  // A name that is not a token yields an empty string instead of a header.
  if (!is_token(name)) return "";
  std::string out;
  out.reserve(name.size() + value.size() + path.size() + 96);
  out.append(name).push_back('=');
  std::string v = keep_bytes(value, valid_value_byte);
  if (v.find_first_of(" ,") != std::string::npos)
    out.append("\"").append(v).append("\"");
  else
    out.append(v);
  if (!path.empty()) out.append("; Path=").append(keep_bytes(path, valid_path_byte));
  if (!domain.empty() && valid_domain(domain))
    out.append("; Domain=").append(domain.front() == '.' ? std::string_view(domain).substr(1) : domain);
  // Expiry instants earlier than kYear1601 are left out, while Max-Age, when set, is still
  // written.
  if (expires_unix && *expires_unix >= kYear1601) out.append("; Expires=").append(http_date(*expires_unix));
  // A negative Max-Age is written as 0, so -5 gives Max-Age=0.
  if (max_age) out.append("; Max-Age=").append(std::to_string(*max_age > 0 ? *max_age : 0));
  if (http_only) out.append("; HttpOnly");
  if (secure) out.append("; Secure");
  switch (same_site) {
    case SameSite::Lax:
      out.append("; SameSite=Lax");
      break;
    case SameSite::Strict:
      out.append("; SameSite=Strict");
      break;
    case SameSite::None:
      out.append("; SameSite=None");
      break;
    case SameSite::Default:
      break;
  }
  return out;
}

void parse_cookie_header(std::string_view line, std::vector<std::pair<std::string, std::string>>& out) {
  while (!line.empty()) {
    size_t semi = line.find(';');
    std::string_view part = trim_sp(line.substr(0, semi));
    line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view name = trim_sp(part.substr(0, eq));
    // A piece without '=' gives an empty value. The value itself is not trimmed, so a= 1 keeps the
    // leading space in " 1".
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (!is_token(name)) continue;
    if (value.size() > 1 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    bool ok = true;
    for (char c : value) ok = ok && valid_value_byte(static_cast<unsigned char>(c));
    if (!ok) continue;
    // Pairs are appended to out in order, duplicates included. For example, a=1; b="x y"; c adds
    // (a, 1), (b, x y) and (c, empty).
    out.emplace_back(std::string(name), std::string(value));
  }
}

}  // namespace zb::http
