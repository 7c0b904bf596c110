#include "admin/hub/ota_package.h"

#include "admin/hub/hub_envelope.h"
#include "admin/hub/hub_url.h"
#include "admin/hub/ota_names.h"
#include "core/brand.h"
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
  p.URL = util::trim(jsonStringField(d, "package_url"));
  std::string name = util::trim(jsonStringField(d, "package_filename"));
  p.SHA256 = util::to_lower(util::trim(jsonStringField(d, "package_sha256")));
  p.Product = util::trim(jsonStringField(d, "package_product"));
  p.Size = jsonInt64Field(d, "package_size");
  if (p.URL.empty()) return fail("当前型号暂无可用升级包");
  if (!p.Product.empty() && !util::iequals(p.Product, core::GetProductCode()))
    return fail("升级包产品型号不匹配");
  if (p.SHA256.size() != 64) return fail("官方未提供有效的 SHA256");
  if (name.empty()) name = defaultOTAFilenameFromURL(p.URL);
  if (!otaAllowedBasename(name)) return fail("升级包文件名与本机型号不符");
  if (!isAllowedOTAPackageURL(p.URL)) return fail("升级包下载地址无效（须为公网 http/https，禁止内网地址）");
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
  auto reply = client.send(req, [&](const util::Url&, const util::Url& next) -> Result<void> {
    if (auto ok = policy.check_url(next.str()); !ok) return std::unexpected(ok.error());
    return {};
  });
  if (!reply) return fail("无法连接官方主站：" + reply.error().message);
  if (reply->status != 200) return fail(util::sprintf("版本接口返回 %d", reply->status));
  auto env = decode_hub_envelope(reply->body);
  if (!env || !env->success || !env->data.is_object()) return fail("版本接口响应无效");
  return offer_from(env->data);
}

}  // namespace zb::admin::hub
