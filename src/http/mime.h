#pragma once
// Content types: by file extension, and sniffed from the first bytes of a body.
#include <string>
#include <string_view>

namespace zb::http {

// ".css" -> "text/css; charset=utf-8"; "" for an unknown extension. Letter case is ignored.
std::string mime_type_by_ext(std::string_view ext);
// The same without a copy (the text is static).
std::string_view mime_type_view(std::string_view ext);

// The content type of a body judged from its first 512 bytes: HTML, XML, PDF, PostScript, text
// with a byte-order mark, common image, audio, video, font and archive signatures, then
// "text/plain; charset=utf-8" when no byte looks binary, else "application/octet-stream".
std::string sniff_content_type(std::string_view first_bytes);

}  // namespace zb::http
