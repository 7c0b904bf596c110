#pragma once
// IP-geolocation data files: the presence check, the hub's offer of newer data, and the one
// background task that downloads and installs it.
//
// The installation may hold two ip2region xdb files, one for IPv4 and one for IPv6. Nothing
// reads them yet: start-up and every installation only check that they are there and log it.
//
// Paths. The configuration names both files (ipgeo.v4_xdb_path, ipgeo.v6_xdb_path; blank means
// the default). A path starting with "/" is absolute; a relative one is taken from a base
// directory: the project root at start-up, the working directory everywhere else. Installation
// always writes the default path of its kind under the working directory, whatever the
// configuration names; the status endpoint shows the configured files, the check endpoint the
// default ones.
//
// The task (one at a time, under one mutex with its status record):
//   hub offer -> GET package_url (address policy on every hop and connection, 900 s) ->
//   cache/ipgeo-download/<name>.part (at most 80 MiB, SHA-256 must match) -> <name> ->
//   the zip's single entry -> data/ip2region/ip2region_<kind>.xdb.tmp -> rename into place ->
//   cache/ipgeo_meta.json -> presence check.
// A failed task never touches the installed file: only the final rename replaces it. The
// status record is written to cache/ipgeo-download.json after every change, for operators;
// nothing reads it back, so a restart shows "idle".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "admin/later_text.h"
#include "util/error.h"
#include "util/json.h"

namespace zb::admin::ipgeo {

inline constexpr std::string_view kDefaultV4XdbPath = "data/ip2region/ip2region_v4.xdb";
inline constexpr std::string_view kDefaultV6XdbPath = "data/ip2region/ip2region_v6.xdb";

// The presence check: resolves both paths against base_dir (the working directory when empty),
// logs a warning for each missing file and one summary line. Never fails.
void InitIPGeo(const std::string& base_dir, const std::string& v4_path, const std::string& v6_path);
// The start-up form: the project root and the configured paths.
void boot_ipgeo_check();

// The configured path trimmed, or the default when blank; "" when both are empty. An absolute
// path, or any path when base_dir is empty, is cleaned; otherwise it is joined to base_dir.
std::string resolveIPGeoXdbPath(const std::string& base_dir, std::string_view configured,
                                std::string_view default_path);

// The hub's offer of one kind of data (the "data" member of /api/v1/ipgeo), normalised.
struct hubIpgeoPackage {
  std::string Kind;         // "v4" or "v6"; the requested kind when the hub names none
  std::string ReleaseDate;  // for display
  int64_t PublishedAt = 0;  // Unix seconds; decides whether local data is outdated
  std::string Filename;     // the zip's name; the address's last path segment when blank
  std::string PackageURL;
  std::string SHA256;  // lower case
  int64_t SizeBytes = 0;
  std::string Title;
};

// The kind a request names, trimmed and lower-cased; "" when it is neither v4 nor v6.
std::string normalize_kind(std::string_view kind);

// Asks the hub for the offer of one kind. No offer (data null, or no address or digest) is
// nothing, not an error; the errors carry the texts the console shows.
Result<std::optional<hubIpgeoPackage>> fetchHubIpgeoPackage(std::string_view kind);

// The status record of the download task.
struct ipgeoDownloadStatus {
  std::string State;  // "idle", "running", "done", "error"
  std::string Kind;
  std::string Filename;
  int64_t Received = 0;
  int64_t Total = 0;
  int Percent = 0;  // 0..90 while downloading and checking, 100 once installed
  int64_t SpeedBPS = 0;
  LaterText Error;  // shown in the reader's language
  int64_t UpdatedAt = 0;
};
// The record with its error in the locale of the request being served.
Json to_json(const ipgeoDownloadStatus& s);

// A copy of the record (an empty state reads "idle").
ipgeoDownloadStatus ipgeoStatusSnapshot();
// Starts the download task of a kind; the error is the refusal's text (answered with 400).
Result<void> StartIpgeoDownload(std::string_view kind);
// Resets a finished record to "idle"; does nothing while a task exists or the state is running.
void DismissIpgeoDownloadStatus();

}  // namespace zb::admin::ipgeo
