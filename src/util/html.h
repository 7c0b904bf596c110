#pragma once
// The one HTML escaper: text safe inside element content and quoted attribute values.
// & < > " ' become &amp; &lt; &gt; &#34; &#39;; a NUL byte becomes U+FFFD (the parser would
// drop or replace it anyway).
#include <string>
#include <string_view>

namespace zb::util {

// Appends the escaped text to out.
void html_escape(std::string_view in, std::string& out);
std::string html_escape(std::string_view in);

}  // namespace zb::util
