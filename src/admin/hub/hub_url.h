#pragma once
// Addresses of the update hub's API. Every hub call is a plain GET of
//   <hub base><path>?<query>
// where the base is core::officialHubBaseURL() without trailing "/" (the brand address when that
// is empty), the path gets exactly one leading "/", and the query drops every pair whose key or
// value is blank after trimming (the kept values go out untrimmed), sorts the keys in byte order
// and escapes keys and values as an HTML form does (a space becomes "+").
#include <map>
#include <string>
#include <string_view>

namespace zb::admin::hub {

std::string officialHubAPIURL(std::string_view path, const std::map<std::string, std::string>& query);

// The installation's identity as the hub's version and package queries send it: "product" (the
// product code, trimmed, lower case), "current" (the build version) and "release" (the build
// date, YYYYMMDD).
std::map<std::string, std::string> hub_version_query();

}  // namespace zb::admin::hub
