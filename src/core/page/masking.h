#pragma once
// Display masking of visitor addresses (read as util::parse_client_ip reads them), user names and
// e-mail addresses.
#include <string>
#include <string_view>

namespace zb::core {

std::string MaskIP(std::string_view text);
std::string MaskEmail(std::string_view text);
std::string MaskUsername(std::string_view text);
std::string MaskText(std::string_view text);
std::string privacyMaskKeepEnds(std::string_view text, int head, int tail);
std::string privacyMaskByKind(std::string_view kind, std::string_view text);
// Markup showing the masked value and revealing the full one on hover or focus (HTML-escaped).
std::string PrivacyHTML(std::string_view kind, std::string_view value);

}  // namespace zb::core
