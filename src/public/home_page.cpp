// GET /: home.html, what the product does and the way in.
#include "core/config.h"
#include "core/locale.h"
#include "core/page/page_record.h"
#include "core/page/render.h"
#include "public/handlers.h"

namespace zb::pub {

void HandleHome(http::Request& r, http::Response& w) {
  // Only the exact root renders the home page; any other path routed here, such as "/x", gets the
  // rendered 404 page.
  if (r.path != "/") return HandleNotFound(r, w);
  core::RequestBinding bind(&r);
  core::TemplateData d = core::baseTemplateUser(r, std::nullopt);
  d.Title = core::AppSiteName();
  d.CurrentPage = "home";
  d.Keywords = core::AppSiteKeywords();
  d.Description = core::AppSiteDescription();
  (*d.Data)["RegisterEnabled"] = [] {
    core::ConfigPtr c = core::GetConfig();
    // A missing configuration counts as registration enabled, so the page still offers sign-up
    // when no configuration is loaded.
    return !c || c->app.IsRegisterEnabled();
  }();
  core::Render(w, "home.html", d);
}

}  // namespace zb::pub
