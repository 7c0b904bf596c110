/*
 * Derives the request's path, query and host from its target, and decides from the header fields
 * alone whether the request may be served. parse_request_target handles origin, "*" and absolute
 * targets and decodes the path. check_request_header counts framing, Host and conditional fields
 * in one pass, then refuses the request or copies and joins fields.
 */
#include "http/request_parser.h"

#include "util/strings.h"
#include "util/url.h"

namespace zb::http {

bool parse_request_target(Request& req, bool& asterisk) {
  // Only the path part before "?" is searched for a backslash; the query may hold one.
  std::string_view t = req.target;
  // A raw backslash could turn a cleaned path into another host's address in a Location.
  if (t.substr(0, t.find('?')).find('\\') != std::string_view::npos) return false;
  if (t.starts_with('/')) {
    size_t q = t.find('?');
    req.raw_path.assign(t.substr(0, q));
    if (q != std::string_view::npos) req.raw_query.assign(t.substr(q + 1));
  } else if (t == "*") {
    if (req.method != "OPTIONS") return false;
    req.raw_path = req.path = "*";
    asterisk = true;
    return true;
  } else {
    auto u = util::url_parse_request_uri(t);
    // An absolute target without a scheme is refused like one that fails to parse.
    if (!u || u->scheme.empty()) return false;
    req.raw_path = u->raw_path.empty() ? util::escape_path(u->path) : u->raw_path;
    if (req.raw_path.empty()) req.raw_path = "/";
    req.raw_query = u->raw_query;
    // A host in the target wins: check_request_header copies the Host header only into an empty
    // req.host.
    if (!u->host.empty()) req.host = u->host;
  }
  if (req.raw_path.find('%') == std::string::npos) {
    req.path = req.raw_path;
  } else {
    auto p = util::path_unescape(req.raw_path);
    if (!p) return false;
    req.path = std::move(*p);
  }
  // Parsed without an error pointer; a bad query is reported later by parse_form.
  if (!req.raw_query.empty()) req.query = util::parse_query(req.raw_query);
  return true;
}

HeaderVerdict check_request_header(Request& req) {
  size_t hosts = 0, codings = 0, none_matches = 0, matches = 0;
  const std::string* host = nullptr;
  bool only_chunked = true, close_asked = false;
  for (const auto& [k, v] : req.headers) {
    if (util::iequals(k, "Host")) {
      ++hosts;
      host = &v;
    } else if (util::iequals(k, "Transfer-Encoding")) {
      ++codings;
      // Each Transfer-Encoding value must be exactly "chunked" after trimming, so "gzip, chunked"
      // in HTTP/1.1 is refused with 501.
      only_chunked = only_chunked && util::iequals(util::trim_view(v), "chunked");
    } else if (util::iequals(k, "Connection")) {
      close_asked = close_asked || header_has_token(v, "close");
    } else if (util::iequals(k, "If-None-Match")) {
      ++none_matches;
    } else if (util::iequals(k, "If-Match")) {
      ++matches;
    }
  }
  // A body framed by anything but plain "chunked" has no reliable length: refusing it keeps a
  // second request from hiding inside the first.
  if (codings > 0 && (req.version < 11 || codings > 1 || !only_chunked)) {
    // Any Transfer-Encoding in HTTP/1.0 gets 400; a refused one in HTTP/1.1 gets 501.
    if (req.version < 11) return {400, "400 Bad Request", close_asked};
    return {501, "Unsupported transfer encoding", close_asked};
  }
  if (hosts > 1) return {400, "400 Bad Request: too many Host headers", close_asked};
  if (hosts == 0 && req.version >= 11)
    return {400, "400 Bad Request: missing required Host header", close_asked};
  if (host && req.host.empty()) req.host = *host;
  if (none_matches > 1) req.headers.combine("If-None-Match");
  if (matches > 1) req.headers.combine("If-Match");
  return {0, {}, close_asked};
}

}  // namespace zb::http
