#pragma once
// The tracking snippet and its delivery. A tracked page embeds the snippet, a script tag that
// loads the site's loader from /zembrite/<site key>.js; the loader sets the page globals
// ZembriteSiteKey, ZembriteEndpoint and ZembriteHosts (the site's allowed hosts and domain,
// which the script takes for its own when it reads the referrer) and loads the core tracking
// script (static/js/zembrite-sdk.js under the project root, which the build minifies from
// tracker/zembrite-sdk.js) from /zembrite/sdk.js?v=<version>. Where the browser has Trusted
// Types, the loader makes the core script's address through a policy of its own named
// "zembrite", the same in every brand (like the routes and the page globals), so that a page
// that requires Trusted Types allows it with "trusted-types zembrite".
//
// Behaviour on the wire (GET /zembrite/{file} and its alias GET /sdk/{file}; HEAD alike):
// - "sdk.js", "zembrite-sdk.js", "zembrite.js" (any letter case): the core script with a weak
//   ETag W/"zb-sdk-<version>-<size>", Last-Modified, Access-Control-Allow-Origin "*", and
//   Cache-Control immutable for a year when the query's v equals the version, else max-age 0.
// - "<site key>.js" (lower-case ending) or "<site key>": the loader of that live site, with a
//   weak ETag W/"zb-ldr-<key>-<version>-<length>-<first 8 hex digits of the text's SHA-1>" (two
//   loaders of one length, with other hosts or another address, differ) and max-age 0; fetching
//   it stamps the site as seen. It goes out compressed (br or gzip, when it is long enough to gain)
//   with the coding's ETag and Vary: Accept-Encoding. No database: 503 "unavailable".
// - The core script goes out compressed (br or gzip) as the file serving does it, with the
//   coding's ETag (W/"zb-sdk-<version>-<size>-br" or "...-gz") and Vary: Accept-Encoding.
// - If-None-Match, when present, decides alone (for the loader only its exact ETag gives 304;
//   for the core script the file serving's rules: the ETag of the coding sent, a list holding
//   it, "*"); only without it does If-Modified-Since count.
// - A name that is blank, or holds "/", "\", "..", or NUL after decoding, a key of no live
//   site, a missing core file: plain-text 404 "404 page not found".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "http/router.h"
#include "util/error.h"

namespace zb::pipeline {

// <script src="URL" async></script> with the loader URL, HTML-escaped.
std::string BuildSDKEmbedCode(std::string_view base, std::string_view site_key);
// base (trimmed, without trailing "/") + "/zembrite/" + key (trimmed) + ".js".
std::string SDKScriptURL(std::string_view base, std::string_view site_key);
// static/js/zembrite-sdk.js under the project root (relative when no root is set).
std::string SDKCoreJSPath();
// The core script's modification time in Unix seconds; 0 when it cannot be read.
int64_t SDKCoreJSVersion();
// The loader script text; site_hosts become ZembriteHosts, the hosts the tracking script takes
// for the site's own.
std::string BuildSDKSiteLoaderJS(std::string_view site_key, std::string_view collect_url,
                                 std::string_view core_url, const std::vector<std::string>& site_hosts = {});
// A JSON string literal, HTML-safe (<, >, &, U+2028, U+2029 as \u escapes).
std::string quoteJSString(std::string_view text);
// The server's public base address for a request: the configured site URL without trailing
// "/"; else scheme://Host when the Host header is a valid host[:port] (scheme from a trimmed
// X-Forwarded-Proto of http or https sent by a trusted proxy, else the connection's); else "".
std::string requestHost(const http::Request& r);
// requestHost, and whether it was built from the request (no site URL configured): a text that
// holds it then differs by Host and must say so to caches.
struct RequestBase {
  std::string url;
  bool from_request = false;
};
RequestBase request_base(const http::Request& r);

// Stamps sdk_last_seen_at = now on a live site whose stamp is 0 or older than 300 s. The
// process also remembers its own stamps, so a site costs at most one statement per 300 s here
// however many loaders and batches arrive. Errors are ignored.
void recordSDKSeen(int64_t site_id);
void recordSDKSeen(db::Database& db, int64_t site_id, int64_t now);

}  // namespace zb::pipeline
