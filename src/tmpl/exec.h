#pragma once
// Runs one escaped variant of a template with its data, appending to the caller's string. All
// state lives in the call; the compiled set is only read.
#include <string>

#include "tmpl/escaper.h"
#include "tmpl/func.h"

namespace zb::tmpl::detail {

Result<void> execute_variant(std::string& out, const Variant& v, const Value& data, const ExecContext& ctx);

}  // namespace zb::tmpl::detail
