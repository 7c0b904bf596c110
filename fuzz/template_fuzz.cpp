// The template parser, the contextual escaper and the executor: the input is one template text
// (its {{define}}s add more), parsed, compiled and, when it compiles, every template of it run
// over a fixed record of strings that try to break out of their context.
#include <string>

#include "fuzz_check.h"
#include "tmpl/template_set.h"

using namespace zb;

namespace {

tmpl::Value sample_data() {
  tmpl::Value::Map item{{"Name", "<b>\"x\"</b>"}, {"URL", "javascript:alert(1)"}, {"N", 3}};
  tmpl::Value::Map root{
      {"Title", "</title><script>alert('t')</script>"},
      {"URL", "https://shop.example/a b?q=1&r=<x>"},
      {"Script", "\"; alert(1); //\u2028"},
      {"Style", "red; background: url(javascript:x)"},
      {"HTML", tmpl::Value::html("<em>trusted</em>")},
      {"JS", tmpl::Value::script("var a = 1;")},
      {"Count", 42},
      {"Ratio", 0.5},
      {"On", true},
      {"None", nullptr},
      {"Items", tmpl::Value::List{tmpl::Value(item), tmpl::Value(item)}},
      {"Words", tmpl::Value::List{"a", "b&c", "'d'"}},
  };
  root.emplace("Item", tmpl::Value(item));
  return tmpl::Value(std::move(root));
}

size_t count(std::string_view text, std::string_view word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

}  // namespace

ZB_FUZZ_ENTRY {
  std::string_view text = fuzz::as_text(data, size);
  tmpl::FuncMap funcs;
  funcs["T"] = [](std::span<const tmpl::Value> args, const tmpl::ExecContext&) -> Result<tmpl::Value> {
    if (args.empty()) return tmpl::Value("");
    return args.front();
  };
  tmpl::TemplateSet set(std::move(funcs));
  if (!set.parse("page", text)) return 0;
  if (!set.compile()) return 0;
  // Templates that call each other more than once, or nest many loops, write output that grows
  // exponentially with their size: their trusted authors do not write them, the fuzzer would.
  if (count(text, "template") + count(text, "block") > 1 || count(text, "range") > 3) return 0;
  static const tmpl::Value data_value = sample_data();
  // The record's strings hold a tag and a quote that every context escapes: they never come out
  // as they went in (the template's own text may write them, so then nothing is checked).
  const bool own_markers = text.find("alert") != std::string_view::npos;
  for (const std::string& name : set.names()) {
    std::string out;
    if (auto r = set.execute(out, name, data_value); !r) {
      fuzz::check(!r.error().message.empty(), "a render error without text");
      continue;
    }
    if (own_markers) continue;
    fuzz::check(out.find("<script>alert") == std::string::npos, "a value's tag written unescaped");
    for (size_t at = out.find("\"; alert"); at != std::string::npos; at = out.find("\"; alert", at + 1))
      fuzz::check(at > 0 && out[at - 1] == '\\', "a value's quote written unescaped");
  }
  return 0;
}
