/*
 * Chooses the product agreement file for a language and the active brand, reads it, and turns its
 * Markdown-like text into HTML for the console. InstallAgreementPath tests candidate paths in a
 * fixed order under a base directory. LoadProductAgreementHTML calls it with an empty base, so the
 * paths stay relative to the working directory, then passes the text to
 * FormatProductAgreementHTML. That function converts heading lines and wraps text that carries no
 * markup in an escaped pre block.
 */
#include "admin/agreement.h"

#include "core/brand.h"
#include "util/fs.h"
#include "util/html.h"
#include "util/strings.h"

namespace zb::admin {

namespace {

constexpr const char* kDefaultAgreement = "install/product_agreement.md";
constexpr const char* kEnglishAgreement = "install/product_agreement_en.md";
// Tested in array order; the first file that exists is used.
constexpr const char* kSecondBrandEnglish[] = {"install/product_agreement_kolvane_en.md",
                                               "install/product_agreement_kolzembrite_en.md"};
constexpr const char* kSecondBrandAny[] = {"install/product_agreement_kolvane.md",
                                           "install/product_agreement_kolzembrite.md"};

bool exists_under(const std::string& base, const std::string& rel) {
  // An empty base leaves the relative path unchanged.
  return util::path_exists(base.empty() ? rel : base + "/" + rel);
}

// A "# ", "## " or "### " line as its heading element; other lines unchanged.
std::string heading_line(const std::string& line) {
  // Lines are trimmed before matching, so "  ## Terms" becomes "<h2>Terms</h2>"; only the heading
  // text is escaped.
  std::string_view t = util::trim_view(line);
  static constexpr struct {
    std::string_view prefix;
    const char* tag;
  } kHeadings[] = {{"### ", "h3"}, {"## ", "h2"}, {"# ", "h1"}};
  for (const auto& h : kHeadings) {
    if (!t.starts_with(h.prefix)) continue;
    std::string content = util::trim(t.substr(h.prefix.size()));
    if (content.empty()) return line;
    return std::string("<") + h.tag + ">" + util::html_escape(content) + "</" + h.tag + ">";
  }
  return line;
}

}  // namespace

std::string InstallAgreementPath(const std::string& language, const std::string& base_dir) {
  // " EN " normalises to "en"; every other value counts as non-English.
  std::string lang = util::to_lower(util::trim(language));
  bool english = lang == "en";
  // On the second brand, "en" tries the brand's English files first, then the brand's files for
  // any language, all before the generic English file. With only product_agreement_kolvane.md
  // present, "en" gets that file.
  if (core::IsKolvane()) {
    if (english)
      for (const char* p : kSecondBrandEnglish)
        if (exists_under(base_dir, p)) return p;
    for (const char* p : kSecondBrandAny)
      if (exists_under(base_dir, p)) return p;
  }
  if (english && exists_under(base_dir, kEnglishAgreement)) return kEnglishAgreement;
  // The default path is returned even when it does not exist; the later read then fails and names
  // it.
  return kDefaultAgreement;
}

Result<AgreementHTML> LoadProductAgreementHTML(const std::string& language) {
  std::string path = InstallAgreementPath(language, "");
  auto text = util::read_file(path);
  if (!text) return std::unexpected(text.error());
  return AgreementHTML{FormatProductAgreementHTML(*text), path};
}

std::string FormatProductAgreementHTML(const std::string& text) {
  // CRLF becomes LF before splitting, so a trailing "\r" never stops a heading from matching.
  std::string t = util::trim(util::replace_all(text, "\r\n", "\n"));
  if (t.empty()) return "";
  std::vector<std::string> lines = util::split(t, "\n");
  for (auto& line : lines) line = heading_line(line);
  std::string out = util::trim(util::join(lines, "\n"));
  std::string lower = util::to_lower(out);
  // The search is case-insensitive over the whole output, so a single converted heading makes the
  // entire text come back as it stands, other lines included.
  for (const char* tag : {"<p", "<h1", "<h2", "<h3"})
    if (lower.find(tag) != std::string::npos) return out;
  return "<pre class=\"product-agreement-pre\">" + util::html_escape(out) + "</pre>";
}

}  // namespace zb::admin
