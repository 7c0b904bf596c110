/*
 * Shared steps of the goal and funnel handlers: starting the page with a CSRF cookie, checking a
 * POST, redirecting after an action, and rendering with the error keys.
 */
#include "reports/goal_forms.h"

#include "core/i18n.h"
#include "core/page/render.h"
#include "core/web/session.h"

namespace zb::reports {

std::optional<FormPage> start_form_page(http::Request& r, http::Response& w, const std::string& title_key,
                                        const std::string& page_key) {
  auto page = start_report_page(r, w, title_key, page_key);
  if (!page) return std::nullopt;
  // The token goes into the page record here and into the CSRFToken data key at render time.
  FormPage p{std::move(*page), core::EnsureCSRFCookie(w, r)};
  p.page.record.CSRFToken = p.csrf;
  return p;
}

std::optional<FormMessage> check_form_post(http::Request& r, const FormPage& p) {
  // The CSRF check runs first, so a POST that fails it never gets the site check's message.
  if (!core::CheckCSRF(r)) return translated_message(core::T("err_csrf"));
  if (!p.page.scope.has_site()) return form_message(kMsgSelectSite);
  return std::nullopt;
}

FormOutcome redirect_after_action(const http::Request& r, http::Response& w, const std::string& path,
                                  bool exclude_bots) {
  w.redirect(r, path + "?exclude_bots=" + (exclude_bots ? "1" : "0"), 302);
  return {.done = true, .error = std::nullopt};
}

void render_form_page(http::Response& w, FormPage& p, const std::string& name, const FormOutcome& outcome) {
  const auto& error = outcome.error;
  tmpl::Value::Map& data = p.page.data();
  data["ExcludeBots"] = p.page.exclude_bots;
  data["CSRFToken"] = p.csrf;
  // Without an error, both keys are empty strings rather than absent.
  data["Error"] = error ? error->message : "";
  data["ErrorText"] = error ? error->text : "";
  core::Render(w, name, p.page.record);
}

}  // namespace zb::reports
