/*
 * Maps file extensions to content types and guesses a body's type from its first bytes. Extension
 * lookup lower-cases the key and binary-searches a sorted table, and a static_assert checks that
 * order at compile time. Sniffing tries, in order: HTML tag openings and an XML declaration after
 * leading white space, exact byte prefixes, masked byte patterns, an MP4 file-type box, and
 * finally a scan for binary control bytes. The first test that matches decides, so the order of
 * the tests and tables settles overlapping signatures.
 */
#include "http/mime.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace zb::http {

namespace {

// Both fields view string literals, so mime_type_view can return the type without copying and the
// view stays valid for the life of the program.
struct ExtType {
  std::string_view ext, type;
};

// Sorted by extension (lower case) for binary search.
constexpr std::array kExtTypes = {
    ExtType{".aac", "audio/aac"},
    ExtType{".apng", "image/apng"},
    ExtType{".atom", "application/atom+xml"},
    ExtType{".avif", "image/avif"},
    ExtType{".bmp", "image/bmp"},
    ExtType{".css", "text/css; charset=utf-8"},
    ExtType{".csv", "text/csv; charset=utf-8"},
    ExtType{".eot", "application/vnd.ms-fontobject"},
    ExtType{".flac", "audio/flac"},
    ExtType{".gif", "image/gif"},
    ExtType{".gz", "application/gzip"},
    ExtType{".htm", "text/html; charset=utf-8"},
    ExtType{".html", "text/html; charset=utf-8"},
    ExtType{".ico", "image/x-icon"},
    ExtType{".jpeg", "image/jpeg"},
    ExtType{".jpg", "image/jpeg"},
    ExtType{".js", "text/javascript; charset=utf-8"},
    ExtType{".json", "application/json"},
    ExtType{".jsonld", "application/ld+json"},
    ExtType{".map", "application/json"},
    ExtType{".md", "text/markdown; charset=utf-8"},
    ExtType{".mjs", "text/javascript; charset=utf-8"},
    ExtType{".mp3", "audio/mpeg"},
    ExtType{".mp4", "video/mp4"},
    ExtType{".oga", "audio/ogg"},
    ExtType{".ogg", "audio/ogg"},
    ExtType{".ogv", "video/ogg"},
    ExtType{".otf", "font/otf"},
    ExtType{".pdf", "application/pdf"},
    ExtType{".png", "image/png"},
    ExtType{".rss", "application/rss+xml"},
    ExtType{".svg", "image/svg+xml"},
    ExtType{".tar", "application/x-tar"},
    ExtType{".tif", "image/tiff"},
    ExtType{".tiff", "image/tiff"},
    ExtType{".ttf", "font/ttf"},
    ExtType{".txt", "text/plain; charset=utf-8"},
    ExtType{".wasm", "application/wasm"},
    ExtType{".wav", "audio/wav"},
    ExtType{".weba", "audio/webm"},
    ExtType{".webm", "video/webm"},
    ExtType{".webmanifest", "application/manifest+json"},
    ExtType{".webp", "image/webp"},
    ExtType{".woff", "font/woff"},
    ExtType{".woff2", "font/woff2"},
    ExtType{".xhtml", "application/xhtml+xml"},
    ExtType{".xml", "text/xml; charset=utf-8"},
    ExtType{".xsl", "text/xml; charset=utf-8"},
    ExtType{".zip", "application/zip"},
};

// Requires strictly ascending order, so a duplicated extension also fails the assertion;
// std::lower_bound in mime_type_view depends on this order.
constexpr bool sorted() {
  for (size_t i = 1; i < kExtTypes.size(); ++i)
    if (!(kExtTypes[i - 1].ext < kExtTypes[i].ext)) return false;
  return true;
}
static_assert(sorted(), "kExtTypes must be sorted by extension");

// Tab, line feed, form feed, carriage return and space: the bytes skipped before looking for HTML
// or XML markup.
bool is_ws(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Control bytes other than tab, line feed, form feed, carriage return and 0x1b; text holding only
// those allowed controls still sniffs as plain text.
bool is_binary(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// ASCII only: other bytes pass through unchanged, so tag matching ignores case for the letters a
// to z and nothing else.
unsigned char upper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? c - 32 : c;
}

// An HTML tag name at the start (after white space), any case, followed by space or ">".
bool html_sig(std::string_view data, std::string_view sig) {
  // One byte past the tag is needed for its terminator: "<P>" matches "<P", but a body holding
  // only "<P" does not.
  if (data.size() < sig.size() + 1) return false;
  // Only the data is upper-cased, so every tag in kHtmlTags must be written in upper case.
  // "<html>" matches "<HTML", but "<ABBR" does not match "<A" because the next byte is 'B'.
  for (size_t i = 0; i < sig.size(); ++i)
    if (upper(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(sig[i])) return false;
  char t = data[sig.size()];
  return t == ' ' || t == '>';
}

// The pattern under a mask ("\xFF" bytes must match exactly, "\x00" bytes are free).
bool masked(std::string_view data, std::string_view pattern, std::string_view mask) {
  // A body shorter than the pattern never matches, even when the bytes it lacks would fall under a
  // zero mask byte.
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  return true;
}

using namespace std::string_view_literals;

// These prefixes are compared against the untrimmed data, so leading white space stops them from
// matching.
struct Exact {
  std::string_view prefix, type;
};
constexpr std::array kExact = {
    Exact{"%PDF-"sv, "application/pdf"},
    Exact{"%!PS-Adobe-"sv, "application/postscript"},
    Exact{"\x00\x00\x01\x00"sv, "image/x-icon"},
    Exact{"\x00\x00\x02\x00"sv, "image/x-icon"},
    Exact{"BM"sv, "image/bmp"},
    Exact{"GIF87a"sv, "image/gif"},
    Exact{"GIF89a"sv, "image/gif"},
    Exact{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
    Exact{"\xFF\xD8\xFF"sv, "image/jpeg"},
    Exact{"ID3"sv, "audio/mpeg"},
    Exact{"OggS\x00"sv, "application/ogg"},
    Exact{"MThd\x00\x00\x00\x06"sv, "audio/midi"},
    Exact{"\x1A\x45\xDF\xA3"sv, "video/webm"},
    Exact{"\x00\x01\x00\x00"sv, "font/ttf"},
    Exact{"OTTO"sv, "font/otf"},
    Exact{"ttcf"sv, "font/collection"},
    Exact{"wOFF"sv, "font/woff"},
    Exact{"wOF2"sv, "font/woff2"},
    Exact{"\x1F\x8B\x08"sv, "application/x-gzip"},
    Exact{"PK\x03\x04"sv, "application/zip"},
    Exact{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
    Exact{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    Exact{"\x00\x61\x73\x6D"sv, "application/wasm"},
};

struct Masked {
  std::string_view pattern, mask, type;
};
// A pattern byte under a zero mask byte must itself be zero, because a data byte masked with zero
// is always zero. In the four-letter-tag entries, the four masked-off bytes after the tag accept
// any value.
constexpr std::array kMasked = {
    Masked{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    Masked{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    Masked{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    Masked{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"},
    Masked{"FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    Masked{"RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    Masked{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
    // Embedded OpenType: "LP" at offset 34.
    Masked{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "application/vnd.ms-fontobject"},
};

// All written in upper case, because html_sig upper-cases the data and not the signature. Every
// entry gives the same type, so their order does not matter.
constexpr std::array kHtmlTags = {"<!DOCTYPE HTML"sv,
                                  "<HTML"sv,
                                  "<HEAD"sv,
                                  "<SCRIPT"sv,
                                  "<IFRAME"sv,
                                  "<H1"sv,
                                  "<DIV"sv,
                                  "<FONT"sv,
                                  "<TABLE"sv,
                                  "<A"sv,
                                  "<STYLE"sv,
                                  "<TITLE"sv,
                                  "<B"sv,
                                  "<BODY"sv,
                                  "<BR"sv,
                                  "<P"sv,
                                  "<!--"sv};

// Reads the first four bytes as a big-endian number. The caller must first make sure d holds at
// least four bytes.
uint32_t be32(std::string_view d) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8) | static_cast<unsigned char>(d[3]);
}

bool mp4_sig(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = be32(d);
  // The box named by the first four bytes must lie wholly within the data and be a multiple of
  // four. For example, a box of 16 is checked only at offset 8, since offset 12 is skipped. A box
  // of 0 passes this check, but its loop never runs, so it gives false.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (uint32_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    // st is below box, and box is at most d.size(), so substr always yields at least one byte. A
    // shorter tail simply fails to compare equal.
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string mime_type_by_ext(std::string_view ext) {
  // Copies the static text that mime_type_view returns; an unknown extension gives an empty
  // string.
  return std::string(mime_type_view(ext));
}

std::string_view mime_type_view(std::string_view ext) {
  // A key that would not fit in buf is longer than any extension in the table, so it returns ""
  // without searching.
  if (ext.empty() || ext.size() > 16) return "";
  char buf[16];
  for (size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    // Lower-cases into a stack buffer, and key points into that buffer. This is safe because only
    // the table's text is returned, never key.
    buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  std::string_view key(buf, ext.size());
  auto it = std::lower_bound(kExtTypes.begin(), kExtTypes.end(), key,
                             [](const ExtType& e, std::string_view k) { return e.ext < k; });
  // lower_bound gives the first entry that is not less than key, so an exact comparison is still
  // needed. For example, ".jso" lands on ".json" and is rejected here.
  if (it == kExtTypes.end() || it->ext != key) return "";
  return it->type;
}

std::string sniff_content_type(std::string_view data) {
  // Only the first 512 bytes are examined, whatever the body's length.
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && is_ws(static_cast<unsigned char>(data[ws]))) ++ws;
  std::string_view trimmed = data.substr(ws);
  for (auto tag : kHtmlTags)
    if (html_sig(trimmed, tag)) return "text/html; charset=utf-8";
  // Unlike the HTML tags, this match is case-sensitive and needs no terminating byte.
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const auto& e : kExact)
    if (data.starts_with(e.prefix)) return std::string(e.type);
  for (const auto& m : kMasked)
    if (masked(data, m.pattern, m.mask)) return std::string(m.type);
  if (mp4_sig(data)) return "video/mp4";
  // The binary scan uses the trimmed text, but leading white space is never binary, so the result
  // would be the same on the untrimmed text.
  for (char c : trimmed)
    if (is_binary(static_cast<unsigned char>(c))) return "application/octet-stream";
  // This is also the result for an empty body or one made only of white space.
  return "text/plain; charset=utf-8";
}

}  // namespace zb::http
