/*
 * Keeps parsed trees in a name-ordered map, plus one compiled form built from all of them. parse
 * and parse_file add or replace trees and clear the compiled form. compile rebuilds it from the
 * whole map, and execute reads only that compiled form. So the order is: parse everything,
 * compile, then execute any number of times; a parse after compile makes execute fail until
 * compile runs again.
 */
#include "tmpl/template_set.h"

#include <fstream>
#include <sstream>

#include "tmpl/escaper.h"
#include "tmpl/exec.h"
#include "tmpl/parser.h"

namespace zb::tmpl {

TemplateSet::TemplateSet(FuncMap funcs) : funcs_(std::make_unique<const FuncMap>(std::move(funcs))) {}
TemplateSet::~TemplateSet() = default;
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;

Result<void> TemplateSet::parse(std::string_view name, std::string_view text) {
  auto trees = detail::parse_source(name, text, *funcs_);
  if (!trees) return std::unexpected(trees.error());
  // Cleared only after parse_source succeeded, so a parse error leaves both the trees and the
  // compiled form as they were.
  compiled_.reset();
  for (auto& t : *trees) {
    auto it = trees_.find(t->name);
    // An empty tree never replaces a non-empty one of the same name, so a later file holding only
    // definitions keeps the earlier template of its name. An empty tree still fills a new name or
    // replaces another empty one.
    if (it != trees_.end() && t->empty() && !it->second->empty()) continue;
    // The name is copied out before t is moved into the shared_ptr, because the order in which the
    // call's arguments are evaluated is unspecified.
    std::string key = t->name;
    trees_.insert_or_assign(std::move(key), std::shared_ptr<const detail::Tree>(std::move(t)));
  }
  return {};
}

Result<void> TemplateSet::parse_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("template: cannot read " + file.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only bad() is tested; it marks a read error, while an empty file still goes on to parse as
  // empty text.
  if (in.bad()) return fail("template: cannot read " + file.string());
  // Only the file name, without directories, names the template, so same-named files from two
  // folders replace one another.
  return parse(file.filename().string(), ss.str());
}

Result<void> TemplateSet::compile() {
  auto c = detail::compile_set(trees_);
  if (!c) return std::unexpected(c.error());
  // On failure compiled_ keeps what it had, which is null whenever a parse came after the last
  // successful compile.
  compiled_ = std::move(*c);
  return {};
}

bool TemplateSet::has(std::string_view name) const {
  return trees_.find(name) != trees_.end();
}

std::vector<std::string> TemplateSet::names() const {
  std::vector<std::string> out;
  out.reserve(trees_.size());
  for (const auto& [n, t] : trees_) out.push_back(n);
  return out;
}

Result<void> TemplateSet::execute(std::string& out, std::string_view name, const Value& data,
                                  const ExecContext& ctx) const {
  if (!compiled_) return fail("template: the set is not compiled");
  auto it = compiled_->entries.find(name);
  if (it == compiled_->entries.end())
    return fail("template: no template \"" + std::string(name) + "\" in the set");
  return detail::execute_variant(out, *it->second, data, ctx);
}

}  // namespace zb::tmpl
