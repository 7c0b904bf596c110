/*
 * Builds the request's derived views on demand: cookies from the Cookie headers, path values set
 * by the router, and form fields and uploads from the body and query. Cookies and forms are each
 * parsed at most once, guarded by cookies_loaded_ and form_parsed_. Every form accessor goes
 * through parse_form, so they may be called in any order. reset() clears these flags and caches so
 * that one object can carry the next request on a connection.
 */
#include "http/request.h"

#include "http/cookie.h"
#include "util/strings.h"

namespace zb::http {

std::string Request::request_uri() const {
  // The escaped path as sent is preferred; only a request without one has its decoded path escaped
  // again.
  std::string out = raw_path.empty() ? util::escape_path(path) : raw_path;
  if (out.empty()) out.push_back('/');
  if (!raw_query.empty()) out.append("?").append(raw_query);
  return out;
}

void Request::load_cookies() const {
  if (cookies_loaded_) return;
  // The flag is set before parsing, so a later call never appends the same cookies twice; both
  // members are mutable so that const readers can fill the cache.
  cookies_loaded_ = true;
  // Header names compare case-insensitively and cookies are appended in header order, which is why
  // the first cookie of a name wins in cookie().
  for (const auto& [name, value] : headers)
    if (util::iequals(name, "Cookie")) parse_cookie_header(value, cookies_);
}

const std::string* Request::cookie(std::string_view name) const {
  load_cookies();
  // The returned pointer points into cookies_ and stays valid until reset() clears it.
  for (const auto& c : cookies_)
    if (c.first == name) return &c.second;
  return nullptr;
}

std::vector<std::pair<std::string, std::string>> Request::cookies() const {
  load_cookies();
  return cookies_;
}

std::string Request::path_value(std::string_view name) const {
  for (const auto& [k, v] : path_values_)
    if (k == name) return v;
  return "";
}

void Request::set_path_value(std::string name, std::string value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

Result<void> Request::parse_form() {
  if (!form_parsed_) {
    // Set before any parsing, so a failed parse is not retried: later calls return the cached
    // form_error_.
    form_parsed_ = true;
    std::string err;
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      std::string ct = headers.get("Content-Type");
      if (ct.empty()) ct = "application/octet-stream";
      auto mt = parse_media_type(ct);
      if (!mt) {
        err = mt.error().message;
      } else if (mt->type == "application/x-www-form-urlencoded") {
        post_form_ = util::parse_query(body, &err);
      } else if (mt->type == "multipart/form-data") {
        auto b = mt->params.find("boundary");
        if (b == mt->params.end() || b->second.empty()) {
          err = "no multipart boundary param in Content-Type";
        } else if (auto parts = parse_multipart(body, b->second); !parts) {
          err = parts.error().message;
        } else {
          for (auto& p : *parts) {
            if (p.name.empty()) continue;
            if (p.is_file) {
              // Braced initializers run left to right, so the part's Content-Type is read before
              // its headers are moved.
              UploadedFile f{p.name, p.filename, p.headers.get("Content-Type"), std::move(p.headers),
                             std::move(p.data)};
              files_.push_back(std::move(f));
            } else {
              post_form_.add(p.name, std::move(p.data));
            }
          }
        }
      }
    }
    // Body fields are copied first and query values are appended after them, so form_value prefers
    // the body.
    form_ = post_form_;
    for (const auto& [k, vs] : query.map())
      for (const auto& v : vs) form_.add(k, v);
    // The query was parsed earlier without error reporting; it is parsed again only to report a
    // bad query, and only when the body gave no error, so the first problem met is kept.
    if (err.empty() && !raw_query.empty()) util::parse_query(raw_query, &err);
    if (!err.empty()) form_error_ = Error(err);
  }
  if (form_error_) return std::unexpected(*form_error_);
  return {};
}

const util::Values& Request::post_form() {
  (void)parse_form();
  return post_form_;
}

const util::Values& Request::form() {
  (void)parse_form();
  return form_;
}

std::string Request::form_value(std::string_view name) {
  return form().get(name);
}

std::string Request::post_form_value(std::string_view name) {
  return post_form().get(name);
}

const UploadedFile* Request::file(std::string_view field) {
  for (const auto& f : files())
    if (f.field == field) return &f;
  return nullptr;
}

const std::vector<UploadedFile>& Request::files() {
  (void)parse_form();
  return files_;
}

// remote_addr is left untouched, so it carries over to the next request read into this object.
void Request::reset() {
  method.clear();
  target.clear();
  path.clear();
  raw_path.clear();
  raw_query.clear();
  query = util::Values();
  headers.clear();
  host.clear();
  // A large upload's buffer is not kept for the rest of the connection.
  if (body.capacity() > (16u << 10))
    std::string().swap(body);
  else
    body.clear();
  tls = false;
  version = 11;
  cookies_loaded_ = false;
  cookies_.clear();
  path_values_.clear();
  form_parsed_ = false;
  form_error_.reset();
  post_form_ = util::Values();
  form_ = util::Values();
  files_.clear();
  attached_.clear();
}

}  // namespace zb::http
