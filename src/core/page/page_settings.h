#pragma once
// The settings of the public site that every rendered page carries: custom head and footer
// HTML, the compliance banner, footer links and the favicon link. Until the site settings are
// edited they give their defaults.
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

// (head HTML, footer HTML).
std::pair<std::string, std::string> GetSiteEmbed();
CompliancePublicView get_compliance_public_view();
std::vector<FooterNavLink> ResolveFooterNavLinks();

std::string sanitizeFaviconWebPath(const std::string& path);
std::string EffectiveFaviconURL();
std::string FaviconPublicHref();
std::string FaviconMIMEForPath(const std::string& path);
// (href, type) of the icon link.
std::pair<std::string, std::string> FaviconHrefForHTML();

}  // namespace zb::core
