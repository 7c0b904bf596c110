// GET and POST /admin/site-pages: the site-pages editor (template "admin_site_pages.html"). One
// page works on one public page and one content language: its texts (the language's overlay),
// their reset to the language pack's, custom pages, the footer links and the compliance texts.
// A POST answers JSON to script-driven forms and redirects (303) back to the editor otherwise.
#include "core/brand.h"
#include "core/i18n.h"
#include "core/locale.h"
#include "core/page/page_record.h"
#include "core/page/render.h"
#include "core/web/reply.h"
#include "core/web/session.h"
#include "public/compliance.h"
#include "public/custom_pages.h"
#include "public/handlers.h"
#include "public/page_texts.h"
#include "tmpl/value.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::pub {

namespace {

using tmpl::Value;

// The public page stem and content language that one editor request works on; after
// parseAdminSitePageQuery both are filled from the query, the form or fallbacks.
struct Selection {
  std::string stem, language;
};

// The query string wins: the posted form is read only for a POST, and only when the trimmed query
// value is empty, so an editor address carrying page=... overrides a form field of the same name.
std::string query_or_form(http::Request& r, const char* name) {
  std::string v = util::trim(r.query.get(name));
  if (v.empty() && r.method == "POST") v = util::trim(r.post_form_value(name));
  return v;
}

Selection parseAdminSitePageQuery(http::Request& r) {
  Selection s;
  s.stem = query_or_form(r, "page");
  // An empty or unknown stem opens the terms editor instead of failing, so a link to a deleted
  // custom page still lands on a working editor.
  if (s.stem.empty() || !IsPublicPageOverlayStem(s.stem)) s.stem = "terms";
  std::string lang = query_or_form(r, "content_lang");
  if (lang.empty()) lang = core::CurrentLocale();
  // The requested or current locale is normalized; a code that normalizes to empty is replaced by
  // the fallback locale.
  s.language = core::NormalizeLocale(lang);
  if (s.language.empty()) s.language = core::fallback_locale();
  return s;
}

// Both values are query-escaped and the fragment keeps the public-pages tab open; for example,
// stem "terms" and language "de" give
// "/admin/site-pages?page=terms&content_lang=de#sd-sitepages-public".
std::string editor_address(std::string_view stem, std::string_view language) {
  return "/admin/site-pages?page=" + util::query_escape(stem) +
         "&content_lang=" + util::query_escape(language) + "#sd-sitepages-public";
}

std::string adminSitePagePreviewURL(std::string_view stem, std::string_view language) {
  std::string url = PublicPageRoutePath(stem);
  // The locale parameter is added only for a non-empty language, so the preview shows the texts
  // being edited.
  if (!language.empty()) url += "?zb_locale=" + util::query_escape(language);
  return url;
}

// One nav item per editable stem, in the order AllEditablePublicPageStems returns, read from the
// fields nav_enabled_<stem>, nav_label_<stem>, nav_url_<stem> and nav_sort_<stem>.
std::vector<SitePageNavItem> parseAdminSitePagesNavForm(http::Request& r) {
  std::vector<SitePageNavItem> out;
  auto stems = AllEditablePublicPageStems();
  for (size_t i = 0; i < stems.size(); ++i) {
    const std::string& s = stems[i];
    auto sort = util::parse_int64(util::trim(r.form_value("nav_sort_" + s)));
    // Enabled only for the exact value "1", so an unchecked box that is not posted gives false; a
    // missing or unparsable sort becomes 10 times the 1-based position, so the third stem gets 30.
    out.push_back({s, r.form_value("nav_enabled_" + s) == "1", util::trim(r.form_value("nav_label_" + s)),
                   util::trim(r.form_value("nav_url_" + s)),
                   sort.value_or(static_cast<int64_t>(10 * (i + 1)))});
  }
  return out;
}

void adminSitePagesOK(http::Response& w, http::Request& r, const std::string& message,
                      const std::string& target, bool with_redirect) {
  // Non-JSON clients always get a 303 to the target; JSON clients get the message, plus the target
  // as "redirect" only when asked for and not blank.
  if (!core::loginWantsJSON(r)) return w.redirect(r, target, 303);
  Json data = Json::object();
  data["message"] = message;
  if (with_redirect && !util::trim(target).empty()) data["redirect"] = target;
  core::WriteSuccess(w, data, message);
}

void adminSitePagesFail(http::Response& w, http::Request& r, std::string_view message) {
  if (core::loginWantsJSON(r)) return core::WriteError(w, 400, 400, message);
  core::write_plain_text(w, 400, message);
}

// The form is parsed and CSRF is checked before any action runs, so a refused token changes
// nothing and gets a 403 in the client's format.
void handle_post(http::Request& r, http::Response& w, const core::SessionUser& admin, const Selection& sel) {
  if (auto parsed = r.parse_form(); !parsed)
    return adminSitePagesFail(w, r, core::T("admin.site_pages.flash_parse"));
  if (!core::CheckCSRF(r)) {
    if (core::loginWantsJSON(r)) return core::WriteError(w, 403, 403, core::T("admin.err_csrf"));
    return core::write_plain_text(w, 403, core::T("admin.err_csrf"));
  }
  const std::string back = editor_address(sel.stem, sel.language);
  const std::string action = util::trim(r.form_value("action"));
  // Routes each action's result: a failure's own message goes back as a 400, a success as the
  // translated flash key.
  auto done = [&](const Result<void>& result, const char* key, const std::string& target, bool redirect) {
    if (!result) return adminSitePagesFail(w, r, result.error().message);
    adminSitePagesOK(w, r, core::T(key), target, redirect);
  };
  // Deleting the language overlay makes the page fall back to the language pack's texts; the
  // redirect makes a script-driven form reload the editor with them.
  if (action == "reset")
    return done(DeletePublicPageOverlay(sel.language, sel.stem), "admin.site_pages.flash_reset", back, true);
  if (action == "save_nav")
    return done(SaveSitePagesNav(parseAdminSitePagesNavForm(r)), "admin.site_pages.flash_nav_saved", back,
                false);
  if (action == "create_custom") {
    std::string stem = util::trim(r.form_value("custom_stem"));
    auto created = CreateCustomPublicPage(stem, util::trim(r.form_value("custom_label")), sel.language);
    // The target uses the typed stem in lower case, which is where the new page's editor is
    // reached; it is only used when creation succeeds.
    return done(created, "admin.site_pages.flash_custom_created",
                editor_address(util::to_lower(stem), sel.language), true);
  }
  if (action == "delete_custom") {
    // The stem comes only from the posted body, not the query, and falls back to the selection;
    // afterwards the editor moves to "terms" because the deleted page no longer exists.
    std::string stem = util::trim(r.post_form_value("page"));
    if (stem.empty()) stem = sel.stem;
    return done(DeleteCustomPublicPage(stem), "admin.site_pages.flash_custom_deleted",
                editor_address("terms", sel.language), true);
  }
  if (action == "save_compliance") {
    if (core::IsKolvane())
      return adminSitePagesFail(w, r, core::T("admin.site_pages.flash_compliance_unsupported"));
    auto saved = SaveComplianceSettings(compliance_from_form(r));
    // The audit entry is written only after a successful save and before the reply.
    if (saved)
      core::writeAudit(admin.UserID, 0, "settings.compliance-save", "site-pages", 0, core::clientIP(r), "");
    return done(saved, "admin.site_pages.flash_compliance_saved", back, false);
  }
  // Any other action, an empty one included, saves the trimmed title and body as the overlay of
  // the selected language and stem.
  done(SavePublicPageOverlay(sel.language, sel.stem,
                             {{"page.title", util::trim(r.form_value("field_page_title"))},
                              {"page.body", util::trim(r.form_value("field_page_body"))}}),
       "admin.site_pages.flash_saved", back, false);
}

Value nav_value(const std::vector<SitePageNavItem>& nav) {
  Value::List out;
  for (const auto& n : nav)
    out.push_back(Value::map(
        {{"Stem", n.Stem}, {"Enabled", n.Enabled}, {"Label", n.Label}, {"URL", n.URL}, {"Sort", n.Sort}}));
  return Value(std::move(out));
}

void show_editor(http::Request& r, http::Response& w, const core::SessionUser& admin, const Selection& sel) {
  // The effective texts are shown: the language's overlay where one is set, otherwise the pack's;
  // AdminSitePageHasOverlay tells the template which applies.
  PageTexts texts = EffectivePublicPageContent(sel.language, sel.stem);
  ComplianceSettings c = LoadComplianceSettings();
  // One token serves both the cookie and the page, so the forms post back the value the cookie
  // holds.
  std::string csrf = core::EnsureCSRFCookie(w, r);

  Value::Map nav_default;
  Value::List custom_tabs;
  for (const auto& item : LoadSitePagesCustom()) {
    std::string label = util::trim(item.Label);
    // A custom page with a blank label is shown under its stem.
    if (label.empty()) label = item.Stem;
    custom_tabs.push_back(Value::map({{"stem", item.Stem}, {"label", label}}));
  }
  for (const auto& stem : AllEditablePublicPageStems())
    nav_default[stem] =
        is_builtin_page_stem(stem) ? core::T("footer.link_" + stem) : CustomPublicPageLabel(stem);
  Value::List locales;
  for (const auto& code : core::SupportedLocales()) locales.push_back(Value(code));

  Value::Map data{
      {"CSRFToken", csrf},
      {"ShowComplianceAdmin", !core::IsKolvane()},
      {"ComplianceEnabled", c.Enabled},
      {"ComplianceGDPRLink", c.GDPRLink},
      {"ComplianceGDPRTitle", c.GDPRTitle},
      {"ComplianceGDPRBody", c.GDPRBody},
      {"ComplianceCCPALink", c.CCPALink},
      {"ComplianceCCPATitle", c.CCPATitle},
      {"ComplianceCCPABody", c.CCPABody},
      {"ComplianceCookieTitle", c.CookieTitle},
      {"ComplianceCookieBody", c.CookieBody},
      {"AdminSitePageStem", sel.stem},
      {"AdminSitePageLang", sel.language},
      {"AdminSitePageTitle", texts["page.title"]},
      {"AdminSitePageBody", texts["page.body"]},
      {"AdminSitePageHasOverlay", PublicPageOverlayConfigured(sel.language, sel.stem)},
      {"AdminSitePagePreviewURL", adminSitePagePreviewURL(sel.stem, sel.language)},
      {"AdminLocales", Value(std::move(locales))},
      {"AdminSitePageNav", nav_value(LoadSitePagesNav())},
      {"AdminSitePageNavDefault", Value(std::move(nav_default))},
      {"AdminSitePageIsCustom", IsCustomPublicPageStem(sel.stem)},
      {"AdminSitePageCustomTabs", Value(std::move(custom_tabs))},
  };
  core::TemplateData d = core::adminTD(admin, core::T("admin.page.site_pages"), "admin_site_pages");
  d.CSRFToken = csrf;
  // The whole data map replaces whatever adminTD put in Data.
  d.Data = std::move(data);
  core::Render(w, "admin_site_pages.html", d);
}

}  // namespace

void HandleAdminSitePages(http::Request& r, http::Response& w) {
  auto admin = core::requireAdmin(w, r);
  if (!admin) return;
  core::RequestBinding bind(&r);
  Selection sel = parseAdminSitePageQuery(r);
  // The selection is parsed before dispatch, so a POST acts on the same page and language that the
  // editor address names.
  if (r.method == "POST") return handle_post(r, w, *admin, sel);
  show_editor(r, w, *admin, sel);
}

}  // namespace zb::pub
