/*
 * Turns the administrator's logo form into LogoSettings, copies them into the application
 * configuration and keeps cache/logo in step with what is saved. logo_settings_from_form checks
 * and normalizes the main logo and, unless its group is blank or set to "main", a separate
 * user-panel logo. saveLogoFieldsFromRequest hands the result to store_logo_settings, which under
 * the branding_turn mutex checks that each uploaded picture named still exists, runs the store
 * callback and, only when it succeeds, deletes the site_logo. and user_logo. files that neither
 * logo names. remove_unsaved_logos does that clean-up against the configuration currently loaded,
 * keeping one just-uploaded file.
 */
#include "public/logo_settings.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/brand.h"
#include "core/i18n.h"
#include "core/page/logo.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::pub {

namespace {

std::string cut_text(const std::string& text) {
  // Long text is cut to 64 by util::utf8_cut_chars rather than refused.
  return std::string(util::utf8_cut_chars(util::trim(text), 64));
}

// The file name of an uploaded-logo address ("" for any other address).
std::string logo_file_of(const std::string& address) {
  if (!core::IsSiteLogoURL(address)) return "";
  // The length of "/cache/logo/" is cut from the trimmed address, so an accepted
  // "/cache/logo/site_logo.png" yields "site_logo.png".
  return util::trim(address).substr(std::string_view("/cache/logo/").size());
}

bool user_group_blank(http::Request& r) {
  // A non-blank value in any of these eight fields means the user group was filled in.
  for (const char* f :
       {"user_logo_type", "user_logo", "user_logo_icon", "user_logo_icon_color", "user_logo_icon_shape",
        "user_logo_icon_size", "user_logo_font_size", "user_logo_text_color"})
    if (!util::trim(r.form_value(f)).empty()) return false;
  return true;
}

}  // namespace

Result<LogoSettings> logo_settings_from_form(http::Request& r) {
  LogoSettings s;
  // Anything but "image", including a missing field, makes a text logo.
  const bool main_image = util::trim(r.form_value("logo_type")) == "image";
  std::string main_value = util::trim(r.form_value("logo"));
  if (main_image) {
    main_value = core::NormalizeLogoImageURL(main_value);
    // The main image must be an uploaded cache/logo address whose text contains "site_logo."; the
    // user image at the same step needs only the cache/logo address.
    if (main_value.empty() || !core::IsSiteLogoURL(main_value) || !util::icontains(main_value, "site_logo."))
      return fail(core::T("admin.logo.err_image_required"));
  } else {
    main_value = cut_text(main_value);
    // An empty text logo falls back to the brand's stock site name.
    if (main_value.empty()) main_value = core::active_brand().stock_site_name();
  }
  s.logo_type = main_image ? "image" : "text";
  s.logo = main_value;
  s.logo_icon = core::NormalizeLogoIcon(r.form_value("logo_icon"));
  s.logo_icon_color = core::NormalizeLogoIconColor(r.form_value("logo_icon_color"));
  s.logo_icon_shape = core::NormalizeLogoIconShape(r.form_value("logo_icon_shape"));
  s.logo_icon_size = core::logo_icon_size(core::ParseLogoSizeInt(r.form_value("logo_icon_size"), 28));
  s.logo_font_size = core::logo_font_size(core::ParseLogoSizeInt(r.form_value("logo_font_size"), 16));
  s.logo_text_color = core::NormalizeLogoTextColor(r.form_value("logo_text_color"));

  // The user panel follows the main logo: its group left blank, or that choice made outright.
  if (user_group_blank(r) || util::trim(r.form_value("user_logo_type")) == "main") return s;
  const bool user_image = util::trim(r.form_value("user_logo_type")) == "image";
  std::string user_value = util::trim(r.form_value("user_logo"));
  if (user_image) {
    user_value = core::NormalizeLogoImageURL(user_value);
    if (user_value.empty() || !core::IsSiteLogoURL(user_value))
      return fail(core::T("admin.logo.err_user_image_required"));
  } else {
    // Unlike the main logo, an empty user text stays empty.
    user_value = cut_text(user_value);
  }
  s.user_logo_type = user_image ? "image" : "text";
  s.user_logo = user_value;
  s.user_logo_icon = core::NormalizeLogoIcon(r.form_value("user_logo_icon"));
  s.user_logo_icon_color = core::NormalizeLogoIconColor(r.form_value("user_logo_icon_color"));
  s.user_logo_icon_shape = core::NormalizeLogoIconShape(r.form_value("user_logo_icon_shape"));
  s.user_logo_icon_size =
      core::logo_icon_size(core::ParseLogoSizeInt(r.form_value("user_logo_icon_size"), 28));
  s.user_logo_font_size =
      core::logo_font_size(core::ParseLogoSizeInt(r.form_value("user_logo_font_size"), 16));
  s.user_logo_text_color = core::NormalizeLogoTextColor(r.form_value("user_logo_text_color"));
  return s;
}

void apply_logo_settings(core::AppConfig& a, const LogoSettings& s) {
  // The user fields are copied too, so settings without a user logo overwrite the configured user
  // logo with the defaults.
  a.logo_type = s.logo_type, a.logo = s.logo, a.logo_icon = s.logo_icon;
  a.logo_icon_color = s.logo_icon_color, a.logo_icon_shape = s.logo_icon_shape;
  a.logo_icon_size = s.logo_icon_size, a.logo_font_size = s.logo_font_size;
  a.logo_text_color = s.logo_text_color;
  a.user_logo_type = s.user_logo_type, a.user_logo = s.user_logo, a.user_logo_icon = s.user_logo_icon;
  a.user_logo_icon_color = s.user_logo_icon_color, a.user_logo_icon_shape = s.user_logo_icon_shape;
  a.user_logo_icon_size = s.user_logo_icon_size, a.user_logo_font_size = s.user_logo_font_size;
  a.user_logo_text_color = s.user_logo_text_color;
}

namespace {

// Deletes the managed pictures of cache/logo whose names begin with `prefix` (either kind when
// empty) and are none of `keep` (errors ignored).
void remove_logos_except(std::string_view prefix, std::initializer_list<std::string_view> keep) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A directory error ends the loop quietly; a missing cache/logo deletes nothing.
  for (fs::directory_iterator it(kLogoDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with("site_logo.") && !name.starts_with("user_logo.")) continue;
    // A prefix such as "user_logo." leaves site_logo files alone. Keep names are compared with the
    // whole file name, so an empty keep entry never matches.
    if (!name.starts_with(prefix) || std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) continue;
    std::error_code rm;
    // remove returns false without an error when the file is already gone; only real errors are
    // logged.
    if (!fs::remove(it->path(), rm) && rm) util::logf("warn: logo clean-up: %s: %v", name, rm.message());
  }
}

// Deletes every managed picture of cache/logo that neither logo of s names (errors ignored).
void remove_unused_logos(const LogoSettings& s) {
  // A text logo keeps nothing, so switching to text deletes the uploaded picture once the store
  // has succeeded.
  const std::string keep_main = s.logo_type == "image" ? logo_file_of(s.logo) : "";
  const std::string keep_user = s.user_logo_type == "image" ? logo_file_of(s.user_logo) : "";
  remove_logos_except("", {keep_main, keep_user});
}

// Whether the picture an image logo names is in cache/logo (an address of another kind is the
// browser's to fetch).
bool picture_there(const std::string& type, const std::string& address) {
  const std::string name = type == "image" ? logo_file_of(address) : "";
  // Text logos and addresses outside cache/logo pass; only an uploaded file name must exist as a
  // regular file.
  if (name.empty()) return true;
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(kLogoDir) / name, ec);
}

}  // namespace

std::mutex& branding_turn() {
  static std::mutex m;
  return m;
}

Result<void> store_logo_settings(const LogoSettings& s, const std::function<Result<void>()>& store) {
  // The check, the store and the clean-up run as one step for every holder of branding_turn.
  std::lock_guard turn(branding_turn());
  if (!picture_there(s.logo_type, s.logo) || !picture_there(s.user_logo_type, s.user_logo))
    return fail(core::T("admin.logo.err_image_missing"));
  // A failed store returns its error and deletes nothing, so the unchanged configuration keeps its
  // pictures.
  if (auto stored = store(); !stored) return stored;
  remove_unused_logos(s);
  return {};
}

void remove_unsaved_logos(std::string_view prefix, std::string_view uploaded) {
  core::ConfigPtr c = core::GetConfig();
  // Reads the loaded configuration without branding_turn; with no configuration only the uploaded
  // file is kept.
  const std::string keep_main = c && c->app.logo_type == "image" ? logo_file_of(c->app.logo) : "";
  const std::string keep_user = c && c->app.user_logo_type == "image" ? logo_file_of(c->app.user_logo) : "";
  remove_logos_except(prefix, {uploaded, keep_main, keep_user});
}

Result<void> saveLogoFieldsFromRequest(http::Request& r) {
  auto s = logo_settings_from_form(r);
  // A form error returns before any file or configuration is touched.
  if (!s) return std::unexpected(s.error());
  return store_logo_settings(*s, [&] {
    return core::UpdateAndSave([&](core::Config& c) -> Result<void> {
      // The callback cannot fail, so the result is that of UpdateAndSave.
      apply_logo_settings(c.app, *s);
      return {};
    });
  });
}

}  // namespace zb::pub
