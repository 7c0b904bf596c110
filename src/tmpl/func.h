#pragma once
// Functions that templates call. A function gets its evaluated arguments (a piped value comes
// last) and the execution context of the render, where the caller keeps per-render data such as
// the page locale. An error it returns stops the render; its text appears in the render's error.
#include <functional>
#include <map>
#include <span>
#include <string>

#include "tmpl/value.h"
#include "util/error.h"

namespace zb::tmpl {

struct ExecContext {
  const void* user = nullptr;  // owned by the caller of execute; functions cast it back
};

using Func = std::function<Result<Value>(std::span<const Value> args, const ExecContext& ctx)>;
using FuncMap = std::map<std::string, Func, std::less<>>;

}  // namespace zb::tmpl
