/*
 * Builds fixed template records for three kinds of page: a user-panel report page with a table, a
 * console page listing users, and a public home page. SampleUserSites supplies the database-style
 * site rows and SamplePageRows the generated table rows, and UserPanelRecord puts both into its
 * record. ConsoleRecord and PublicRecord build their data inline. Each call returns fresh values
 * and the functions share no state, so they can be called in any order.
 */
#pragma once
// Realistic page records for the layout checks and the render benchmark: a user-panel report
// page with a table, a console page and a public page.
#include <string>
#include <vector>

#include "core/page/render.h"
#include "db/value.h"
#include "tmpl/value.h"

namespace zb::test {

// Three site rows in descending id order (12, 9, 4); their names include &, < and >, so a page
// rendering them has HTML special characters to escape.
inline std::vector<db::Row> SampleUserSites() {
  using db::Row;
  return {
      Row{{"id", int64_t{12}},
          {"name", std::string("Acme Shop")},
          {"site_key", std::string("sk_9f3a1c")},
          {"site_ref", std::string("qL0x3pZ8vTn2RkW5cYb7Ha")}},
      Row{{"id", int64_t{9}},
          {"name", std::string("Acme Docs & Help")},
          {"site_key", std::string("sk_51be07")},
          {"site_ref", std::string("Vb2Kc9sPq4Lm8XwT0rZa1e")}},
      Row{{"id", int64_t{4}},
          {"name", std::string("Marketing site <beta>")},
          {"site_key", std::string("sk_07d2e4")},
          {"site_ref", std::string("Hm5Rt8Yq2Nc6Wz1Lp4Kv9d")}},
  };
}

// The rows of a "top pages" table.
inline tmpl::Value SamplePageRows(size_t n) {
  static const char* kSections[] = {"blog", "docs", "pricing", "changelog", "guides"};
  tmpl::Value::List rows;
  int64_t last = 1717000000;
  for (size_t i = 0; i < n; ++i) {
    // Row i takes section i % 5, so with n = 7 the paths run /blog/1-server-rendering through
    // /guides/5-server-rendering, then /blog/6-server-rendering and /docs/7-server-rendering.
    std::string path =
        std::string("/") + kSections[i % 5] + "/" + std::to_string(i + 1) + "-server-rendering";
    // Views fall with the row index: for n = 10, row 0 has 48000 + 17 * 10 = 48170 and row 1 has
    // 24000 + 153 = 24153. Visitors are three fifths of views (48170 gives 28902), share is 100 /
    // (i + 1) in integer division, and last_seen goes back 3677 per row. Because i < n, n - i
    // never wraps.
    int64_t views = static_cast<int64_t>(48000 / (i + 1) + 17 * (n - i));
    rows.push_back(tmpl::Value::map({
        {"path", path},
        {"url", "https://shop.acme.example" + path},
        {"views", views},
        {"visitors", views * 3 / 5},
        {"share", static_cast<int64_t>(100 / (i + 1))},
        {"last_seen", last - static_cast<int64_t>(i) * 3677},
    }));
  }
  return tmpl::Value(std::move(rows));
}

inline core::TemplateData UserPanelRecord(size_t rows) {
  core::TemplateData d;
  d.Title = "Pages - Acme Insights";
  d.CurrentPage = "pages";
  d.User = core::UserInfo{7, "mei.lin", "mei.lin@acme.example", 4, false};
  d.UserSites = SampleUserSites();
  // Equal to the site_ref of the second sample row (id 9), whose name is also the site_name in
  // Data below, so the active site is one of the listed sites.
  d.ActiveSiteRef = "Vb2Kc9sPq4Lm8XwT0rZa1e";
  d.DayFrom = "2024-05-01";
  d.DayTo = "2024-05-30";
  d.ShowDayRangeNav = true;
  d.UserPanelNav = true;
  d.CSRFToken = "3f1c9a7e5b2d4f608a1e3c5b7d9f0a2c";
  tmpl::Value::List kpis{
      tmpl::Value::map({{"label", "Page views"}, {"value", "128,406"}, {"delta", "12"}}),
      tmpl::Value::map({{"label", "Visitors"}, {"value", "41,932"}, {"delta", "8"}}),
      tmpl::Value::map({{"label", "Bounce rate"}, {"value", "38.4%"}, {"delta", "-3"}}),
      tmpl::Value::map({{"label", "Avg. time on page"}, {"value", "1m 52s"}, {"delta", "5"}}),
  };
  // The rows argument goes straight to SamplePageRows, so UserPanelRecord(0) gives an empty table.
  d.Data = tmpl::Value::Map{
      {"site_name", "Acme Docs & Help"},
      {"kpis", tmpl::Value(std::move(kpis))},
      {"rows", SamplePageRows(rows)},
      // The day-range bar's presets as the server gives them, of the site's today 2024-05-30.
      {"DayPresets",
       tmpl::Value(tmpl::Value::List{
           tmpl::Value::map({{"days", int64_t{1}}, {"from", "2024-05-30"}, {"to", "2024-05-30"}}),
           tmpl::Value::map({{"days", int64_t{7}}, {"from", "2024-05-24"}, {"to", "2024-05-30"}}),
           tmpl::Value::map({{"days", int64_t{30}}, {"from", "2024-05-01"}, {"to", "2024-05-30"}}),
       })},
  };
  return d;
}

inline core::TemplateData ConsoleRecord() {
  core::TemplateData d;
  d.Title = "Users - Acme Insights";
  d.CurrentPage = "admin_users";
  d.User = core::UserInfo{1, "admin", "ops@acme.example", 1, true};
  d.CSRFToken = "8e2b6d0f4a1c3e5b7d9f1a3c5e7b9d0f";
  tmpl::Value::List users;
  const char* names[] = {"admin", "mei.lin", "j.okafor", "priya_s", "tomasz.w", "elena.r"};
  // Six users: only the first gets gid 1 and the Administrators group, the rest get gid 4. Sites
  // is (i * 7) % 5, giving 0, 2, 4, 1, 3, 0, and created_at steps 9 * 86400 seconds (nine days)
  // per user.
  for (int i = 0; i < 6; ++i)
    users.push_back(tmpl::Value::map({
        {"id", i + 1},
        {"username", names[i]},
        {"email", std::string(names[i]) + "@acme.example"},
        {"gid", i == 0 ? 1 : 4},
        {"group", i == 0 ? "Administrators" : "Members"},
        {"sites", (i * 7) % 5},
        {"created_at", int64_t{1700000000} + i * 86400 * 9},
    }));
  tmpl::Value::List kpis{
      tmpl::Value::map({{"label", "Users"}, {"value", "6"}}),
      tmpl::Value::map({{"label", "Sites"}, {"value", "14"}}),
      tmpl::Value::map({{"label", "Events this month"}, {"value", "2.4M"}}),
  };
  d.Data = tmpl::Value::Map{{"users", tmpl::Value(std::move(users))}, {"kpis", tmpl::Value(std::move(kpis))}};
  return d;
}

// Sets no title and no user, only CurrentPage and the feature list.
inline core::TemplateData PublicRecord() {
  core::TemplateData d;
  d.CurrentPage = "home";
  tmpl::Value::List features{
      tmpl::Value::map({{"title", "Privacy first"},
                        {"body", "Visitor addresses are hashed and masked; no third-party cookies."}}),
      tmpl::Value::map(
          {{"title", "Self-hosted"}, {"body", "One process and a MariaDB database on your own server."}}),
      tmpl::Value::map(
          {{"title", "Real-time"}, {"body", "See who is on your site right now, page by page."}}),
  };
  d.Data = tmpl::Value::Map{{"features", tmpl::Value(std::move(features))}};
  return d;
}

}  // namespace zb::test
