// GET /api/captcha: a new code and its picture (no session or CSRF token needed).
#include "accounts/captcha.h"
#include "accounts/captcha_painter.h"
#include "accounts/handlers.h"
#include "core/i18n.h"
#include "core/web/reply.h"
#include "core/web/session.h"
#include "util/log.h"

namespace zb::accounts {

namespace {

// The reply of a job the painter is done with: the picture, or why there is none. A code whose
// picture is not drawn is dropped with it. Runs on whichever thread finishes the job.
void write_captcha_reply(http::Response& w, const std::string& key, const std::string& refusal,
                         CaptchaPainter::Outcome outcome, Result<std::string> image) {
  switch (outcome) {
    case CaptchaPainter::Outcome::Refused:
      GetCaptchaStore().Delete(key);
      return core::WriteError(w, 429, 429, refusal);
    case CaptchaPainter::Outcome::Stopped:
      GetCaptchaStore().Delete(key);
      return core::WriteError(w, 503, 503, http::status_text(503));
    case CaptchaPainter::Outcome::Drawn:
      break;
  }
  if (!image) {
    util::warnf("[captcha]", "%v", image.error().message);
    return core::WriteError(w, 500, 500, "captcha generate failed");
  }
  Json body = Json::object();
  body["image"] = std::move(*image);
  body["key"] = key;
  body["success"] = true;
  core::write_json(w, 200, body);
}

}  // namespace

Result<void> serve_captcha(CaptchaPainter& painter, http::Request& r, http::Response& w) {
  w.headers.set("Cache-Control", "no-store");
  auto code = GenerateCaptchaCode(4);
  auto key = code ? NewCaptchaKey() : Result<std::string>(std::unexpected(code.error()));
  if (!key) {
    util::warnf("[captcha]", "%v", key.error().message);
    return fail("captcha generate failed");
  }
  // The code is stored before the picture is drawn; when drawing fails the entry just expires.
  // Refused when this client holds its share of the store, or the store is full.
  const std::string client = core::clientIP(r);
  std::string refusal = core::T("err_rate_limit");  // in the request's language, known only here
  if (!GetCaptchaStore().Set(*key, *code, kCaptchaLifetime, client)) {
    core::WriteError(w, 429, 429, refusal);
    return {};
  }
  std::function<void()> resume = w.defer();
  painter.submit(client, std::move(*code),
                 [&w, resume, key = std::move(*key), refusal = std::move(refusal)](
                     CaptchaPainter::Outcome outcome, Result<std::string> image) {
                   write_captcha_reply(w, key, refusal, outcome, std::move(image));
                   resume();
                 });
  return {};
}

Result<void> HandleAPICaptcha(http::Request& r, http::Response& w) {
  return serve_captcha(GetCaptchaPainter(), r, w);
}

}  // namespace zb::accounts
