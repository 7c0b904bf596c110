// The settings page and its saves (template "admin_settings.html"): site name and SEO texts,
// registration switch, quota and collection limits, languages, and the identity link of the
// administrator's own account.
//
// A save reads and checks every field before it writes anything, so a refused save changes
// nothing; the checks run in the page's order and the first refusal answers with its message.
#include <optional>

#include "accounts/oauth_hooks.h"
#include "admin/console.h"
#include "admin/console_detail.h"
#include "core/brand.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/locale.h"
#include "core/web/reply.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::admin {

namespace {

void adminSettingsFail(http::Response& w, bool json, std::string_view text) {
  refuse(w, json, 400, text);
}

// The values of the configuration the save writes, checked and clamped.
struct SettingsValues {
  std::string name, keywords, description;
  bool register_enabled = false;
  int64_t default_max_sites = 3, default_max_events_month = 100000;
  int64_t max_body_bytes = 65536, max_batch_events = 50, rate_per_minute = 600;
  std::string language_default;
  bool language_enable_switch = false;
};

// The checked values, or the refusal's message.
struct Checked {
  std::optional<SettingsValues> values;
  std::string refusal;
};

Checked check_settings_form(http::Request& r) {
  SettingsValues v;
  v.name = util::trim(r.form_value("app_name"));
  if (v.name.empty()) v.name = core::active_brand().stock_site_name();
  if (util::utf8_count(v.name) > 64) return {std::nullopt, "网站名称不能超过 64 个字符"};
  v.keywords = util::trim(r.form_value("app_keywords"));
  if (util::utf8_count(v.keywords) > 256) return {std::nullopt, "SEO Keywords 不能超过 256 个字符"};
  v.description = util::trim(r.form_value("app_description"));
  if (util::utf8_count(v.description) > 512) return {std::nullopt, "SEO Description 不能超过 512 个字符"};

  v.register_enabled = r.form_value("register_enabled") == "1";
  v.default_max_sites = std::max<int64_t>(1, adminFormInt(r, "default_max_sites", 3));
  v.default_max_events_month = std::max<int64_t>(0, adminFormInt(r, "default_max_events_month", 100000));
  v.max_body_bytes = std::max<int64_t>(1024, adminFormInt(r, "collect_max_body_bytes", 65536));
  v.max_batch_events = std::max<int64_t>(1, adminFormInt(r, "collect_max_batch_events", 50));
  v.rate_per_minute = std::max<int64_t>(1, adminFormInt(r, "collect_rate_per_minute", 600));

  v.language_default = core::NormalizeLocale(r.form_value("language_default"));
  if (v.language_default.empty() || !core::LanguagePackExists(v.language_default))
    return {std::nullopt, core::T("admin.settings.lang_missing")};
  v.language_enable_switch = r.form_value("language_enable_switch") == "1";
  return {std::move(v), ""};
}

void apply_settings(core::Config& c, const SettingsValues& v) {
  c.app.name = v.name;
  c.app.keywords = v.keywords;
  c.app.description = v.description;
  c.app.register_enabled = v.register_enabled;
  c.quota.default_max_sites = v.default_max_sites;
  c.quota.default_max_events_month = v.default_max_events_month;
  c.collect.max_body_bytes = v.max_body_bytes;
  c.collect.max_batch_events = v.max_batch_events;
  c.collect.rate_per_minute = v.rate_per_minute;
  c.language.default_locale = v.language_default;
  c.language.enable_switch = v.language_enable_switch;
  c.language.available = core::SupportedLocales();
}

tmpl::Value language_packs(const std::string& active) {
  tmpl::Value::List out;
  for (const auto& p : core::ListLanguagePackInfos(active))
    out.push_back(tmpl::Value::map({{"Code", p.Code},
                                    {"NativeName", p.NativeName},
                                    {"FlagIconURL", p.FlagIconURL},
                                    {"Active", p.Active}}));
  return tmpl::Value(std::move(out));
}

void show_settings(http::Request& r, http::Response& w, const core::SessionUser& admin,
                   const std::string& csrf) {
  core::ConfigPtr cfg = core::GetConfig();
  std::string default_locale = cfg ? core::NormalizeLocale(cfg->language.default_locale) : "";
  if (default_locale.empty()) default_locale = core::SiteDefaultLocale();

  tmpl::Value::Map data{
      {"CSRFToken", csrf},
      {"OK", r.query.get("ok") == "1"},
      {"ComplianceOK", r.query.get("compliance_ok") == "1"},
      {"ShowComplianceAdmin", !core::IsKolvane()},
      {"AppName", core::AppSiteName()},
      {"AppKeywords", cfg ? cfg->app.keywords : core::AppSiteKeywords()},
      {"AppDescription", cfg ? cfg->app.description : core::AppSiteDescription()},
      {"RegisterEnabled", cfg ? cfg->app.IsRegisterEnabled() : true},
      {"DefaultMaxSites", cfg ? cfg->quota.default_max_sites : 3},
      {"DefaultMaxEventsMonth", cfg ? cfg->quota.default_max_events_month : 100000},
      {"CollectMaxBodyBytes", cfg ? cfg->collect.max_body_bytes : 65536},
      {"CollectMaxBatchEvents", cfg ? cfg->collect.max_batch_events : 50},
      {"CollectRatePerMinute", cfg ? cfg->collect.rate_per_minute : 600},
      {"FooterShowDevVersion", cfg ? cfg->app.IsFooterShowDevVersion() : true},
      {"Version", core::get_build_version()},
      {"Product", core::GetProductDisplayName()},
      {"LanguagePacks", language_packs(default_locale)},
      {"LanguageEnableSwitch", cfg ? cfg->language.enable_switch : false},
  };
  accounts::attachOAuthBindPageData(data, admin.UserID, r);

  core::TemplateData d = console_record(admin, "admin.page.settings", "admin_settings");
  d.CSRFToken = csrf;
  d.Data = std::move(data);
  core::Render(w, "admin_settings.html", d);
}

}  // namespace

bool settings_wants_json(const http::Request& r) {
  return util::iequals(r.headers.get("X-Requested-With"), "XMLHttpRequest") ||
         r.headers.get("Accept").find("application/json") != std::string::npos;
}

Result<void> HandleAdminSettings(http::Request& r, http::Response& w) {
  auto admin = core::requireAdmin(w, r);
  if (!admin) return {};
  std::string csrf = core::EnsureCSRFCookie(w, r);
  if (r.method != "POST") {
    show_settings(r, w, *admin, csrf);
    return {};
  }

  const bool json = settings_wants_json(r);
  auto parsed = r.parse_form();
  if (!core::CheckCSRF(r)) {
    refuse(w, json, 403, "CSRF 校验失败");
    return {};
  }
  auto failed = [&](std::string_view text) {
    adminSettingsFail(w, json, text);
    return Result<void>();
  };
  if (!parsed) return failed(parsed.error().message);

  Checked checked = check_settings_form(r);
  if (!checked.values) return failed(checked.refusal);
  const SettingsValues& v = *checked.values;

  auto saved = core::UpdateAndSave([&](core::Config& c) -> Result<void> {
    apply_settings(c, v);
    return {};
  });
  if (!saved) return failed(saved.error().message);

  core::writeAudit(admin->UserID, 0, "settings.save", "settings", 0, core::clientIP(r), "");
  if (!json) {
    w.redirect(r, "/admin/settings?ok=1", 302);
    return {};
  }
  std::string message = core::T("admin.settings.saved");
  core::WriteSuccess(w, Json::object({{"message", message}}), message);
  return {};
}

void HandleAdminSiteEmbedRedirect(http::Request& r, http::Response& w) {
  w.redirect(r, "/admin/settings#cfg-embed", 302);
}

}  // namespace zb::admin
