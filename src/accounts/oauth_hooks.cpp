/*
 * Turns the OAuth2 configuration and the identity store into messages and template data for the
 * sign-in, registration, password and settings pages. Two tables map the codes the flow puts into
 * "err" and "oauth_err" to translation keys. oauthStatusForUser reads the ready block and the
 * store and feeds both the bind page data and the status API. The hybrid and probe builders read
 * the page's "Redirect" through oauthRedirectFromData, so their start URL carries a return path
 * only when that key is set beforehand.
 */
#include "accounts/oauth_hooks.h"

#include "accounts/oauth_identities_store.h"
#include "core/db_handle.h"
#include "core/i18n.h"
#include "core/web/session.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::accounts {

namespace {

struct CodeKey {
  std::string_view code, key;
};

// Codes that are not listed here, such as oauth_subject_taken, produce no sign-in message.
constexpr CodeKey kLoginErrors[] = {
    {"oauth_denied", "err_oauth_denied"},
    {"oauth_failed", "err_oauth_failed"},
    {"oauth_state", "err_oauth_state"},
    {"oauth_login_required", "oauth.err_login_required"},
};

// The same code maps to different keys here and in kLoginErrors; for example, oauth_state maps to
// "oauth.err_state" here.
constexpr CodeKey kLinkErrors[] = {
    {"oauth_state", "oauth.err_state"},
    {"oauth_denied", "oauth.err_denied"},
    {"oauth_subject_taken", "oauth.err_subject_taken"},
    {"oauth_already_linked", "oauth.err_already_linked"},
    {"oauth_login_required", "oauth.err_login_required"},
};

// "/oauth/start", with "?redirect=" and the escaped path when there is one.
std::string start_url(const std::string& redirect) {
  // The path is query-escaped, so any "?" or "&" in it stays inside the redirect parameter.
  return redirect.empty() ? "/oauth/start" : "/oauth/start?redirect=" + util::query_escape(redirect);
}

}  // namespace

bool oauth_flow_ready(const core::Config* cfg) {
  return cfg && cfg->OAuth2Ready();
}

std::optional<std::string> oauthLoginErrKey(const http::Request& r) {
  // The trimmed value must match a code exactly; a different letter case finds nothing.
  const std::string code = util::trim(r.query.get("err"));
  for (const auto& e : kLoginErrors)
    if (code == e.code) return core::T(std::string(e.key));
  return std::nullopt;
}

std::string oauthLinkErrMessage(std::string_view code) {
  const std::string c = util::trim(code);
  for (const auto& e : kLinkErrors)
    if (c == e.code) return core::T(std::string(e.key));
  // Any unknown or empty code falls back to the generic failure message.
  return core::T("oauth.err_failed");
}

OAuthLinkStatus oauthStatusForUser(int64_t user_id) {
  OAuthLinkStatus s;
  core::ConfigPtr cfg = core::GetConfig();
  const core::OAuth2Config* block = cfg ? cfg->OAuth2Ready() : nullptr;
  s.ready = block != nullptr;
  // A user id below 1 skips the lookup, giving linked false and an empty provider even when ready
  // is true.
  if (!block || user_id < 1) return s;
  s.provider = block->ProviderOrDefault();
  // No database handle leaves linked false without a log line; a failing query also gives false,
  // but is logged.
  if (auto d = core::GetDB()) {
    auto linked = user_has_identity_of(*d, user_id, s.provider);
    if (!linked) util::logf("[oauth] link status: %v", linked.error().message);
    s.linked = linked && *linked;
  }
  return s;
}

Result<int64_t> countUserOAuthLinks(int64_t user_id) {
  auto d = core::GetDB();
  // A missing database is an error rather than zero, so the unlink guard treats it as a failure.
  if (!d) return fail("db nil");
  return count_user_identities(*d, user_id);
}

std::string oauthRedirectFromData(const PageData& data) {
  auto it = data.find("Redirect");
  // A missing or non-text Redirect gives "", so the start URL has no redirect.
  if (it == data.end() || !it->second.is_text()) return "";
  return core::safeRedirect(it->second.as_text());
}

void appendOAuthHybridLoginData(PageData& data, const core::Config* cfg) {
  // The provider button is added only while local sign-in stays enabled.
  if (!oauth_flow_ready(cfg) || cfg->DisableLocalLoginEffective()) return;
  data["OAuthHybrid"] = true;
  data["OAuthStartURL"] = start_url(oauthRedirectFromData(data));
}

void appendOAuthHybridRegisterData(PageData& data, const core::Config* cfg) {
  if (!oauth_flow_ready(cfg) || cfg->DisableLocalRegisterEffective()) return;
  data["OAuthHybrid"] = true;
  // Registration always starts the flow without a return path.
  data["OAuthStartURL"] = "/oauth/start";
}

void appendOAuthSessionProbe(PageData& data, const core::Config* cfg, const http::Request& r) {
  // The probe is skipped for a visitor who already has a session.
  if (!oauth_flow_ready(cfg) || core::GetSessionUser(r)) return;
  const std::string base = util::trim(cfg->OAuth2Ready()->SessionEmbedURLOrDerived());
  if (base.empty()) return;
  auto u = util::url_parse(base);
  // An embed base without a scheme or host adds nothing, because no origin could be built from it.
  if (!u || u->scheme.empty() || u->host.empty()) return;
  data["OAuthSessionProbe"] = true;
  data["OAuthProbeEmbedBase"] = base;
  data["OAuthProbeIdpOrigin"] = u->scheme + "://" + u->host;
  data["OAuthProbeOAuthStartURL"] = start_url(oauthRedirectFromData(data));
}

void attachOAuthBindPageData(PageData& data, int64_t user_id, const http::Request& r) {
  OAuthLinkStatus s = oauthStatusForUser(user_id);
  data["OAuthReady"] = s.ready;
  data["OAuthLinked"] = s.linked;
  data["OAuthProvider"] = s.provider;
  // Only the exact value "1" marks a finished link.
  if (r.query.get("oauth_link") == "1") data["OAuthBindOk"] = true;
  if (std::string code = util::trim(r.query.get("oauth_err")); !code.empty())
    data["OAuthErrMsg"] = oauthLinkErrMessage(code);
}

}  // namespace zb::accounts
