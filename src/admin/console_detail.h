#pragma once
// What the console pages share.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/page/render.h"
#include "core/web/handler.h"
#include "core/web/session.h"
#include "http/router.h"

namespace zb::admin {

// The page record of a console page: adminTD with the translated title and the page key.
core::TemplateData console_record(const core::SessionUser& admin, const std::string& title_key,
                                  const std::string& page_key);
int64_t unix_now();

// adminFormInt: the trimmed form value as a decimal integer, or def when it is blank or no
// integer.
int64_t adminFormInt(http::Request& r, std::string_view field, int64_t def);

// A form handler of the console that answers JSON or a page by the request: a failure it
// returns is logged and answered as the JSON error envelope when wants_json(request) holds,
// else as the plain-text error page (both with status 500).
using JsonWanted = std::function<bool(const http::Request&)>;
http::Handler console_form_handler(core::FallibleHandler h, JsonWanted wants_json);

// Whether the settings form wants JSON: X-Requested-With is "XMLHttpRequest" in any letter case
// or Accept names application/json.
bool settings_wants_json(const http::Request& r);

// A refusal of a console form: the JSON error envelope in JSON mode, else plain text.
void refuse(http::Response& w, bool json, int status, std::string_view message);

}  // namespace zb::admin
