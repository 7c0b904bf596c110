// Kinds, and the check of local data against the hub's offer.
#include "admin/ipgeo/ipgeo_detail.h"
#include "util/strings.h"

namespace zb::admin::ipgeo {

// For example, " V6 " gives "v6", while "ipv6" gives "".
std::string normalize_kind(std::string_view kind) {
  std::string k = util::to_lower(util::trim(kind));
  return k == "v4" || k == "v6" ? k : "";
}

Json ipgeo_check_result(std::string_view kind, const Result<std::optional<hubIpgeoPackage>>& query,
                        const ipgeoMetaFile& meta, const std::string& work_dir) {
  // Every key starts at its "nothing offered" value. A failed query fills only error, and no offer
  // returns this object unchanged, with no status key.
  Json o{{"hub", nullptr}, {"kind", kind}, {"available", false}, {"updatable", false}, {"error", ""}};
  if (!query) {
    o["error"] = query.error().message;
    return o;
  }
  if (!*query) return o;
  const hubIpgeoPackage& p = **query;
  o["available"] = true;
  o["hub"] = Json{{"release_date", p.ReleaseDate},
                  {"published_at", p.PublishedAt},
                  {"filename", p.Filename},
                  {"size_bytes", p.SizeBytes},
                  {"sha256", p.SHA256},
                  {"title", p.Title}};
  // Local data without a metadata entry counts as published at 0, so any offer with a later time
  // reads as outdated.
  int64_t local = meta.of(kind) ? meta.of(kind)->PublishedAt : 0;
  o["local_published_at"] = local;
  std::string path = kind == "v6" ? std::string(kDefaultV6XdbPath) : std::string(kDefaultV4XdbPath);
  // This checks the kind's default file, not the configured one. Any kind other than "v6" uses the
  // v4 path.
  bool present = ipgeoFileInfo(work_dir, path)["exists"].get<bool>();
  // A missing file comes before any date comparison. Equal or newer local times read "latest"; for
  // example, local 1700 against hub 1800 gives "outdated".
  std::string status = !present ? "missing" : local < p.PublishedAt ? "outdated" : "latest";
  o["status"] = status;
  o["updatable"] = status != "latest";
  return o;
}

}  // namespace zb::admin::ipgeo
