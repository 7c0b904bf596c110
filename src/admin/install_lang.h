#pragma once
// The install wizard's own language bundles: language/<folder>/install.json under the working
// directory, one JSON object of texts per folder, read once and kept for the life of the process;
// the wizard's language cookie zb_install_lang.
//
// A folder is the install language folder of a tag (InstallLangFolder) and must match
// ^[a-z0-9_-]{1,32}$; any other tag has no bundle, so outside text never becomes a path.
#include <map>
#include <string>
#include <vector>

#include "http/router.h"
#include "util/error.h"
#include "util/json.h"

namespace zb::admin {

using InstallBundle = std::map<std::string, std::string>;

// The checked folder of a tag, or "" when the tag gives none or one outside the allowed names.
std::string install_folder_of(const std::string& tag);
bool installLangPackExists(const std::string& tag);
// Folders that have a bundle, from the sub-directories of "language", in byte order.
std::vector<std::string> ListInstallLanguages();
// Query "lang", cookie, brand default, first listed folder, "zh-cn": the first with a bundle.
std::string ResolveInstallLang(const http::Request& r);
void SetInstallLangCookie(http::Response& w, const std::string& tag);
// The tag's bundle, else the first listed folder's; the error when there is none.
Result<InstallBundle> LoadInstallBundle(const std::string& tag);
Result<InstallBundle> loadJSONMap(const std::string& path);
std::string InstallTr(const std::string& tag, const std::string& key, const std::string& fallback);
// [{"code": folder, "label": trimmed "lang.label" or the folder}, ...] in list order.
Json install_language_list();

}  // namespace zb::admin
