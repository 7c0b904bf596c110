// The settings page and its saves (template "admin_settings.html"): site name and SEO texts,
// registration switch, quota and collection limits, languages, the custom head and footer HTML,
// the logos, the compliance notices, and the identity link of the administrator's own account.
//
// A save reads and checks every field before it writes anything, so a refused save changes
// nothing: first the site texts, the numbers, the custom HTML, the language, the logo fields and
// the compliance texts are checked (in this order; the first refusal answers with its message),
// then the configuration (settings and logos in one change; refused when a logo picture it names
// is gone), the custom HTML and the compliance file are written; logo pictures no longer named
// are removed once the configuration names the new ones. When a write after
// the configuration's fails, the refusal says which parts were saved and which was not.
#include <optional>

#include "accounts/oauth_hooks.h"
#include "admin/console_detail.h"
#include "admin/handlers.h"
#include "core/brand.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/locale.h"
#include "core/web/reply.h"
#include "public/compliance.h"
#include "public/logo_settings.h"
#include "public/site_embed.h"
#include "util/log.h"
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

// Everything a save writes, checked.
struct CheckedSave {
  SettingsValues values;
  pub::SiteEmbedSettings embed;
  pub::LogoSettings logo;
  std::optional<pub::ComplianceSettings> compliance;  // not on the second brand
};

// The checked save, or the refusal's message.
struct Checked {
  std::optional<CheckedSave> save;
  std::string refusal;
};

// The compliance fields of the form, checked; on the second brand the Part's refusal.
Result<pub::ComplianceSettings> check_compliance_form(http::Request& r) {
  if (core::IsKolvane()) return fail(core::T("admin.site_pages.flash_compliance_unsupported"));
  return pub::validate_compliance(pub::compliance_from_form(r));
}

Checked check_settings_form(http::Request& r) {
  CheckedSave save;
  SettingsValues& v = save.values;
  v.name = util::trim(r.form_value("app_name"));
  if (v.name.empty()) v.name = core::active_brand().stock_site_name();
  if (util::utf8_count(v.name) > 64) return {std::nullopt, core::T("admin.settings.err_name_long")};
  v.keywords = util::trim(r.form_value("app_keywords"));
  if (util::utf8_count(v.keywords) > 256) return {std::nullopt, core::T("admin.settings.err_keywords_long")};
  v.description = util::trim(r.form_value("app_description"));
  if (util::utf8_count(v.description) > 512)
    return {std::nullopt, core::T("admin.settings.err_description_long")};

  v.register_enabled = r.form_value("register_enabled") == "1";
  v.default_max_sites = std::max<int64_t>(1, adminFormInt(r, "default_max_sites", 3));
  v.default_max_events_month = std::max<int64_t>(0, adminFormInt(r, "default_max_events_month", 100000));
  v.max_body_bytes = std::max<int64_t>(1024, adminFormInt(r, "collect_max_body_bytes", 65536));
  v.max_batch_events = std::max<int64_t>(1, adminFormInt(r, "collect_max_batch_events", 50));
  v.rate_per_minute = std::max<int64_t>(1, adminFormInt(r, "collect_rate_per_minute", 600));

  auto embed = pub::validate_site_embed(r.form_value("custom_meta_html"), r.form_value("custom_footer_html"));
  if (!embed) return {std::nullopt, embed.error().message};
  save.embed = std::move(*embed);

  v.language_default = core::NormalizeLocale(r.form_value("language_default"));
  if (v.language_default.empty() || !core::LanguagePackExists(v.language_default))
    return {std::nullopt, core::T("admin.settings.lang_missing")};
  v.language_enable_switch = r.form_value("language_enable_switch") == "1";

  auto logo = pub::logo_settings_from_form(r);
  if (!logo) return {std::nullopt, logo.error().message};
  save.logo = std::move(*logo);

  if (!core::IsKolvane()) {
    auto compliance = check_compliance_form(r);
    if (!compliance) return {std::nullopt, compliance.error().message};
    save.compliance = std::move(*compliance);
  }
  return {std::move(save), ""};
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

// What writing a checked save did: whether the configuration was written, and the failure's
// message (empty when every file was written).
struct Written {
  bool config = false;
  std::string failure;
};

// Writes a checked save: the configuration first (so a failed write leaves every file as it
// was), refused when a logo picture it names is no longer there, with the logo pictures it no
// longer names removed once it is written; then the custom HTML and the compliance file. A
// write that fails after the configuration was written is answered with what was saved and
// what was not.
Written write_settings(const CheckedSave& save) {
  Written out;
  auto saved = pub::store_logo_settings(save.logo, [&] {
    return core::UpdateAndSave([&](core::Config& c) -> Result<void> {
      apply_settings(c, save.values);
      pub::apply_logo_settings(c.app, save.logo);
      return {};
    });
  });
  if (!saved) {
    out.failure = saved.error().message;
    return out;
  }
  out.config = true;
  std::string done = core::T("admin.settings.part_settings");
  auto partly = [&](const char* part_key, const Error& e) {
    util::logf("warn: console settings save: %v", e.message);
    out.failure = core::Tf("admin.settings.saved_partly", done, core::T(part_key), e.message);
    return out;
  };
  if (auto e = pub::store_site_embed(save.embed); !e) return partly("admin.settings.part_embed", e.error());
  done += ", " + core::T("admin.settings.part_embed");
  if (save.compliance)
    if (auto c = pub::store_compliance(*save.compliance); !c)
      return partly("admin.settings.part_compliance", c.error());
  return out;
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

// The sixteen logo settings as stored, for the form (a user-panel group never set stays blank,
// so saving the form leaves the user panel following the main logo).
tmpl::Value logo_form(const core::AppConfig* app) {
  if (!app) return tmpl::Value::map();
  tmpl::Value::Map m{
      {"logo_type", app->logo_type},
      {"logo", app->logo},
      {"logo_icon", app->logo_icon},
      {"logo_icon_color", app->logo_icon_color},
      {"logo_icon_shape", app->logo_icon_shape},
      {"logo_icon_size", app->logo_icon_size},
      {"logo_font_size", app->logo_font_size},
      {"logo_text_color", app->logo_text_color},
      {"user_logo_type", app->user_logo_type},
      {"user_logo", app->user_logo},
      {"user_logo_icon", app->user_logo_icon},
      {"user_logo_icon_color", app->user_logo_icon_color},
      {"user_logo_icon_shape", app->user_logo_icon_shape},
      {"user_logo_icon_size", app->user_logo_icon_size},
      {"user_logo_font_size", app->user_logo_font_size},
      {"user_logo_text_color", app->user_logo_text_color},
  };
  return tmpl::Value(std::move(m));
}

void show_settings(http::Request& r, http::Response& w, const core::SessionUser& admin,
                   const std::string& csrf) {
  core::ConfigPtr cfg = core::GetConfig();
  const pub::ComplianceSettings compliance = pub::LoadComplianceSettings();
  const auto [meta_html, footer_html] = pub::GetSiteEmbed();
  std::string default_locale = cfg ? core::NormalizeLocale(cfg->language.default_locale) : "";
  if (default_locale.empty()) default_locale = core::SiteDefaultLocale();

  tmpl::Value::Map data{
      {"CSRFToken", csrf},
      {"OK", r.query.get("ok") == "1"},
      {"ComplianceOK", r.query.get("compliance_ok") == "1"},
      {"ShowComplianceAdmin", !core::IsKolvane()},
      {"ComplianceEnabled", compliance.Enabled},
      {"ComplianceGDPRLink", compliance.GDPRLink},
      {"ComplianceGDPRTitle", compliance.GDPRTitle},
      {"ComplianceGDPRBody", compliance.GDPRBody},
      {"ComplianceCCPALink", compliance.CCPALink},
      {"ComplianceCCPATitle", compliance.CCPATitle},
      {"ComplianceCCPABody", compliance.CCPABody},
      {"ComplianceCookieTitle", compliance.CookieTitle},
      {"ComplianceCookieBody", compliance.CookieBody},
      {"AppName", core::AppSiteName()},
      {"AppKeywords", cfg ? cfg->app.keywords : core::AppSiteKeywords()},
      {"AppDescription", cfg ? cfg->app.description : core::AppSiteDescription()},
      {"RegisterEnabled", cfg ? cfg->app.IsRegisterEnabled() : true},
      {"DefaultMaxSites", cfg ? cfg->quota.default_max_sites : 3},
      {"DefaultMaxEventsMonth", cfg ? cfg->quota.default_max_events_month : 100000},
      {"CollectMaxBodyBytes", cfg ? cfg->collect.max_body_bytes : 65536},
      {"CollectMaxBatchEvents", cfg ? cfg->collect.max_batch_events : 50},
      {"CollectRatePerMinute", cfg ? cfg->collect.rate_per_minute : 600},
      {"CustomMetaHTML", meta_html},
      {"CustomFooterHTML", footer_html},
      {"Logo", logo_form(cfg ? &cfg->app : nullptr)},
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
    refuse(w, json, 403, core::T("admin.err_csrf"));
    return {};
  }
  auto failed = [&](std::string_view text) {
    adminSettingsFail(w, json, text);
    return Result<void>();
  };
  if (!parsed) return failed(parsed.error().message);

  if (r.form_value("settings_form") == "compliance") {
    auto compliance = check_compliance_form(r);
    if (!compliance) return failed(compliance.error().message);
    if (auto c = pub::store_compliance(*compliance); !c) return failed(c.error().message);
    core::writeAudit(admin->UserID, 0, "settings.compliance-save", "settings", 0, core::clientIP(r), "");
    if (!json) {
      w.redirect(r, "/admin/settings?compliance_ok=1", 302);
      return {};
    }
    std::string message = core::T("admin.site_pages.flash_compliance_saved");
    core::WriteSuccess(w, Json::object({{"message", message}}), message);
    return {};
  }

  Checked checked = check_settings_form(r);
  if (!checked.save) return failed(checked.refusal);
  Written written = write_settings(*checked.save);
  if (written.config)
    core::writeAudit(admin->UserID, 0, "settings.save", "settings", 0, core::clientIP(r), "");
  if (!written.failure.empty()) {
    if (!written.config) util::logf("warn: console settings save: %v", written.failure);
    return failed(written.failure);
  }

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
