#pragma once
// The functions every template has: comparisons, len, index, not, printf, print, println.
// `and` and `or` evaluate their arguments lazily and live in the executor.
#include <span>

#include "tmpl/ast.h"
#include "tmpl/value.h"
#include "util/error.h"

namespace zb::tmpl::detail {

Result<Value> call_builtin(Builtin b, std::span<const Value> args);

// eq of two values: numbers across int and double, texts, booleans; null equals only null.
Result<bool> values_equal(const Value& a, const Value& b);
// -1, 0 or 1 for two numbers or two texts.
Result<int> values_compare(const Value& a, const Value& b);

}  // namespace zb::tmpl::detail
