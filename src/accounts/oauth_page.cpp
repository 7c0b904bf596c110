// GET /oauth/start and GET /oauth/callback: no template; every answer but the refusal of HEAD is
// a redirect.
#include "accounts/auth_page.h"
#include "accounts/handlers.h"
#include "accounts/oauth_accounts.h"
#include "accounts/oauth_detail.h"
#include "accounts/oauth_flow.h"
#include "accounts/oauth_gate.h"
#include "accounts/oauth_provider.h"
#include "accounts/users_store.h"
#include "core/db_handle.h"
#include "core/web/session.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::accounts {

namespace {

// Appends param after "?" or "&". For example, "/user/password" gives "/user/password?" and
// "/admin/settings?tab=x" gives "/admin/settings?tab=x&"; with an empty param this yields the bare
// separator stored in link_base.
std::string with_param(const std::string& path, std::string_view param) {
  return path + (path.find('?') == std::string::npos ? "?" : "&") + std::string(param);
}

// Where a failed callback goes: the sign-in page, or the page a link was started from.
struct FailureRoute {
  bool link = false;
  std::string link_base;  // the link return path followed by "?" or "&"

  std::string target(std::string_view code) const {
    if (!link) return "/login?err=" + std::string(code);
    // Link codes are query-escaped; sign-in codes are appended as they are.
    return link_base + "oauth_err=" + util::query_escape(code);
  }
};

// The console administrator goes to the console, everybody else (also when the read fails) to
// the dashboard.
std::string home_of(int64_t user_id) {
  auto d = core::GetDB();
  if (!d) return "/user/dashboard";
  auto user = find_user_by_id(*d, user_id);
  if (!user) util::warnf("[oauth] user bind:", "%v", user.error().message);
  // Only a user with gid 1 whose username equals core::AdminUsername goes to "/admin"; a failed or
  // empty read falls through to the dashboard.
  if (user && *user && (*user)->gid == 1 && (*user)->username == core::AdminUsername()) return "/admin";
  return "/user/dashboard";
}

ProviderGate& provider_gate() {
  // One gate, created on first use, is shared by every callback and by the detail setters below.
  static ProviderGate gate;
  return gate;
}

// The callback's steps; every answer is a redirect.
void callback(http::Request& r, http::Response& w) {
  core::ConfigPtr cfg = core::GetConfig();
  const core::OAuth2Config* block = cfg ? cfg->OAuth2Ready() : nullptr;
  if (!block) return redirect_to(w, r, "/login?err=oauth_failed");

  FailureRoute route;
  const std::string* intent_cookie = r.cookie("oauth_intent");
  // The intent is read first, so even a state or provider error returns to the page the link was
  // started from.
  route.link = intent_cookie && util::trim(*intent_cookie) == "link";
  if (route.link) route.link_base = with_param(oauthLinkReturnPath(r), "");
  auto failed = [&](std::string_view code) { redirect_to(w, r, route.target(code)); };

  if (std::string error = util::trim(r.query.get("error")); !error.empty()) {
    clearOAuthFlowCookies(w, r, *block);
    // Any provider error other than access_denied becomes oauth_failed; the flow cookies are
    // cleared first.
    return failed(error == "access_denied" ? "oauth_denied" : "oauth_failed");
  }
  const std::string state = util::trim(r.query.get("state"));
  const std::string code = util::trim(r.query.get("code"));
  const std::string* expected = r.cookie("oauth_csrf");
  // A missing or empty state cookie fails, and the comparison runs in constant time.
  if (state.empty() || code.empty() || !expected || expected->empty() ||
      !util::constant_time_equal(*expected, state)) {
    clearOAuthFlowCookies(w, r, *block);
    return failed("oauth_state");
  }
  const std::string* next_cookie = r.cookie("oauth_next");
  const std::string next = next_cookie ? core::safeRedirect(*next_cookie) : "";
  // Clearing only adds expiring cookies to the response. The request's cookies stay readable,
  // which oauthLinkReturnPath relies on below.
  clearOAuthFlowCookies(w, r, *block);

  // Anyone can reach this far with a made-up code: what goes wrong from here on is logged
  // summarised.
  auto place = provider_gate().enter(core::clientIP(r));
  if (!place) {
    util::warnf("[oauth] token exchange:", "too many sign-ins waiting on the provider");
    return failed("oauth_failed");
  }
  auto token = oauthExchangeCode(*block, code);
  if (!token) {
    util::warnf("[oauth] token exchange:", "%v", token.error().message);
    return failed("oauth_failed");
  }
  auto claims = oauthFetchUserinfo(*block, token->AccessToken);
  if (!claims) {
    util::warnf("[oauth] userinfo:", "%v", claims.error().message);
    return failed("oauth_failed");
  }

  if (route.link) {
    auto user = core::GetSessionUser(r);
    // A link whose session has ended goes to the sign-in page, not to the link page.
    if (!user) return redirect_to(w, r, "/login?err=oauth_login_required");
    // A non-empty result is an error code that becomes oauth_err.
    if (std::string problem = oauthLinkForUser(*block, user->UserID, *claims); !problem.empty())
      return failed(problem);
    // For example, with no next the result is "/user/password?oauth_link=1".
    return redirect_to(w, r, with_param(next.empty() ? oauthLinkReturnPath(r) : next, "oauth_link=1"));
  }

  auto account = oauthFindOrCreateUser(*block, *claims);
  if (!account) {
    util::warnf("[oauth] user bind:", "%v", account.error().message);
    // Sign-in failures always go to the sign-in page, whatever the error.
    return redirect_to(w, r, "/login?err=oauth_failed");
  }
  // On false, oauthEstablishSession has already written the failure redirect.
  if (!oauthEstablishSession(w, r, account->id, account->username)) return;
  redirect_to(w, r, next.empty() ? home_of(account->id) : next);
}

}  // namespace

void detail::set_gate_wait(std::chrono::milliseconds wait) {
  provider_gate().set_wait(wait);
}

size_t detail::gate_waiting() {
  return provider_gate().waiting();
}

Result<void> HandleOAuthStart(http::Request& r, http::Response& w) {
  if (r.method == "HEAD") return fail_status(405, "method");
  core::ConfigPtr cfg = core::GetConfig();
  // The intent is trimmed and compared case-insensitively; any value other than "link" is treated
  // as a sign-in.
  const std::string intent = util::to_lower(util::trim(r.query.get("intent"))) == "link" ? "link" : "login";
  if (!oauth_flow_ready(cfg.get()))
    redirect_to(w, r, "/login?err=oauth_failed");
  else if (intent == "link" && !core::GetSessionUser(r))
    redirect_to(w, r,
                "/login?err=oauth_login_required&redirect=" + util::query_escape("/oauth/start?intent=link"));
  else
    startOAuthAuthorization(w, r, intent);
  return {};
}

Result<void> HandleOAuthCallback(http::Request& r, http::Response& w) {
  // HEAD gets 405; every other method runs the callback, which always answers with a redirect.
  if (r.method == "HEAD") return fail_status(405, "method");
  callback(r, w);
  return {};
}

}  // namespace zb::accounts
