#pragma once
// A set of named templates with contextual HTML escaping.
//
// Templates are parsed once (parse, parse_file), then compile() runs the escaper over every
// template and every context a template is called in, deciding how each output action is
// escaped. A compiled set is read-only: execute() may run from many threads at once, each
// with its own ExecContext (per-render data such as the locale for the functions).
//
// Escaping by context:
//  - HTML text: & < > " ' become &amp; &lt; &gt; &#34; &#39;. Trusted HTML passes unchanged.
//  - <title>, <textarea>, raw-text elements (<xmp>, <iframe>, ...) and quoted attribute values:
//    the same, and trusted HTML is escaped as plain text too (tags are not stripped). A value
//    right at the start of <textarea> or <pre> content keeps its leading newline.
//  - URL attributes (href, src, action, ..., not data-*): while nothing but white space, or
//    nothing that fixes the scheme (":", "/", "?", "#"), came before a value, only relative,
//    http, https and mailto URLs pass (else "#ZgotmplZ"), and template text may not add a ":"
//    after it; characters not allowed in URLs are percent-encoded; after "?" or "#" values are
//    query-escaped. No value may go into a URL whose javascript:, vbscript: or data: scheme the
//    template's own text writes. SVG animations' values/to/from/by count as URLs; each entry of
//    a values list is a URL of its own, and a value's ";" is escaped so it starts none.
//  - <script> bodies and event-handler attributes (the on* names of HTML and SVG): values become
//    JavaScript literals (JSON, with < > & / ' ` [ ] U+2028 U+2029 escaped, so they stay inert
//    also where a "/" is read the other way); trusted script passes. Inside a JS string,
//    template literal or regular expression the value is escaped as its content; inside
//    "${ ... }" it is a literal again. Whether a "/" starts a regular expression is read as the
//    browser reads it (src/tmpl/code.h). Other on* names take no values; data-* names are data.
//  - <style> bodies, SVG <style> and style attributes: values from a safe character set, else
//    "ZgotmplZ"; in url(...) and in the strings of @import, image-set(), image() and src()
//    values are URLs as above; CSS escapes in names and URLs are read ("u\72l(" is "url(").
//  - srcdoc: values only in the text of the nested document, escaped for it and the attribute.
//  - Actions inside comments write nothing; HTML comments are removed from the output.
// Attribute values are read after decoding character references as a browser does; inside
// <svg> and <math> markup is read as there (title holds markup; an SVG <style> is a style sheet
// whose text is markup: it may hold no tag and no character reference).
// Refused when compiling: actions in tag names, attribute names, unquoted attribute values or
// CDATA sections; branches that end in different contexts; names, end tags, character
// references and escapes that template syntax splits; and shapes the browser would read in
// more than one way.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/func.h"
#include "tmpl/value.h"
#include "util/error.h"

namespace zb::tmpl {

namespace detail {
struct Tree;
struct CompiledSet;
}  // namespace detail

class TemplateSet {
 public:
  explicit TemplateSet(FuncMap funcs = {});
  ~TemplateSet();
  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;
  TemplateSet(const TemplateSet&) = delete;
  TemplateSet& operator=(const TemplateSet&) = delete;

  // Parses one source text as the template `name`; its {{define}}s add further templates. A
  // template of an earlier parse with the same name is replaced, except by an empty one (a
  // file holding only definitions does not wipe a template of its name). Two definitions of
  // one name within one text are an error. On error the set is unchanged. Parsing undoes an
  // earlier compile.
  Result<void> parse(std::string_view name, std::string_view text);
  // Parses a file under its file name ("dashboard.html").
  Result<void> parse_file(const std::filesystem::path& file);

  // Checks function names and template calls and runs the contextual escaper; errors name the
  // template and line.
  Result<void> compile();
  bool compiled() const { return compiled_ != nullptr; }

  bool has(std::string_view name) const;
  std::vector<std::string> names() const;  // ascending

  // Executes the template `name` with `data`, appending to `out`. Errors carry the template
  // name and line. Only on a compiled set.
  Result<void> execute(std::string& out, std::string_view name, const Value& data,
                       const ExecContext& ctx = {}) const;

 private:
  std::unique_ptr<const FuncMap> funcs_;  // stable addresses: parsed trees point at its functions
  std::map<std::string, std::shared_ptr<const detail::Tree>, std::less<>> trees_;
  std::shared_ptr<const detail::CompiledSet> compiled_;
};

}  // namespace zb::tmpl
