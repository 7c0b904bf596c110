#pragma once
// Compliance settings: the cookie banner and the data-rights (GDPR) and California privacy
// (CCPA) sections of the privacy page, one switch and eight texts, kept in
// cache/compliance_settings.json beside the configuration file. The second brand has none: its
// settings always read as the packaged defaults with the switch off and a save is refused.
//
// Saving is two steps so a caller that saves several things at once can check everything
// before it writes anything: validate_compliance fills, cleans and checks and touches nothing;
// store_compliance writes the file and then reloads the copy in memory from it (on a write
// failure the copy stays as it was). SaveComplianceSettings does both. Saves are serialised.
#include <string>
#include <string_view>

#include "core/page/page_settings.h"
#include "http/request.h"
#include "util/error.h"

namespace zb::pub {

struct ComplianceSettings {
  bool Enabled = false;
  std::string GDPRLink;     // at most 80 characters
  std::string GDPRTitle;    // at most 120
  std::string GDPRBody;     // HTML, 1 to 32768 bytes after cleaning
  std::string CCPALink;     // at most 80
  std::string CCPATitle;    // at most 120
  std::string CCPABody;     // HTML, 1 to 32768 bytes after cleaning
  std::string CookieTitle;  // at most 120
  std::string CookieBody;   // text, at most 960
};

// The settings with blank texts filled from the packaged defaults (translated in the locale of
// the request being served).
ComplianceSettings LoadComplianceSettings();
// Trims every text; no checks.
ComplianceSettings ParseComplianceSettingsFromForm(bool enabled, std::string_view gdpr_link,
                                                   std::string_view gdpr_title, std::string_view gdpr_body,
                                                   std::string_view ccpa_link, std::string_view ccpa_title,
                                                   std::string_view ccpa_body, std::string_view cookie_title,
                                                   std::string_view cookie_body);
// The same from the form fields "compliance_enabled" (on when exactly "1") and
// "compliance_gdpr_link" ... "compliance_cookie_body".
ComplianceSettings compliance_from_form(http::Request& r);

// The record as it would be stored: blank texts filled, bodies cleaned (dangerous tags, inline
// event attributes and javascript: links removed, repeated until nothing changes), then checked.
// Refusals: "内容过长" (a text over its limit), "正文不能为空", "正文过长" (a body empty after
// cleaning or over 32768 bytes), the markup messages of html_checks.h for what only shows once
// character references are decoded, the refusals of the privacy page of any language as it
// would be served with the new bodies, and the brand refusal.
Result<ComplianceSettings> validate_compliance(const ComplianceSettings& given);
Result<void> store_compliance(const ComplianceSettings& validated);
Result<void> SaveComplianceSettings(const ComplianceSettings& given);

// The page-record fields: everything off and empty unless the switch is on.
core::CompliancePublicView CompliancePublicViewForTemplate();

// The privacy page's body: any hand-written "data-rights" and "ccpa" sections removed, and the
// generated ones appended while the switch is on; with the stored settings or the given ones.
// The body is read as a browser reads it: a section is a real section element, not a shape
// inside a tag, comment or attribute value. What comes out is a new text: the page checks it
// as a whole (ServedPublicPageBody, page_texts.h).
std::string ApplyComplianceToPrivacyBody(std::string_view body);
std::string ApplyComplianceToPrivacyBody(std::string_view body, const ComplianceSettings& settings);
std::string StripCompliancePrivacySections(std::string_view body);
std::string BuildCompliancePrivacySectionsHTML(bool enabled, std::string_view gdpr_link,
                                               std::string_view gdpr_title, std::string_view gdpr_body,
                                               std::string_view ccpa_link, std::string_view ccpa_title,
                                               std::string_view ccpa_body);

// One cleaning pass over a body (exposed for tests).
std::string sanitizeComplianceHTML(std::string_view body);
std::string compliance_settings_path();
inline constexpr std::string_view kComplianceUnsupported =
    "compliance settings are not available for this brand";

}  // namespace zb::pub
