/*
 * Helpers shared by the console pages. They build the page record with a translated title, read
 * the clock, and read integers from forms. A wrapper turns a handler's returned failure into a
 * logged reply in JSON or page form, and refusals are written in JSON or as plain text.
 */
#include "admin/console_detail.h"

#include <ctime>

#include "core/i18n.h"
#include "core/page/page_record.h"
#include "core/web/reply.h"
#include "util/log.h"
#include "util/strings.h"

namespace zb::admin {

core::TemplateData console_record(const core::SessionUser& admin, const std::string& title_key,
                                  const std::string& page_key) {
  core::TemplateData d = core::adminTD(admin, "", page_key);
  // The translated title joined to the site name, for example "Dashboard - MySite".
  d.Title = core::T(title_key) + " - " + d.SiteName;
  return d;
}

int64_t unix_now() {
  return static_cast<int64_t>(std::time(nullptr));
}

int64_t adminFormInt(http::Request& r, std::string_view field, int64_t def) {
  std::string v = util::trim(r.form_value(field));
  if (v.empty()) return def;
  // A value that parse_int64 rejects also yields def.
  return util::parse_int64(v).value_or(def);
}

http::Handler console_form_handler(core::FallibleHandler h, JsonWanted wants_json) {
  return [h = std::move(h), wants_json = std::move(wants_json)](http::Request& r, http::Response& w) {
    auto done = h(r, w);
    // On success the handler has already written its reply, so nothing more is added.
    if (done) return;
    util::logf("[handler] %s %s: %v", r.method, r.path, done.error().message);
    // The JSON-or-page choice is made per request, by the wants_json predicate captured with the
    // handler.
    core::write_failure(w, wants_json(r) ? core::FailureReply::Json : core::FailureReply::Page, done.error());
  };
}

void refuse(http::Response& w, bool json, int status, std::string_view message) {
  // status serves as both the HTTP status and the code in the envelope.
  if (json) return core::WriteError(w, status, status, message);
  core::write_plain_text(w, status, message);
}

}  // namespace zb::admin
