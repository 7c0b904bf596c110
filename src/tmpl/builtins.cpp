/*
 * Implements the template built-ins that work on already evaluated arguments. call_builtin
 * dispatches on the Builtin tag and checks arity, then hands off to values_equal, values_compare,
 * index_value or print_args. Every failure comes back as an error Result carrying a message, never
 * as a thrown exception.
 */
#include "tmpl/builtins.h"

#include <cmath>
#include <string>
#include <vector>

#include "util/format.h"

namespace zb::tmpl::detail {

namespace {

// For example, nargs("not", "1", 2) gives "wrong number of args for not: want 1 got 2".
std::string nargs(std::string_view fn, std::string_view want, size_t got) {
  return "wrong number of args for " + std::string(fn) + ": want " + std::string(want) + " got " +
         std::to_string(got);
}

// Walks the chain of indexes from args[0]. Lists and texts take an integer or a whole double, maps
// take a text key, and a missing map key gives null.
Result<Value> index_value(std::span<const Value> args) {
  if (args.empty()) return fail(nargs("index", "at least 1", 0));
  Value cur = args[0];
  for (const Value& idx : args.subspan(1)) {
    // A null at any step gives null rather than an error, so indexing a missing key's value
    // further stays null.
    if (cur.is_null()) return Value();
    if (cur.is_list() || cur.is_text()) {
      int64_t i;
      if (idx.is_int()) {
        i = idx.as_int();
      } else if (idx.is_double() && std::trunc(idx.as_double()) == idx.as_double()) {
        i = idx.as_int();
      } else {
        return fail(std::string("cannot index ") + cur.kind_name() + " with type " + idx.kind_name());
      }
      size_t size = cur.is_list() ? cur.as_list().size() : cur.as_text().size();
      // i is known to be non-negative before the unsigned cast, so a negative index cannot wrap
      // into range.
      if (i < 0 || static_cast<uint64_t>(i) >= size) return fail("index out of range: " + std::to_string(i));
      if (cur.is_list()) {
        // The element is copied out first because it lives inside cur, which the assignment
        // replaces.
        Value next = cur.as_list()[static_cast<size_t>(i)];
        cur = std::move(next);
      } else {
        // Indexing a text yields a byte, not a character: index "abc" 1 gives 98, and the unsigned
        // char cast keeps bytes of 0x80 and above in the range 128 to 255.
        cur = Value(static_cast<int64_t>(static_cast<unsigned char>(cur.as_text()[static_cast<size_t>(i)])));
      }
    } else if (cur.is_map()) {
      if (!idx.is_text()) return fail(std::string("cannot index map with type ") + idx.kind_name());
      const Value* v = cur.find(idx.as_text());
      Value next = v ? *v : Value();
      cur = std::move(next);
    } else {
      return fail(std::string("can't index item of type ") + cur.kind_name());
    }
  }
  return cur;
}

// print 1 2 "a" 3 gives "1 2a3", while println 1 "a" gives "1 a" followed by a newline.
std::string print_args(std::span<const Value> args, bool line) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    // print puts a blank between two operands when neither is a text; println always does.
    if (k > 0 && (line || (!args[k - 1].is_text() && !args[k].is_text()))) out += ' ';
    out += util::fmt_value(to_fmt_arg(args[k]));
  }
  if (line) out += '\n';
  return out;
}

}  // namespace

// An int and a double compare as doubles, so eq 1 1.0 is true. A list or map on either side is an
// error, and so is any other mix such as a text against a number.
Result<bool> values_equal(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.is_number() && b.is_number()) {
    if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
    return a.as_double() == b.as_double();
  }
  if (a.is_text() && b.is_text()) return a.as_text() == b.as_text();
  if (a.is_bool() && b.is_bool()) return a.as_bool() == b.as_bool();
  if (a.is_list() || a.is_map() || b.is_list() || b.is_map())
    return fail(std::string("non-comparable type ") +
                (a.is_list() || a.is_map() ? a.kind_name() : b.kind_name()));
  return fail(std::string("incompatible types for comparison: ") + a.kind_name() + " and " + b.kind_name());
}

// Only numbers and texts are ordered: lt 1 2.5 compares 1.0 with 2.5 and gives -1, and texts
// compare bytewise.
Result<int> values_compare(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_int() && b.is_int()) return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
    double x = a.as_double(), y = b.as_double();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_text() && b.is_text()) {
    int c = a.as_text().compare(b.as_text());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  // The message names whichever operand is neither a number nor a text.
  if (!(a.is_number() || a.is_text()) || !(b.is_number() || b.is_text()))
    return fail(std::string("invalid type for comparison: ") +
                (a.is_number() || a.is_text() ? b.kind_name() : a.kind_name()));
  return fail(std::string("incompatible types for comparison: ") + a.kind_name() + " and " + b.kind_name());
}

Result<Value> call_builtin(Builtin b, std::span<const Value> args) {
  switch (b) {
    case Builtin::Not:
      if (args.size() != 1) return fail(nargs("not", "1", args.size()));
      return Value(!args[0].truthy());
    // With more than two arguments, the result is true when the first equals any later one: eq 1 2
    // 1 is true. The loop stops at the first match, so later operands are not checked at all.
    case Builtin::Eq: {
      if (args.size() < 2) return fail("missing argument for comparison");
      for (const Value& other : args.subspan(1)) {
        auto r = values_equal(args[0], other);
        if (!r) return std::unexpected(r.error());
        if (*r) return Value(true);
      }
      return Value(false);
    }
    case Builtin::Ne: {
      if (args.size() != 2) return fail(nargs("ne", "2", args.size()));
      auto r = values_equal(args[0], args[1]);
      if (!r) return std::unexpected(r.error());
      return Value(!*r);
    }
    case Builtin::Lt:
    case Builtin::Le:
    case Builtin::Gt:
    case Builtin::Ge: {
      const char* name = b == Builtin::Lt ? "lt" : b == Builtin::Le ? "le" : b == Builtin::Gt ? "gt" : "ge";
      if (args.size() != 2) return fail(nargs(name, "2", args.size()));
      auto r = values_compare(args[0], args[1]);
      if (!r) return std::unexpected(r.error());
      int c = *r;
      bool res = b == Builtin::Lt ? c < 0 : b == Builtin::Le ? c <= 0 : b == Builtin::Gt ? c > 0 : c >= 0;
      return Value(res);
    }
    case Builtin::Len: {
      if (args.size() != 1) return fail(nargs("len", "1", args.size()));
      const Value& v = args[0];
      if (v.is_text()) return Value(static_cast<int64_t>(v.as_text().size()));
      if (v.is_list()) return Value(static_cast<int64_t>(v.as_list().size()));
      if (v.is_map()) return Value(static_cast<int64_t>(v.as_map().size()));
      // len of null is 0 rather than an error.
      if (v.is_null()) return Value(int64_t{0});
      return fail(std::string("len of type ") + v.kind_name());
    }
    case Builtin::Index:
      return index_value(args);
    case Builtin::Printf: {
      if (args.empty()) return fail(nargs("printf", "at least 1", 0));
      if (!args[0].is_text())
        return fail(std::string("printf: format must be a string, not ") + args[0].kind_name());
      std::vector<util::FmtArg> fa;
      fa.reserve(args.size() - 1);
      for (const Value& v : args.subspan(1)) fa.push_back(to_fmt_arg(v));
      return Value(util::format_args(args[0].as_text(), fa));
    }
    case Builtin::Print:
      return Value(print_args(args, false));
    case Builtin::Println:
      return Value(print_args(args, true));
    // These tags fall out of the switch to the internal error below.
    case Builtin::And:
    case Builtin::Or:
    case Builtin::None:
      break;
  }
  return fail("internal: not a built-in function");
}

}  // namespace zb::tmpl::detail
