#pragma once
// The configuration file as one record, the process-wide current snapshot and its update path.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace zb::core {

struct ServerConfig {
  std::string host;
  int64_t port = 0;
  std::optional<std::vector<std::string>> trusted_proxies;
  int64_t max_connections = 0;  // open connections at once; 0 = the server's default (10000)
};

struct DatabaseConfig {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string database;
  std::string charset;
  std::string collation;
  int64_t max_open_conns = 0;
  int64_t max_idle_conns = 0;
  // Seconds the connector waits for the database to answer or take a statement before it gives
  // the statement up (a hung server); also the longest wait for a free pooled connection. 0: 30.
  int64_t io_timeout_sec = 0;
};

struct AppConfig {
  std::string name;
  std::string logo_type, logo, logo_icon, logo_icon_color, logo_icon_shape;
  int64_t logo_icon_size = 0, logo_font_size = 0;
  std::string logo_text_color;
  std::string user_logo_type, user_logo, user_logo_icon, user_logo_icon_color, user_logo_icon_shape;
  int64_t user_logo_icon_size = 0, user_logo_font_size = 0;
  std::string user_logo_text_color;
  std::string keywords;
  std::string description;
  bool debug = false;
  std::optional<bool> register_enabled;
  std::string site_url;
  std::string site_url_secret;
  std::optional<bool> footer_show_dev_version;
  std::string favicon_url;
  int64_t favicon_revision = 0;

  bool IsRegisterEnabled() const { return register_enabled.value_or(true); }
  bool IsFooterShowDevVersion() const { return footer_show_dev_version.value_or(true); }
};

struct AdminConfig {
  std::string username;
  std::string site_url;
  std::string initial_password;
};

struct QuotaConfig {
  int64_t default_max_sites = 0;
  int64_t default_max_events_month = 0;
};

struct CollectConfig {
  int64_t max_body_bytes = 0;
  int64_t max_batch_events = 0;
  int64_t rate_per_minute = 0;
  // Salt of the visitor address hash. Empty means the built-in default text.
  std::string ip_hash_salt;
  // The journal of accepted batches: its directory (a relative one under the project root;
  // "var/collect-journal" when blank) and its disk budget in MiB (256 when 0 or less).
  std::string journal_dir;
  int64_t journal_max_mb = 0;
};

struct IPGeoConfig {
  std::string v4_xdb_path;
  std::string v6_xdb_path;
};

struct LanguageConfig {
  std::string default_locale;  // JSON key "default"
  std::optional<std::vector<std::string>> available;
  bool enable_switch = false;
};

struct OAuth2Config {
  bool enabled = false;
  std::string provider;
  std::string client_id, client_secret, authorize_url, token_url, userinfo_url, redirect_uri;
  std::string scopes;
  std::string logout_url;
  std::optional<bool> disable_local_login, enable_local_login, disable_local_register, enable_local_register;
  bool cookie_secure = false, trust_email_link = false;
  std::string session_embed_url;

  std::string ProviderOrDefault() const;
  std::string ScopesOrDefault() const;
  std::string SessionEmbedURLOrDerived() const;
};

struct Config {
  ServerConfig server;
  DatabaseConfig database;
  AppConfig app;
  AdminConfig admin;
  QuotaConfig quota;
  CollectConfig collect;
  IPGeoConfig ipgeo;
  LanguageConfig language;
  std::optional<OAuth2Config> oauth2;

  // The provider block when it is enabled and complete.
  const OAuth2Config* OAuth2Ready() const;
  bool DisableLocalLoginEffective() const;
  bool DisableLocalRegisterEffective() const;
};

using ConfigPtr = std::shared_ptr<const Config>;

Result<ConfigPtr> LoadConfig(const std::string& path);
ConfigPtr GetConfig();  // nullptr before the first load
Result<void> UpdateAndSave(const std::function<Result<void>(Config&)>& mutator);

std::string Addr();
std::string SiteURL();
std::string AdminUsername();
std::string LanguageDefault();
std::string ResolveUnderConfigDir(const std::string& name);
std::string AppSiteName();
std::string ResolveDisplayLogoText(const std::string& text);
std::string AppSiteKeywords();
std::string AppSiteDescription();
bool isStockSiteLogo(const std::string& text);
bool EnsureIPGeoDefaults(Config& cfg);
void PersistIPGeoDefaultsIfNeeded();

// Encoding and decoding of the file (exposed for tests and the install wizard).
Result<Config> decode_config(const std::string& text);
std::string encode_config(const Config& cfg);

}  // namespace zb::core
