#pragma once
// The settings of the public site that every rendered page carries: custom head and footer
// HTML, the compliance banner, footer links and the favicon link.
//
// The first three live with the public-site feature, which installs their readers with
// SetPageSettingsSource when its routes are registered; until then (and in programs without the
// feature) every page gets the defaults: no custom HTML, no compliance notices, no footer links.
#include <string>
#include <utility>
#include <vector>

namespace zb::core {

struct FooterNavLink {
  std::string Stem;
  std::string Label;
  std::string URL;
  bool External = false;
};

struct CompliancePublicView {
  bool ShowComplianceFooter = false;
  bool ShowCookieConsent = false;
  std::string ComplianceGDPRLink;
  std::string ComplianceCCPALink;
  std::string CookieConsentTitle;
  std::string CookieConsentBody;
};

struct PageSettingsSource {
  std::pair<std::string, std::string> (*site_embed)() = nullptr;  // (head HTML, footer HTML)
  CompliancePublicView (*compliance)() = nullptr;
  std::vector<FooterNavLink> (*footer_links)() = nullptr;  // in the locale of the request served
};
// Installed once at start-up, before serving; a reader left null gives the default.
void SetPageSettingsSource(const PageSettingsSource& source);

// What the renderer reads, through the installed source.
std::pair<std::string, std::string> page_site_embed();
CompliancePublicView page_compliance_view();
std::vector<FooterNavLink> page_footer_links();

std::string sanitizeFaviconWebPath(const std::string& path);
std::string EffectiveFaviconURL();
std::string FaviconPublicHref();
std::string FaviconMIMEForPath(const std::string& path);
// (href, type) of the icon link.
std::pair<std::string, std::string> FaviconHrefForHTML();

}  // namespace zb::core
