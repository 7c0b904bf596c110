/*
 * Copies each run of unchanged bytes in one append and splices in a replacement for each special
 * byte; the returning overload reserves slight slack and calls the appending one.
 */
#include "util/html.h"

namespace zb::util {

void html_escape(std::string_view in, std::string& out) {
  size_t start = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    std::string_view rep;
    switch (in[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        rep = "&#34;";
        break;
      case '\'':
        rep = "&#39;";
        break;
      case '\0':
        rep = "\xEF\xBF\xBD";
        break;
      default:
        continue;
    }
    // start is the first byte not yet copied; ordinary bytes hit continue, so they are copied in
    // bulk here.
    out.append(in.substr(start, i - start));
    out += rep;
    start = i + 1;
  }
  out.append(in.substr(start));
}

std::string html_escape(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 16);
  html_escape(in, out);
  return out;
}

}  // namespace zb::util
