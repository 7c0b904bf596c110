#pragma once
// Normal forms of the logo settings of the app block, shared by the configuration load, the page
// record and the settings save.
#include <string>

#include "core/config.h"

namespace zb::core {

std::string NormalizeLogoIcon(const std::string& text);
std::string NormalizeLogoIconColor(const std::string& text);  // "#002fa7" when blank or invalid
std::string NormalizeLogoTextColor(const std::string& text);  // "" when blank, "auto" or invalid
std::string NormalizeLogoIconShape(const std::string& text);  // "circle" or "square"
int64_t ParseLogoSizeInt(const std::string& text, int64_t def);
int64_t logo_icon_size(int64_t v);  // 0 or below -> 28, else clamped to 16..48
int64_t logo_font_size(int64_t v);  // 0 or below -> 16, else clamped to 12..36
std::string NormalizeLogoImageURL(const std::string& address);
bool isManagedLogoFilename(const std::string& name);
bool IsSiteLogoURL(const std::string& address);
bool UserLogoConfigured(const AppConfig* app);

struct EffectiveLogo {
  std::string type, value, icon, icon_color;
  int64_t icon_size = 28;
  std::string icon_shape;
  int64_t font_size = 16;
  std::string text_color;
};
// The main logo's settings in normal form (defaults without a configuration); the image address
// is not checked here.
EffectiveLogo effective_main_logo(const AppConfig* app);
// The user-panel logo: its own settings once any is set, else the main logo's.
EffectiveLogo EffectiveUserLogo(const AppConfig* app);
void NormalizeAppLogoFields(AppConfig& app);

}  // namespace zb::core
