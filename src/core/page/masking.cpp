/*
 * Masks personal values for display. MaskText keeps a few leading and trailing characters around
 * "***", depending on length; user names use it directly, and e-mail addresses use it per part.
 * Addresses keep their network part. PrivacyHTML picks the masker by kind and emits markup holding
 * both the masked and the full value.
 */
#include "core/page/masking.h"

#include <cstdio>
#include <cstring>

#include "core/i18n.h"
#include "util/html.h"
#include "util/ipnet.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace zb::core {

namespace {

std::string mask_chars(const std::u32string& chars, size_t head, size_t tail) {
  // Lengths are counted in code points, so multibyte characters are never split.
  std::string out = util::utf8_encode(std::u32string_view(chars).substr(0, head));
  out += "***";
  out += util::utf8_encode(std::u32string_view(chars).substr(chars.size() - tail));
  return out;
}

}  // namespace

std::string MaskIP(std::string_view text) {
  auto ip = util::parse_client_ip(text);
  // Unparsable non-blank text still hides fully as "***"; blank stays blank.
  if (!ip) return util::trim_view(text).empty() ? "" : "***";
  char buf[64];
  if (ip->v4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.0", ip->b[0], ip->b[1], ip->b[2]);
    return buf;
  }
  std::string out;
  for (int g = 0; g < 4; ++g) {
    // IPv6 keeps the first four 16-bit groups, printed without leading zeros: 2001:db8:1:2:3:4:5:6
    // becomes 2001:db8:1:2::.
    unsigned v = (static_cast<unsigned>(ip->b[2 * g]) << 8) | ip->b[2 * g + 1];
    std::snprintf(buf, sizeof buf, "%x", v);
    if (g) out += ":";
    out += buf;
  }
  return out + "::";
}

std::string privacyMaskKeepEnds(std::string_view text, int head, int tail) {
  std::u32string chars = util::utf8_decode(util::trim_view(text));
  if (chars.empty()) return "";
  size_t h = head < 0 ? 0 : static_cast<size_t>(head);
  size_t t = tail < 0 ? 0 : static_cast<size_t>(tail);
  // Masks only when something is hidden; "alice" with head 2 and tail 1 gives "al***e".
  if (h + t < chars.size()) return mask_chars(chars, h, t);
  if (chars.size() == 1) return "*";
  // When head plus tail would reveal everything, only the first character is kept: "ab" with 1 and
  // 1 gives "a***".
  return mask_chars(chars, 1, 0);
}

std::string MaskText(std::string_view text) {
  std::string_view s = util::trim_view(text);
  if (s.empty()) return "";
  size_t n = util::utf8_count(s);
  if (n == 1) return "*";
  if (n == 2) return privacyMaskKeepEnds(s, 1, 0);
  // "bob" gives "b***b"; five or more characters keep two in front and one at the end.
  if (n <= 4) return privacyMaskKeepEnds(s, 1, 1);
  return privacyMaskKeepEnds(s, 2, 1);
}

std::string MaskUsername(std::string_view text) {
  return MaskText(util::trim_view(text));
}

std::string MaskEmail(std::string_view text) {
  std::string_view s = util::trim_view(text);
  if (s.empty()) return "";
  size_t at = s.rfind('@');
  // The last "@" splits; none, or one at either end, masks the whole text as plain text.
  if (at == std::string_view::npos || at == 0 || at == s.size() - 1) return MaskText(s);
  std::string local = privacyMaskKeepEnds(s.substr(0, at), 2, 0);
  std::string_view domain = util::trim_view(s.substr(at + 1));
  std::string masked_domain;
  if (domain.empty()) {
    masked_domain = "***";
  } else {
    size_t dot = domain.rfind('.');
    if (dot == std::string_view::npos)
      masked_domain = privacyMaskKeepEnds(domain, 1, 0);
    else
      masked_domain =
          privacyMaskKeepEnds(domain.substr(0, dot), 2, 0) + "." + std::string(domain.substr(dot + 1));
  }
  return local + "@" + masked_domain;
}

std::string privacyMaskByKind(std::string_view kind, std::string_view text) {
  if (kind == "email") return MaskEmail(text);
  if (kind == "username") return MaskUsername(text);
  if (kind == "ip") return MaskIP(text);
  // Unknown kinds, including "text", fall back to generic masking.
  return MaskText(text);
}

std::string PrivacyHTML(std::string_view kind_in, std::string_view value_in) {
  std::string value = util::trim(value_in);
  if (value.empty()) return "";
  std::string kind = util::to_lower(util::trim(kind_in));
  if (kind.empty()) kind = "text";
  std::string masked = privacyMaskByKind(kind, value);
  std::string hint = T("privacy_hover_hint");
  // A missing translation (blank, or the key echoed back) is replaced by a built-in hint.
  if (util::trim(hint).empty() || hint == "privacy_hover_hint") hint = "悬停显示完整";
  // The kind is lowercased and escaped before it goes into the class name and the data attribute.
  std::string k = util::html_escape(kind);
  return "<span class=\"nc-privacy nc-privacy--" + k + "\" data-privacy-kind=\"" + k +
         "\" tabindex=\"0\" title=\"" + util::html_escape(hint) + "\"><span class=\"nc-privacy__mask\">" +
         util::html_escape(masked) + "</span><span class=\"nc-privacy__full\">" + util::html_escape(value) +
         "</span></span>";
}

}  // namespace zb::core
