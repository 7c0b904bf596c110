#pragma once
// Compressed forms of text files for the file serving: which coding a request takes (br, then
// gzip), and the file's bytes in that coding, made once per file version and kept in memory.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.h"

namespace zb::http {

enum class Coding { Identity, Gzip, Brotli };

// The Content-Encoding name ("br", "gzip"; "" for identity).
std::string_view coding_name(Coding c);
// The coding an Accept-Encoding value takes best among br and gzip (highest q; br before gzip
// at equal q; "*" stands for any coding it does not name); identity when it takes neither.
Coding choose_coding(std::string_view accept_encoding);
// Text the file serving compresses: text/*, JavaScript, JSON, XML and SVG.
bool compressible_type(std::string_view content_type);
// An entity tag for the coded form: the coding's name joined to the tag's text
// ("\"abc\"" -> "\"abc-br\"", "W/\"abc\"" -> "W/\"abc-gz\"").
std::string coded_etag(std::string_view etag, Coding c);

// Text made per request (a reply body, not a file) in the coding: nothing for identity, for text
// shorter than kMinCodedFileBytes or longer than kMaxCodedFileBytes, when the coder fails, or when
// the coded form is no smaller.
std::optional<std::string> coded_text(std::string_view text, Coding c);

// Files of this size are compressed: smaller ones gain nothing, larger ones are sent as they are.
inline constexpr uint64_t kMinCodedFileBytes = 256;
inline constexpr uint64_t kMaxCodedFileBytes = 4u << 20;
// The coded forms kept in memory at most (bytes, and files: each holds a descriptor); past
// either the cache starts again empty.
inline constexpr size_t kCodedCacheBytes = 64u << 20;
inline constexpr size_t kCodedCacheEntries = 1024;

struct CodedFile {
  std::shared_ptr<const FileHandle> file;  // an in-memory file holding the coded bytes
  uint64_t size = 0;
};

// The open file (examined as st) in the coding, made on first use and kept for its version
// (device, inode, modification time, size). Nothing when the file's size is outside the limits
// above, it cannot be read, or its coded form is no smaller.
std::optional<CodedFile> coded_file(int fd, const struct stat& st, Coding c);

// Empties the cache (for tests).
void clear_coded_files();

}  // namespace zb::http
