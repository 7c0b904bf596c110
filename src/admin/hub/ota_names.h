#pragma once
// Software-package files and their addresses. A complete package is named
// "<product code>-X.Y.Z.zip" and a partial download "<product code>-X.Y.Z.zip.part"; nothing
// else in the working directory is ever read, replaced or removed by name. Packages are only
// downloaded, checked and kept: the system never opens, unpacks or runs one.
//
// The address policy of every package and IP-geolocation download: http or https, the hub's and
// the brand's hosts as they are, any other host only when neither its literal address nor any
// address it resolves to is special (util/address_policy.h); redirects and connections are
// judged the same way by the download client.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/address_policy.h"
#include "util/error.h"

namespace zb::admin::hub {

// The hosts accepted without the address test: those of the hub base and the brand address.
std::vector<std::string> officialOTAAllowedHosts();
// The policy with that allow-list (test programs may replace its seams).
util::AddressPolicy ota_address_policy();
bool isAllowedOTAPackageURL(std::string_view address);

std::string filepathBaseSafe(std::string_view name);
bool ota_is_complete_name(std::string_view base);
bool ota_is_partial_name(std::string_view base);
bool otaAllowedBasename(std::string_view name);
Result<std::filesystem::path> otaSafeJoin(const std::filesystem::path& dir, std::string_view name);
std::string defaultOTAFilenameFromURL(std::string_view address);
std::string parseOTAVersionFromName(std::string_view name);
std::vector<int64_t> otaSemVerParts(std::string_view version);
int otaSemVerCompare(std::string_view a, std::string_view b);

// A member of a decoded object as text (a string as it is, another non-null value in its
// default text form, absent or null as "") or as a whole number (a number cut, anything else 0).
std::string jsonStringField(const nlohmann::json& obj, std::string_view key);
int64_t jsonInt64Field(const nlohmann::json& obj, std::string_view key);

}  // namespace zb::admin::hub
