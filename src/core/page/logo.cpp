/*
 * Normalizes the main and user-panel logo settings: icon class, colours, shape, sizes and image
 * address. logo_from reads one logo's fields through these normalizers, effective_main_logo and
 * EffectiveUserLogo give what pages use, and NormalizeAppLogoFields writes the normal form back
 * through store_logo. The user-panel logo has its own settings only once any of them is set;
 * otherwise it follows the main logo.
 */
#include "core/page/logo.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/brand.h"
#include "util/fs.h"
#include "util/strings.h"

namespace zb::core {

namespace {

using util::to_lower;
using util::trim;

std::string color_rule(const std::string& text) {
  // Accepts three or six hex digits after an optional "#": "F0a" becomes "#ff00aa"; anything else
  // gives "".
  static const RE2 kHex("^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$");
  std::string c = trim(text);
  if (!c.starts_with("#")) c = "#" + c;
  if (!RE2::FullMatch(c, kHex)) return "";
  if (c.size() == 4) c = std::string{'#', c[1], c[1], c[2], c[2], c[3], c[3]};
  return to_lower(c);
}

std::string logo_type(const std::string& t) {
  // Case-sensitive: only exactly "image" after trimming selects an image logo.
  return trim(t) == "image" ? "image" : "text";
}

bool has_image_ext(const std::string& name) {
  std::string ext = to_lower(util::path_ext(name));
  return ext == ".gif" || ext == ".jpg" || ext == ".png" || ext == ".jpeg" || ext == ".webp";
}

}  // namespace

std::string NormalizeLogoIcon(const std::string& text) {
  static const RE2 kIcon("^bx[sl]?-[a-z0-9-]+$");
  std::vector<std::string> words;
  std::string word;
  // The appended space flushes the last word; words are split on ASCII whitespace after
  // lowercasing.
  for (char c : to_lower(trim(text)) + " ") {
    if (util::is_ascii_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  std::string icon;
  // "bx bx-home" gives "bx-home"; for other input the last word is used, so "fa fa-home" yields
  // "fa-home", which fails the pattern and gives "".
  if (words.size() == 2 && words[0] == "bx")
    icon = words[1];
  else if (!words.empty())
    icon = words.back();
  return RE2::FullMatch(icon, kIcon) ? icon : "";
}

std::string NormalizeLogoIconColor(const std::string& text) {
  std::string c = color_rule(text);
  return c.empty() ? "#002fa7" : c;
}

std::string NormalizeLogoTextColor(const std::string& text) {
  std::string t = trim(text);
  if (t.empty() || util::iequals(t, "auto")) return "";
  return color_rule(t);
}

std::string NormalizeLogoIconShape(const std::string& text) {
  return to_lower(trim(text)) == "circle" ? "circle" : "square";
}

int64_t ParseLogoSizeInt(const std::string& text, int64_t def) {
  // Unparsable or blank text gives def, not zero.
  return util::parse_int64(trim(text)).value_or(def);
}

int64_t logo_icon_size(int64_t v) {
  // Zero or negative means unset and gives the default; other values are clamped, so 100 gives 48
  // and 10 gives 16.
  return v <= 0 ? 28 : std::clamp<int64_t>(v, 16, 48);
}
int64_t logo_font_size(int64_t v) {
  return v <= 0 ? 16 : std::clamp<int64_t>(v, 12, 36);
}

bool isManagedLogoFilename(const std::string& name) {
  // Case-insensitive, so "SITE_LOGO.PNG" also counts as managed.
  return util::istarts_with(name, "site_logo.") || util::istarts_with(name, "user_logo.");
}

std::string NormalizeLogoImageURL(const std::string& address) {
  std::string a = trim(address);
  // Blank, over 512 bytes, containing whitespace, or containing ".." anywhere is rejected before
  // the address type is looked at.
  if (a.empty() || a.size() > 512 || a.find_first_of(" \t\r\n") != std::string::npos ||
      a.find("..") != std::string::npos)
    return "";
  const std::string prefix = "/cache/logo/";
  if (a.starts_with(prefix)) {
    std::string rest = a.substr(prefix.size());
    // A local address must be a single managed file name with an image extension directly under
    // the prefix.
    if (rest.empty() || rest.find('/') != std::string::npos || !isManagedLogoFilename(rest) ||
        !has_image_ext(rest))
      return "";
    return prefix + rest;
  }
  if (a.starts_with("//")) a = "https:" + a;
  std::string l = to_lower(a);
  // The scheme is checked case-insensitively but returned as written.
  if (!l.starts_with("https://") && !l.starts_with("http://")) return "";
  return a;
}

bool IsSiteLogoURL(const std::string& address) {
  std::string a = trim(address);
  const std::string prefix = "/cache/logo/";
  if (!a.starts_with(prefix)) return false;
  std::string name = a.substr(prefix.size());
  // Unlike NormalizeLogoImageURL, no image extension is required here.
  return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos &&
         isManagedLogoFilename(name);
}

bool UserLogoConfigured(const AppConfig* app) {
  if (!app) return false;
  for (const std::string* v :
       {&app->user_logo_type, &app->user_logo, &app->user_logo_icon, &app->user_logo_icon_color,
        &app->user_logo_icon_shape, &app->user_logo_text_color})
    if (!trim(*v).empty()) return true;
  // Any non-blank user text field or a positive size counts as configured.
  return app->user_logo_icon_size > 0 || app->user_logo_font_size > 0;
}

namespace {
// One logo's settings in normal form: the user-panel keys or the main ones.
EffectiveLogo logo_from(const AppConfig& app, bool user) {
  EffectiveLogo e;
  e.type = logo_type(user ? app.user_logo_type : app.logo_type);
  // Only trimmed here; an image address is checked later in NormalizeAppLogoFields.
  e.value = trim(user ? app.user_logo : app.logo);
  e.icon = NormalizeLogoIcon(user ? app.user_logo_icon : app.logo_icon);
  e.icon_color = NormalizeLogoIconColor(user ? app.user_logo_icon_color : app.logo_icon_color);
  e.icon_shape = NormalizeLogoIconShape(user ? app.user_logo_icon_shape : app.logo_icon_shape);
  e.text_color = NormalizeLogoTextColor(user ? app.user_logo_text_color : app.logo_text_color);
  e.icon_size = logo_icon_size(user ? app.user_logo_icon_size : app.logo_icon_size);
  e.font_size = logo_font_size(user ? app.user_logo_font_size : app.logo_font_size);
  return e;
}
}  // namespace

EffectiveLogo effective_main_logo(const AppConfig* app) {
  if (app) return logo_from(*app, false);
  EffectiveLogo e;
  e.type = "text";
  e.icon_color = "#002fa7";
  e.icon_shape = "square";
  return e;
}

EffectiveLogo EffectiveUserLogo(const AppConfig* app) {
  // With a configuration the user logo follows the main logo's fields until any user field is set.
  if (app) return logo_from(*app, UserLogoConfigured(app));
  EffectiveLogo e = effective_main_logo(nullptr);
  // Without a configuration the user panel still shows a default chart icon.
  e.icon = "bx-bar-chart-alt-2";
  return e;
}

namespace {
// Writes one logo's normal form back into its settings.
void store_logo(AppConfig& a, bool user, const EffectiveLogo& e) {
  (user ? a.user_logo_type : a.logo_type) = e.type;
  (user ? a.user_logo : a.logo) = e.value;
  (user ? a.user_logo_icon : a.logo_icon) = e.icon;
  (user ? a.user_logo_icon_color : a.logo_icon_color) = e.icon_color;
  (user ? a.user_logo_icon_shape : a.logo_icon_shape) = e.icon_shape;
  (user ? a.user_logo_icon_size : a.logo_icon_size) = e.icon_size;
  (user ? a.user_logo_font_size : a.logo_font_size) = e.font_size;
  (user ? a.user_logo_text_color : a.logo_text_color) = e.text_color;
}
}  // namespace

void NormalizeAppLogoFields(AppConfig& a) {
  // The main logo is always rewritten; the user-panel fields are touched only when configured, so
  // unset ones stay empty.
  store_logo(a, false, logo_from(a, false));
  if (UserLogoConfigured(&a)) {
    // The user-panel text stays as written; only the main text is trimmed here.
    std::string user_logo = a.user_logo;
    store_logo(a, true, logo_from(a, true));
    a.user_logo = user_logo;
  }
  if (a.logo_type == "image") {
    a.logo = NormalizeLogoImageURL(a.logo);
    // An address that fails validation turns the logo back into text.
    if (a.logo.empty()) a.logo_type = "text";
    return;
  }
  // An empty text logo gets the brand's stock site name.
  if (a.logo.empty()) a.logo = active_brand().stock_site_name();
}

}  // namespace zb::core
