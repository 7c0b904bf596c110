#pragma once
// Brand identity: the product code fixed at build time selects one of two brands, which decides
// names, the maker's address, the default language and the update hub.
#include <string>

namespace zb::core {

// The build settings of a brand; empty values take the brand's built-in ones.
struct BrandSettings {
  std::string product_code, product_name, brand_name, brand_team, brand_url, brand_host, default_locale;
  std::string hub_override;
  std::string build_version, build_date;
};

// The brand rules over one set of settings. The process uses the one built from the build
// settings (active_brand); tests build others.
class Brand {
 public:
  explicit Brand(BrandSettings settings);

  bool IsKolvane() const { return kolvane_; }
  std::string GetProductCode() const;
  std::string GetProductName() const;
  std::string GetProductDisplayName() const;
  std::string GetBrandName() const;
  std::string GetBrandTeam() const;
  std::string GetBrandURL() const;
  std::string GetBrandHost() const;
  std::string GetDefaultLocale() const;
  std::string GetOfficialLinkURL() const;
  std::string GetProductDetailURL() const;
  std::string GetGeneratorMeta() const;
  std::string GetCopyrightMeta() const;
  std::string stock_site_name() const;
  const BrandSettings& settings() const { return s_; }

 private:
  BrandSettings s_;
  bool kolvane_;
};

bool is_kolvane_code(const std::string& code);
// Second-brand substitution of settings that still hold the first brand's values.
BrandSettings normalizeBrandDefaults(BrandSettings s);
BrandSettings build_brand_settings();  // as the build fixed them
const Brand& active_brand();

bool IsKolvane();
std::string GetProductCode();
std::string GetProductName();
std::string GetProductDisplayName();
std::string GetBrandName();
std::string GetBrandTeam();
std::string GetBrandURL();
std::string GetBrandHost();
std::string GetDefaultLocale();
std::string GetOfficialLinkURL();
std::string GetProductDetailURL();
std::string GetGeneratorMeta();
std::string GetCopyrightMeta();
std::string get_build_version();
std::string get_build_date();
std::string AppendUTMSource(const std::string& address, const std::string& source);

// Chooses the update hub once at start-up; officialHubBaseURL reads the choice.
void SetOfficialBrand(const std::string& product_code, const std::string& brand_address);
std::string officialHubBaseURL();
// The product code handed over by SetOfficialBrand (empty before).
std::string configured_product_code();

}  // namespace zb::core
