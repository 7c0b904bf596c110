#pragma once
// The logo part of the console's settings save, and the clean-up of uploaded logo pictures that
// no setting names any more.
//
// Saving is three steps so a caller that saves several things at once can check everything
// before it writes anything:
//   1. logo_settings_from_form reads and checks the sixteen form fields and touches nothing;
//   2. apply_logo_settings puts the result into the app block, inside the caller's one
//      configuration change (core::UpdateAndSave);
//   3. store_logo_settings runs that change with the picture folder's turn held, after checking
//      that every uploaded picture the settings name is there, and then deletes the pictures of
//      cache/logo that the new settings no longer name (never before: a failed save leaves
//      every picture the old settings name in place).
// saveLogoFieldsFromRequest does all three with a configuration change of its own.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/config.h"
#include "http/request.h"
#include "util/error.h"

namespace zb::pub {

// The sixteen app settings in their stored form.
struct LogoSettings {
  std::string logo_type, logo, logo_icon, logo_icon_color, logo_icon_shape;
  int64_t logo_icon_size = 28, logo_font_size = 16;
  std::string logo_text_color;
  std::string user_logo_type, user_logo, user_logo_icon, user_logo_icon_color, user_logo_icon_shape;
  int64_t user_logo_icon_size = 0, user_logo_font_size = 0;
  std::string user_logo_text_color;
};

// Fields "logo_type", "logo", "logo_icon", "logo_icon_color", "logo_icon_shape",
// "logo_icon_size", "logo_font_size", "logo_text_color" and the same eight with "user_" in
// front. An image logo must name an uploaded picture: the main one a "site_logo." picture (else
// the translation of "admin.logo.err_image_required"), the user-panel one either kind (else
// "admin.logo.err_user_image_required"). A text is cut to 64 characters; a blank main text
// becomes the brand's stock site name. A user-panel group left wholly blank, or whose type is
// "main", stores nothing, so the user panel shows the main logo.
Result<LogoSettings> logo_settings_from_form(http::Request& r);
void apply_logo_settings(core::AppConfig& app, const LogoSettings& s);
// The one turn of whatever changes the pictures of cache/logo and of the favicon, or which of
// them the settings name: uploads, clears and saves of the logo settings. Taken in that order
// before any configuration write, never inside one.
std::mutex& branding_turn();
// With the turn held: when an uploaded picture that s names is not in cache/logo (removed by a
// later upload in another tab, or a typed address), the translation of
// "admin.logo.err_image_missing" and nothing is written. Otherwise `store` (the configuration
// change naming s) runs, and once it has succeeded the pictures s does not name are deleted.
// Its failure is returned as it is.
Result<void> store_logo_settings(const LogoSettings& s, const std::function<Result<void>()>& store);
// Deletes the pictures of one kind ("site_logo." or "user_logo.") that are neither the one just
// uploaded nor named by the current settings: earlier uploads that were never saved. Call with
// the turn held.
void remove_unsaved_logos(std::string_view prefix, std::string_view uploaded);
Result<void> saveLogoFieldsFromRequest(http::Request& r);

// The directory of uploaded logo pictures, relative to the working directory.
inline constexpr const char* kLogoDir = "cache/logo";

}  // namespace zb::pub
