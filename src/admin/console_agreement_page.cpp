// The product agreement in the console (template "admin_product_agreement.html"), in the
// language of the "lang" query value or the brand's default.
#include "admin/agreement.h"
#include "admin/console_detail.h"
#include "admin/handlers.h"
#include "core/brand.h"
#include "core/i18n.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::admin {

void HandleAdminProductAgreement(http::Request& r, http::Response& w) {
  auto admin = core::requireAdmin(w, r);
  if (!admin) return;
  std::string lang = util::trim(r.query.get("lang"));
  if (lang.empty()) lang = core::GetDefaultLocale();
  std::string html, flash;
  if (auto agreement = LoadProductAgreementHTML(lang)) {
    html = std::move(agreement->html);
  } else {
    util::logf("warn: console product agreement: %v", agreement.error().message);
    flash = core::T("admin.agreement.err_read");
  }
  core::TemplateData d = console_record(*admin, "admin.page.product_agreement", "admin_product_agreement");
  d.Data = tmpl::Value::Map{{"AgreementHTML", tmpl::Value::html(std::move(html))}, {"FlashError", flash}};
  core::Render(w, "admin_product_agreement.html", d);
}

}  // namespace zb::admin
