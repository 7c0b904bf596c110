#pragma once
// Static files under /static/ and /assets/, language flag icons under /language/, and the
// versioned asset URLs that page templates ask for.
#include <string>

#include "http/router.h"

namespace zb::core {

void registerStatic(http::Router& router, const std::string& project_root);
http::Handler NewNoDirListingFileServer(const std::string& dir, const std::string& prefix);
// Cache-Control for versioned types (.css, .js, .mjs): immutable for a year when the URL's "v"
// matches the file's modification time, else revalidated on every use.
void setVersionedStaticCacheHeaders(const http::Request& r, http::Response& w, const std::string& dir,
                                    const std::string& rel_path);
void ServeLanguagePackAsset(http::Request& r, http::Response& w);
std::string AssetURL(const std::string& path);

}  // namespace zb::core
