#pragma once
// Site references: the 22-character text that names a site in every URL, form, cookie and JSON
// reply of the user panel instead of its numeric id. A reference is the site id encrypted as
// one AES-128 block (a 2-byte marker, the id as signed 64-bit big-endian, six zero bytes) in
// unpadded URL-safe base64. The key is derived from app.site_url_secret, which is generated
// once and saved to the configuration when it is blank. Decoding grants nothing: callers look
// the id up again together with the signed-in user.
#include <cstdint>
#include <string>
#include <string_view>

#include "db/value.h"
#include "util/error.h"

namespace zb::sites {

// Error "invalid id" for an id of 0 or less.
Result<std::string> EncodeSiteRef(int64_t site_id);
// Errors, in the order of the checks: "empty ref", the base64 decoder's error, "bad ref length",
// "bad ref magic", "bad id". Surrounding white space is ignored.
Result<int64_t> DecodeSiteRef(std::string_view ref);
// Adds "site_ref" to a row whose id (read with coerceMapInt64) is 1 or more.
void AttachSiteRef(db::Row& row);
// Integers as they are, floats truncated toward zero, text only when it is all digits; else 0.
int64_t coerceMapInt64(const db::Value& v);

// The secret in use: app.site_url_secret trimmed, generated and saved first when it is blank
// (once, however many requests ask at the same moment).
Result<std::string> site_ref_secret();

}  // namespace zb::sites
