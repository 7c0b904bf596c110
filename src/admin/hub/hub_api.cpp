// The console's hub routes: the notices proxy, the version check with its daily cache, and the
// dismiss state of the update prompt. Each first calls requireAdminJSON.
#include "admin/hub/hub_api.h"

#include <ctime>

#include "admin/handlers.h"
#include "admin/hub/hub_state.h"
#include "admin/hub/hub_url.h"
#include "core/brand.h"
#include "core/config.h"
#include "core/web/reply.h"
#include "core/web/session.h"
#include "util/http_client.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::admin::hub {

namespace {

constexpr std::string_view kJsonType = "application/json; charset=utf-8";

// False when no configuration is loaded, so debug logging stays off until one is.
bool debug_on() {
  auto c = core::GetConfig();
  return c && c->app.debug;
}

int64_t now_unix() {
  return static_cast<int64_t>(std::time(nullptr));
}

// The guard and, for the routes that test it, the method. False when the reply is written.
bool admit(http::Request& r, http::Response& w, bool get_only) {
  // requireAdminJSON writes its own 401/403 reply; for get_only routes any other method, HEAD
  // included, then gets the plain-text 405.
  if (!core::requireAdminJSON(w, r)) return false;
  if (get_only && r.method != "GET") {
    core::write_plain_text(w, 405, "Method Not Allowed");
    return false;
  }
  return true;
}

// One GET with the caller's timeout and body cap, following up to 10 redirects; callers treat a
// truncated reply as unusable.
Result<util::OutboundReply> hub_get(const std::string& url, std::chrono::seconds timeout, size_t max_body) {
  util::HttpClientOptions options;
  options.timeout = timeout;
  options.max_body = max_body;
  options.max_redirects = 10;
  util::HttpClient client(options);
  util::OutboundRequest req;
  req.url = url;
  return client.send(req);
}

// Always status 200 with the JSON content type; the body is sent as given, without re-checking it.
void write_json_body(http::Response& w, std::string body) {
  w.status = 200;
  w.headers.set("Content-Type", std::string(kJsonType));
  w.body = std::move(body);
}

// The made-up reply when the hub fails: a success envelope that shows no update.
void write_version_fallback(http::Response& w) {
  // Shows the running build as current with has_update false and latest an empty string, so the
  // console sees no update rather than an error.
  Json data = Json::object();
  data["current"] = core::get_build_version();
  data["has_update"] = false;
  data["latest"] = "";
  core::WriteSuccess(w, data);
}

// Every object of the value with its members in key order.
Json sorted_members(const Json& v) {
  // Objects are rebuilt through a std::map so members come out in key order at every depth; arrays
  // keep their element order and scalars are returned as they are. Example:
  // {"b":1,"a":[{"d":2,"c":3}]} becomes {"a":[{"c":3,"d":2}],"b":1}.
  if (v.is_object()) {
    std::map<std::string, const Json*> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.emplace(it.key(), &it.value());
    Json out = Json::object();
    for (const auto& [k, m] : keys) out[k] = sorted_members(*m);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(sorted_members(e));
    return out;
  }
  return v;
}

}  // namespace

void applyVersionDismissSuppress(Json& data, int64_t now) {
  versionDismissState s = loadVersionDismissState();
  // An active snooze suppresses the prompt whatever the version.
  if (s.close_until > now) {
    data["suppress_prompt"] = true;
    return;
  }
  std::string latest;
  // A non-string latest is compared by its JSON text, so the number 2 matches a dismissed "2"; an
  // empty latest or an empty dismissed version never matches.
  if (auto it = data.find("latest"); it != data.end() && !it->is_null())
    latest = it->is_string() ? it->get<std::string>() : util::json_encode(*it);
  latest = util::trim(latest);
  if (!latest.empty() && !s.dismissed_version.empty() && latest == s.dismissed_version)
    data["suppress_prompt"] = true;
}

void writeVersionCheckJSON(http::Response& w, std::string_view body) {
  auto parsed = util::json_parse(body);
  // Only an object body whose "data" is an object is changed and re-encoded with sorted keys;
  // anything else, invalid JSON included, is relayed byte for byte with status 200.
  if (parsed && parsed->is_object()) {
    auto data = parsed->find("data");
    if (data != parsed->end() && data->is_object()) {
      applyVersionDismissSuppress(*data, now_unix());
      write_json_body(w, util::json_encode(sorted_members(*parsed)));
      return;
    }
  }
  write_json_body(w, std::string(body));
}

Result<void> persistVersionDismiss(std::string_view type, std::string_view v, int64_t now) {
  // Load, change and save the whole state. The type is trimmed and lowercased, so " Version "
  // counts as version; there an empty v keeps the dismissed version and only updated_at changes.
  versionDismissState s = loadVersionDismissState();
  std::string t = util::to_lower(util::trim(type));
  std::string version = util::trim(v);
  if (t == "version") {
    if (!version.empty()) s.dismissed_version = version;
  } else {
    // Any other type, empty included, snoozes a day: now 1000 gives close_until 87400.
    s.close_until = now + 86400;
  }
  s.updated_at = now;
  return saveVersionDismissState(s);
}

}  // namespace zb::admin::hub

namespace zb::admin {

void HandleAdminNoticesProxy(http::Request& r, http::Response& w) {
  if (!hub::admit(r, w, true)) return;
  auto query = hub::hub_version_query();
  std::map<std::string, std::string> q{{"limit", "20"}, {"product", query.at("product")}};
  std::string url = hub::officialHubAPIURL("/api/v1/notices", q);
  if (hub::debug_on()) util::logf("[adminNoticesProxy] GET %s", url);
  auto reply = hub::hub_get(url, hub::kNoticesTimeout, hub::kMaxNoticesBody);
  if (!reply) {
    util::logf("[adminNoticesProxy] failed: %v", reply.error().message);
    core::WriteError(w, 502, 502, "Failed to fetch notices.");
    return;
  }
  // A non-200 status and a cut-off body are both reported as 502; a whole 200 body is relayed
  // unparsed.
  if (reply->status != 200 || reply->truncated) {
    core::WriteError(w, 502, 502, "Notices API unavailable.");
    return;
  }
  hub::write_json_body(w, std::move(reply->body));
}

void HandleAdminVersionCheck(http::Request& r, http::Response& w) {
  if (!hub::admit(r, w, true)) return;
  // The cache is used only when fresh is not "1", today's ping is done and a body is cached;
  // otherwise the hub is asked.
  if (r.query.get("fresh") != "1" && hub::InstallPingDoneToday()) {
    std::string cached = hub::LoadCachedVersionCheckBody();
    if (!cached.empty()) {
      hub::writeVersionCheckJSON(w, cached);
      return;
    }
  }
  std::string url = hub::officialHubAPIURL("/api/v1/version", hub::hub_version_query());
  if (hub::debug_on()) util::logf("[adminVersionCheck] GET %s", url);
  auto reply = hub::hub_get(url, hub::kVersionTimeout, hub::kMaxVersionBody);
  if (!reply) {
    util::logf("[adminVersionCheck] request version API failed: %v url=%s", reply.error().message, url);
    hub::write_version_fallback(w);
    return;
  }
  if (reply->truncated) {  // the body could not be read whole
    hub::write_version_fallback(w);
    return;
  }
  if (reply->status != 200) {
    util::logf("[adminVersionCheck] version API returned status: %d url=%s",
               static_cast<int64_t>(reply->status), url);
    hub::write_version_fallback(w);
    return;
  }
  // Only a whole 200 reply marks the ping and replaces the cache, so failures never overwrite the
  // day's body. The dismiss flag is applied when writing, so the cache keeps the hub's raw body
  // and later dismisses still apply to cached reads.
  hub::MarkInstallPingSuccess();
  hub::CacheVersionCheckBody(reply->body);
  hub::writeVersionCheckJSON(w, reply->body);
}

void HandleAdminVersionDismiss(http::Request& r, http::Response& w) {
  // No method check here, so any method is accepted.
  if (!hub::admit(r, w, false)) return;
  // A failed save is only logged; the reply still says "ok".
  if (auto saved = hub::persistVersionDismiss(r.query.get("type"), r.query.get("v"), hub::now_unix()); !saved)
    util::logf("[adminVersionDismiss] save: %v", saved.error().message);
  core::WriteSuccess(w, std::nullopt, "ok");
}

}  // namespace zb::admin
