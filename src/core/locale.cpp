/*
 * Picks each request's language and keeps it. The middleware resolves a locale from the query, the
 * path's locale cookie, the site default and the loaded packs, and writes the cookie when needed.
 * It then attaches the locale to the request and binds the request to the serving thread.
 * CurrentLocale reads the locale back through that binding, so it gives the request's locale only
 * while the next handler runs; elsewhere it gives the default. The remaining functions build the
 * locale options, switcher links and pack lists that pages render.
 */
#include "core/locale.h"

#include <array>

#include "core/brand.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/web/middleware.h"
#include "core/web/static_files.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::core {

namespace {

// Per-thread, so concurrent requests on different threads never see each other's binding; null
// when no request is being served.
thread_local const http::Request* t_bound = nullptr;

// Carried on each request once the middleware has chosen it.
struct RequestLocale {
  std::string code;
};

// These keys are dropped from language-switch links, so the reloaded page does not carry them
// over.
constexpr std::array<const char*, 9> kOneShotKeys = {"ok",    "err",           "n",  "skip", "id", "login",
                                                     "flash", "compliance_ok", "msg"};

// The console's pages (a byte prefix, so /administrator too) and its own APIs, which answer the
// console's pages: both speak the console's language.
bool is_admin_path(const http::Request& r) {
  // "/api/admin" must match exactly or be followed by "/", so "/api/administrator" is not a
  // console path, while any path starting "/admin" is.
  return r.path.starts_with("/admin") || r.path == "/api/admin" || r.path.starts_with("/api/admin/");
}

std::string cookie_name_for(const http::Request& r) {
  return is_admin_path(r) ? "zb_admin_locale" : "zb_locale";
}

// The language asked for in the query: zb_locale first, then lang.
std::string query_locale(const http::Request& r) {
  // zb_locale wins when both are present; a value that normalizes to empty falls through to lang.
  std::string q = NormalizeLocale(r.query.get("zb_locale"));
  if (q.empty()) q = NormalizeLocale(r.query.get("lang"));
  return q;
}

}  // namespace

bool IsLanguageSwitchAllowed() {
  ConfigPtr c = GetConfig();
  return c && c->language.enable_switch;
}

std::string SiteDefaultLocale() {
  std::string d = NormalizeLocale(LanguageDefault());
  // LanguageDefault is accepted when available or when its pack exists; GetDefaultLocale is taken
  // without that check, once it normalizes to something non-empty.
  if (!d.empty() && (LocaleAvailable(d) || LanguagePackExists(d))) return d;
  std::string b = NormalizeLocale(GetDefaultLocale());
  if (!b.empty()) return b;
  return fallback_locale();
}

std::string ResolveLocale(const http::Request* r) {
  // With exactly one loaded locale there is nothing to choose, so query, cookie and default are
  // all skipped.
  if (auto loaded = loaded_locales(); loaded.size() == 1) return loaded.front();
  if (IsLanguageSwitchAllowed() && r) {
    std::string q = query_locale(*r);
    if (!q.empty() && LocaleAvailable(q)) return q;
    // Checked only after a valid query value, so an explicit switch overrides a remembered choice;
    // console and public paths read different cookies.
    const std::string* ck = r->cookie(cookie_name_for(*r));
    if (ck) {
      std::string c = NormalizeLocale(*ck);
      if (!c.empty() && LocaleAvailable(c)) return c;
    }
  }
  // The site default still has to be available; otherwise fallback_locale() is the last resort.
  std::string d = SiteDefaultLocale();
  if (LocaleAvailable(d)) return d;
  return fallback_locale();
}

void BindRequest(const http::Request* r) {
  t_bound = r;
}
void UnbindRequest() {
  t_bound = nullptr;
}
const http::Request* CurrentRequest() {
  return t_bound;
}

// Saves the current binding so nested bindings unwind in order; the destructor restores it even
// when the handler throws.
RequestBinding::RequestBinding(const http::Request* r) : prev_(t_bound) {
  t_bound = r;
}
RequestBinding::~RequestBinding() {
  t_bound = prev_;
}

void ContextWithLocale(http::Request& r, const std::string& code) {
  r.attach(RequestLocale{code});
}

std::string LocaleFromContext(const http::Request* r) {
  const RequestLocale* l = r ? r->attached<RequestLocale>() : nullptr;
  // A request the middleware never handled (or a static path) has no attached locale and reads as
  // fallback_locale().
  if (!l) return fallback_locale();
  std::string n = NormalizeLocale(l->code);
  return n.empty() ? fallback_locale() : n;
}

std::string CurrentLocale() {
  if (const http::Request* r = CurrentRequest()) return LocaleFromContext(r);
  // Without a bound request this is the raw default locale, not normalized, and fallback_locale()
  // only when it is empty.
  std::string b = GetDefaultLocale();
  return b.empty() ? fallback_locale() : b;
}

void SetLocaleCookieNamed(http::Response* w, const std::string& name, const std::string& code) {
  if (!w) return;
  std::string v = NormalizeLocale(code);
  // An invalid code never reaches the cookie; it is replaced by the fallback locale.
  if (v.empty()) v = fallback_locale();
  http::Cookie c;
  // A blank name falls back to the public cookie; path "/" makes the cookie visible to every path
  // of the site.
  c.name = util::trim(name).empty() ? "zb_locale" : name;
  c.value = v;
  c.path = "/";
  c.max_age = 31536000;
  c.same_site = http::SameSite::Lax;
  w->set_cookie(c);
}

void SetLocaleCookieForRequest(http::Response& w, const http::Request& r, const std::string& code) {
  SetLocaleCookieNamed(&w, cookie_name_for(r), code);
}

void EnsureLocaleCookie(http::Response* w, const http::Request* r, const std::string& code) {
  if (!w || !r) return;
  std::string c = NormalizeLocale(code);
  if (c.empty() || !LocaleAvailable(c)) return;
  std::string name = cookie_name_for(*r);
  const std::string* have = r->cookie(name);
  // Compared after normalization, so a cookie already holding the same locale produces no
  // Set-Cookie header.
  if (have && NormalizeLocale(*have) == c) return;
  SetLocaleCookieNamed(w, name, c);
}

http::Handler localeMiddleware(http::Handler next) {
  return [next = std::move(next)](http::Request& r, http::Response& w) {
    // Static files carry no text of a language and no cookie: a shared cache may keep them.
    if (is_static_path(r.path)) return next(r, w);
    // Resolved even on machine paths, because their replies still contain translated texts.
    std::string locale = ResolveLocale(&r);
    if (is_machine_path(r.path)) {
      // The locale serves the reply's texts; no cookie remembers it.
    } else if (IsLanguageSwitchAllowed()) {
      std::string q = query_locale(r);
      if (!q.empty() && LocaleAvailable(q)) {
        // A valid query value is remembered and used for this request, even if ResolveLocale
        // picked something else.
        SetLocaleCookieForRequest(w, r, q);
        locale = q;
      } else {
        EnsureLocaleCookie(&w, &r, locale);
      }
    } else {
      // With switching off, the cookie is rewritten on every response with the resolved locale,
      // since no query or cookie can choose one.
      SetLocaleCookieForRequest(w, r, locale);
    }
    // Attached before binding, so anything calling CurrentLocale inside next() finds the locale on
    // the bound request.
    ContextWithLocale(r, locale);
    RequestBinding bind(&r);
    next(r, w);
  };
}

std::vector<LocaleOption> AvailableLocaleOptions() {
  std::vector<LocaleOption> out;
  for (const auto& code : SupportedLocales()) {
    if (!LocaleAvailable(code)) continue;
    // The label key replaces dashes with underscores, e.g. "pt-BR" gives "lang_pt_BR".
    out.push_back({code, "lang_" + util::replace_all(code, "-", "_"), LangPackFlagIconURL(code)});
  }
  return out;
}

std::string lang_switch_url(const http::Request* r, const std::string& code) {
  std::string n = NormalizeLocale(code);
  if (n.empty()) n = SiteDefaultLocale();
  // Without a request the link goes to the home page and carries only the language.
  if (!r) return "/?zb_locale=" + n;
  util::Values q;
  for (const auto& [k, vs] : r->query.map()) {
    bool drop = k == "zb_locale" || k == "lang";
    for (const char* one : kOneShotKeys) drop = drop || k == one;
    if (drop) continue;
    // Every value of a repeated key is kept.
    for (const auto& v : vs) q.add(k, v);
  }
  // For /stats?site=3&ok=1&lang=de and code fr, the link keeps site=3, drops ok and lang, and adds
  // zb_locale=fr on the same path.
  q.set("zb_locale", n);
  return r->path + "?" + q.encode();
}

LangSwitcher BuildLangSwitcher(const http::Request* r, const std::string& current) {
  LangSwitcher out;
  std::vector<std::string> codes = SupportedLocales();
  if (!IsLanguageSwitchAllowed() || codes.size() < 2) return out;
  // Mirrors cookie_name_for, with the public cookie when there is no request.
  out.cookie_name = (r && is_admin_path(*r)) ? "zb_admin_locale" : "zb_locale";
  std::string cur = NormalizeLocale(current);
  if (cur.empty()) cur = SiteDefaultLocale();
  out.current = cur;
  for (const auto& c : codes) {
    std::string n = NormalizeLocale(c);
    if (n.empty()) continue;
    out.options.push_back(
        {n, LanguagePackNativeName(n), LangPackFlagIconURL(n), lang_switch_url(r, n), n == cur});
  }
  // Options come from all supported codes, not only available ones; if blank codes leave fewer
  // than two, the switcher stays hidden with no options.
  if (out.options.size() < 2) {
    out.options.clear();
    return out;
  }
  out.show = true;
  out.current_label = LanguagePackNativeName(cur);
  out.current_flag = LangPackFlagIconURL(cur);
  return out;
}

std::vector<LanguagePackInfo> ListLanguagePackInfos(const std::string& active) {
  std::string a = NormalizeLocale(active);
  if (a.empty()) a = SiteDefaultLocale();
  std::vector<LanguagePackInfo> out;
  for (const auto& code : SupportedLocales())
    out.push_back(
        {code, LanguagePackNativeName(code), LangPackFlagIconURL(code), NormalizeLocale(code) == a});
  return out;
}

}  // namespace zb::core
