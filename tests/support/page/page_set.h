#pragma once
// Test support for page templates: the installation's templates plus test pages in one set,
// executed with the renderer's functions, on a page record the test has completed.
//
// The renderer completes every record from the installation's settings, and some of those
// settings (cookie notice, footer links, custom head and footer HTML) cannot be switched on in
// a test installation yet. This set lets a test render a completed record with those fields
// turned on, so the templates' handling of them is exercised too.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/page/render.h"
#include "tmpl/template_set.h"
#include "util/strings.h"

namespace zb::test {

using PageLocale = core::RenderContext;

// The *.html files directly in dir, in path order.
inline std::vector<std::filesystem::path> HtmlFilesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ".html") out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

// The installation's page files under root/template/default/*/ in the renderer's order, then
// the test pages of each extra directory; compiled.
inline Result<std::unique_ptr<tmpl::TemplateSet>> LoadPageSet(
    const std::string& root, const std::vector<std::string>& extra_dirs = {}) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(root) / "template" / "default", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->is_directory())
      for (auto& f : HtmlFilesIn(it->path())) files.push_back(f);
  std::sort(files.begin(), files.end());
  for (const auto& d : extra_dirs)
    for (auto& f : HtmlFilesIn(d)) files.push_back(f);
  if (files.empty()) return fail("no page files under " + root);
  auto set = std::make_unique<tmpl::TemplateSet>(core::template_funcs());
  for (const auto& f : files)
    if (auto r = set->parse_file(f); !r) return std::unexpected(r.error());
  if (auto r = set->compile(); !r) return std::unexpected(r.error());
  return set;
}

// Executes a page of the set with a record as it stands (no completion).
inline Result<std::string> ExecutePage(const tmpl::TemplateSet& set, const std::string& name,
                                       const core::TemplateData& d) {
  PageLocale pl{d.Locale};
  std::string out;
  if (auto r = set.execute(out, name, core::template_value(d), tmpl::ExecContext{&pl}); !r)
    return std::unexpected(r.error());
  return out;
}

// Turns on the page settings a fresh installation has off: the cookie notice and privacy
// links, footer links (one external), custom head and footer HTML.
inline void EnableNoticeSettings(core::TemplateData& d) {
  d.ShowComplianceFooter = true;
  d.ShowCookieConsent = true;
  d.ComplianceGDPRLink = "Data rights & GDPR";
  d.ComplianceCCPALink = "California privacy (CCPA)";
  d.CookieConsentTitle = "Cookies & privacy";
  d.CookieConsentBody =
      "We use cookies for login, security, and essential features. You can accept all or use only necessary "
      "cookies.";
  d.FooterNavLinks = {{"help", "Help", "/help", false},
                      {"privacy", "Privacy", "/privacy", false},
                      {"status", "Status page", "https://status.example.org/", true}};
  d.CustomHeadHTML = "<meta name=\"x-custom-head\" content=\"1\">";
  d.CustomFooterHTML = "<div class=\"custom-footer-embed\" data-embed=\"footer\"></div>";
  std::string page = util::trim(d.CurrentPage);
  d.ShowCustomFooterEmbed = !(page.size() >= 5 && page.starts_with("admin"));
}

}  // namespace zb::test
