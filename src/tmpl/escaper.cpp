/*
 * Compiles a set of parsed templates by walking each tree with a contextual escaper. For every
 * output action it picks an escaping chain from the context that the preceding text leaves, and
 * for every call it builds a variant of the callee for the caller's context. Variants are cached
 * by template name and start context, so each pair is walked only once, and a recursive call
 * continues from the unfinished variant's start context. Branches and loops join their end
 * contexts and fail when they conflict. Function names are checked before any walk, and file-level
 * templates must end in the default context.
 */
#include "tmpl/escaper.h"

#include <utility>

namespace zb::tmpl::detail {

Error tree_error(const Tree& t, Pos pos, std::string_view msg) {
  std::string m = "template: " + t.source + ":" + std::to_string(pos.line) + ": ";
  if (t.name != t.source) m += "in \"" + t.name + "\": ";
  m.append(msg);
  return Error(std::move(m));
}

namespace {

// Called only for If and With nodes, so the default case stands for With.
const char* branch_name(Node::Kind k) {
  switch (k) {
    case Node::Kind::If:
      return "{{if}}";
    case Node::Kind::Range:
      return "{{range}}";
    default:
      return "{{with}}";
  }
}

// First rejects splits where a value could complete a name, reference or end tag, then chooses
// steps by state. Steps are applied in order: the first sees the value, and later ones encode its
// output for the enclosing attribute or element.
Result<EscChain> chain_for(const Context& c) {
  EscChain ch;
  if (c.delim == Delim::Unquoted) return fail("action in unquoted attribute value");
  switch (c.split) {
    case Split::None:
    case Split::TmplDollar:  // the value's "{" is escaped
    case Split::Name:        // a value may end a name: it cannot write one that opens a URL or code
      break;
    case Split::TagName:
    case Split::AttrName:
      return fail("action in tag or attribute name");
    case Split::CharRef:
      return fail("action inside a character reference");
    case Split::EndTag:
      // After "<" a script or style value cannot start "/"; text could, and so could anything
      // after "</".
      if (c.split_len > 1 || c.state == State::RCData)
        return fail("action where it could complete an end tag");
      break;
  }
  switch (c.state) {
    case State::Text:
      ch.add(Esc::Html);
      ch.keep_lf = c.lf_start;
      return ch;
    case State::RCData:
      ch.add(Esc::Text);
      ch.keep_lf = c.lf_start;
      return ch;
    case State::TagName:
      return fail("action in tag name");
    case State::Tag:
      return fail("action in tag or attribute name");
    case State::BeforeValue:
      return fail("action in unquoted attribute value");
    case State::CData:
      return fail("action in a CDATA section");
    case State::HtmlCmt:
    case State::BogusCmt:
    case State::JsLineCmt:
    case State::JsBlockCmt:
    case State::CssBlockCmt:
      ch.add(Esc::Elide);
      return ch;
    case State::Attr:
      // Fails before any step is added, so no chain is returned for such attributes.
      if (c.attr == AttrKind::OtherOn)
        return fail(
            "action in an on* attribute that is no event handler the engine knows (a browser may run it; "
            "name data attributes data-*)");
      // srcdoc holds a document: its text is escaped once for that document, once for the
      // attribute.
      if (c.attr == AttrKind::Html) ch.add(Esc::Text);
      if (c.attr == AttrKind::Keyword)
        return fail(
            "action in <script type>, <link rel> or <meta http-equiv>: the attribute decides how the "
            "element's "
            "content or address is read");
      if (c.attr == AttrKind::Refresh) {
        // Only the part of the refresh value past its delay takes a URL; Inert parts keep just the
        // final attribute escaping.
        if (c.refresh == RefreshPart::Lead || c.refresh == RefreshPart::Delay)
          return fail("action in the delay of a refresh <meta>");
        if (c.refresh != RefreshPart::Inert) {
          // The value starts the address.
          ch.add(Esc::UrlFilter);
          ch.add(Esc::UrlNormalize);
        }
      }
      break;
    case State::Url: {
      // Unknown and UnsafeScheme parts skip this branch and fall through to the general URL
      // switch, which reports them as errors.
      if (c.attr == AttrKind::ResourceUrl && c.url != UrlPart::Unknown && c.url != UrlPart::UnsafeScheme) {
        // The address of code or a document: a trusted resource address as the whole value,
        // or values in the query or fragment of one the template wrote.
        if (c.url == UrlPart::None) {
          // ResourceUrl turns anything but a trusted resource address into "#ZgotmplZ";
          // UrlNormalize then percent-encodes the trusted address text.
          ch.add(Esc::ResourceUrl);
          ch.add(Esc::UrlNormalize);
        } else if (c.url == UrlPart::QueryOrFrag) {
          ch.add(Esc::UrlQuery);
        } else {
          return fail(
              "action in a resource address (script src, base href, a style sheet, iframe, frame, object or "
              "embed source) past its start and before its query: only a trusted resource address as the "
              "whole value, or values in the query, may go there");
        }
        break;
      }
      // In a list of values (SMIL values="a;b") a ";" would start the value's next entry.
      const Esc normalize = c.attr == AttrKind::UrlList && c.css_url == CssUrl::None ? Esc::UrlNormalizeEntry
                                                                                     : Esc::UrlNormalize;
      switch (c.url) {
        case UrlPart::None:
        case UrlPart::Scheme:
        case UrlPart::DynScheme:
          // Nothing fixed the scheme yet: the value is checked as the URL's start.
          ch.add(Esc::UrlFilter);
          ch.add(normalize);
          break;
        case UrlPart::PreQuery:
          ch.add(normalize);
          break;
        case UrlPart::QueryOrFrag:
          ch.add(Esc::UrlQuery);
          break;
        case UrlPart::Unknown:
          return fail(
              "action in an ambiguous URL part: the branches before it disagree whether it is in the "
              "query");
        case UrlPart::UnsafeScheme:
          return fail("action in a javascript:, vbscript: or data: URL that the template's text writes");
      }
      break;
    }
    case State::Js:
      // The JSON of an import map or speculation rules: every string in the value is an address.
      ch.add(c.addresses ? Esc::JsAddresses : Esc::JsValue);
      break;
    case State::JsDqStr:
    case State::JsSqStr:
      // Only a value that can start the address is filtered by scheme; past the scheme, the string
      // escaping alone applies.
      if (c.addresses) {
        switch (c.url) {
          case UrlPart::None:
          case UrlPart::Scheme:
          case UrlPart::DynScheme:
            ch.add(Esc::UrlFilter);
            break;
          case UrlPart::PreQuery:
          case UrlPart::QueryOrFrag:
            break;
          case UrlPart::Unknown:
            return fail("action in an ambiguous part of an address in an import map or speculation rules");
          case UrlPart::UnsafeScheme:
            return fail(
                "action in a javascript:, vbscript: or data: address that the template's text writes in an "
                "import map or speculation rules");
        }
      }
      ch.add(Esc::JsString);
      break;
    case State::JsTmplStr:
    case State::JsRegexp:
      if (c.addresses)
        return fail(
            "action in a template literal or regular expression of an import map or speculation rules "
            "(they hold JSON)");
      ch.add(c.state == State::JsRegexp ? Esc::JsRegexp : Esc::JsTmplString);
      break;
    case State::Css:
      ch.add(Esc::CssValue);
      break;
    case State::CssDqStr:
    case State::CssSqStr:
      ch.add(Esc::CssString);
      break;
  }
  // The attribute-level step escapes the result of the earlier steps; for example, in an href the
  // normalized URL's "&" becomes "&amp;".
  if (c.in_attr()) ch.add(Esc::Text);
  // The style sheet of an SVG <style> is its text as markup reads it: character references
  // there are decoded before the CSS is read.
  if (c.element == Element::SvgStyle && !c.in_attr()) ch.add(Esc::Text);
  return ch;
}

// Variants are owned by out_.variants; by_key_ maps each (template name, start context) pair to
// its variant. range_stack_ holds, for each enclosing {{range}} in the template being walked, the
// contexts reached at its {{break}} and {{continue}} nodes.
class Escaper {
 public:
  Escaper(const TreeMap& trees, CompiledSet& out) : trees_(trees), out_(out) {}

  // The variant is registered before its tree is walked, so a recursive call finds it unfinished,
  // marks it used_recursively and continues from its start context; afterwards such a variant must
  // end where it started, or the whole compile fails.
  Result<const Variant*> variant(const Tree& t, const Context& c) {
    auto key = std::make_pair(t.name, c);
    if (auto it = by_key_.find(key); it != by_key_.end()) {
      if (!it->second->done) it->second->used_recursively = true;
      return it->second;
    }
    auto v = std::make_unique<Variant>();
    Variant* vp = v.get();
    vp->tree = &t;
    vp->start = c;
    vp->end = c;
    // Per-node tables are sized from the tree's counts and indexed by node ids; a text slot of -1
    // means the node's text is written unchanged.
    vp->actions.resize(static_cast<size_t>(t.action_count));
    vp->calls.assign(static_cast<size_t>(t.call_count), nullptr);
    vp->text_slot.assign(static_cast<size_t>(t.text_count), -1);
    out_.variants.push_back(std::move(v));
    by_key_.emplace(std::move(key), vp);
    // A {{break}} inside the callee must not be recorded against a {{range}} of the caller, so the
    // caller's stack is set aside during the walk.
    auto saved = std::move(range_stack_);
    range_stack_.clear();
    auto end = walk_list(*vp, t.root, c);
    range_stack_ = std::move(saved);
    if (!end) return std::unexpected(end.error());
    vp->end = *end;
    vp->done = true;
    if (vp->used_recursively && vp->end != c)
      return std::unexpected(
          tree_error(t, Pos{},
                     "cannot compute the output context of a recursive template: it starts in " +
                         c.describe() + " and ends in " + vp->end.describe()));
    return vp;
  }

 private:
  // Threads the context through the nodes in order; the first error stops the walk and is returned
  // as is.
  Result<Context> walk_list(Variant& v, const NodeList& list, Context c) {
    for (const auto& n : list) {
      auto r = walk_node(v, *n, c);
      if (!r) return r;
      c = *r;
    }
    return c;
  }

  Result<Context> walk_node(Variant& v, const Node& n, Context c) {
    const Tree& t = *v.tree;
    switch (n.kind) {
      case Node::Kind::Text: {
        std::string stripped;
        bool changed = false;
        auto r = advance(c, n.text, &stripped, &changed);
        if (!r) return std::unexpected(tree_error(t, n.pos, r.error().message));
        int& slot = v.text_slot[static_cast<size_t>(n.id)];
        // When a range body is walked a second time, the same slot is reused and its stripped text
        // is replaced.
        if (changed) {
          if (slot < 0) {
            slot = static_cast<int>(v.texts.size());
            v.texts.push_back(std::move(stripped));
          } else {
            v.texts[static_cast<size_t>(slot)] = std::move(stripped);
          }
        } else {
          slot = -1;
        }
        return *r;
      }
      case Node::Kind::Action: {
        // A declaration leaves the context unchanged and gets no chain.
        if (!n.pipe.decl.empty()) return c;  // declarations write nothing
        auto ch = chain_for(c);
        if (!ch) return std::unexpected(tree_error(t, n.pos, ch.error().message + " " + c.describe()));
        v.actions[static_cast<size_t>(n.id)] = *ch;
        // Stores the chain for this context; a later walk of the same node, as in a range's second
        // pass, overwrites it.
        return after_action(c);
      }
      case Node::Kind::If:
      case Node::Kind::With: {
        auto a = walk_list(v, n.list, c);
        if (!a) return a;
        // Without {{else}} the false branch writes nothing, so it ends in the starting context.
        Context b = c;
        if (n.has_else) {
          auto r = walk_list(v, n.else_list, c);
          if (!r) return r;
          b = *r;
        }
        auto j = join(*a, b);
        if (!j)
          return std::unexpected(
              tree_error(t, n.pos, std::string(branch_name(n.kind)) + " " + j.error().message));
        return *j;
      }
      case Node::Kind::Range:
        return walk_range(v, n, c);
      case Node::Kind::Break:
      case Node::Kind::Continue:
        // Outside any {{range}} nothing is recorded and the context is unchanged.
        if (!range_stack_.empty()) range_stack_.back().push_back(c);
        return c;
      case Node::Kind::Template: {
        auto it = trees_.find(n.text);
        if (it == trees_.end())
          return std::unexpected(tree_error(t, n.pos, "no such template \"" + n.text + "\""));
        auto callee = variant(*it->second, c);
        if (!callee) return std::unexpected(callee.error());
        v.calls[static_cast<size_t>(n.id)] = *callee;
        // An unfinished callee is a recursive call, whose end is not known yet; its start stands
        // in, and variant() later requires the two to match.
        return (*callee)->done ? (*callee)->end : (*callee)->start;
      }
    }
    return c;
  }

  // The body may run any number of times, so it must also fit the context it leaves behind.
  Result<Context> walk_range(Variant& v, const Node& n, Context c) {
    const Tree& t = *v.tree;
    // Walks the body once from `from` and joins its end with every context recorded at a {{break}}
    // or {{continue}} inside it.
    auto body_end = [&](Context from) -> Result<Context> {
      range_stack_.emplace_back();
      auto r = walk_list(v, n.list, from);
      auto exits = std::move(range_stack_.back());
      range_stack_.pop_back();
      if (!r) return r;
      Context e = *r;
      for (const Context& x : exits) {
        auto j = join(e, x);
        if (!j)
          return std::unexpected(
              tree_error(t, n.pos, "{{range}} {{break}} or {{continue}} " + j.error().message));
        e = *j;
      }
      return e;
    };
    auto once = body_end(c);
    if (!once) return once;
    // A second iteration begins where the first ended, so the loop's start is the join of the
    // entry context and the body's end.
    auto loop = join(c, *once);
    if (!loop)
      return std::unexpected(tree_error(t, n.pos,
                                        "{{range}} loop body ends in a different context than it starts: " +
                                            c.describe() + " and " + once->describe()));
    Context start = *loop;
    // When the join widened the start, the body is walked again from it and must lead back to the
    // same context; that pass replaces the chains and texts from the first pass.
    if (start != c) {
      auto again = body_end(start);
      if (!again) return again;
      auto j = join(start, *again);
      if (!j || *j != start)
        return std::unexpected(tree_error(t, n.pos,
                                          "{{range}} loop body ends in a different context than it starts: " +
                                              start.describe() + " and " + again->describe()));
    }
    // Zero iterations run the {{else}} list, or write nothing when there is none.
    Context other = c;
    if (n.has_else) {
      auto r = walk_list(v, n.else_list, c);
      if (!r) return r;
      other = *r;
    }
    auto j = join(start, other);
    if (!j) return std::unexpected(tree_error(t, n.pos, "{{range}} " + j.error().message));
    return *j;
  }

  const TreeMap& trees_;
  CompiledSet& out_;
  std::map<std::pair<std::string, Context>, Variant*> by_key_;
  std::vector<std::vector<Context>> range_stack_;
};

Result<void> check_pipe(const Tree& t, const Pipe& p);

// An identifier that resolved to neither a function nor a builtin is an error; sub-pipelines are
// checked recursively.
Result<void> check_expr(const Tree& t, const Expr& e) {
  if (e.kind == Expr::Kind::Ident && !e.func && e.builtin == Builtin::None)
    return std::unexpected(tree_error(t, e.pos, "function \"" + e.name + "\" not defined"));
  if (e.sub) return check_pipe(t, *e.sub);
  return {};
}

Result<void> check_pipe(const Tree& t, const Pipe& p) {
  for (const Command& c : p.cmds)
    for (const Expr& e : c.args)
      if (auto r = check_expr(t, e); !r) return r;
  return {};
}

// Checks each node's pipe and both child lists, so functions in nested branches and loops are
// found before any escaping.
Result<void> check_functions(const Tree& t, const NodeList& list) {
  for (const auto& n : list) {
    if (auto r = check_pipe(t, n->pipe); !r) return r;
    if (auto r = check_functions(t, n->list); !r) return r;
    if (auto r = check_functions(t, n->else_list); !r) return r;
  }
  return {};
}

}  // namespace

// All trees are checked for undefined functions before any variant is built, so a set with such an
// error yields no variants.
Result<std::shared_ptr<const CompiledSet>> compile_set(const TreeMap& trees) {
  for (const auto& [name, t] : trees)
    if (auto r = check_functions(*t, t->root); !r) return std::unexpected(r.error());
  auto set = std::make_shared<CompiledSet>();
  set->trees = trees;
  // The escaper works on set->trees, the map the returned set keeps, so variants point at trees
  // the set holds.
  Escaper esc(set->trees, *set);
  for (const auto& [name, t] : set->trees) {
    // Each template gets an entry variant for the default context; one already built by an earlier
    // call from that context is reused from the cache.
    auto v = esc.variant(*t, Context{});
    if (!v) return std::unexpected(v.error());
    // The error is placed at the last top-level node, or at an empty Pos when the tree has no
    // nodes.
    if (t->file_level && (*v)->end != Context{})
      return std::unexpected(tree_error(*t, t->root.empty() ? Pos{} : t->root.back()->pos,
                                        "ends in a non-text context: " + (*v)->end.describe()));
    set->entries.emplace(name, *v);
  }
  return std::shared_ptr<const CompiledSet>(std::move(set));
}

}  // namespace zb::tmpl::detail
