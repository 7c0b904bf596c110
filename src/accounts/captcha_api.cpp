// GET /api/captcha: a new code and its picture (no session or CSRF token needed).
#include "accounts/captcha.h"
#include "accounts/handlers.h"
#include "core/i18n.h"
#include "core/web/reply.h"
#include "core/web/session.h"
#include "util/log.h"

namespace zb::accounts {

Result<void> HandleAPICaptcha(http::Request& r, http::Response& w) {
  w.headers.set("Cache-Control", "no-store");
  auto code = GenerateCaptchaCode(4);
  auto key = code ? NewCaptchaKey() : Result<std::string>(std::unexpected(code.error()));
  if (!key) {
    util::warnf("[captcha]", "%v", key.error().message);
    return fail("captcha generate failed");
  }
  // The code is stored before the picture is drawn; when drawing fails the entry just expires.
  // Refused when this client holds its share of the store, or the store is full.
  if (!GetCaptchaStore().Set(*key, *code, kCaptchaLifetime, core::clientIP(r))) {
    core::WriteError(w, 429, 429, core::T("err_rate_limit"));
    return {};
  }
  auto image = GenerateCaptchaImage(*code);
  if (!image) {
    util::warnf("[captcha]", "%v", image.error().message);
    return fail("captcha generate failed");
  }
  Json body = Json::object();
  body["image"] = std::move(*image);
  body["key"] = *key;
  body["success"] = true;
  core::write_json(w, 200, body);
  return {};
}

}  // namespace zb::accounts
