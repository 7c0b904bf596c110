#pragma once
// The product agreement: which file of the directory "install" holds it for a language and brand,
// and its conversion to HTML for the console.
#include <string>

#include "util/error.h"

namespace zb::admin {

// The relative path ("install/product_agreement.md" and its English and second-brand variants) of
// the first file that exists under base_dir; the default path when none of the variants does.
std::string InstallAgreementPath(const std::string& language, const std::string& base_dir);

struct AgreementHTML {
  std::string html;
  std::string path;
};
// Chooses and reads the file under the working directory; a read error names the path.
Result<AgreementHTML> LoadProductAgreementHTML(const std::string& language);
// Markdown-like text: "#", "##", "###" lines become headings; text that then holds paragraph or
// heading markup is returned as HTML (trusted content of the installation), any other text
// escaped inside <pre class="product-agreement-pre">.
std::string FormatProductAgreementHTML(const std::string& text);

}  // namespace zb::admin
