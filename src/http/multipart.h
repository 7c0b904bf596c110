#pragma once
// multipart/form-data bodies and the media-type parameters they depend on.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"
#include "util/error.h"

namespace zb::http {

struct UploadedFile {
  std::string field, filename, content_type;
  Headers headers;
  std::string data;
};

// A media type and its parameters: `text/html; charset="utf-8"` gives "text/html" (lower case)
// and {charset: utf-8} (parameter names in lower case). RFC 2231 "name*=utf-8''%E2%82%AC" values
// are decoded. An error for text that is not a media type.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
Result<MediaType> parse_media_type(std::string_view text);

struct MultipartPart {
  std::string name;      // form field name ("" when the part has none)
  std::string filename;  // base name of the file, "" for a plain value
  bool is_file = false;
  Headers headers;
  std::string data;
};

// Splits a complete body by its boundary. Parts are returned in body order. The body must hold the
// closing delimiter; a missing first boundary, bad part headers or more than max_parts parts are
// errors.
Result<std::vector<MultipartPart>> parse_multipart(std::string_view body, std::string_view boundary,
                                                   size_t max_parts = 1000);

}  // namespace zb::http
