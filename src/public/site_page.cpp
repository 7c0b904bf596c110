// The information pages (site_page.html), the rendered 404 page (404.html) and the /user
// redirect.
#include "core/brand.h"
#include "core/config.h"
#include "core/locale.h"
#include "core/page/page_record.h"
#include "core/page/render.h"
#include "core/web/reply.h"
#include "public/compliance.h"
#include "public/custom_pages.h"
#include "public/handlers.h"
#include "public/page_texts.h"
#include "tmpl/value.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::pub {

void HandleNotFound(http::Request& r, http::Response& w) {
  core::RequestBinding bind(&r);
  core::TemplateData d = core::baseTemplateUser(r, std::nullopt);
  d.Title = "404 - " + d.SiteName + " - " + core::GetProductDisplayName();
  d.CurrentPage = "404";
  d.ErrorPath = r.path;
  w.status = 404;
  core::Render(w, "404.html", d);
}

void HandlePublicSitePage(http::Request& r, http::Response& w, std::string_view stem_in) {
  if (r.method != "GET") return core::write_plain_text(w, 405, "Method Not Allowed");
  std::string stem = util::trim(stem_in);
  if (!IsPublicPageOverlayStem(stem)) return HandleNotFound(r, w);
  core::RequestBinding bind(&r);
  PageTexts texts = ResolvePublicPageContent(core::ResolveLocale(&r), stem);
  std::string title = util::trim(texts["page.title"]);
  if (title.empty()) title = stem;
  // A stored body that the rules refuse as it would be served (stored before they held, or
  // changed by a transformation after its check) is not served.
  std::string body;
  if (auto served = ServedPublicPageBody(stem, texts["page.body"], LoadComplianceSettings()))
    body = std::move(*served);
  else
    util::warnf("page body", "page %s not served: %v", stem, served.error().message);
  core::TemplateData d = core::baseTemplateUser(r, std::nullopt);
  d.Title = title + " - " + d.SiteName + " - " + core::GetProductDisplayName();
  d.CurrentPage = stem;
  (*d.Data)["LegalTitle"] = title;
  (*d.Data)["LegalHTML"] = body;
  core::Render(w, "site_page.html", d);
}

void HandlePublicCustomSitePage(http::Request& r, http::Response& w) {
  std::string rest = r.path.starts_with("/") ? r.path.substr(1) : r.path;
  rest = util::trim_left_chars(util::trim_right_chars(rest, "/"), "/");
  if (rest.empty() || rest.find('/') != std::string::npos || !IsCustomPublicPageStem(rest))
    return HandleNotFound(r, w);
  // A custom page typed in other letter cases is sent to its own address, where its texts are.
  std::string stem = normalizeCustomStem(rest);
  if (rest != stem) {
    std::string target = "/" + stem;
    if (!r.raw_query.empty()) target += "?" + r.raw_query;
    return w.redirect(r, target, 301);
  }
  HandlePublicSitePage(r, w, stem);
}

void HandleUserIndex(http::Request& r, http::Response& w) {
  w.redirect(r, "/user/dashboard", 302);
}

}  // namespace zb::pub
