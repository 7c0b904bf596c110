/*
 * Executes one compiled TemplateSet from eight threads at once, each passing an ExecContext whose
 * user pointer is its own Locale, which the T function reads. Each thread renders the same page
 * 100 times and counts failed and wrong renders in atomics, which are checked after every thread
 * has joined. A last render with no context checks that T's own error reaches the caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tmpl/render.h"

namespace zb::tmpl {
namespace {

struct Locale {
  std::string code;
};

// One compiled set, many threads, each rendering with its own context: every thread must see
// only its own locale, and every render must be complete.
TEST(Concurrency, OneSetManyThreadsOwnContexts) {
  FuncMap funcs;
  funcs["T"] = [](std::span<const Value> args, const ExecContext& ctx) -> Result<Value> {
    // ctx.user is untyped; the cast to Locale is right only because every execute below passes a
    // Locale or nothing.
    const auto* loc = static_cast<const Locale*>(ctx.user);
    if (!loc) return fail("T: no locale bound");
    // Under loc3, T "js" returns loc3:js, which the page then escapes for its place, here as a
    // quoted JS string in the script.
    return Value(loc->code + ":" + (args.empty() ? std::string() : args[0].str()));
  };
  TemplateSet set(std::move(funcs));
  ASSERT_TRUE(set.parse("layout.html", "{{define \"row\"}}<li title=\"{{T .}}\">{{T .}}</li>{{end}}"));
  ASSERT_TRUE(set.parse("page.html",
                        "<ul>{{range .Items}}{{template \"row\" .}}{{end}}</ul>"
                        "<script>var l = {{T \"js\"}};</script>"));
  ASSERT_TRUE(set.compile());

  Value::List items;
  for (int i = 0; i < 50; ++i) items.push_back(Value("k" + std::to_string(i)));
  const Value page = Value::map({{"Items", Value::list(std::move(items))}});

  auto expected = [](const std::string& code) {
    std::string s = "<ul>";
    for (int i = 0; i < 50; ++i) {
      std::string t = code + ":k" + std::to_string(i);
      s += "<li title=\"" + t + "\">" + t + "</li>";
    }
    return s + "</ul><script>var l = \"" + code + ":js\";</script>";
  };

  constexpr int kThreads = 8;
  constexpr int kRounds = 100;
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied into each thread, and loc lives on that thread's stack for every execute that
    // points at it; set and page are shared by reference.
    threads.emplace_back([&, t] {
      Locale loc{"loc" + std::to_string(t)};
      const std::string want = expected(loc.code);
      for (int round = 0; round < kRounds; ++round) {
        std::string out;
        if (!set.execute(out, "page.html", page, ExecContext{&loc})) {
          ++failures;
        } else if (out != want) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);

  // Without a bound locale the function's error reaches the caller.
  std::string out;
  auto r = set.execute(out, "page.html", page);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("error calling T: T: no locale bound"), std::string::npos);
}

}  // namespace
}  // namespace zb::tmpl
