#pragma once
// Collection-time privacy rules: the salted address hash, removal of sensitive query pairs from
// paths and referrers, the click rules (secret texts, secret inputs) and the clicked element's
// box. The intake applies them before anything is stored; the click roll-up and the heatmap
// page apply them again when they read stored clicks.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zb::pipeline {

// Text shown in place of a click label that looks like a secret.
inline constexpr std::string_view kHiddenClickText = "[已隐藏]";

// Salt put in front of an address before hashing when collect.ip_hash_salt is empty. Changing it
// changes every stored hash, so an installation keeps it for life.
inline constexpr std::string_view kDefaultIPHashSalt = "zb:ipsalt:v1";

// 32 lower-case hex characters (the first 16 bytes of SHA-256 of the salt and the normalised
// address), or "" when the text is not an address. The salt is collect.ip_hash_salt, or the
// default above when that is empty or no configuration is loaded.
std::string HashIP(std::string_view client_ip);
// The same with an explicit salt.
std::string hash_ip_with_salt(std::string_view client_ip, std::string_view salt);

// Referrer cleaning, on the trimmed text cut to the referrer column (1024 bytes): sensitive
// query pairs removed (the query is rebuilt with keys in ascending order only when something
// was removed) and user information dropped; the rest in its standard form where it parses,
// as written where it does not. The result fits the column too.
std::string StripSensitiveQuery(std::string_view raw_url);
// Page-path cleaning, on the trimmed text cut to the path column (512 bytes): the path in its
// one stored form (canonical_path) plus the query without sensitive pairs, rebuilt with keys in
// ascending order, so a page has one path whether or not a query came with it. A full URL gives
// its path; a fragment is dropped. The result fits the column too.
std::string StripSensitiveQueryFromPath(std::string_view path);
// The stored form of a page path: StripSensitiveQueryFromPath, then the campaign and click-id
// pairs dropped (every "utm_*" key, "gclid", "fbclid", "msclkid", "dclid", "yclid", "mc_cid",
// "mc_eid", "_hsenc", and "ref" beside a non-empty "utm_*" value): their values are kept in the
// campaign columns or identify one ad click, and a page keeps one path whichever link led to it.
std::string clean_page_path(std::string_view path);

// An event's five campaign values (utm_source, utm_medium, utm_campaign, utm_term, utm_content),
// each one the event left blank filled from the page address it came with: the first value of
// that key in the address's query (read as StripSensitiveQueryFromPath reads it) that is not
// blank. The stored path loses its campaign pairs (clean_page_path), the event keeps their values.
void fill_campaign_from_path(std::string_view path, const std::array<std::string*, 5>& values);

// True when the trimmed text holds something that looks like a key, token or long secret.
bool LooksLikeSecretClickText(std::string_view text);
// The click text cut to 80 bytes with secret-looking parts replaced by the placeholder.
std::string SanitizeClickLabel(std::string_view text);
// True for clicks on inputs and text areas whose selector names a secret field.
bool ShouldDropClickBySelector(std::string_view selector);

// The smallest box side kept, in per-mille of the page, and the narrowest window that counts as a
// desktop one, in pixels.
inline constexpr int64_t kMinRectPerMille = 1;
inline constexpr int64_t kWideViewportPx = 1024;

// A clicked element's box in per-mille of the page, with the viewport width in pixels.
struct ElementRect {
  int64_t X = 0;
  int64_t Y = 0;
  int64_t W = 0;
  int64_t H = 0;
  int64_t ViewportW = 0;

  // Any box held to the page serves the element layer: on a long page a button is only a few
  // per-mille of the page's height. Boxes from windows narrower than kWideViewportPx are laid out
  // for phones and tablets; the roll-up prefers a wide window's box of an element.
  bool UsableForGrid() const { return W >= kMinRectPerMille && H >= kMinRectPerMille; }
  bool FromWideViewport() const { return ViewportW >= kWideViewportPx; }
  bool operator==(const ElementRect&) const = default;
};

// The box held to the page (x, y, w, h in per-mille), with viewport width 0; nothing when it is
// too small or outside the page.
std::optional<ElementRect> SanitizeElementRect(int64_t x, int64_t y, int64_t w, int64_t h);
// SanitizeElementRect for a viewport of 1 to 10000 pixels; the result carries the viewport.
std::optional<ElementRect> NormalizeElementRect(int64_t x, int64_t y, int64_t w, int64_t h,
                                                int64_t viewport_w);

// A per-mille value as a CSS percentage number: "0", "100", "12.3", "12", "0.5".
std::string RectPct(int64_t per_mille);

}  // namespace zb::pipeline
