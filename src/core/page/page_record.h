#pragma once
// Starters of the page record for public, sign-in and user-panel pages and for console pages.
#include <optional>
#include <string>
#include <vector>

#include "core/page/render.h"
#include "core/web/session.h"

namespace zb::core {

std::optional<UserInfo> userToTemplate(const std::optional<SessionUser>& user);
std::string userPageTitle(const std::string& key, const std::string& site_name);
TemplateData baseTemplateUser(const http::Request& r, std::optional<SessionUser> user);
TemplateData adminTD(const std::optional<SessionUser>& user, const std::string& title,
                     const std::string& current_page);
// The user's sites for the site switcher, from the loader that the sites feature installs when
// its routes are registered; empty before that.
std::vector<db::Row> loadUserSitesList(int64_t user_id);
using UserSitesLoader = std::vector<db::Row> (*)(int64_t user_id);
void SetUserSitesLoader(UserSitesLoader loader);

}  // namespace zb::core
