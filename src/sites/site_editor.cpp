/*
 * Validates and saves the add and edit forms of a site, and turns a site into its JSON form.
 * persistUserSite parses the form and checks its fields in a fixed order, stopping at the first
 * failure. It then updates the site, or creates one with a fresh key and secret, through the
 * store. After that it writes an audit row. It answers with the site reloaded from the database,
 * which runs through siteToAPIPayload and loadSiteOrigins.
 */
#include "sites/site_editor.h"

#include <cmath>
#include <ctime>
#include <map>
#include <set>

#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/page/render.h"
#include "db/convert.h"
#include "db/database.h"
#include "pipeline/intake/origins.h"
#include "sites/site_context.h"
#include "sites/site_ref.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time_zone.h"
#include "util/url.h"
#include "util/utf8.h"

namespace zb::sites {

namespace {

// Returns the fallback for unparseable text and for values outside (0, 1]. For example, "0.5"
// gives 0.5 while "1.5" and "0" give the fallback. NaN fails the comparison, so it falls back as
// well.
double rate_or(const std::string& text, double fallback) {
  auto v = util::parse_double(util::trim(text));
  if (!v || !(*v > 0 && *v <= 1)) return fallback;
  return *v;
}

std::string join_lines(const std::vector<std::string>& hosts) {
  return util::join(hosts, "\n");
}

// The prefix followed by the hex text of that many random bytes. Any failure of the random source
// is passed on.
Result<std::string> prefixed_random(std::string_view prefix, size_t bytes) {
  auto hex = util::random_hex(bytes);
  if (!hex) return std::unexpected(hex.error());
  return std::string(prefix) + *hex;
}

}  // namespace

// For example, a site seen exactly 86400 s ago still counts, and one seen 86401 s ago does not. A
// zero timestamp never counts.
bool sdk_connected(int64_t sdk_last_seen_at, int64_t now) {
  return sdk_last_seen_at > 0 && now - sdk_last_seen_at <= 86400;
}

bool wantsJSON(const http::Request& r) {
  return r.headers.get("Accept").find("application/json") != std::string::npos ||
         r.headers.get("X-Requested-With") == "XMLHttpRequest";
}

SiteForm parseSiteFormInput(http::Request& r) {
  // A parse failure is only logged, and the fields are then read from whatever the request holds.
  if (auto parsed = r.parse_form(); !parsed)
    util::logf("warn: [sites] site form: %v", parsed.error().message);
  SiteForm f;
  f.name = util::trim(r.post_form_value("name"));
  f.domain = util::trim(r.post_form_value("domain"));
  f.origins = util::trim(r.post_form_value("origins"));
  f.sample_rate = rate_or(r.post_form_value("sample_rate"), 1);
  f.heat_sample_rate = rate_or(r.post_form_value("heat_sample_rate"), 0.2);
  f.collect_enabled = r.post_form_value("collect_enabled") == "1" ? 1 : 0;
  f.exclude_bots_default = r.post_form_value("exclude_bots_default") == "1" ? 1 : 0;
  f.timezone = util::trim(r.post_form_value("timezone"));
  if (f.timezone.empty()) f.timezone = "Asia/Shanghai";
  return f;
}

bool known_time_zone(std::string_view name) {
  return util::system_time_zones().find(name) != nullptr;
}

std::vector<std::string> origin_hosts(std::string_view lines) {
  std::vector<std::string> out;
  // The transparent comparator lets a string_view be looked up without building a string.
  std::set<std::string, std::less<>> seen;
  for (const auto& line : util::split(lines, "\n")) {
    std::string host = pipeline::NormalizeAllowHost(line);
    // Repeats are judged after normalisation, keeping the first, and unusable lines are skipped
    // rather than reported.
    if (!util::is_host_name(host) || seen.contains(host)) continue;
    seen.insert(host);
    out.push_back(std::move(host));
  }
  return out;
}

Result<Json> persistUserSite(const core::SessionUser& user, int64_t site_id, http::Request& r) {
  SiteForm form = parseSiteFormInput(r);
  // The checks run in order and the first failure's text is the reply. No database access happens
  // before they pass.
  if (form.name.empty()) return fail(core::T("err_site_name"));
  if (util::check_text(form.name, kMaxSiteNameChars) != util::TextCheck::Ok)
    return fail(core::T("err_site_name_invalid"));
  if (!known_time_zone(form.timezone)) return fail(core::T("err_site_timezone"));
  if (!form.domain.empty()) {
    // A domain given must name a host ("https://www.example.com/" names www.example.com).
    form.domain = pipeline::NormalizeAllowHost(form.domain);
    if (!util::is_host_name(form.domain)) return fail(core::T("err_site_domain"));
  }
  std::vector<std::string> hosts = origin_hosts(form.origins);
  // A site needs at least one allowed host, either from the domain or from the origins list.
  if (form.domain.empty() && hosts.empty()) return fail(core::T("err_site_origin"));
  // The limit applies to hosts counted after removing duplicates and invalid lines.
  if (hosts.size() > kMaxSiteHosts) return fail(core::T("err_site_hosts"));
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::string address = core::clientIP(r);
  auto database = core::GetDB();
  // This is a fixed text, not a translation key.
  if (!database) return fail("数据库未连接");

  // The update path is taken when site_id is above zero. The store receives the user id with the
  // site id.
  if (site_id > 0) {
    if (auto u = update_site(*database, user.UserID, site_id, form, hosts, now); !u) {
      util::logf("[sites] update site %d: %v", site_id, u.error().message);
      return fail(core::T("err_site_save"));
    }
    core::writeAudit(0, user.UserID, "site.update", "site", site_id, address, form.name);
    // The reply is reloaded from the database. If that reload finds nothing, the payload is an
    // empty object.
    return siteToAPIPayload(loadOwnedSiteByID(user.UserID, site_id));
  }

  // A new site gets a public key of 12 random bytes and a secret of 24, each with its prefix.
  auto key = prefixed_random("sk_", 12);
  auto secret = prefixed_random("ss_", 24);
  if (!key || !secret) {
    // The error of whichever generation failed is logged.
    util::logf("[sites] site key: %v", (key ? secret.error() : key.error()).message);
    return fail(core::T("err_site_save"));
  }
  NewSite site{user.UserID, *key, *secret, now};
  auto created = create_site(*database, site, form, hosts);
  if (!created) {
    util::logf("[sites] create site: %v", created.error().message);
    return fail(core::T("err_site_save"));
  }
  // A successful call with no id means the user's site quota refused the new site.
  if (!*created) return fail(core::T("err_site_quota"));
  core::writeAudit(0, user.UserID, "site.create", "site", **created, address, form.name);
  return siteToAPIPayload(loadOwnedSiteByID(user.UserID, **created));
}

std::string saved_message(bool created) {
  return core::T(created ? "sites.created" : "sites.saved");
}

std::vector<std::string> loadSiteOrigins(int64_t site_id) {
  auto database = core::GetDB();
  // Ids of zero or below, or a missing database, give an empty list without a query.
  if (!database || site_id <= 0) return {};
  auto hosts = read_site_origins(*database, site_id);
  if (!hosts) {
    util::logf("warn: [sites] hosts of site %d: %v", site_id, hosts.error().message);
    return {};
  }
  return std::move(*hosts);
}

Json siteToAPIPayload(const std::optional<db::Row>& site) {
  if (!site) return Json::object();
  const db::Row& row = *site;
  int64_t id = db::toInt(row["id"]);
  std::string ref = db::toStr(row["site_ref"]);
  // Rows without site_ref get one encoded from the id. If encoding fails, the field is an empty
  // text.
  if (ref.empty()) ref = EncodeSiteRef(id).value_or("");
  // Each payload runs its own query for the allowed hosts.
  std::vector<std::string> hosts = loadSiteOrigins(id);
  Json list = Json::array();
  for (const auto& h : hosts) list.push_back(h);
  // Members in ascending order of their names, as every JSON map of the replies.
  std::map<std::string, Json> m{
      {"collect_enabled", db::toInt(row["collect_enabled"])},
      {"domain", db::toStr(row["domain"])},
      {"exclude_bots_default", db::toInt(row["exclude_bots_default"])},
      {"heat_sample_rate", tmpl::to_json(core::db_value(row["heat_sample_rate"]))},
      {"id", id},
      {"name", db::toStr(row["name"])},
      {"origins", join_lines(hosts)},
      {"origins_list", std::move(list)},
      {"sample_rate", tmpl::to_json(core::db_value(row["sample_rate"]))},
      {"site_key", db::toStr(row["site_key"])},
      {"site_ref", ref},
      {"timezone", db::toStr(row["timezone"])},
  };
  // The map's sorted keys give the reply its member order.
  return util::json_from_map(m);
}

}  // namespace zb::sites
