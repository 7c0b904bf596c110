#pragma once
// Parses one source text into its templates: the text itself under `name`, plus one tree per
// {{define}} (and {{block}}). Function names are resolved against the function map and the
// built-ins; names found in neither are left unresolved for the compile step to report.
#include <memory>
#include <string_view>
#include <vector>

#include "tmpl/ast.h"
#include "tmpl/func.h"
#include "util/error.h"

namespace zb::tmpl::detail {

Result<std::vector<std::unique_ptr<Tree>>> parse_source(std::string_view name, std::string_view text,
                                                        const FuncMap& funcs);

Builtin builtin_by_name(std::string_view name);

}  // namespace zb::tmpl::detail
