#pragma once
// Static files under /static/ and /assets/, language flag icons under /language/, and the
// versioned asset URLs that page templates ask for.
#include <string>
#include <string_view>

#include "http/router.h"

namespace zb::core {

// The static routes' paths ("/static/..." and "/assets/..."): files the same for everyone, served
// in every install state, without the install marker's check and without a locale cookie.
inline bool is_static_path(std::string_view path) {
  return path.starts_with("/static/") || path.starts_with("/assets/");
}

void registerStatic(http::Router& router, const std::string& project_root);
http::Handler NewNoDirListingFileServer(const std::string& dir, const std::string& prefix);
// Cache-Control for versioned types (.css, .js, .mjs): immutable for a year when the URL's "v"
// matches the file's modification time, else revalidated on every use.
void setVersionedStaticCacheHeaders(const http::Request& r, http::Response& w, const std::string& dir,
                                    const std::string& rel_path);
void ServeLanguagePackAsset(http::Request& r, http::Response& w);
std::string AssetURL(const std::string& path);

}  // namespace zb::core
