#pragma once
// The locale of each request: resolution from query, cookie, site default and the loaded packs;
// the locale cookies; the binding of the request being served to its thread; the locale lists
// that pages show. The console's pages (paths beginning "/admin") and its APIs ("/api/admin/...")
// read and set the console's cookie zb_admin_locale, every other path zb_locale: one reader sees
// the console in one language, whatever the public site speaks.
#include <string>
#include <vector>

#include "http/router.h"

namespace zb::core {

struct LocaleOption {
  std::string Code;
  std::string LabelKey;
  std::string FlagURL;
};

struct LangSwitcherOption {
  std::string Folder;
  std::string Label;
  std::string FlagIconURL;
  std::string URL;
  bool Active = false;
};

struct LanguagePackInfo {
  std::string Code;
  std::string NativeName;
  std::string FlagIconURL;
  bool Active = false;
};

struct LangSwitcher {
  bool show = false;
  std::string cookie_name;
  std::string current;
  std::string current_label;
  std::string current_flag;
  std::vector<LangSwitcherOption> options;
};

// Chooses the request's locale and remembers a chosen one in the locale cookie, except on the
// machine endpoints (/collect, /sdk/..., /zembrite/...), which set no cookie.
http::Handler localeMiddleware(http::Handler next);
std::string ResolveLocale(const http::Request* r);
std::string SiteDefaultLocale();
bool IsLanguageSwitchAllowed();

// The request bound to the calling thread while a handler serves it.
void BindRequest(const http::Request* r);
void UnbindRequest();
const http::Request* CurrentRequest();
// Binds for a scope and restores the earlier binding afterwards.
class RequestBinding {
 public:
  explicit RequestBinding(const http::Request* r);
  ~RequestBinding();
  RequestBinding(const RequestBinding&) = delete;
  RequestBinding& operator=(const RequestBinding&) = delete;

 private:
  const http::Request* prev_;
};

// The request's own locale, carried on the request.
void ContextWithLocale(http::Request& r, const std::string& code);
std::string LocaleFromContext(const http::Request* r);

void SetLocaleCookieForRequest(http::Response& w, const http::Request& r, const std::string& code);
void SetLocaleCookieNamed(http::Response* w, const std::string& name, const std::string& code);
void EnsureLocaleCookie(http::Response* w, const http::Request* r, const std::string& code);

std::vector<LocaleOption> AvailableLocaleOptions();
LangSwitcher BuildLangSwitcher(const http::Request* r, const std::string& current);
std::string lang_switch_url(const http::Request* r, const std::string& code);
std::vector<LanguagePackInfo> ListLanguagePackInfos(const std::string& active);

}  // namespace zb::core
