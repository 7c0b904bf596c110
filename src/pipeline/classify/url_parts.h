#pragma once
// URL text as trackers and browsers send it, read piece by piece so that one bad piece (an
// escape in a fragment, user information, a stray "%") never makes the rest unreadable: the
// pieces of a URL as written, page paths in one form, query pairs that keep ";", and cuts that
// never split a character or an escape.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/url.h"

namespace zb::pipeline {

// "scheme://userinfo@host:port/path?query#fragment" split as written; nothing is decoded.
struct UrlParts {
  std::string_view scheme;     // without ":"; empty when the text starts with none
  bool has_authority = false;  // "//" follows the scheme, or starts the text
  std::string_view userinfo;   // before the last "@" of the authority
  bool has_userinfo = false;
  std::string_view host;  // host and port as written ("[::1]:8080")
  std::string_view path;
  std::string_view query;  // without "?"
  bool has_query = false;
  std::string_view fragment;  // without "#"
  bool has_fragment = false;
};
UrlParts split_url(std::string_view text);

// The host of "name", "name:port" or "[v6]:port" in lower case, without port, brackets and a
// trailing dot; "" when it is no host (a port that is not digits, an unclosed "[", blanks or
// control characters, an escape).
std::string host_name(std::string_view host_and_port);

// A page path in its one stored form: escapes of valid UTF-8 decoded; escapes of "#", "?", "/",
// "%" and of control characters kept (decoding them would change the path); bytes that are no
// UTF-8, control characters and a "%" that starts no escape written as escapes; blanks at
// either end written as escapes, so trimming never changes the path. Escapes are written in
// upper case. The form is stable: a path in this form comes back unchanged.
std::string canonical_path(std::string_view path);

// Query pairs decoded like util::parse_query, except that ";" is data, not a reason to drop the
// pair. Pairs that do not decode are dropped.
util::Values parse_query_pairs(std::string_view raw_query);

// A query key or value decoded without failing: "+" is a blank, a "%" that starts no escape
// stays as it is ("100%" is "100%").
std::string query_unescape_lenient(std::string_view s);

// Query pairs split at "&" only (";" is data) and decoded with query_unescape_lenient, so that no
// pair is lost: "q=100%" is the pair q, "100%".
util::Values parse_query_lenient(std::string_view raw_query);

// The longest head of s of at most max_bytes that splits neither a UTF-8 character nor a "%XX"
// escape, nor a UTF-8 character written as escapes ("%E4%B8%AD").
std::string_view cut_url_text(std::string_view s, size_t max_bytes);

// cut_url_text for URL text whose query pairs are read afterwards: when the cut falls inside the
// key of the query's last pair, that pair is left out with the "&" or "?" before it, as the front
// of a key names another key ("...?topic=x" cut after "to"). A pair whose value was cut keeps the
// front of its value, as a column keeps the front of its text.
std::string_view cut_url_text_at_pairs(std::string_view s, size_t max_bytes);

}  // namespace zb::pipeline
