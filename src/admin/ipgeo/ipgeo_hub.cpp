// The hub's IP-geolocation query and the check of local data against its offer.
#include <chrono>

#include "admin/hub/hub_envelope.h"
#include "admin/hub/hub_url.h"
#include "admin/ipgeo/ipgeo_detail.h"
#include "admin/ipgeo/ipgeo_policy.h"
#include "core/i18n.h"
#include "util/http_client.h"
#include "util/strings.h"
#include "util/url.h"

namespace zb::admin::ipgeo {

namespace {

// The hub reply is capped at 256 KiB, and the whole query at 25 seconds.
constexpr size_t kMaxHubReplyBytes = 262144;
constexpr std::chrono::seconds kHubTimeout{25};

// Members of the offer: a string or null, an integer or null; anything else
// fails the decode.
std::string text_member(const nlohmann::json& o, const char* key) {
  // A throw here is caught in decode_hub_ipgeo_reply and becomes the package error. So a wrong
  // type in any member, for example "sha256": 5, rejects the whole offer.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(key);
  return it->get<std::string>();
}

int64_t int_member(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return 0;
  // Only JSON integers pass. A float such as 1.5, or a numeric string, fails the decode.
  if (!it->is_number_integer()) throw std::invalid_argument(key);
  return it->get<int64_t>();
}

std::string last_path_segment(const std::string& address) {
  auto u = util::url_parse(address);
  if (!u) return "";
  const std::string& path = u->path;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::optional<hubIpgeoPackage>> decode_hub_ipgeo_reply(long status, std::string_view body,
                                                              std::string_view kind) {
  // Any status other than 200 is an error whose text carries the status number, and the body is
  // never looked at.
  if (status != 200) return fail(core::Tf("admin.ipgeo.err_hub_status", std::to_string(status)));
  auto env = hub::decode_hub_envelope(body);
  if (!env) return fail(core::T("admin.ipgeo.err_hub_reply"));
  // The hub's own message is shown when it is not blank; otherwise a generic failure text is used.
  if (!env->success) {
    std::string message = util::trim(env->message);
    return fail(message.empty() ? core::T("admin.ipgeo.err_hub_failed") : message);
  }
  const nlohmann::json& data = env->data;
  // A null data member, or an empty string, means the hub has nothing to offer, which is not an
  // error.
  if (data.is_null() || (data.is_string() && data.get<std::string>().empty())) return std::nullopt;
  if (!data.is_object()) return fail(core::T("admin.ipgeo.err_hub_package"));
  hubIpgeoPackage p;
  try {
    p.Kind = text_member(data, "kind");
    p.ReleaseDate = text_member(data, "release_date");
    p.PublishedAt = int_member(data, "published_at");
    p.Filename = text_member(data, "filename");
    p.PackageURL = text_member(data, "package_url");
    p.SHA256 = text_member(data, "sha256");
    p.SizeBytes = int_member(data, "size_bytes");
    p.Title = text_member(data, "title");
  } catch (const std::exception&) {
    return fail(core::T("admin.ipgeo.err_hub_package"));
  }
  // Kind and digest are trimmed and lower-cased after the decode, so a digest "ABC " becomes
  // "abc".
  p.Kind = util::to_lower(util::trim(p.Kind));
  if (p.Kind.empty()) p.Kind = std::string(kind);
  p.Filename = util::trim(p.Filename);
  p.PackageURL = util::trim(p.PackageURL);
  p.SHA256 = util::to_lower(util::trim(p.SHA256));
  // An offer with no address or no digest counts as no offer, and this is decided before the
  // address policy runs. An address that is present but refused by the policy is an error.
  if (p.PackageURL.empty() || p.SHA256.empty()) return std::nullopt;
  if (!package_url_allowed(p.PackageURL)) return fail(core::T("admin.ipgeo.err_unsafe_url"));
  if (p.Filename.empty()) p.Filename = last_path_segment(p.PackageURL);
  return p;
}

Result<std::optional<hubIpgeoPackage>> fetchHubIpgeoPackage(std::string_view kind) {
  // The kind is checked before any network traffic, so an unknown kind never reaches the hub.
  std::string k = normalize_kind(kind);
  if (k.empty()) return fail(core::T("admin.ipgeo.err_kind"));
  util::HttpClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHubTimeout);
  options.max_body = kMaxHubReplyBytes;
  util::HttpClient client(options);
  util::OutboundRequest request;
  // The normalised kind is sent as the query parameter. The same kind is also passed to the
  // decode, as the fallback for an offer that names no kind.
  request.url = hub::officialHubAPIURL("/api/v1/ipgeo", {{"kind", k}});
  auto reply = client.send(request);
  // A connection or transport failure becomes the console's connect error, carrying the client's
  // message.
  if (!reply) return fail(core::Tf("admin.ipgeo.err_connect", reply.error().message));
  // A reply cut at the bound does not decode, and ends as an unreadable reply.
  return decode_hub_ipgeo_reply(reply->status, reply->body, k);
}

}  // namespace zb::admin::ipgeo
