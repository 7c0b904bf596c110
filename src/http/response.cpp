/*
 * Implements the reply's helpers: Set-Cookie headers, file bodies given by path or by open handle,
 * redirects, plain-text errors, the defer handshake and reset between requests. A reply carries
 * either a string body or a file region. Setting a file clears body, while error, redirect and
 * reset drop the file. Each file setter empties the other source, so at most one of path and
 * handle is set.
 */
#include "http/response.h"

#include <unistd.h>

#include "http/request.h"
#include "util/fs.h"
#include "util/html.h"

namespace zb::http {

FileHandle::~FileHandle() {
  // A negative descriptor means none is held; copying is deleted, so each descriptor is closed
  // once.
  if (fd_ >= 0) ::close(fd_);
}

void Response::set_cookie(const Cookie& c) {
  std::string v = c.to_header();
  // No header is added when to_header gives an empty string.
  if (!v.empty()) headers.add("Set-Cookie", std::move(v));
}

void Response::set_file_body(std::string path, uint64_t offset, uint64_t length) {
  has_file_ = true;
  file_path_ = std::move(path);
  file_.reset();
  file_offset_ = offset;
  file_length_ = length;
  body.clear();
}

void Response::set_file_body(std::shared_ptr<const FileHandle> file, uint64_t offset, uint64_t length) {
  has_file_ = true;
  file_path_.clear();
  file_ = std::move(file);
  file_offset_ = offset;
  file_length_ = length;
  body.clear();
}

void Response::clear_file_body() {
  has_file_ = false;
  file_path_.clear();
  file_.reset();
  file_offset_ = file_length_ = 0;
}

namespace {

// Whether the location starts with a scheme ("https:").
bool has_scheme(std::string_view s) {
  // Letters are allowed anywhere, and digits, "+", "-" and "." only after the first character; the
  // first other character decides. "mailto:x" gives true, while "1a:b", "/a:b" and a string with
  // no such character give false.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

}  // namespace

void Response::redirect(const Request& r, std::string_view location, int code) {
  std::string url(location);
  // A location with a scheme, or a "//" network-path reference, passes through unchanged.
  if (!has_scheme(url) && !url.starts_with("//")) {
    // A relative reference: resolve it against the request path, keeping query and trailing slash.
    if (url.empty() || url.front() != '/') {
      // The directory is the request path up to its last slash: "b?q=1" from "/x/y" gives
      // "/x/b?q=1".
      std::string dir = r.path.empty() ? "/" : r.path;
      size_t slash = dir.rfind('/');
      dir = dir.substr(0, slash + 1);
      url = dir + url;
    }
    std::string query;
    // The query is cut off so that cleaning never rewrites "." or "/" inside it, and it is
    // appended again afterwards.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = url.ends_with('/');
    url = util::clean_path(url);
    // If the cleaned path lost a trailing slash that the location had, the slash is restored.
    if (trailing && !url.ends_with('/')) url.push_back('/');
    // Browsers read "\" as "/": "/\host" would leave the site.
    for (size_t i = url.find('\\'); i != std::string::npos; i = url.find('\\', i)) url.replace(i, 1, "%5C");
    url += query;
  }
  // Read before Location is set: a Content-Type set by the handler suppresses both the HTML type
  // and the body.
  bool had_type = headers.has("Content-Type");
  headers.set("Location", url);
  if (!had_type && (r.method == "GET" || r.method == "HEAD"))
    headers.set("Content-Type", "text/html; charset=utf-8");
  status = code;
  clear_file_body();
  body.clear();
  // Only GET gets the link body; HEAD gets the Content-Type but no body. An unknown code gives
  // empty link text.
  if (!had_type && r.method == "GET")
    body = "<a href=\"" + util::html_escape(url) + "\">" + std::string(status_text(code)) + "</a>.\n\n";
}

void Response::not_found() {
  error(*this, "404 page not found", 404);
}

std::function<void()> Response::defer() {
  deferred_ = true;
  // deferred_ is set even when there is no resumer.
  if (resumer_ == nullptr) return [] {};
  return resumer_->resume_later();
}

void Response::reset() {
  deferred_ = false;
  status = 200;
  headers.clear();
  // A body buffer over 16384 bytes is released by swapping with an empty string; a smaller one
  // keeps its capacity for the next reply.
  if (body.capacity() > (16u << 10))
    std::string().swap(body);
  else
    body.clear();
  // resumer_ stays set across reset().
  clear_file_body();
}

void error(Response& w, std::string_view message, int status) {
  // The body is replaced below, so a Content-Length set earlier would no longer match it.
  w.headers.del("Content-Length");
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  w.headers.set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.clear_file_body();
  w.body.assign(message);
  w.body.push_back('\n');
}

std::string_view status_text(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace zb::http
