#pragma once
// The values templates work on. A Value is null, a boolean, a 64-bit integer, a double, a text,
// trusted HTML, trusted script, a trusted resource address, a list or a map with ascending keys. Lists and
// maps are shared immutable blocks, so copying a Value never copies its elements. Records are passed as maps:
// `.Name` on a map looks up the key "Name".
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/format.h"
#include "util/json.h"

namespace zb::tmpl {

struct ValueTooDeep : std::length_error {
  ValueTooDeep();
};

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Int, Double, String, Html, Script, ResourceUrl, List, Map };
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value, std::less<>>;
  static constexpr int kMaxDepth = 128;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I i) {
    // Unsigned values beyond the int64 range keep their magnitude as a double.
    if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(int64_t)) {
      if (i > static_cast<I>(INT64_MAX)) {
        v_ = static_cast<double>(i);
        return;
      }
    }
    v_ = static_cast<int64_t>(i);
  }
  template <std::floating_point F>
  Value(F d) : v_(static_cast<double>(d)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(List l);  // throws ValueTooDeep past kMaxDepth
  Value(Map m);

  // Trusted HTML: written unescaped in HTML text, escaped as plain text everywhere else.
  static Value html(std::string s);
  // Trusted script: written unescaped in script context, escaped as plain text elsewhere.
  static Value script(std::string s);
  // A trusted resource address: the only value that may be the address of code or a document
  // a page loads (script src, base href, a style sheet's href, iframe, frame, object and embed
  // sources); escaped as plain text everywhere else. Made only from addresses the program
  // itself vouches for.
  static Value resource_url(std::string s);
  static Value list(List l = {});
  static Value list(std::initializer_list<Value> l);
  static Value map(Map m = {});
  static Value map(std::initializer_list<std::pair<const std::string, Value>> m);
  static Value map(const std::map<std::string, Value>& m);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_double() const { return kind() == Kind::Double; }
  bool is_number() const { return is_int() || is_double(); }
  // Text and the trusted kinds all carry text.
  bool is_text() const {
    return kind() == Kind::String || kind() == Kind::Html || kind() == Kind::Script ||
           kind() == Kind::ResourceUrl;
  }
  bool is_string() const { return kind() == Kind::String; }
  bool is_html() const { return kind() == Kind::Html; }
  bool is_script() const { return kind() == Kind::Script; }
  bool is_resource_url() const { return kind() == Kind::ResourceUrl; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }
  // 0 for scalars, 1 for a list or map of scalars, and so on.
  int depth() const;

  // Accessors answer a neutral value (false, 0, "", empty) for other kinds.
  bool as_bool() const;
  int64_t as_int() const;              // doubles truncated
  double as_double() const;            // ints converted
  const std::string& as_text() const;  // String and the trusted kinds
  const List& as_list() const;
  const Map& as_map() const;

  // Map member or nullptr (also for non-maps).
  const Value* find(std::string_view key) const;

  // false, 0, 0.0, empty text, empty list or map and null are false.
  bool truthy() const;

  // The text a value prints as: null is "", numbers in the shortest form, lists as "[a b]",
  // maps as "map[k:v]".
  std::string str() const;
  void append_to(std::string& out) const;

  // Same kind and content; lists and maps compare element-wise.
  friend bool operator==(const Value& a, const Value& b);

  static const char* kind_name(Kind k);
  const char* kind_name() const { return kind_name(kind()); }

 private:
  struct Trusted {
    std::string s;
  };
  struct HtmlText : Trusted {};
  struct ScriptText : Trusted {};
  struct ResourceUrlText : Trusted {};
  struct ListBlock;
  struct MapBlock;
  std::variant<std::monostate, bool, int64_t, double, std::string, HtmlText, ScriptText, ResourceUrlText,
               std::shared_ptr<const ListBlock>, std::shared_ptr<const MapBlock>>
      v_;
};

struct Value::ListBlock {
  List items;
  int depth;
};
struct Value::MapBlock {
  Map items;
  int depth;
};

// JSON form: trusted texts become strings, maps objects with ascending keys.
Json to_json(const Value& v);
// Objects become maps, arrays lists; integers that do not fit int64 become doubles. Fails on
// data nested deeper than Value::kMaxDepth.
Result<Value> from_json(const Json& j);
// The formatter's argument for a value (lists and maps as their printed text).
util::FmtArg to_fmt_arg(const Value& v);

}  // namespace zb::tmpl
