#pragma once
// Custom head and footer HTML: two pieces of the administrator's HTML that every page carries
// (the footer piece not on console pages). They are checked against fixed rules, kept in
// cache/site_embed.json beside the configuration file, loaded once at start-up and held in
// memory behind a reader/writer lock.
//
// Saving is two steps so a caller that saves several things at once can check everything
// before it writes anything: validate_site_embed checks and cleans both texts and touches
// nothing; store_site_embed writes the file and then replaces the copy in memory (on a write
// failure the copy stays as it was). SaveSiteEmbed does both.
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace zb::pub {

struct SiteEmbedSettings {
  std::string CustomMetaHTML;    // "custom_meta_html": the head HTML
  std::string CustomFooterHTML;  // "custom_footer_html"
};

// Both texts are read as a browser reads them (html_checks.h) and meet the fragment rules and the
// resource rule: every src or href value (also of data-src, xlink:href ...), decoded, is empty,
// "#...", http(s), "//" or site-relative.
//
// Head HTML: at most 8192 bytes after trimming, only meta and link tags, comments and blanks; no
// meta http-equiv but content-type, content-language, default-style, x-ua-compatible and
// x-dns-prefetch-control (a refresh, a cookie or a content security policy would act on every
// page, the console's included). The cleaned text is the tags and comments as written, one per
// line, and it passes the same checks. Empty is valid.
Result<std::string> SanitizeCustomMetaHTML(std::string_view text);
// Footer HTML: at most 32768 bytes after trimming; the rules are applied with the code of script
// elements, as the tokenizer finds them, left out (inline script code is not examined, the
// script tags' attributes are). The result is the trimmed text itself.
Result<std::string> SanitizeCustomFooterHTML(std::string_view text);

// Both checks; the cleaned pair, or the first refusal: "meta HTML validation failed: <rule>" or
// "footer HTML validation failed: <rule>".
Result<SiteEmbedSettings> validate_site_embed(std::string_view head, std::string_view footer);
// Writes validated settings ("create cache dir: ...", "write site embed cache: ...") and
// publishes them.
Result<void> store_site_embed(const SiteEmbedSettings& settings);
Result<void> SaveSiteEmbed(std::string_view head, std::string_view footer);

// Start-up: a missing file gives two empty texts; "read site embed cache: ..." and "parse site
// embed cache: ..." leave the copy empty. Stored texts are not checked again.
Result<void> LoadSiteEmbedCache();
// (head HTML, footer HTML) in memory.
std::pair<std::string, std::string> GetSiteEmbed();

// The file's path: cache/site_embed.json in the configuration file's directory.
std::string site_embed_path();

}  // namespace zb::pub
