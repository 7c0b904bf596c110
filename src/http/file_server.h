#pragma once
// Serving files from disk with conditional requests and byte ranges.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

namespace zb::http {

// Serves one regular file: Content-Type by extension, else sniffed from the first 512 bytes
// (a Content-Type the caller set is kept); Last-Modified and a strong ETag made of the
// modification time and size (a caller's ETag is kept); If-Match / If-Unmodified-Since (412),
// If-None-Match (weak compare, lists, "*"; when present If-Modified-Since is not evaluated) and
// If-Modified-Since (304); a single byte range with If-Range (206, or 416 with Content-Range
// "bytes */size"); several ranges get the whole file (200). HEAD gets the headers only.
// Text (text/*, JavaScript, JSON, XML, SVG) of 256 bytes to 4 MiB goes out compressed when the
// request's Accept-Encoding takes br or gzip (br first): the coded form, made once per file
// version and kept in memory (content_coding.h), is then the representation, with
// Content-Encoding, an ETag of its own (the plain one with "-br" or "-gz" joined to its text),
// its own length, and ranges and If-Range over its bytes; such files always answer with
// Vary: Accept-Encoding.
// Missing files and anything that is not a regular file (directories, devices, pipes) answer
// 404, unreadable ones 403. A request path holding a ".." segment is refused with 400. The path
// is opened as given, symbolic links followed: file routes use serve_file_beneath or file_server.
void serve_file(const Request& r, Response& w, const std::string& fs_path);

// Serves rel, a path relative to root_dir, as serve_file does; neither ".." nor a symbolic link
// can lead outside root_dir (404 then). The folder is opened for each call: for routes with few
// requests; file_server keeps its folder open.
void serve_file_beneath(const Request& r, Response& w, const std::string& root_dir, std::string_view rel);

// A handler serving files below root_dir: the path is r.path with strip_prefix removed (a path
// without the prefix answers 404), cleaned as an absolute path. Directories answer 404 (never a
// listing or an index page); a path ending in "/index.html" is redirected to "./" (301) and a
// file asked for with a trailing slash to "../name". Symbolic links are followed only while they
// stay inside root_dir; one that leads out answers 404. The handler keeps the descriptors of the
// small files it served (http/open_file_cache.h), so a file asked for again costs a stat of its
// path while it stays the same file.
// on_file, when given, is called for each regular file found before the reply is made, with the
// cleaned path below root_dir and the file's modification time (Unix seconds): headers it sets
// go out with the reply (a 304 included), so they cost no look at the file of their own.
using FileHook = std::function<void(const Request& r, Response& w, std::string_view name, int64_t mtime)>;
Handler file_server(std::string root_dir, std::string strip_prefix, FileHook on_file = {});

}  // namespace zb::http
