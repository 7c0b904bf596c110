/*
 * Implements the template value as a variant of null, bool, int64, double, plain string, three
 * marked text kinds, and shared immutable list and map blocks that store their nesting depth. The
 * list and map constructors compute that depth from the elements and throw ValueTooDeep once it
 * would pass kMaxDepth. Every recursive walk here (printing, equality, to_json) is therefore
 * bounded. Accessors never fail: a wrong kind yields false, zero, or a static empty text, list or
 * map. from_json converts JSON with its own depth check and returns an error instead of throwing.
 */
#include "tmpl/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "util/format.h"

namespace zb::tmpl {

namespace {

// These static empties let as_text, as_list and as_map return a reference even for a value of
// another kind.
const std::string kEmptyText;
const Value::List kEmptyList;
const Value::Map kEmptyMap;

void append_int(std::string& out, int64_t i) {
  // 24 bytes hold the longest int64 text, "-9223372036854775808", which is 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void append_nested(std::string& out, const Value& v) {
  // A null inside a list or map prints as <nil>, while a null at top level prints nothing in
  // append_to.
  if (v.is_null()) {
    out += "<nil>";
  } else {
    v.append_to(out);
  }
}

// Depth is one more than the deepest element and scalars count 0, so an empty list has depth 1 and
// [[1]] has depth 2. It throws when an element already reaches kMaxDepth, so no stored depth
// exceeds kMaxDepth.
template <class Items>
int depth_of(const Items& items) {
  int d = 0;
  for (const auto& e : items) {
    if constexpr (std::is_same_v<Items, Value::List>) {
      d = std::max(d, e.depth());
    } else {
      d = std::max(d, e.second.depth());
    }
  }
  if (d >= Value::kMaxDepth) throw ValueTooDeep();
  return d + 1;
}

}  // namespace

ValueTooDeep::ValueTooDeep()
    : std::length_error("value nested deeper than " + std::to_string(Value::kMaxDepth) + " levels") {}

Value::Value(List l) {
  int d = depth_of(l);
  // The block is const and shared, so copying a Value copies only the shared_ptr.
  v_ = std::make_shared<const ListBlock>(ListBlock{std::move(l), d});
}

Value::Value(Map m) {
  int d = depth_of(m);
  v_ = std::make_shared<const MapBlock>(MapBlock{std::move(m), d});
}

int Value::depth() const {
  if (const auto* l = std::get_if<std::shared_ptr<const ListBlock>>(&v_)) return (*l)->depth;
  if (const auto* m = std::get_if<std::shared_ptr<const MapBlock>>(&v_)) return (*m)->depth;
  return 0;
}

Value Value::html(std::string s) {
  Value v;
  v.v_ = HtmlText{{std::move(s)}};
  return v;
}

Value Value::script(std::string s) {
  Value v;
  v.v_ = ScriptText{{std::move(s)}};
  return v;
}

Value Value::resource_url(std::string s) {
  Value v;
  v.v_ = ResourceUrlText{{std::move(s)}};
  return v;
}

Value Value::list(List l) {
  return Value(std::move(l));
}
Value Value::list(std::initializer_list<Value> l) {
  return Value(List(l));
}
Value Value::map(Map m) {
  return Value(std::move(m));
}
Value Value::map(std::initializer_list<std::pair<const std::string, Value>> m) {
  return Value(Map(m));
}
Value Value::map(const std::map<std::string, Value>& m) {
  return Value(Map(m.begin(), m.end()));
}

bool Value::as_bool() const {
  // Only a true bool gives true; every other kind, a non-zero number included, gives false.
  const bool* b = std::get_if<bool>(&v_);
  return b && *b;
}

int64_t Value::as_int() const {
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return *i;
  if (const double* d = std::get_if<double>(&v_)) {
    // NaN and infinities give 0. Doubles at or beyond ±2^63 clamp to the int64 limits, because
    // casting them would be undefined. Others truncate toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (!std::isfinite(*d)) return 0;
    if (*d >= 9.2233720368547758e18) return INT64_MAX;
    if (*d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(*d);
  }
  return 0;
}

double Value::as_double() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  // An int64 beyond 2^53 may lose precision when widened.
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
  return 0;
}

const std::string& Value::as_text() const {
  if (const std::string* s = std::get_if<std::string>(&v_)) return *s;
  if (const HtmlText* h = std::get_if<HtmlText>(&v_)) return h->s;
  if (const ScriptText* j = std::get_if<ScriptText>(&v_)) return j->s;
  if (const ResourceUrlText* u = std::get_if<ResourceUrlText>(&v_)) return u->s;
  return kEmptyText;
}

const Value::List& Value::as_list() const {
  const auto* l = std::get_if<std::shared_ptr<const ListBlock>>(&v_);
  return l ? (*l)->items : kEmptyList;
}

const Value::Map& Value::as_map() const {
  const auto* m = std::get_if<std::shared_ptr<const MapBlock>>(&v_);
  return m ? (*m)->items : kEmptyMap;
}

const Value* Value::find(std::string_view key) const {
  const auto* m = std::get_if<std::shared_ptr<const MapBlock>>(&v_);
  if (!m) return nullptr;
  // A null result means either a non-map value or a missing key; callers cannot tell which.
  auto it = (*m)->items.find(key);
  return it == (*m)->items.end() ? nullptr : &it->second;
}

// Null, zero, and empty text, list or map are false; a NaN double is true, since NaN != 0.
bool Value::truthy() const {
  switch (kind()) {
    case Kind::Null:
      return false;
    case Kind::Bool:
      return as_bool();
    case Kind::Int:
      return as_int() != 0;
    case Kind::Double:
      return as_double() != 0;
    case Kind::String:
    case Kind::Html:
    case Kind::Script:
    case Kind::ResourceUrl:
      return !as_text().empty();
    case Kind::List:
      return !as_list().empty();
    case Kind::Map:
      return !as_map().empty();
  }
  return false;
}

// Lists print as [1 2 3] and maps as map[a:1 b:2] in the map's own order. Marked text prints raw,
// with no escaping at this step.
void Value::append_to(std::string& out) const {
  switch (kind()) {
    case Kind::Null:
      return;
    case Kind::Bool:
      out += as_bool() ? "true" : "false";
      return;
    case Kind::Int:
      append_int(out, as_int());
      return;
    case Kind::Double:
      out += util::format_float_g(as_double());
      return;
    case Kind::String:
    case Kind::Html:
    case Kind::Script:
    case Kind::ResourceUrl:
      out += as_text();
      return;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& e : as_list()) {
        if (!first) out += ' ';
        first = false;
        append_nested(out, e);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : as_map()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        append_nested(out, e);
      }
      out += ']';
      return;
    }
  }
}

std::string Value::str() const {
  std::string s;
  append_to(s);
  return s;
}

// Kinds must match exactly, so Int 1 and Double 1.0 differ, and so do a String and an Html with
// equal text. Doubles use ==, so NaN never equals itself.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Value::Kind::Int:
      return a.as_int() == b.as_int();
    case Value::Kind::Double:
      return a.as_double() == b.as_double();
    case Value::Kind::String:
    case Value::Kind::Html:
    case Value::Kind::Script:
    case Value::Kind::ResourceUrl:
      return a.as_text() == b.as_text();
    case Value::Kind::List:
      return a.as_list() == b.as_list();
    case Value::Kind::Map:
      return a.as_map() == b.as_map();
  }
  return false;
}

const char* Value::kind_name(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Double:
      return "float";
    case Kind::String:
      return "string";
    case Kind::Html:
      return "html";
    case Kind::Script:
      return "script";
    case Kind::ResourceUrl:
      return "resource URL";
    case Kind::List:
      return "list";
    case Kind::Map:
      return "map";
  }
  return "?";
}

// Marked text loses its mark here, so from_json of the result yields a plain String.
Json to_json(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return nullptr;
    case Value::Kind::Bool:
      return v.as_bool();
    case Value::Kind::Int:
      return v.as_int();
    case Value::Kind::Double:
      return v.as_double();
    case Value::Kind::String:
    case Value::Kind::Html:
    case Value::Kind::Script:
    case Value::Kind::ResourceUrl:
      return v.as_text();
    case Value::Kind::List: {
      Json a = Json::array();
      for (const Value& e : v.as_list()) a.push_back(to_json(e));
      return a;
    }
    case Value::Kind::Map: {
      Json o = Json::object();
      for (const auto& [k, e] : v.as_map()) o[k] = to_json(e);
      return o;
    }
  }
  return nullptr;
}

namespace {

// Depth-first with the nesting checked before each step down, so that deep input fails
// before it can exhaust the stack.
Result<Value> value_of(const Json& j, int depth) {
  // Scalars return before the depth test, so only arrays and objects count toward the limit, with
  // the top level at depth 0.
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return Value();
    case Json::value_t::boolean:
      return Value(j.get<bool>());
    case Json::value_t::number_integer:
      return Value(j.get<int64_t>());
    case Json::value_t::number_unsigned:
      return Value(j.get<uint64_t>());
    case Json::value_t::number_float:
      return Value(j.get<double>());
    case Json::value_t::string:
      return Value(j.get_ref<const std::string&>());
    case Json::value_t::binary:
      // Binary data becomes a plain string of its bytes.
      return Value(std::string(j.get_binary().begin(), j.get_binary().end()));
    case Json::value_t::array:
    case Json::value_t::object:
      break;
  }
  // Arrays nested kMaxDepth levels pass; one more level fails here with an error, before the List
  // and Map constructors would throw ValueTooDeep.
  if (depth >= Value::kMaxDepth)
    return fail("JSON nested deeper than " + std::to_string(Value::kMaxDepth) + " levels");
  if (j.is_array()) {
    Value::List l;
    l.reserve(j.size());
    for (const Json& e : j) {
      auto v = value_of(e, depth + 1);
      // The first error is returned as is, and the partly built list is dropped.
      if (!v) return v;
      l.push_back(std::move(*v));
    }
    return Value(std::move(l));
  }
  Value::Map m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto v = value_of(it.value(), depth + 1);
    if (!v) return v;
    m.insert_or_assign(it.key(), std::move(*v));
  }
  return Value(std::move(m));
}

}  // namespace

Result<Value> from_json(const Json& j) {
  return value_of(j, 0);
}

// Lists and maps reach the formatter as their str() text, such as [1 2]; marked text reaches it as
// its raw string.
util::FmtArg to_fmt_arg(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return util::FmtNil{};
    case Value::Kind::Bool:
      return v.as_bool();
    case Value::Kind::Int:
      return v.as_int();
    case Value::Kind::Double:
      return v.as_double();
    case Value::Kind::String:
    case Value::Kind::Html:
    case Value::Kind::Script:
    case Value::Kind::ResourceUrl:
      return v.as_text();
    case Value::Kind::List:
    case Value::Kind::Map:
      return v.str();
  }
  return util::FmtNil{};
}

}  // namespace zb::tmpl
