// multipart/form-data bodies and media types: the first line is a Content-Type value (its
// boundary, when it names one, splits the rest), the rest the body.
#include <string>

#include "fuzz_check.h"
#include "http/multipart.h"

using namespace zb;

ZB_FUZZ_ENTRY {
  std::string_view in = fuzz::as_text(data, size);
  std::string_view content_type = fuzz::next_field(in);
  std::string boundary;
  if (auto mt = http::parse_media_type(content_type)) {
    fuzz::check(!mt->type.empty(), "a media type without its type");
    if (auto b = mt->params.find("boundary"); b != mt->params.end()) boundary = b->second;
  }
  if (boundary.empty()) boundary = std::string(content_type.substr(0, 70));
  if (boundary.empty()) return 0;
  auto parts = http::parse_multipart(in, boundary, 64);
  if (!parts) {
    fuzz::check(!parts.error().message.empty(), "a multipart error without text");
    return 0;
  }
  fuzz::check(parts->size() <= 64, "more parts than allowed");
  size_t bytes = 0;
  for (const auto& p : *parts) {
    bytes += p.data.size();
    fuzz::check(!p.is_file || p.filename == "/" || p.filename.find('/') == std::string::npos,
                "a file name that is not a base name");
  }
  fuzz::check(bytes <= in.size(), "parts longer than their body");
  return 0;
}
