/*
 * Sends the two provider requests through one lazily built shared HTTP client and turns the
 * answers into typed results. A status outside 200-299 becomes an error quoting the body through
 * provider_text. A successful answer is decoded by decode_token_answer or decode_userinfo, both of
 * which start with parse_object. client_mu guards the shared client; set_provider_timeout replaces
 * it for later requests, and a client already handed out stays usable by its holder.
 */
#include "accounts/oauth_provider.h"

#include <memory>
#include <mutex>

#include "accounts/oauth_detail.h"
#include "core/brand.h"
#include "util/format.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/url.h"
#include "util/utf8.h"

namespace zb::accounts {

namespace {

constexpr std::chrono::milliseconds kProviderTimeout{20000};
constexpr size_t kMaxAnswerBytes = 1048576;
constexpr int kMaxRedirects = 10;
constexpr size_t kQuotedAnswerBytes = 300;

std::mutex client_mu;
std::shared_ptr<const util::HttpClient> client_instance;

// Every client built here has the same body, redirect and user-agent settings and differs only in
// its timeout.
std::shared_ptr<const util::HttpClient> make_client(std::chrono::milliseconds timeout) {
  return std::make_shared<const util::HttpClient>(
      util::HttpClientOptions{.timeout = timeout,
                              .max_body = kMaxAnswerBytes,
                              .max_redirects = kMaxRedirects,
                              .user_agent = core::GetProductCode() + "/" + core::get_build_version()});
}

// Built on first use under client_mu; the returned shared_ptr copy lets a request finish on its
// client even if set_provider_timeout swaps the instance meanwhile.
std::shared_ptr<const util::HttpClient> provider_client() {
  std::lock_guard lock(client_mu);
  if (!client_instance) client_instance = make_client(kProviderTimeout);
  return client_instance;
}

Result<Json> parse_object(std::string_view body, std::string_view what) {
  std::string context = "decode " + std::string(what);
  // Nested deeper than outside JSON may be: refused before anything is built.
  auto j = util::json_parse(body);
  // Parser errors other than excessive depth are reported only as "not JSON", so no body text
  // reaches the message.
  if (!j)
    return fail(context + (j.error().code == util::kJsonTooDeep ? ": " + j.error().message : ": not JSON"));
  // Valid JSON that is an array or a scalar is refused as well.
  if (!j->is_object()) return fail(context + ": not a JSON object");
  return std::move(*j);
}

// A missing or null claim gives ""; a non-string value is kept as its JSON text, so a numeric sub
// 12345 becomes "12345".
std::string claim_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return util::trim(it->get_ref<const std::string&>());
  return util::trim(util::json_encode(*it));
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

}  // namespace

namespace detail {

std::string provider_text(std::string_view body) {
  std::string_view t = util::trim_view(body);
  // The text is cut to at most 300 bytes without splitting a UTF-8 sequence, then quoted with %q
  // so control characters are escaped; "..." marks a cut.
  std::string_view cut = util::utf8_cut_bytes(t, kQuotedAnswerBytes);
  std::string out = util::sprintf("%q", std::string(cut));
  if (cut.size() < t.size()) out += "...";
  return out;
}

void set_provider_timeout(std::chrono::milliseconds timeout) {
  // The new client is built before the lock is taken, so the lock covers only the swap.
  auto c = make_client(timeout);
  std::lock_guard lock(client_mu);
  client_instance = std::move(c);
}

Result<oauthTokenResponse> decode_token_answer(std::string_view body) {
  auto j = parse_object(body, "token answer");
  if (!j) return std::unexpected(j.error());
  oauthTokenResponse t;
  for (auto [key, field] :
       {std::pair{"access_token", &t.AccessToken}, std::pair{"token_type", &t.TokenType}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    // Either field may be absent or null and then stays empty; any other non-string type fails the
    // whole answer.
    if (!it->is_string()) return fail(std::string("decode token answer: ") + key + " is not text");
    *field = it->get<std::string>();
  }
  if (auto it = j->find("expires_in"); it != j->end() && !it->is_null()) {
    // Only an integer that fits int64_t is taken: 3600 passes, while 3600.5, "3600" or an unsigned
    // 2^64-1 fails instead of wrapping.
    if (it->is_number_integer() && (!it->is_number_unsigned() || it->get<uint64_t>() <= INT64_MAX))
      t.ExpiresIn = it->get<int64_t>();
    else
      return fail("decode token answer: expires_in is not an integer");
  }
  // A token of only whitespace counts as missing, though a present token is kept untrimmed.
  if (util::trim(t.AccessToken).empty()) return fail("missing access_token");
  return t;
}

Result<oauthUserClaims> decode_userinfo(std::string_view body) {
  auto j = parse_object(body, "userinfo");
  if (!j) return std::unexpected(j.error());
  oauthUserClaims c;
  c.Sub = claim_text(*j, "sub");
  c.PreferredUsername = claim_text(*j, "preferred_username");
  // username is used only when preferred_username is absent, null or blank after trimming.
  if (c.PreferredUsername.empty()) c.PreferredUsername = claim_text(*j, "username");
  c.Email = claim_text(*j, "email");
  // Only a boolean true or a string equal to "true" ignoring case and surrounding spaces sets the
  // flag; 1 or "yes" leave it false.
  if (auto it = j->find("email_verified"); it != j->end())
    c.EmailVerified =
        (it->is_boolean() && it->get<bool>()) ||
        (it->is_string() && util::iequals(util::trim(it->get_ref<const std::string&>()), "true"));
  if (c.Sub.empty()) return fail("missing sub");
  return c;
}

}  // namespace detail

Result<oauthTokenResponse> oauthExchangeCode(const core::OAuth2Config& block, const std::string& code) {
  util::Values form;
  form.set("client_id", util::trim(block.client_id));
  form.set("client_secret", util::trim(block.client_secret));
  form.set("code", code);
  form.set("grant_type", "authorization_code");
  form.set("redirect_uri", util::trim(block.redirect_uri));
  util::OutboundRequest req{
      .method = "POST",
      .url = util::trim(block.token_url),
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
      .body = form.encode()};
  auto reply = provider_client()->send(req);
  // A transport failure such as a timeout, an oversized body or a refused redirect is passed on
  // with the client's own error.
  if (!reply) return std::unexpected(reply.error());
  if (!is_success(reply->status))
    return fail(util::sprintf("token status %d: %s", reply->status, detail::provider_text(reply->body)));
  return detail::decode_token_answer(reply->body);
}

Result<oauthUserClaims> oauthFetchUserinfo(const core::OAuth2Config& block, const std::string& access_token) {
  util::OutboundRequest req{
      .method = "GET",
      .url = util::trim(block.userinfo_url),
      .headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}},
      .body = {}};
  auto reply = provider_client()->send(req);
  if (!reply) return std::unexpected(reply.error());
  if (!is_success(reply->status))
    return fail(util::sprintf("userinfo status %d: %s", reply->status, detail::provider_text(reply->body)));
  return detail::decode_userinfo(reply->body);
}

}  // namespace zb::accounts
