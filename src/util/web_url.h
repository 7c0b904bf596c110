#pragma once
// Addresses read the way a browser reads them: the URL Standard's basic parser and its
// serialisation. Where url.h follows the lenient reading of a server's URL library, this one
// answers what a link's href becomes in a browser: backslashes are slashes in special URLs
// (http, https, ws, wss, ftp), tabs and line breaks vanish, the host is percent-decoded, mapped
// to ASCII (IDNA, UTS #46 without the hyphen and length checks, as browsers do) and refused when
// it holds a forbidden code point; IPv4 hosts in any number form become dotted decimal, IPv6
// hosts are checked and written in their short form, ports past 65535 fail, "." and ".."
// segments are resolved and whatever needs it is percent-encoded.
//
// Not supported: "file:" URLs (refused as a failure) and the parser's state override.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace zb::util {

struct WebUrl {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised: ASCII domain, dotted IPv4, "[IPv6]" or an opaque host
  std::optional<uint16_t> port;     // none when absent or the scheme's default
  std::vector<std::string> path;    // segments, percent-encoded
  bool opaque_path = false;         // "mailto:x": the path is path[0] as it is
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  std::string host_port() const;  // host and ":port" when there is a port
  std::string path_text() const;  // the serialised path
  std::string href() const;       // the whole URL serialised
};

bool is_special_scheme(std::string_view scheme);

// Parses input, relative to base when one is given; a failure where a browser's parser fails.
Result<WebUrl> parse_web_url(std::string_view input, const WebUrl* base = nullptr);

// The host parser alone: the serialised host of input (special: as in a special URL).
Result<std::string> parse_web_host(std::string_view input, bool special = true);

}  // namespace zb::util
