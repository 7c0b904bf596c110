#pragma once
// The contextual escaper. It walks every template from HTML text, and every called template from
// each context it is called in, and records for each such variant how each output action is
// escaped, which variant each {{template}} call runs and which text nodes lose HTML comments.
// The trees themselves are shared by all variants and never change.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tmpl/ast.h"
#include "tmpl/context.h"
#include "tmpl/escape.h"
#include "util/error.h"

namespace zb::tmpl::detail {

using TreeMap = std::map<std::string, std::shared_ptr<const Tree>, std::less<>>;

struct Variant {
  const Tree* tree = nullptr;
  Context start;
  Context end;
  std::vector<EscChain> actions;      // by action id
  std::vector<const Variant*> calls;  // by call id
  std::vector<int> text_slot;         // by text id: -1 keeps the tree's text, else index in texts
  std::vector<std::string> texts;
  bool done = false;
  bool used_recursively = false;

  const std::string& text_of(const Node& n) const {
    int slot = text_slot[static_cast<size_t>(n.id)];
    return slot < 0 ? n.text : texts[static_cast<size_t>(slot)];
  }
};

struct CompiledSet {
  TreeMap trees;  // keeps the trees alive
  std::vector<std::unique_ptr<Variant>> variants;
  std::map<std::string, const Variant*, std::less<>> entries;  // each template from HTML text
};

Result<std::shared_ptr<const CompiledSet>> compile_set(const TreeMap& trees);

// "template: file:line: msg", naming the template when it is not the file's own.
Error tree_error(const Tree& t, Pos pos, std::string_view msg);

}  // namespace zb::tmpl::detail
