/*
 * Loads, holds and saves the JSON configuration file. LoadConfig reads the file and decodes it
 * block by block through per-field readers that match keys case-insensitively. It then fills
 * defaults and publishes an immutable shared snapshot, together with its path, in a mutex-guarded
 * global; GetConfig hands out that snapshot. UpdateAndSave copies the current snapshot, lets a
 * caller change the copy, writes it to disk and only then swaps it in, all under the exclusive
 * lock. encode_json performs the reverse mapping, leaving out many blank or zero fields. The
 * derived-value functions each read one snapshot and apply further fallbacks, such as port 8311 or
 * the brand's stock site name.
 */
#include "core/config.h"

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "core/brand.h"
#include "core/packaged_text.h"
#include "core/page/logo.h"
#include "util/fs.h"
#include "util/ipnet.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::core {

namespace {

using util::trim;

// Filled in when an ipgeo path is blank; they are stored as written here, not resolved against the
// config file's directory.
constexpr const char* kDefaultV4Path = "data/ip2region/ip2region_v4.xdb";
constexpr const char* kDefaultV6Path = "data/ip2region/ip2region_v6.xdb";

// current always points to a const snapshot that gets replaced, never edited in place, so a reader
// holding a ConfigPtr keeps a consistent view. path is the file last loaded and is the one that
// writes go to.
struct ConfigState {
  std::shared_mutex mu;
  ConfigPtr current;
  std::string path;
};

ConfigState& state() {
  static ConfigState s;
  return s;
}

// ---- decoding -------------------------------------------------------------------------------

const char* json_type_name(const Json& v) {
  // Every kind not listed, including integers and floats, reports as "number".
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Produces messages such as "json: cannot unmarshal string into field server.port of type int".
Error type_error(const Json& v, const std::string& field, const char* want) {
  return Error(std::string("json: cannot unmarshal ") + json_type_name(v) + " into field " + field +
               " of type " + want);
}

// One field of a block: how to read it from JSON.
struct FieldReader {
  // read_block compares this key with the JSON key ignoring letter case.
  const char* key;
  // Receives the JSON value and the dotted field path used in error text; it writes into a Config
  // member captured by reference.
  std::function<Result<void>(const Json&, const std::string&)> read;
};

// The reader holds a reference to dst, so the target Config must outlive it; read_block uses the
// readers immediately. A JSON null leaves the field unchanged.
FieldReader text(const char* key, std::string& dst) {
  return {key, [&dst](const Json& v, const std::string& f) -> Result<void> {
            if (v.is_null()) return {};
            if (!v.is_string()) return std::unexpected(type_error(v, f, "string"));
            dst = v.get<std::string>();
            return {};
          }};
}

FieldReader integer(const char* key, int64_t& dst) {
  return {key, [&dst](const Json& v, const std::string& f) -> Result<void> {
            if (v.is_null()) return {};
            if (v.is_number_integer()) {
              dst = v.get<int64_t>();
              return {};
            }
            if (v.is_number_unsigned()) return std::unexpected(type_error(v, f, "int64"));
            if (v.is_number_float()) {
              double d = v.get<double>();
              if (d == static_cast<double>(static_cast<int64_t>(d))) {
                dst = static_cast<int64_t>(d);
                return {};
              }
            }
            return std::unexpected(type_error(v, f, "int"));
          }};
}

// Only JSON booleans are accepted; the string "true" or the number 1 is a type error.
FieldReader boolean(const char* key, bool& dst) {
  return {key, [&dst](const Json& v, const std::string& f) -> Result<void> {
            if (v.is_null()) return {};
            if (!v.is_boolean()) return std::unexpected(type_error(v, f, "bool"));
            dst = v.get<bool>();
            return {};
          }};
}

// Unlike boolean, a null here clears the field back to unset. For the optional flags, the encoder
// then leaves the key out, except register_enabled, which it writes as null.
FieldReader opt_boolean(const char* key, std::optional<bool>& dst) {
  return {key, [&dst](const Json& v, const std::string& f) -> Result<void> {
            if (v.is_null()) {
              dst.reset();
              return {};
            }
            if (!v.is_boolean()) return std::unexpected(type_error(v, f, "bool"));
            dst = v.get<bool>();
            return {};
          }};
}

// Null clears the list. An array with any non-string element fails as a whole and leaves dst
// untouched, because out is moved in only at the end.
FieldReader text_list(const char* key, std::optional<std::vector<std::string>>& dst) {
  return {key, [&dst](const Json& v, const std::string& f) -> Result<void> {
            if (v.is_null()) {
              dst.reset();
              return {};
            }
            if (!v.is_array()) return std::unexpected(type_error(v, f, "[]string"));
            std::vector<std::string> out;
            for (const auto& e : v) {
              if (!e.is_string()) return std::unexpected(type_error(e, f, "string"));
              out.push_back(e.get<std::string>());
            }
            dst = std::move(out);
            return {};
          }};
}

// Reads the members of one JSON object into the block's fields. Keys match without regard to
// letter case; unknown keys are ignored; a later key for the same field wins.
Result<void> read_block(const Json& obj, const std::string& block, const std::vector<FieldReader>& fields) {
  // A null block keeps whatever values the target already holds.
  if (obj.is_null()) return {};
  if (!obj.is_object()) return std::unexpected(type_error(obj, block, "object"));
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    for (const auto& f : fields) {
      if (!util::iequals(it.key(), f.key)) continue;
      auto r = f.read(it.value(), block + "." + f.key);
      // The first failing field stops the whole block, but fields read before it have already been
      // written into the target.
      if (!r) return r;
      break;
    }
  }
  return {};
}

// Each *_fields function binds readers to the members of one block; only the keys listed are read
// for that block.
std::vector<FieldReader> server_fields(ServerConfig& c) {
  return {text("host", c.host), integer("port", c.port), text_list("trusted_proxies", c.trusted_proxies),
          integer("max_connections", c.max_connections)};
}

std::vector<FieldReader> database_fields(DatabaseConfig& c) {
  return {text("host", c.host),
          text("port", c.port),
          text("user", c.user),
          text("password", c.password),
          text("database", c.database),
          text("charset", c.charset),
          text("collation", c.collation),
          integer("max_open_conns", c.max_open_conns),
          integer("max_idle_conns", c.max_idle_conns),
          integer("io_timeout_sec", c.io_timeout_sec)};
}

std::vector<FieldReader> app_fields(AppConfig& c) {
  return {text("name", c.name),
          text("logo_type", c.logo_type),
          text("logo", c.logo),
          text("logo_icon", c.logo_icon),
          text("logo_icon_color", c.logo_icon_color),
          text("logo_icon_shape", c.logo_icon_shape),
          integer("logo_icon_size", c.logo_icon_size),
          integer("logo_font_size", c.logo_font_size),
          text("logo_text_color", c.logo_text_color),
          text("user_logo_type", c.user_logo_type),
          text("user_logo", c.user_logo),
          text("user_logo_icon", c.user_logo_icon),
          text("user_logo_icon_color", c.user_logo_icon_color),
          text("user_logo_icon_shape", c.user_logo_icon_shape),
          integer("user_logo_icon_size", c.user_logo_icon_size),
          integer("user_logo_font_size", c.user_logo_font_size),
          text("user_logo_text_color", c.user_logo_text_color),
          text("keywords", c.keywords),
          text("description", c.description),
          boolean("debug", c.debug),
          opt_boolean("register_enabled", c.register_enabled),
          text("site_url", c.site_url),
          text("site_url_secret", c.site_url_secret),
          opt_boolean("footer_show_dev_version", c.footer_show_dev_version),
          text("favicon_url", c.favicon_url),
          integer("favicon_revision", c.favicon_revision)};
}

std::vector<FieldReader> admin_fields(AdminConfig& c) {
  return {text("username", c.username), text("site_url", c.site_url),
          text("initial_password", c.initial_password)};
}

std::vector<FieldReader> quota_fields(QuotaConfig& c) {
  return {integer("default_max_sites", c.default_max_sites),
          integer("default_max_events_month", c.default_max_events_month)};
}

std::vector<FieldReader> collect_fields(CollectConfig& c) {
  return {integer("max_body_bytes", c.max_body_bytes),
          integer("max_batch_events", c.max_batch_events),
          integer("rate_per_minute", c.rate_per_minute),
          text("ip_hash_salt", c.ip_hash_salt),
          text("journal_dir", c.journal_dir),
          integer("journal_max_mb", c.journal_max_mb)};
}

std::vector<FieldReader> ipgeo_fields(IPGeoConfig& c) {
  return {text("v4_xdb_path", c.v4_xdb_path), text("v6_xdb_path", c.v6_xdb_path)};
}

std::vector<FieldReader> language_fields(LanguageConfig& c) {
  return {text("default", c.default_locale), text_list("available", c.available),
          boolean("enable_switch", c.enable_switch)};
}

std::vector<FieldReader> oauth2_fields(OAuth2Config& c) {
  return {boolean("enabled", c.enabled),
          text("provider", c.provider),
          text("client_id", c.client_id),
          text("client_secret", c.client_secret),
          text("authorize_url", c.authorize_url),
          text("token_url", c.token_url),
          text("userinfo_url", c.userinfo_url),
          text("redirect_uri", c.redirect_uri),
          text("scopes", c.scopes),
          text("logout_url", c.logout_url),
          opt_boolean("disable_local_login", c.disable_local_login),
          opt_boolean("enable_local_login", c.enable_local_login),
          opt_boolean("disable_local_register", c.disable_local_register),
          opt_boolean("enable_local_register", c.enable_local_register),
          boolean("cookie_secure", c.cookie_secure),
          boolean("trust_email_link", c.trust_email_link),
          text("session_embed_url", c.session_embed_url)};
}

// Top-level keys also match ignoring case. For an unknown key r stays in its default success
// state, so the key is skipped.
Result<void> decode_into(const Json& root, Config& cfg) {
  if (!root.is_object()) return std::unexpected(type_error(root, "Config", "object"));
  for (auto it = root.begin(); it != root.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    Result<void> r;
    if (util::iequals(k, "server"))
      r = read_block(v, "server", server_fields(cfg.server));
    else if (util::iequals(k, "database"))
      r = read_block(v, "database", database_fields(cfg.database));
    else if (util::iequals(k, "app"))
      r = read_block(v, "app", app_fields(cfg.app));
    else if (util::iequals(k, "admin"))
      r = read_block(v, "admin", admin_fields(cfg.admin));
    else if (util::iequals(k, "quota"))
      r = read_block(v, "quota", quota_fields(cfg.quota));
    else if (util::iequals(k, "collect"))
      r = read_block(v, "collect", collect_fields(cfg.collect));
    else if (util::iequals(k, "ipgeo"))
      r = read_block(v, "ipgeo", ipgeo_fields(cfg.ipgeo));
    else if (util::iequals(k, "language"))
      r = read_block(v, "language", language_fields(cfg.language));
    else if (util::iequals(k, "oauth2")) {
      // oauth2 is optional as a whole: null removes it, and the first non-null block creates it
      // with default members before reading into it.
      if (v.is_null()) {
        cfg.oauth2.reset();
      } else {
        if (!cfg.oauth2) cfg.oauth2.emplace();
        r = read_block(v, "oauth2", oauth2_fields(*cfg.oauth2));
      }
    }
    if (!r) return r;
  }
  return {};
}

// ---- encoding -------------------------------------------------------------------------------

void put_text_opt(Json& j, const char* k, const std::string& v) {
  // These helpers leave out empty text, zero integers and unset optionals. Decoding a missing key
  // then leaves the Config default in place.
  if (!v.empty()) j[k] = v;
}
void put_int_opt(Json& j, const char* k, int64_t v) {
  if (v != 0) j[k] = v;
}
void put_bool_opt(Json& j, const char* k, const std::optional<bool>& v) {
  if (v) j[k] = *v;
}

// Some fields are always written, such as server host and port, the whole database core, app name
// and debug. Others are written only when set.
Json encode_json(const Config& c) {
  Json root = Json::object();
  Json server = Json::object();
  server["host"] = c.server.host;
  server["port"] = c.server.port;
  if (c.server.trusted_proxies && !c.server.trusted_proxies->empty())
    server["trusted_proxies"] = *c.server.trusted_proxies;
  if (c.server.max_connections > 0) server["max_connections"] = c.server.max_connections;
  root["server"] = server;

  const auto& d = c.database;
  root["database"] = Json{{"host", d.host},
                          {"port", d.port},
                          {"user", d.user},
                          {"password", d.password},
                          {"database", d.database},
                          {"charset", d.charset},
                          {"collation", d.collation},
                          {"max_open_conns", d.max_open_conns},
                          {"max_idle_conns", d.max_idle_conns}};
  // The timeout is written only when positive; the same holds for max_connections and
  // journal_max_mb.
  if (d.io_timeout_sec > 0) root["database"]["io_timeout_sec"] = d.io_timeout_sec;

  const auto& a = c.app;
  Json app = Json::object();
  app["name"] = a.name;
  put_text_opt(app, "logo_type", a.logo_type);
  put_text_opt(app, "logo", a.logo);
  put_text_opt(app, "logo_icon", a.logo_icon);
  put_text_opt(app, "logo_icon_color", a.logo_icon_color);
  put_text_opt(app, "logo_icon_shape", a.logo_icon_shape);
  put_int_opt(app, "logo_icon_size", a.logo_icon_size);
  put_int_opt(app, "logo_font_size", a.logo_font_size);
  put_text_opt(app, "logo_text_color", a.logo_text_color);
  put_text_opt(app, "user_logo_type", a.user_logo_type);
  put_text_opt(app, "user_logo", a.user_logo);
  put_text_opt(app, "user_logo_icon", a.user_logo_icon);
  put_text_opt(app, "user_logo_icon_color", a.user_logo_icon_color);
  put_text_opt(app, "user_logo_icon_shape", a.user_logo_icon_shape);
  put_int_opt(app, "user_logo_icon_size", a.user_logo_icon_size);
  put_int_opt(app, "user_logo_font_size", a.user_logo_font_size);
  put_text_opt(app, "user_logo_text_color", a.user_logo_text_color);
  put_text_opt(app, "keywords", a.keywords);
  put_text_opt(app, "description", a.description);
  app["debug"] = a.debug;
  // Unlike the other optional flags, an unset register_enabled is written as an explicit null,
  // which decodes back to unset.
  app["register_enabled"] = a.register_enabled ? Json(*a.register_enabled) : Json(nullptr);
  put_text_opt(app, "site_url", a.site_url);
  put_text_opt(app, "site_url_secret", a.site_url_secret);
  put_bool_opt(app, "footer_show_dev_version", a.footer_show_dev_version);
  put_text_opt(app, "favicon_url", a.favicon_url);
  put_int_opt(app, "favicon_revision", a.favicon_revision);
  root["app"] = app;

  Json admin = Json::object();
  admin["username"] = c.admin.username;
  admin["site_url"] = c.admin.site_url;
  put_text_opt(admin, "initial_password", c.admin.initial_password);
  root["admin"] = admin;

  root["quota"] = Json{{"default_max_sites", c.quota.default_max_sites},
                       {"default_max_events_month", c.quota.default_max_events_month}};
  Json collect = Json{{"max_body_bytes", c.collect.max_body_bytes},
                      {"max_batch_events", c.collect.max_batch_events},
                      {"rate_per_minute", c.collect.rate_per_minute}};
  put_text_opt(collect, "ip_hash_salt", c.collect.ip_hash_salt);
  put_text_opt(collect, "journal_dir", c.collect.journal_dir);
  if (c.collect.journal_max_mb > 0) collect["journal_max_mb"] = c.collect.journal_max_mb;
  root["collect"] = collect;
  root["ipgeo"] = Json{{"v4_xdb_path", c.ipgeo.v4_xdb_path}, {"v6_xdb_path", c.ipgeo.v6_xdb_path}};

  Json lang = Json::object();
  lang["default"] = c.language.default_locale;
  if (c.language.available && !c.language.available->empty()) lang["available"] = *c.language.available;
  lang["enable_switch"] = c.language.enable_switch;
  root["language"] = lang;

  if (c.oauth2) {
    const auto& o = *c.oauth2;
    Json j = Json::object();
    j["enabled"] = o.enabled;
    put_text_opt(j, "provider", o.provider);
    j["client_id"] = o.client_id;
    j["client_secret"] = o.client_secret;
    j["authorize_url"] = o.authorize_url;
    j["token_url"] = o.token_url;
    j["userinfo_url"] = o.userinfo_url;
    j["redirect_uri"] = o.redirect_uri;
    put_text_opt(j, "scopes", o.scopes);
    put_text_opt(j, "logout_url", o.logout_url);
    put_bool_opt(j, "disable_local_login", o.disable_local_login);
    put_bool_opt(j, "enable_local_login", o.enable_local_login);
    put_bool_opt(j, "disable_local_register", o.disable_local_register);
    put_bool_opt(j, "enable_local_register", o.enable_local_register);
    // These two flags are written only when true; a false value is left out of the file.
    if (o.cookie_secure) j["cookie_secure"] = true;
    if (o.trust_email_link) j["trust_email_link"] = true;
    put_text_opt(j, "session_embed_url", o.session_embed_url);
    root["oauth2"] = j;
  }
  return root;
}

// ---- names ----------------------------------------------------------------------------------

bool is_first_brand_stock(const std::string& n) {
  // A blank name, or "zembrite" in any letter case.
  return n.empty() || util::iequals(n, "zembrite");
}

// Requires the exact prefix "Kelvoranth(" followed by "kolvane)" in any case, e.g.
// "Kelvoranth(KOLVANE)".
bool is_kelvoranth_kolvane(const std::string& n) {
  const std::string prefix = "Kelvoranth(";
  return n.starts_with(prefix) && util::iequals(std::string_view(n).substr(prefix.size()), "kolvane)");
}

bool is_second_brand_name(const std::string& n) {
  return n == "Kelvoranth" || n == "Kelvoranth(Kolvane)" || util::iequals(n, "kolvane") ||
         is_kelvoranth_kolvane(n);
}

// Stock for the active brand, or a name of the other brand.
bool replaced_by_stock(const std::string& raw) {
  // Example: with the second brand active, both "Zembrite" and "kolvane" are treated as stock and
  // get replaced by the brand's stock site name.
  std::string n = trim(raw);
  if (n.empty()) return true;
  if (IsKolvane()) return is_second_brand_name(n) || util::iequals(n, "zembrite");
  return is_first_brand_stock(n) || is_second_brand_name(n);
}

// Text fields are replaced only when empty. server.port is replaced only when exactly 0. Quota and
// collect limits below 1 are replaced, so a max_batch_events of -5 becomes 50.
void apply_defaults(Config& c) {
  if (c.server.host.empty()) c.server.host = "0.0.0.0";
  if (c.server.port == 0) c.server.port = 8311;
  if (c.database.host.empty()) c.database.host = "127.0.0.1";
  if (c.database.port.empty()) c.database.port = "3306";
  if (c.database.charset.empty()) c.database.charset = "utf8mb4";
  if (c.database.collation.empty()) c.database.collation = "utf8mb4_unicode_ci";
  if (replaced_by_stock(c.app.name)) c.app.name = active_brand().stock_site_name();
  if (c.quota.default_max_sites < 1) c.quota.default_max_sites = 3;
  if (c.quota.default_max_events_month < 1) c.quota.default_max_events_month = 100000;
  if (c.collect.max_body_bytes < 1) c.collect.max_body_bytes = 65536;
  if (c.collect.max_batch_events < 1) c.collect.max_batch_events = 50;
  if (c.collect.rate_per_minute < 1) c.collect.rate_per_minute = 600;
}

// Caller must hold state().mu, shared or exclusive. A blank stored path falls back to
// "config.json".
std::string path_in_use_locked() {
  const std::string& p = state().path;
  return trim(p).empty() ? std::string("config.json") : p;
}

Result<void> write_back(const Config* cfg, const std::string& path) {
  if (!cfg) return fail("config nil");
  // Uses the same encoding as encode_config, so the file written matches what encode_config would
  // return.
  std::string text = util::json_encode_indent(encode_json(*cfg)) + "\n";
  // The file holds the database password and secrets: owner-only, atomically replaced.
  return util::write_file_atomic(path, text, 0600, true);
}

// Whether the file on disk names both address-database paths (non-blank).
bool disk_has_ipgeo_paths(const std::string& path) {
  // Any read, parse or type failure counts as "paths not on disk", which makes LoadConfig rewrite
  // the file.
  auto text = util::read_file(path);
  if (!text) return false;
  auto j = util::json_parse(*text);
  if (!j || !j->is_object()) return false;
  const Json* block = util::json_find_ci(*j, "ipgeo");
  if (!block || !block->is_object()) return false;
  IPGeoConfig ip;
  // Reads the block with the same case-insensitive rules as full decoding, so a "IPGeo" key is
  // found too.
  if (!read_block(*block, "ipgeo", ipgeo_fields(ip))) return false;
  return !trim(ip.v4_xdb_path).empty() && !trim(ip.v6_xdb_path).empty();
}

}  // namespace

// ---- record helpers -------------------------------------------------------------------------

std::string OAuth2Config::ProviderOrDefault() const {
  std::string p = trim(provider);
  // A blank or whitespace-only provider falls back to "varnok".
  return p.empty() ? "varnok" : p;
}

std::string OAuth2Config::ScopesOrDefault() const {
  std::string s = trim(scopes);
  return s.empty() ? "openid profile email" : s;
}

std::string OAuth2Config::SessionEmbedURLOrDerived() const {
  std::string s = trim(session_embed_url);
  if (!s.empty()) return s;
  auto u = util::url_parse(trim(authorize_url));
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  u->path = "/oauth/embed/session";
  u->raw_path.clear();
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  return u->str();
}

// Returns the block only when OAuth2 is enabled and all six required values are non-blank, so
// callers test readiness and get the settings in one step. The pointer lives as long as this
// Config.
const OAuth2Config* Config::OAuth2Ready() const {
  if (!oauth2 || !oauth2->enabled) return nullptr;
  const auto& o = *oauth2;
  for (const std::string* v :
       {&o.client_id, &o.client_secret, &o.authorize_url, &o.token_url, &o.redirect_uri, &o.userinfo_url})
    if (trim(*v).empty()) return nullptr;
  return &o;
}

namespace {
// With OAuth2 enabled, disabling is the default (an unset disable counts as true) unless enable is
// true. Examples: both unset gives true; enable true gives false; disable false gives false.
// Without OAuth2, or with it not enabled, the result is false.
bool disable_effective(const std::optional<OAuth2Config>& o, std::optional<bool> OAuth2Config::*enable,
                       std::optional<bool> OAuth2Config::*disable) {
  if (!o || !o->enabled) return false;
  if ((*o.*enable).value_or(false)) return false;
  return (*o.*disable).value_or(true);
}
}  // namespace

bool Config::DisableLocalLoginEffective() const {
  return disable_effective(oauth2, &OAuth2Config::enable_local_login, &OAuth2Config::disable_local_login);
}

bool Config::DisableLocalRegisterEffective() const {
  return disable_effective(oauth2, &OAuth2Config::enable_local_register,
                           &OAuth2Config::disable_local_register);
}

// ---- file and snapshot ----------------------------------------------------------------------

Result<Config> decode_config(const std::string& text) {
  auto j = util::json_parse(text);
  // A parse error is returned as is; LoadConfig wraps it with "config json".
  if (!j) return std::unexpected(j.error());
  Config cfg;
  auto r = decode_into(*j, cfg);
  if (!r) return std::unexpected(r.error());
  return cfg;
}

std::string encode_config(const Config& cfg) {
  return util::json_encode_indent(encode_json(cfg)) + "\n";
}

// The comma operator keeps both the assignment and the flag under the if. Returns true when either
// path was filled.
bool EnsureIPGeoDefaults(Config& cfg) {
  bool changed = false;
  if (trim(cfg.ipgeo.v4_xdb_path).empty()) cfg.ipgeo.v4_xdb_path = kDefaultV4Path, changed = true;
  if (trim(cfg.ipgeo.v6_xdb_path).empty()) cfg.ipgeo.v6_xdb_path = kDefaultV6Path, changed = true;
  return changed;
}

// Defaults and logo normalization are applied before the snapshot is published. Trusted proxies
// that do not parse are only warned about and stay in the config.
Result<ConfigPtr> LoadConfig(const std::string& given) {
  std::string path = trim(given).empty() ? std::string("config.json") : given;
  auto text = util::read_file(path);
  if (!text) return std::unexpected(text.error());
  auto decoded = decode_config(*text);
  if (!decoded) return std::unexpected(wrap("config json", decoded.error()));
  Config cfg = std::move(*decoded);
  apply_defaults(cfg);
  NormalizeAppLogoFields(cfg.app);
  if (cfg.server.trusted_proxies)
    for (const auto& p : *cfg.server.trusted_proxies)
      if (!util::ParsePrefix(p))
        util::logf("Warning: server.trusted_proxies: ignoring %q (not an address or CIDR range)", p);
  // Checks the file as read, before the in-memory fill, so the file is rewritten when either path
  // was blank or the file itself lacks them.
  bool on_disk = disk_has_ipgeo_paths(path);
  bool filled = EnsureIPGeoDefaults(cfg);
  auto snapshot = std::make_shared<const Config>(std::move(cfg));
  {
    // Published before the rewrite, so the load succeeds even if the write fails; that failure is
    // only logged.
    std::unique_lock lock(state().mu);
    state().current = snapshot;
    state().path = path;
  }
  // The rewrite writes the full encoded config, so applied defaults such as port 8311 also land in
  // the file.
  if (filled || !on_disk) {
    auto w = write_back(snapshot.get(), path);
    if (w)
      util::log_line("info: [ipgeo] config.json 已补全默认 v4/v6 路径");
    else
      util::logf("Warning: persist ipgeo defaults on load failed: %v", w.error().message);
  }
  return snapshot;
}

// Returns null until a LoadConfig call succeeds.
ConfigPtr GetConfig() {
  std::shared_lock lock(state().mu);
  return state().current;
}

Result<void> UpdateAndSave(const std::function<Result<void>(Config&)>& mutator) {
  // The exclusive lock is held across the mutator and the file write, so updates run one at a
  // time. The mutator must not call anything that locks state().mu, such as GetConfig. An empty
  // mutator just rewrites the current config.
  std::unique_lock lock(state().mu);
  if (!state().current) return fail("config not loaded");
  Config copy = *state().current;
  if (mutator) {
    auto r = mutator(copy);
    // A failing mutator, like a failing write, leaves the published snapshot unchanged.
    if (!r) return r;
  }
  auto w = write_back(&copy, path_in_use_locked());
  if (!w) return w;
  // Swapped in only after the write succeeds, so memory never holds a change the file lacks.
  state().current = std::make_shared<const Config>(std::move(copy));
  return {};
}

void PersistIPGeoDefaultsIfNeeded() {
  ConfigPtr cfg = GetConfig();
  if (!cfg) return;
  std::string path;
  {
    std::shared_lock lock(state().mu);
    // The path is copied under a shared lock that is released before UpdateAndSave takes the
    // exclusive one.
    path = path_in_use_locked();
  }
  bool blank = trim(cfg->ipgeo.v4_xdb_path).empty() || trim(cfg->ipgeo.v6_xdb_path).empty();
  // Nothing is written when both paths are set in memory and also present in the file.
  if (!blank && disk_has_ipgeo_paths(path)) return;
  auto r = UpdateAndSave([](Config& c) -> Result<void> {
    EnsureIPGeoDefaults(c);
    return {};
  });
  if (r)
    util::log_line("info: [ipgeo] config.json 已补全默认 v4/v6 路径");
  else
    util::logf("Warning: persist ipgeo defaults failed: %v", r.error().message);
}

// ---- derived values -------------------------------------------------------------------------

std::string Addr() {
  ConfigPtr c = GetConfig();
  if (!c) return ":8311";
  // A non-positive port also falls back to 8311.
  int64_t port = c->server.port > 0 ? c->server.port : 8311;
  const std::string& host = c->server.host;
  // A blank or wildcard host gives the bare ":port" form, e.g. ":8311".
  if (host.empty() || host == "0.0.0.0") return ":" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string SiteURL() {
  ConfigPtr c = GetConfig();
  if (!c) return "";
  // app.site_url wins over admin.site_url; trailing slashes are removed from whichever one is
  // used.
  std::string s = util::trim_right_chars(trim(c->app.site_url), "/");
  if (!s.empty()) return s;
  return util::trim_right_chars(trim(c->admin.site_url), "/");
}

std::string AdminUsername() {
  ConfigPtr c = GetConfig();
  // Without a loaded config, or with a blank username, the result is "admin".
  std::string u = c ? trim(c->admin.username) : "";
  return u.empty() ? "admin" : u;
}

std::string LanguageDefault() {
  ConfigPtr c = GetConfig();
  // Empty when no config is loaded; no brand fallback is applied here.
  return c ? trim(c->language.default_locale) : "";
}

std::string ResolveUnderConfigDir(const std::string& name) {
  std::string n = trim(name);
  if (n.empty()) return "";
  std::string path;
  {
    std::shared_lock lock(state().mu);
    path = path_in_use_locked();
  }
  std::error_code ec;
  // Joins the name to the config file's directory. With "config.json" that directory is empty, so
  // the name stays relative to the working directory. An absolute name replaces the base entirely.
  std::filesystem::path joined = std::filesystem::path(path).parent_path() / n;
  std::filesystem::path abs = std::filesystem::absolute(joined, ec);
  // If absolute() fails, the trimmed name is returned unresolved.
  if (ec) return n;
  return util::clean_path(abs.string());
}

std::string AppSiteName() {
  ConfigPtr c = GetConfig();
  std::string n = c ? trim(c->app.name) : "";
  // Blank names and either brand's stock names show as the active brand's stock site name.
  if (replaced_by_stock(n)) return active_brand().stock_site_name();
  return n;
}

bool isStockSiteLogo(const std::string& text) {
  // The same test as for the site name, so a logo text counts as stock exactly when a site name
  // would.
  return replaced_by_stock(text);
}

std::string ResolveDisplayLogoText(const std::string& text) {
  std::string t = trim(text);
  // Unlike AppSiteName, only blank text falls back; a first-brand name stays as written.
  return t.empty() ? active_brand().stock_site_name() : t;
}

// The built-in keywords and description are packaged texts: the reader's language gives them,
// and one stored as it showed (in any language) still counts as the default.
std::string AppSiteKeywords() {
  ConfigPtr c = GetConfig();
  // Without a loaded config the stored value is passed as empty.
  return ReaderText("site.default_keywords", c ? c->app.keywords : "", "网站统计,行为分析,转化漏斗,Zembrite");
}

std::string AppSiteDescription() {
  ConfigPtr c = GetConfig();
  return ReaderText("site.default_description", c ? c->app.description : "",
                    "一行 SDK，采集访问、点击与转化；看板、渠道、页面与漏斗，支撑改站决策。");
}

}  // namespace zb::core
