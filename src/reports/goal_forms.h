#pragma once
// What the goals and funnels pages share: the start of the handler (login, context, bot switch,
// CSRF token), the form checks that come before any action, and the redirect after one.
#include <optional>
#include <string>

#include "http/router.h"
#include "reports/form_messages.h"
#include "reports/report_page.h"

namespace zb::reports {

struct FormPage {
  ReportPage page;
  std::string csrf;
};

// What a form action leaves to the handler: a redirect (done), a message to show, or neither
// (an unknown action changes nothing and the page is shown).
struct FormOutcome {
  bool done = false;
  std::optional<FormMessage> error;
};

// Nothing when the request was redirected to the login page.
std::optional<FormPage> start_form_page(http::Request& r, http::Response& w, const std::string& title_key,
                                        const std::string& page_key);
// For a POST: the CSRF check, then a site to work on. Nothing when both pass.
std::optional<FormMessage> check_form_post(http::Request& r, const FormPage& p);
// 302 to the page with the bot switch kept: "<path>?exclude_bots=1" or "=0".
FormOutcome redirect_after_action(const http::Request& r, http::Response& w, const std::string& path,
                                  bool exclude_bots);
// Fills the keys both pages end with and renders the template.
void render_form_page(http::Response& w, FormPage& p, const std::string& name, const FormOutcome& outcome);

}  // namespace zb::reports
