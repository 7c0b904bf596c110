/*
 * Runs one escaped variant by walking its tree recursively and appending to a string the caller
 * owns. The Executor keeps variables on a deque of name/value pairs: base_ marks where the running
 * template's frame begins, and blocks cut the deque back to a saved mark when they exit, so
 * declarations stay inside their block. Evaluation yields a Held, which either points at a value
 * that outlives it or owns its value, so field lookups need not copy. A {{template}} call runs the
 * callee variant that cur_->calls names, with depth_ and nesting_ bounding the recursion.
 */
#include "tmpl/exec.h"

#include <deque>
#include <exception>
#include <utility>
#include <vector>

#include "tmpl/builtins.h"

namespace zb::tmpl::detail {

namespace {

// A shared null that fields() can return by reference for a missing key without the reference ever
// dangling.
const Value kNull;
constexpr int kMaxDepth = 200;     // template calls
// Counts every run_list on the stack, so deep {{if}} nesting is bounded even where no template
// call happens.
constexpr int kMaxNesting = 1000;  // blocks and calls together: bounds the executor's stack

// The result of evaluating an operand: a reference to a value that outlives the evaluation
// (the data, a variable, a literal of the tree) or a value of its own.
struct Held {
  const Value* ref = nullptr;
  Value own;

  static Held of(const Value& v) {
    Held h;
    h.ref = &v;
    return h;
  }
  static Held owned(Value v) {
    Held h;
    h.own = std::move(v);
    return h;
  }
  const Value& get() const { return ref ? *ref : own; }
  // Copies a referenced value but moves an owned one out, so take() leaves a referencing Held
  // unchanged.
  Value take() { return ref ? *ref : std::move(own); }
};

enum class Flow : uint8_t { Normal, Break, Continue };

class Executor {
 public:
  Executor(std::string& out, const ExecContext& ctx) : out_(out), ctx_(ctx) {}

  // Saves cur_, base_ and depth_ and restores them before returning, even on error, so the
  // caller's frame is intact afterwards. Setting base_ to the current deque size hides the
  // caller's variables from find_var, and the callee sees only its own "$" and what it declares.
  Result<void> run_template(const Variant& v, const Value& data, int depth) {
    const Variant* saved_variant = cur_;
    const size_t saved_base = base_;
    const int saved_depth = depth_;
    cur_ = &v;
    base_ = vars_.size();
    depth_ = depth;
    vars_.emplace_back("$", data);
    auto r = run_list(v.tree->root, data);
    vars_.resize(base_);
    cur_ = saved_variant;
    base_ = saved_base;
    depth_ = saved_depth;
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  // Gives "template: source:line:col: executing \"name\" at <cmd>: msg", naming the tree of the
  // variant that is running.
  std::unexpected<Error> error(Pos pos, const Command* cmd, std::string_view msg) const {
    const Tree& t = *cur_->tree;
    std::string m = "template: " + t.source + ":" + std::to_string(pos.line) + ":" + std::to_string(pos.col) +
                    ": executing \"" + t.name + "\"";
    if (cmd) m += " at <" + cmd->text + ">";
    m += ": ";
    m.append(msg);
    return fail(std::move(m));
  }

  // An empty list returns before the nesting check. Any Break or Continue stops the list and
  // travels up to run_range. Truncating to mark drops every variable that the list's nodes
  // declared.
  Result<Flow> run_list(const NodeList& list, const Value& dot) {
    if (list.empty()) return Flow::Normal;
    if (nesting_ >= kMaxNesting)
      return error(list.front()->pos, nullptr,
                   "exceeded maximum nesting depth (" + std::to_string(kMaxNesting) + ")");
    ++nesting_;
    const size_t mark = vars_.size();
    Result<Flow> flow = Flow::Normal;
    for (const auto& n : list) {
      flow = run_node(*n, dot);
      if (!flow || *flow != Flow::Normal) break;
    }
    vars_.resize(mark);
    --nesting_;
    return flow;
  }

  // Dispatches on the node kind. Only Action and Template nodes write output besides text, and the
  // text is the variant's own rewrite of the node when it has one.
  Result<Flow> run_node(const Node& n, const Value& dot) {
    switch (n.kind) {
      case Node::Kind::Text:
        out_ += cur_->text_of(n);
        return Flow::Normal;
      case Node::Kind::Action: {
        auto h = eval_pipe(n.pipe, dot);
        if (!h) return std::unexpected(h.error());
        // An action that declares or assigns a variable prints nothing.
        if (!n.pipe.decl.empty()) {
          declare(n.pipe, h->take());
        } else {
          emit(out_, h->get(), cur_->actions[static_cast<size_t>(n.id)]);
        }
        return Flow::Normal;
      }
      case Node::Kind::If:
      case Node::Kind::With: {
        // The mark is taken before the condition's variable is declared, so that variable is
        // visible in both branches and gone after the node.
        const size_t mark = vars_.size();
        auto h = eval_pipe(n.pipe, dot);
        if (!h) return std::unexpected(h.error());
        Value v = h->take();
        if (!n.pipe.decl.empty()) declare(n.pipe, v);
        Result<Flow> flow = Flow::Normal;
        if (v.truthy()) {
          // {{with}} moves dot to the tested value, while {{if}} keeps the current dot.
          flow = run_list(n.list, n.kind == Node::Kind::With ? v : dot);
        } else if (n.has_else) {
          flow = run_list(n.else_list, dot);
        }
        vars_.resize(mark);
        return flow;
      }
      case Node::Kind::Range:
        return run_range(n, dot);
      case Node::Kind::Break:
        return Flow::Break;
      case Node::Kind::Continue:
        return Flow::Continue;
      case Node::Kind::Template: {
        const Variant* callee = cur_->calls[static_cast<size_t>(n.id)];
        // The depth is checked before the argument is evaluated, so an over-deep call fails
        // without running its pipeline.
        if (depth_ >= kMaxDepth)
          return error(n.pos, nullptr,
                       "calling \"" + n.text + "\": exceeded maximum template depth (" +
                           std::to_string(kMaxDepth) + ")");
        // With no pipeline the callee's dot and "$" are null.
        Value data;
        if (!n.pipe.cmds.empty()) {
          auto h = eval_pipe(n.pipe, dot);
          if (!h) return std::unexpected(h.error());
          data = h->take();
        }
        auto r = run_template(*callee, data, depth_ + 1);
        if (!r) return std::unexpected(r.error());
        return Flow::Normal;
      }
    }
    return Flow::Normal;
  }

  Result<Flow> run_range(const Node& n, const Value& dot) {
    const size_t mark = vars_.size();
    auto h = eval_pipe(n.pipe, dot);
    if (!h) return std::unexpected(h.error());
    const Value coll = h->take();  // a copy keeps the elements alive whatever the body assigns
    const auto& decl = n.pipe.decl;
    // With two names the first gets the key or index and the second the element; with one name it
    // gets the element. A "=" range writes into existing variables found by name, while ":="
    // pushes new slots that are removed at mark.
    size_t key_slot = SIZE_MAX, val_slot = SIZE_MAX;
    for (size_t k = 0; k < decl.size(); ++k) {
      size_t slot;
      if (n.pipe.assign) {
        slot = find_var(decl[k]);
      } else {
        vars_.emplace_back(decl[k], Value());
        slot = vars_.size() - 1;
      }
      (decl.size() == 2 && k == 0 ? key_slot : val_slot) = slot;
    }
    bool any = false;
    auto body = [&](Value key, const Value& elem) -> Result<Flow> {
      any = true;
      // The key is moved into its slot, but the element is copied because it still lives in coll.
      if (key_slot != SIZE_MAX) vars_[key_slot].second = std::move(key);
      if (val_slot != SIZE_MAX) vars_[val_slot].second = elem;
      return run_list(n.list, elem);
    };
    Result<Flow> flow = Flow::Normal;
    if (coll.is_list()) {
      const auto& l = coll.as_list();
      for (size_t i = 0; i < l.size(); ++i) {
        flow = body(Value(static_cast<int64_t>(i)), l[i]);
        // Only Break or an error ends the loop; Continue has already cut the body short, so the
        // loop just moves to the next element.
        if (!flow || *flow == Flow::Break) break;
      }
    } else if (coll.is_map()) {
      for (const auto& [k, e] : coll.as_map()) {
        flow = body(Value(k), e);
        if (!flow || *flow == Flow::Break) break;
      }
    } else if (coll.is_int()) {
      // Counts from 0 to n-1 with the index as both key and element; for example, range 3 gives 0,
      // 1, 2, and a zero or negative count runs nothing.
      for (int64_t i = 0; i < coll.as_int(); ++i) {
        Value iv(i);
        flow = body(iv, iv);
        if (!flow || *flow == Flow::Break) break;
      }
    } else if (!coll.is_null()) {
      vars_.resize(mark);
      return error(n.pos, &n.pipe.cmds.back(), std::string("range can't iterate over ") + coll.kind_name());
    }
    if (!flow) {
      vars_.resize(mark);
      return flow;
    }
    // The else branch runs only when no iteration ran, which covers null, empty and non-positive
    // counts.
    if (!any && n.has_else) flow = run_list(n.else_list, dot);
    vars_.resize(mark);
    if (!flow) return flow;
    // A Break or Continue left over from the last iteration belongs to this range, so the caller
    // sees Normal.
    return Flow::Normal;
  }

  size_t find_var(std::string_view name) const {
    // Searches from the newest variable down to base_, so an inner declaration shadows an outer
    // one of the same name.
    for (size_t k = vars_.size(); k-- > base_;)
      if (vars_[k].first == name) return k;
    return SIZE_MAX;
  }

  // Only the first declared name is used here; two-name declarations occur only in range, which
  // run_range handles.
  void declare(const Pipe& p, Value v) {
    if (p.assign) {
      size_t slot = find_var(p.decl.front());
      if (slot != SIZE_MAX) vars_[slot].second = std::move(v);
    } else {
      vars_.emplace_back(p.decl.front(), std::move(v));
    }
  }

  // Each command after the first gets the previous command's result as its final argument. A
  // pipeline with no commands yields an empty Held, which reads as null.
  Result<Held> eval_pipe(const Pipe& p, const Value& dot) {
    Held cur;
    bool have = false;
    for (const Command& cmd : p.cmds) {
      auto r = eval_cmd(cmd, dot, have ? &cur.get() : nullptr);
      if (!r) return r;
      cur = std::move(*r);
      have = true;
    }
    return cur;
  }

  // An identifier at the head is a call on the remaining arguments; any other head is a single
  // operand.
  Result<Held> eval_cmd(const Command& cmd, const Value& dot, const Value* piped) {
    const Expr& head = cmd.args.front();
    if (head.kind == Expr::Kind::Ident)
      return call(cmd, head, std::span<const Expr>(cmd.args).subspan(1), dot, piped);
    return eval_arg(cmd, head, dot);
  }

  Result<Held> eval_arg(const Command& cmd, const Expr& e, const Value& dot) {
    switch (e.kind) {
      case Expr::Kind::Dot:
        return Held::of(dot);
      case Expr::Kind::Field:
        return fields(cmd, e, Held::of(dot));
      case Expr::Kind::Var: {
        size_t slot = find_var(e.name);
        if (slot == SIZE_MAX) return error(e.pos, &cmd, "undefined variable: " + e.name);
        return fields(cmd, e, Held::of(vars_[slot].second));
      }
      case Expr::Kind::Literal:
        return Held::of(e.literal);
      case Expr::Kind::Ident:
        // An identifier used as an argument is called with no arguments.
        return call(cmd, e, {}, dot, nullptr);
      case Expr::Kind::Sub: {
        auto h = eval_pipe(*e.sub, dot);
        if (!h) return h;
        return fields(cmd, e, std::move(*h));
      }
    }
    return Held::of(kNull);
  }

  // .A.B on a value: a missing key or a step on null gives null.
  Result<Held> fields(const Command& cmd, const Expr& e, Held base) {
    if (e.fields.empty()) return base;
    const Value* cur = &base.get();
    for (const std::string& f : e.fields) {
      if (cur->is_null()) break;
      if (!cur->is_map())
        return error(e.pos, &cmd, "can't evaluate field " + f + " in type " + cur->kind_name());
      const Value* next = cur->find(f);
      cur = next ? next : &kNull;
    }
    // The result may keep referring into the base only when the base was itself a reference; an
    // owned base dies on return, so the found value is copied out, as for a parenthesized call's
    // map.
    if (base.ref || cur == &kNull) return Held::of(*cur);
    return Held::owned(Value(*cur));
  }

  Result<Held> call(const Command& cmd, const Expr& fn, std::span<const Expr> args, const Value& dot,
                    const Value* piped) {
    // and/or evaluate their arguments left to right and stop at the first one whose truthiness
    // differs from the operator's, returning that value: "and 1 0 2" gives 0 and never evaluates
    // 2. If none stops early, the piped value, when present, is the result, else the last
    // argument.
    if (!fn.func && (fn.builtin == Builtin::And || fn.builtin == Builtin::Or)) {
      const bool is_and = fn.builtin == Builtin::And;
      if (args.empty() && !piped)
        return error(fn.pos, &cmd,
                     std::string("wrong number of args for ") + fn.name + ": want at least 1 got 0");
      Value last;
      for (const Expr& a : args) {
        auto h = eval_arg(cmd, a, dot);
        if (!h) return h;
        last = h->take();
        if (last.truthy() != is_and) return Held::owned(std::move(last));
      }
      if (piped) last = *piped;
      return Held::owned(std::move(last));
    }
    std::vector<Value> vals;
    vals.reserve(args.size() + (piped ? 1 : 0));
    for (const Expr& a : args) {
      auto h = eval_arg(cmd, a, dot);
      if (!h) return std::unexpected(h.error());
      vals.push_back(h->take());
    }
    // The piped value comes after the explicit arguments.
    if (piped) vals.push_back(*piped);
    Result<Value> r;
    if (fn.func) {
      const Func& f = *static_cast<const Func*>(fn.func);
      if (!f) return error(fn.pos, &cmd, "function \"" + fn.name + "\" is empty");
      try {
        r = f(vals, ctx_);
      } catch (const std::exception& ex) {
        r = fail(ex.what());
      }
    } else {
      r = call_builtin(fn.builtin, vals);
    }
    if (!r) return error(fn.pos, &cmd, "error calling " + fn.name + ": " + r.error().message);
    return Held::owned(std::move(*r));
  }

  std::string& out_;
  const ExecContext& ctx_;
  const Variant* cur_ = nullptr;
  // A deque, so that pushing new variables leaves references to existing ones (held by Held::of)
  // valid.
  std::deque<std::pair<std::string_view, Value>> vars_;
  size_t base_ = 0;
  int depth_ = 0;
  int nesting_ = 0;
};

}  // namespace

// A fresh Executor for each render, so no variables or counters are shared between renders.
Result<void> execute_variant(std::string& out, const Variant& v, const Value& data, const ExecContext& ctx) {
  Executor ex(out, ctx);
  return ex.run_template(v, data, 0);
}

}  // namespace zb::tmpl::detail
