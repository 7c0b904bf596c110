#include "admin/hub/ota_package.h"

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

// The hub's version API for this installation: product (trimmed, lower case), current version
// and release date, blank values left out, keys in byte order.
std::string version_api_url() {
  std::string base = util::trim(core::officialHubBaseURL());
  if (base.empty()) base = util::trim(core::GetBrandURL());
  while (!base.empty() && base.back() == '/') base.pop_back();
  util::Values q;
  const std::pair<const char*, std::string> pairs[] = {
      {"current", core::get_build_version()},
      {"product", util::to_lower(util::trim(core::GetProductCode()))},
      {"release", core::get_build_date()}};
  for (const auto& [k, v] : pairs)
    if (!util::trim(v).empty()) q.add(k, v);
  return base + "/api/v1/version?" + q.encode();
}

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
  const std::string url = version_api_url();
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
  auto j = util::json_parse(reply->body);
  if (!j || !j->is_object()) return fail("版本接口响应无效");
  auto success = j->find("success");
  auto data = j->find("data");
  if (success == j->end() || !success->is_boolean() || !success->get<bool>() || data == j->end() ||
      !data->is_object())
    return fail("版本接口响应无效");
  return offer_from(nlohmann::json::parse(data->dump()));
}

}  // namespace zb::admin::hub
