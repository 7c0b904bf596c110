#pragma once
// The reply a handler builds; the server writes it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/cookie.h"
#include "http/headers.h"

namespace zb::http {

class Request;

// An open file descriptor that closes itself.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;

  void set_cookie(const Cookie& c);  // adds a Set-Cookie header (nothing for an invalid name)

  // Serve a file region without loading it into memory (the server streams it). The file is
  // opened when the reply is written; when it cannot be read in full the connection is closed.
  void set_file_body(std::string path, uint64_t offset, uint64_t length);
  // The same from a file that is already open (what serve_file uses, so the bytes sent are
  // those of the file it examined).
  void set_file_body(std::shared_ptr<const FileHandle> file, uint64_t offset, uint64_t length);
  bool has_file_body() const { return has_file_; }
  void clear_file_body();
  const std::string& file_path() const { return file_path_; }
  const std::shared_ptr<const FileHandle>& file_handle() const { return file_; }
  uint64_t file_offset() const { return file_offset_; }
  uint64_t file_length() const { return file_length_; }

  // Location and a short HTML body for GET. A relative location is resolved against the
  // request path ("../a" from "/x/y/z" gives "/x/a"); a backslash in a local location's path is
  // escaped, so that no browser reads it as another host.
  void redirect(const Request& r, std::string_view location, int code);
  void not_found();  // plain text "404 page not found"

  // A reply completed later, on another thread: the handler takes the resume function and
  // returns; the server writes the reply once resume has been called (once, from any thread) and
  // the handler has returned. Between defer() and resume neither the handler's thread (its
  // middleware included) nor the server touch the reply; a resume function dropped without being
  // called answers 500. Outside a server (a handler called directly) defer() gives a function
  // that does nothing, and the reply is complete when it is called.
  std::function<void()> defer();
  bool deferred() const { return deferred_; }
  // The server's side: hands out the resume functions of this reply.
  struct Resumer {
    virtual std::function<void()> resume_later() = 0;

   protected:
    ~Resumer() = default;
  };
  void set_resumer(Resumer* r) { resumer_ = r; }

  // Empties the reply for the next request on a connection.
  void reset();

 private:
  bool deferred_ = false;
  Resumer* resumer_ = nullptr;
  bool has_file_ = false;
  std::string file_path_;
  std::shared_ptr<const FileHandle> file_;
  uint64_t file_offset_ = 0, file_length_ = 0;
};

// Plain-text error reply: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", status, body = message + "\n". Headers set earlier (Cache-Control...) stay, except
// Content-Length; a file body set earlier is dropped.
void error(Response& w, std::string_view message, int status);

// "OK", "Not Found"...; "" for an unknown code.
std::string_view status_text(int code);

}  // namespace zb::http
