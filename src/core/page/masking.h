#pragma once
// Display masking of visitor addresses, user names and e-mail addresses.
#include <string>
#include <string_view>

namespace zb::core {

// Canonical address text ("203.0.113.5", "2001:db8::1"), or "" when the text is no address.
// Accepts "host:port", "[v6]:port" and a bracketed IPv6 address without a port.
std::string normalizeClientIP(std::string_view text);
std::string MaskIP(std::string_view text);
std::string MaskEmail(std::string_view text);
std::string MaskUsername(std::string_view text);
std::string MaskText(std::string_view text);
std::string privacyMaskKeepEnds(std::string_view text, int head, int tail);
std::string privacyMaskByKind(std::string_view kind, std::string_view text);
// Markup showing the masked value and revealing the full one on hover or focus (HTML-escaped).
std::string PrivacyHTML(std::string_view kind, std::string_view value);

}  // namespace zb::core
