/*
 * Tests three helpers: a content type looked up from a file extension, a content type guessed from
 * a body's leading bytes, and HTTP date formatting and parsing in three accepted forms. Each test
 * walks a table of input and expected output, and streams the input into the failure message so a
 * broken case names itself.
 */
#include "http/mime.h"

#include <gtest/gtest.h>

#include "http/http_date.h"

namespace zb::http {
namespace {

using namespace std::string_view_literals;

TEST(Mime, ByExtension) {
  // Lookup ignores case but needs the leading dot. A bare "css", an empty string and an unknown
  // extension all give an empty string, not a fallback type.
  const std::pair<const char*, const char*> cases[] = {
      {".css", "text/css; charset=utf-8"},
      {".CSS", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".json", "application/json"},
      {".html", "text/html; charset=utf-8"},
      {".unknownext", ""},
      {"", ""},
      {"css", ""},
  };
  for (const auto& [ext, type] : cases) EXPECT_EQ(mime_type_by_ext(ext), type) << ext;
}

TEST(Mime, Sniffing) {
  // The sv suffix keeps inputs that contain NUL bytes at their full length. Leading whitespace is
  // skipped before the tag checks, and tag names match in any case. One control byte in otherwise
  // plain data gives application/octet-stream.
  const std::pair<std::string_view, const char*> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world\n", "text/plain; charset=utf-8"},
      {" \n\t<!DOCTYPE HTML><html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<HtMl lang=en>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // a tag must end at space or ">"
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR"sv, "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
      {"RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp"},
      {"PK\x03\x04rest"sv, "application/zip"},
      {"\x1F\x8B\x08\0"sv, "application/x-gzip"},
      {"wOF2abcd"sv, "font/woff2"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"sv,
       "video/mp4"},
      {"\xEF\xBB\xBFtext"sv, "text/plain; charset=utf-8"},
      {"\xFE\xFF\0h"sv, "text/plain; charset=utf-16be"},
      {"abc\x01"
       "def"sv,
       "application/octet-stream"},
      {"\xC3\xA9t\xC3\xA9"sv, "text/plain; charset=utf-8"},  // UTF-8 text is text
  };
  for (const auto& [data, type] : cases) EXPECT_EQ(sniff_content_type(data), type) << data;
  // Only the first 512 bytes count.
  EXPECT_EQ(sniff_content_type(std::string(600, 'a') + '\x01'), "text/plain; charset=utf-8");
}

TEST(HttpDate, FormatsAndParsesTheThreeForms) {
  // Negative times round down to the previous day rather than toward zero, so -1 formats as the
  // last second before the epoch.
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(http_date(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(http_date(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(http_date(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  // Parsing accepts only an exact match. An impossible day, hour 24, a zone other than GMT and
  // trailing text each give nullopt.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 GMT", 1700000000},
      {"Tuesday, 14-Nov-23 22:13:20 GMT", 1700000000},
      {"Tue Nov 14 22:13:20 2023", 1700000000},
      {"Thu Jan  1 00:00:00 1970", 0},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thu, 01-Jan-70 00:00:00 GMT", std::nullopt},  // RFC 850 needs the long day name
      {"Wed, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 24:00:00 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20 UTC", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20 GMT extra", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_http_date(text), want) << text;
}

}  // namespace
}  // namespace zb::http
