#pragma once
// Page rendering: the template set, the template functions, the page record every template
// receives, and the reply of a page.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/locale.h"
#include "core/page/page_settings.h"
#include "db/value.h"
#include "http/router.h"
#include "tmpl/func.h"
#include "tmpl/value.h"
#include "util/error.h"

namespace zb::core {

struct UserInfo {
  int64_t UserID = 0;
  std::string Username;
  std::string Email;
  int GID = 0;
  bool IsAdmin = false;
};

struct TemplateData {
  std::string Title;
  std::string Keywords;
  std::string Description;
  std::string CurrentPage;
  int Year = 0;
  std::string Version;
  std::string AdminBrandTitle;
  std::optional<UserInfo> User;
  std::optional<std::vector<db::Row>> UserSites;
  std::string ActiveSiteRef;
  std::string DayFrom;
  std::string DayTo;
  bool ShowDayRangeNav = false;
  std::optional<tmpl::Value::Map> Data;
  std::string Locale;
  std::string HTMLLang;
  std::optional<std::vector<LocaleOption>> AvailableLocales;
  bool LangSwitcherShow = false;
  std::string LangSwitcherCookieName;
  std::string LangSwitcherCurrent;
  std::string LangSwitcherCurrentLabel;
  std::string LangSwitcherCurrentFlagIconURL;
  std::vector<LangSwitcherOption> LangSwitcherOptions;
  std::string SiteName;
  std::string ProductName;
  std::string ProductCode;
  std::string BrandTeam;
  std::string BrandURL;
  std::string ProductDetailURL;
  std::string BrandHost;
  std::string GeneratorMeta;
  std::string CopyrightMeta;
  std::string ErrorPath;
  std::string CSRFToken;
  std::string CustomHeadHTML;    // trusted HTML
  std::string CustomFooterHTML;  // trusted HTML
  bool ShowCustomFooterEmbed = false;
  bool FooterShowDevVersion = false;
  bool ShowComplianceFooter = false;
  bool ShowCookieConsent = false;
  std::string ComplianceGDPRLink;
  std::string ComplianceCCPALink;
  std::string CookieConsentTitle;
  std::string CookieConsentBody;
  std::string LogoType;
  std::string LogoURL;
  std::string LogoText;
  std::string LogoIcon;
  std::string LogoIconColor;
  std::string LogoIconShape;
  int64_t LogoIconSize = 0;
  int64_t LogoFontSize = 0;
  std::string LogoTextColor;
  bool LogoCustom = false;
  std::string LogoFormType;
  std::string LogoFormImage;
  std::string LogoFormText;
  bool UserPanelNav = false;
  bool UserLogoConfigured = false;
  std::string UserLogoType;
  std::string UserLogoURL;
  std::string UserLogoText;
  std::string UserLogoIcon;
  std::string UserLogoIconColor;
  std::string UserLogoIconShape;
  int64_t UserLogoIconSize = 0;
  int64_t UserLogoFontSize = 0;
  std::string UserLogoTextColor;
  std::string UserLogoFormType;
  std::string UserLogoFormImage;
  std::string UserLogoFormText;
  std::string FaviconHref;
  std::string FaviconType;
  std::string FaviconURL;
  bool FaviconCustom = false;
  std::vector<FooterNavLink> FooterNavLinks;
};

// Per-render data the template functions read from the execution context (ctx.user).
struct RenderContext {
  std::string locale;
};
// The functions every page template may call.
tmpl::FuncMap template_funcs();

Result<void> ReloadTemplates();
// Completes the record and executes the named template into memory.
Result<std::string> RenderBytes(const std::string& name, TemplateData& record);
// The page reply: 200 (or the status the handler set) with the page, or a plain-text 500.
void Render(http::Response& w, const std::string& name, TemplateData& record);

// The record as templates see it (exposed for tests).
tmpl::Value template_value(const TemplateData& d);
tmpl::Value row_value(const db::Row& row);
tmpl::Value db_value(const db::Value& v);
// Reads a template value as an integer (unixTime, asInt).
int64_t template_int(const tmpl::Value& v);

}  // namespace zb::core
