#pragma once
// How JavaScript, CSS and URL text moves a context: the three languages read as a browser reads
// them, as far as the escaper needs to know where strings, comments, regular expressions and
// URLs start and end.
//
// JavaScript: whether a "/" starts a regular expression or divides follows the tokens before
// it: after a name, a number, a literal or the ")" of a call or expression it divides; after an
// operator, a keyword that an expression follows (return, typeof, of inside for (...), ...),
// the ")" of if/while/for/with or the "}" of a block it starts a regular expression. The
// brackets open are tracked for that, and for the "}" that ends a "${" of a template literal.
// White space and line ends are those of JavaScript (U+00A0, U+FEFF, U+2028, ...); "<!--",
// "-->" at a line start and "#!" are line comments.
// CSS: names and at-keywords are read with their escapes ("u\72l(" is "url("); the strings of
// @import, image-set(), image() and src() are URLs like those of url().
// URLs: whether an action sits where a scheme may still be written, and the javascript:,
// vbscript: and data: schemes the template's own text writes. The strings of a script whose
// JSON holds addresses (an import map, speculation rules) are such URLs, read after their
// escapes.
#include <string_view>

#include "tmpl/context.h"
#include "util/error.h"

namespace zb::tmpl::detail {

// Consumes `s`, all of it code of the context's state (a JavaScript, CSS or URL state).
Result<void> advance_code(Context& c, std::string_view s);

// Consumes the decoded text `s` of a refresh <meta>'s content (AttrKind::Refresh): the delay and
// the "url=" before the address, then the address as a URL (moving c to the Url state).
Result<void> advance_refresh(Context& c, std::string_view s);

// Puts c at the start of a URL (nothing written yet).
void start_url(Context& c);

// The scheme tracking both x and y may continue with when they are at a URL's start; the
// result may refuse more than either would.
void join_schemes(Context& x, Context& y);

// Whether s[j] continues a JavaScript name (not white space).
bool js_name_char(std::string_view s, size_t j);

}  // namespace zb::tmpl::detail
