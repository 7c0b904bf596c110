#pragma once
// Test helpers: render one template text, build data from JSON text.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "tmpl/template_set.h"
#include "util/json.h"

namespace zb::tmpl::test {

inline Value data(std::string_view json) {
  auto v = from_json(Json::parse(json));
  return v ? *v : Value();
}

// Parses `src` as "t.html", compiles and executes it.
inline Result<std::string> render(std::string_view src, const Value& v = {}, FuncMap funcs = {}) {
  TemplateSet set(std::move(funcs));
  if (auto r = set.parse("t.html", src); !r) return std::unexpected(r.error());
  if (auto r = set.compile(); !r) return std::unexpected(r.error());
  std::string out;
  if (auto r = set.execute(out, "t.html", v); !r) return std::unexpected(r.error());
  return out;
}

// The error text of a render that must fail ("" when it succeeded).
inline std::string render_error(std::string_view src, const Value& v = {}, FuncMap funcs = {}) {
  auto r = render(src, v, std::move(funcs));
  return r ? std::string() : r.error().message;
}

// One template, its data and the output it must give.
struct RenderCase {
  const char* src;
  Value v;
  const char* out;
};

inline void expect_renders(std::span<const RenderCase> cases) {
  for (const RenderCase& c : cases) {
    auto r = render(c.src, c.v);
    if (!r) {
      ADD_FAILURE() << c.src << ": " << r.error().message;
      continue;
    }
    EXPECT_EQ(*r, c.out) << c.src << " with " << c.v.str();
  }
}

// A template the compile step must refuse, and its error text.
struct Refusal {
  const char* src;
  const char* message;
};

enum class MessageMatch { Part, Whole };

// Parses each source as "t.html"; compiling it must fail with an error that holds the message
// (Part) or is it (Whole).
inline void expect_refusals(std::span<const Refusal> cases, MessageMatch match = MessageMatch::Part) {
  for (const Refusal& c : cases) {
    TemplateSet set;
    auto p = set.parse("t.html", c.src);
    if (!p) {
      ADD_FAILURE() << c.src << ": " << p.error().message;
      continue;
    }
    auto r = set.compile();
    if (r) {
      ADD_FAILURE() << c.src << ": compiled";
      continue;
    }
    if (match == MessageMatch::Whole)
      EXPECT_EQ(r.error().message, c.message) << c.src;
    else
      EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.src << ": " << r.error().message;
  }
}

}  // namespace zb::tmpl::test
