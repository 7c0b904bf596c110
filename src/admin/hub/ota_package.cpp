/*
 * Fetches the hub's version reply and turns its data object into a checked package offer.
 * fetchHubOTAPackage makes one GET with a time limit and a cap on the body size, and judges each
 * further address the client would follow against the download address policy. It then unwraps the
 * hub envelope, and offer_from checks product, digest, name and address before anything is
 * downloaded.
 */
#include "admin/hub/ota_package.h"

#include "admin/hub/hub_envelope.h"
#include "admin/hub/hub_url.h"
#include "admin/hub/ota_names.h"
#include "core/brand.h"
#include "core/i18n.h"
#include "util/format.h"
#include "util/http_client.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::admin::hub {

namespace {

// The offer in a version reply's data object (steps after the envelope).
Result<hubOTAPackage> offer_from(const nlohmann::json& d) {
  hubOTAPackage p;
  // Fields are read as text whatever their JSON type; absent ones become "" and are then judged by
  // the checks below.
  p.URL = util::trim(jsonStringField(d, "package_url"));
  std::string name = util::trim(jsonStringField(d, "package_filename"));
  p.SHA256 = util::to_lower(util::trim(jsonStringField(d, "package_sha256")));
  p.Product = util::trim(jsonStringField(d, "package_product"));
  p.Size = jsonInt64Field(d, "package_size");
  if (p.URL.empty()) return fail(core::T("admin_ota_err_no_package"));
  // An absent product is accepted, but a given one must equal this product's code, ignoring case.
  if (!p.Product.empty() && !util::iequals(p.Product, core::GetProductCode()))
    return fail(core::T("admin_ota_err_product"));
  // The digest was lowercased above, and here it must be exactly 64 characters long.
  if (p.SHA256.size() != 64) return fail(core::T("admin_ota_err_sha256"));
  // When the hub names no file, the last segment of the address path is used, and that name must
  // still match the package patterns.
  if (name.empty()) name = defaultOTAFilenameFromURL(p.URL);
  if (!otaAllowedBasename(name)) return fail(core::T("admin_ota_err_filename"));
  if (!isAllowedOTAPackageURL(p.URL)) return fail(core::T("admin_ota_err_url"));
  // Only the base is kept, so any directory part the hub sent is dropped.
  p.Filename = filepathBaseSafe(name);
  return p;
}

}  // namespace

Result<hubOTAPackage> fetchHubOTAPackage(bool debug) {
  const std::string url = officialHubAPIURL("/api/v1/version", hub_version_query());
  if (debug) util::logf("[ota] GET %s", url);
  util::HttpClientOptions o;
  o.timeout = std::chrono::seconds(20);
  o.max_body = 4194304;
  util::HttpClient client(o);
  const util::AddressPolicy policy = ota_address_policy();
  util::OutboundRequest req;
  req.url = url;
  // The hook receives each next address and refuses it with the policy's own error when the URL
  // check fails.
  auto reply = client.send(req, [&](const util::Url&, const util::Url& next) -> Result<void> {
    if (auto ok = policy.check_url(next.str()); !ok) return std::unexpected(ok.error());
    return {};
  });
  if (!reply) return fail(core::Tf("admin_ota_err_connect", reply.error().message));
  // Only status 200 is accepted, and any other status is reported with its number in the localized
  // text.
  if (reply->status != 200) return fail(core::Tf("admin_ota_err_status", std::to_string(reply->status)));
  auto env = decode_hub_envelope(reply->body);
  if (!env || !env->success || !env->data.is_object()) return fail(core::T("admin_ota_err_reply"));
  return offer_from(env->data);
}

}  // namespace zb::admin::hub
