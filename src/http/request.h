#pragma once
// An incoming request as handlers see it.
#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"
#include "http/multipart.h"
#include "util/error.h"
#include "util/url.h"

namespace zb::http {

class Request {
 public:
  std::string method;     // as sent ("GET")
  std::string target;     // raw request target ("/a%20b?x=1")
  std::string path;       // decoded path ("/a b")
  std::string raw_path;   // escaped path as sent, without query
  std::string raw_query;  // without "?"
  util::Values query;     // parsed from raw_query once
  Headers headers;
  std::string host;  // Host header
  std::string body;
  std::string remote_addr;  // peer as "ip:port", IPv6 as "[addr]:port"
  bool tls = false;         // always false for now (plain HTTP); kept for code that asks
  int version = 11;         // 10 or 11

  // Escaped path plus "?" and the raw query when there is one.
  std::string request_uri() const;

  // Cookies from every Cookie header, in order; the first of a name wins for cookie(). The
  // headers are read on the first call.
  const std::string* cookie(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> cookies() const;

  // Path wildcards filled by the router ({name}), percent-decoded.
  std::string path_value(std::string_view name) const;
  void set_path_value(std::string name, std::string value);

  // Forms, parsed on first use from the body of POST, PUT and PATCH requests by Content-Type:
  // application/x-www-form-urlencoded or multipart/form-data (repeated fields kept in order).
  // Other types leave the body alone. The error is the first problem met (a bad escape, a
  // malformed multipart body, a bad query); fields that did parse are kept, except for a
  // multipart body, which counts whole or not at all.
  Result<void> parse_form();                           // idempotent
  const util::Values& post_form();                     // body fields only
  const util::Values& form();                          // body fields first, then query fields
  std::string form_value(std::string_view name);       // first value of form()
  std::string post_form_value(std::string_view name);  // first value of post_form()
  const UploadedFile* file(std::string_view field);    // first uploaded file of that field
  const std::vector<UploadedFile>& files();

  // Data attached by middlewares (locale, signed-in user): one slot per type.
  template <class T>
  void attach(T value) {
    for (auto& slot : attached_) {
      if (auto* p = std::any_cast<T>(&slot)) {
        *p = std::move(value);
        return;
      }
    }
    attached_.emplace_back(std::move(value));
  }
  template <class T>
  const T* attached() const {
    for (const auto& slot : attached_)
      if (const auto* p = std::any_cast<T>(&slot)) return p;
    return nullptr;
  }
  template <class T>
  T* attached() {
    for (auto& slot : attached_)
      if (auto* p = std::any_cast<T>(&slot)) return p;
    return nullptr;
  }

  // Empties the request so a connection can read the next one into it.
  void reset();

 private:
  void load_cookies() const;

  mutable bool cookies_loaded_ = false;
  mutable std::vector<std::pair<std::string, std::string>> cookies_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  bool form_parsed_ = false;
  std::optional<Error> form_error_;
  util::Values post_form_, form_;
  std::vector<UploadedFile> files_;
  std::vector<std::any> attached_;
};

}  // namespace zb::http
