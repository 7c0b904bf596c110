#include "core/page/page_record.h"

#include <atomic>

#include "core/brand.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/locale.h"
#include "db/convert.h"
#include "util/strings.h"

namespace zb::core {

std::optional<UserInfo> userToTemplate(const std::optional<SessionUser>& user) {
  if (!user) return std::nullopt;
  return UserInfo{user->UserID, user->Username, user->Email, user->GID, is_administrator(*user)};
}

std::string userPageTitle(const std::string& key, const std::string& site_name) {
  std::string t = util::trim(T(key));
  std::string first = (!t.empty() && t != key) ? t : key;
  return first + " - " + site_name + " - " + GetProductDisplayName();
}

namespace {

std::atomic<UserSitesLoader> g_sites_loader{nullptr};

}  // namespace

void SetUserSitesLoader(UserSitesLoader loader) {
  g_sites_loader.store(loader);
}

std::vector<db::Row> loadUserSitesList(int64_t user_id) {
  UserSitesLoader loader = g_sites_loader.load();
  return loader ? loader(user_id) : std::vector<db::Row>{};
}

TemplateData baseTemplateUser(const http::Request& r, std::optional<SessionUser> user) {
  if (!user) user = GetSessionUser(r);
  bool panel = r.path.starts_with("/user");
  TemplateData d;
  d.SiteName = AppSiteName();
  d.Locale = ResolveLocale(&r);
  d.Data.emplace();
  d.User = userToTemplate(user);
  d.UserPanelNav = panel;
  d.Keywords = AppSiteKeywords();
  d.Description = AppSiteDescription();
  // The signed-in frame's own forms (sign-out, the site switch) post the browser's form token;
  // it was set at sign-in. A page that makes one itself (EnsureCSRFCookie) sets it again.
  if (user) d.CSRFToken = cookieValue(&r, "zb_csrf");
  if (panel && user) {
    d.UserSites = loadUserSitesList(user->UserID);
    d.ActiveSiteRef = cookieValue(&r, "zb_site_ref");
    if (d.ActiveSiteRef.empty() && !d.UserSites->empty())
      d.ActiveSiteRef = db::toStr(d.UserSites->front()["site_ref"]);
  }
  return d;
}

TemplateData adminTD(const std::optional<SessionUser>& user, const std::string& title,
                     const std::string& current_page) {
  TemplateData d;
  d.Title = title;
  d.CurrentPage = current_page;
  d.SiteName = AppSiteName();
  d.Locale = CurrentLocale();
  d.Data.emplace();
  d.User = userToTemplate(user);
  // The console frame's sign-out form posts the browser's form token (see baseTemplateUser).
  if (user) d.CSRFToken = cookieValue(CurrentRequest(), "zb_csrf");
  return d;
}

}  // namespace zb::core
